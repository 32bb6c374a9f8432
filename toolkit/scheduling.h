// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The main thread's priority during a tracking run.
//
// A run asks for real-time scheduling and locked memory, so that neither other
// processes nor a page fault hold up a frame; where the system refuses it, a
// raised nice level; where that is refused too, the run goes on as it is.
// Without real time the description says why and how to get it: the package
// gives group olvenk a real-time limit (limits.d), so membership is the way.
// Afterwards the thread gets back the scheduling it had; an ordinary user
// (real time through the limits) keeps the reset-on-fork flag, which the
// kernel lets only a privileged thread clear.
#pragma once

#include <string>

namespace tk {

// Where the calling process stands with the group whose members the package's
// limits file grants real time.
enum class GroupStanding {
  kNoGroup,         // no such group on this system
  kNotMember,       // the user is not in it
  kAfterLogin,      // added to it, but this session started before that
  kMember,          // the process has the group
};

// The system calls behind the priority switch, each returning 0 or the errno
// of its failure. Abstract so that tests can refuse or grant each one.
class SchedulingCalls {
 public:
  virtual ~SchedulingCalls() = default;
  // sched_getscheduler / sched_getparam of the calling thread.
  virtual int GetScheduler(int& policy, int& priority) = 0;
  // sched_setscheduler of the calling thread (policy may carry SCHED_RESET_ON_FORK).
  virtual int SetScheduler(int policy, int priority) = 0;
  // The soft RLIMIT_RTPRIO: the highest real-time priority an unprivileged
  // thread may ask for.
  virtual int GetRealTimeLimit(int& limit) = 0;
  // getpriority / setpriority of the calling thread's nice level.
  virtual int GetNice(int& nice) = 0;
  virtual int SetNice(int nice) = 0;
  virtual int LockMemory() = 0;    // mlockall(MCL_CURRENT | MCL_FUTURE), on fault
  virtual int UnlockMemory() = 0;  // munlockall()
  // Only to word a refusal: CAP_SYS_NICE in the thread's effective set, and
  // the user's standing with `group`. The defaults know neither.
  virtual bool HasNiceCapability() { return false; }
  virtual GroupStanding StandingIn(const std::string& group) {
    (void)group;
    return GroupStanding::kNotMember;
  }
};

// The real calls.
SchedulingCalls& SystemScheduling();

class RunPriority {
 public:
  // Moderate: above every ordinary process, below the kernel's interrupt and
  // watchdog threads (50 and up), so a runaway run cannot starve them.
  static constexpr int kRealTimePriority = 20;
  static constexpr int kRaisedNice = -10;
  // The group that packaging/olvenk-limits.conf gives rtprio kRealTimePriority.
  static constexpr const char* kRealTimeGroup = "olvenk";

  explicit RunPriority(SchedulingCalls& calls) : calls_(&calls) {}

  // Raises the priority once; a second call while raised does nothing. Below
  // a real-time limit of kRealTimePriority it asks for the limit.
  void Raise();
  // Puts back the scheduling, nice level and memory locking found by Raise.
  // Does nothing unless raised. A call the system refuses is added to
  // Description() and makes it return false.
  bool Restore();
  bool Raised() const { return raised_; }

  // What the last Raise got, for the timing line: "fifo 20, memory locked",
  // "fifo 5 (the real-time limit: group olvenk gets 20), memory locked",
  // "nice -10 (no real-time: not in group olvenk), memory not locked (over
  // the locked-memory limit)", "normal (no real-time: ...), ...", then what
  // Restore could not undo, if anything ("; not back to normal: Operation not
  // permitted"). "not raised" before the first Raise.
  const std::string& Description() const { return description_; }

  void SetCalls(SchedulingCalls& calls) { calls_ = &calls; }

  // Why a Raise now would get no real time, as its description words it
  // after "no real-time: " ("not in group olvenk"); empty when it would get
  // real time, even below kRealTimePriority. Reads the scheduling, the
  // limit, the capability and the groups; changes nothing.
  static std::string WhyNoRealTime(SchedulingCalls& calls);

 private:
  // The fallback when real time is refused: nice kRaisedNice where allowed.
  // Returns the description's first part, ending in reason.
  std::string RaiseNice(const std::string& reason);

  SchedulingCalls* calls_;
  bool raised_ = false;
  bool set_real_time_ = false;
  bool set_nice_ = false;
  bool locked_ = false;
  int old_policy_ = 0;
  int old_priority_ = 0;
  int old_nice_ = 0;
  std::string description_ = "not raised";
};

}  // namespace tk
