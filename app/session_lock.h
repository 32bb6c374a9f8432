// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// One study session of a participant in a folder at a time: a second
// instance would record the same rows over the first's.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "toolkit/errors.h"

namespace olvenk {

// Another process holds the session; the message says who.
class SessionInUse : public tk::Error {
 public:
  using tk::Error::Error;
};

// ".P07.session.lock": the lock file of a participant's session, kept in the
// folder between sessions.
std::string SessionLockFile(const std::string& participant);

// An exclusive flock on the session's lock file, held for the life of the
// object; the kernel drops it when the process ends, however it ends. The
// holder writes its pid, host and start time into the file for the message.
class SessionLock {
 public:
  // Throws SessionInUse: "participant P07's session in /data is in use by
  // process 1234 on host lab3 since 2027-01-04T21:03:07+01:00"; or tk::Error
  // naming the lock file when it cannot be opened or is not a plain file
  // (never through a link).
  SessionLock(const std::string& dir, const std::string& participant);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  int fd_;
};

// The lock of the working folder's session, or null when another process
// holds it, having said so on err. Other failures raise as SessionLock does.
std::unique_ptr<SessionLock> LockSession(const std::string& participant, std::ostream& err);

}  // namespace olvenk
