// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-file reads and crash-safe whole-file writes over POSIX.
//
// Errors are the program's input/output errors (errors.h), with the file named
// in front of the standard message: "Cannot read Distable: Read beyond end of
// file", "Cannot write JUNK.dat: Disk full".
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tk {

// Opens path read-only without ever blocking in the open (a FIFO with no
// writer, a terminal); -1 with errno on failure. The caller fstat()s it.
int OpenToRead(const std::string& path);
// What a file of that mode is, for messages: "a folder", "a FIFO",
// "a device", "a socket", "a symbolic link", "a file", "a special file".
std::string FileKind(mode_t mode);
// Raises the input/output error "PREFIXis a FIFO" (a folder, a device, ...)
// for a file that is not a regular one.
[[noreturn]] void RaiseNotRegular(mode_t mode, const std::string& prefix);

// Reads exactly the first n bytes of the file at path into buf; bytes after
// them are ignored. Fewer bytes raise "Read beyond end of file"; a failure to
// open or read raises the errno's input/output error, and anything but a
// regular file is refused unread ("is a FIFO").
void ReadExact(const std::string& path, void* buf, std::size_t n);

// As ReadExact, except that a file that does not exist (ENOENT) is no error:
// the result is then false and buf is untouched. Any other failure, including
// a file that exists but cannot be opened, raises as ReadExact does.
bool ReadExactIfPresent(const std::string& path, void* buf, std::size_t n);

// Called with the size of a file too large to read: "N bytes" where the
// file's size says so, "it goes on past M bytes" for a file that grows while
// it is read (or one of /proc's, which tell no size). It raises the caller's
// error.
using TooLargeHandler = std::function<void(const std::string& size)>;

// The whole file at path, refused unread when it holds more than max_bytes
// (or once it goes on past them): too_large raises then. A failure to open
// it raises the errno's input/output error after "Cannot open PATH: ", and
// so does anything but a regular file, with what it is ("is a folder", "is a
// FIFO", "is a device"); a failure to read, after "Cannot read PATH: ".
std::string ReadWholeFile(const std::string& path, std::size_t max_bytes, const TooLargeHandler& too_large);

// How the last component of a name is taken when it is a symbolic link.
enum class Links {
  kFollow,   // the file the link leads to is replaced, the link stays
  kReplace,  // the link itself is replaced; nothing outside its folder changes
};
// A link planted under an output's name in a shared folder must not let
// another user choose what is replaced: outputs replace links unless the
// caller says otherwise for a name the user gave.

// Replaces the file at path with the size bytes at data so that path never
// holds a partial file: the bytes go to a temporary file beside the file
// (beside the file that path finally resolves to, with Links::kFollow),
// which is flushed to disk and then renamed over it. On any failure the
// temporary file is removed, an earlier file is left as it was, and the error
// is raised ("Disk full" for a short write, "File access denied", "Invalid
// filename" for a name too long, ...). An existing file that the caller has
// no right to write is not replaced ("File access denied"). A new file gets
// 0666 less the umask, read without changing it, so that writers on several
// threads may create files at once. A replaced file's permission bits stay,
// but never its set-user-ID or set-group-ID bit, and so do its owner and
// group where the process may give them.
// A writable file that cannot be replaced (a folder the caller may not
// write, or a sticky folder and another user's file) is rewritten in place
// instead, under an exclusive flock: the room is made sure of first (the
// file-size limit, the disk's blocks) and the old contents are put back if
// the write fails all the same.
// With Links::kReplace another user's link in a sticky folder cannot be
// replaced: it stays, and the error says so ("is a symbolic link of another
// user; not written through it").
void WriteFileAtomic(const std::string& path, const void* data, std::size_t size, Links links = Links::kReplace);

// Where a streamed write puts its bytes, in pieces of any size. A failure to
// store them throws the write's error ("Disk full"), which ends the writer.
class WriteSink {
 public:
  virtual void Write(std::string_view bytes) = 0;

 protected:
  ~WriteSink() = default;
};
// Makes a file's bytes into the sink, once.
using StreamWriter = std::function<void(WriteSink&)>;

// As WriteFileAtomic above, for bytes made while they are written: they go
// to the temporary file in chunks, never held whole, with the same
// guarantees and errors. Whatever the writer throws removes the temporary
// file and goes on to the caller. Only the in-place rewrite, the fallback
// for a file that cannot be replaced, holds them whole (as it holds the old).
void WriteFileAtomic(const std::string& path, const StreamWriter& writer, Links links = Links::kReplace);

// Removes the hidden temporary files that WriteFileAtomic left in dir when
// its process was killed: only names of its pattern (".NAME.tmp-PID-XXXXXX",
// and ".NAME.tmp-XXXXXX" of earlier versions), only regular files of the
// user's own, and only those older than a minute or whose writer's process
// is gone. Returns how many it removed; a folder it cannot read is no error.
int RemoveStaleTemporaries(const std::string& dir);

// What LockExclusive found.
enum class LockOutcome {
  kHeld,        // fd holds the lock until it is closed
  kInUse,       // another open of the file holds it; fd is open, for reading
                // what its holder wrote, and the caller closes it
  kNotRegular,  // (regular_only) a folder, a FIFO, a device...; nothing open
  kFailed,      // open or flock failed with `error`; nothing open
};
struct LockResult {
  LockOutcome outcome;
  int fd = -1;
  int error = 0;
};

// Opens the lock file at path with `access` (O_RDONLY or O_RDWR, and
// O_NONBLOCK where a FIFO in its place must not hang the open), making it
// with 0666 less the umask where there is none and never through a link (a
// link fails with ELOOP), and takes an exclusive flock on it without
// waiting. With regular_only anything but a regular file is refused before
// the lock is tried. The kernel drops the lock when the process ends,
// however it ends, so a killed holder leaves none.
LockResult LockExclusive(const std::string& path, int access, bool regular_only);

// Holds SIGTERM, SIGHUP and SIGINT off for its lifetime, so that a save is
// finished (or its rescue made) before the program ends: a signal that comes
// meanwhile is raised again, at the disposition it had, once the scope ends.
// A signal the process ignores stays ignored. Not nested.
class DeferTermination {
 public:
  DeferTermination();
  ~DeferTermination();
  DeferTermination(const DeferTermination&) = delete;
  DeferTermination& operator=(const DeferTermination&) = delete;

 private:
  struct sigaction saved_[3];  // SIGTERM, SIGHUP, SIGINT as they were
};

// For tests of the in-place rewrite: fault(written, length) is asked before
// each of its writes, with the bytes written so far and the length about to
// be written, which it may shorten; a nonzero result fails that write with
// that errno. nullptr, the default, ends it.
using WriteFault = int (*)(std::size_t written, std::size_t& length);
void SetWriteFaultForTesting(WriteFault fault);

}  // namespace tk
