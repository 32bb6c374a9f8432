// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers for tests that touch the file system or need another user.
//
// The tests run as root, and root ignores file permissions; a case about
// permissions or a short write therefore runs in a forked child that drops to
// nobody or lowers its file-size limit, so nothing leaks into the test binary.
// GoogleTest assertions inside a child never reach the parent: let the child
// return a status or throw, and assert on that in the parent.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// A case that runs as another user needs root to become one; without it
// the case is skipped rather than failed.
#define SKIP_UNLESS_ROOT()                                                  \
  do {                                                                      \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody"; \
  } while (0)

namespace testutil {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// A fresh directory under /tmp made the working directory for the scope; on
// destruction the old working directory comes back and the new one is removed
// with everything in it. The directory is mode 0777 so that a child running as
// nobody can work in it too; chmod it in the test for the unwritable case.
class ScopedTempCwd {
 public:
  ScopedTempCwd() {
    char old[4096];
    if (!::getcwd(old, sizeof old)) throw std::runtime_error("getcwd failed");
    old_ = old;
    char tmpl[] = "/tmp/olvenk-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::chmod(path_.c_str(), 0777);
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir into " + path_ + " failed");
  }
  ~ScopedTempCwd() {
    if (::chdir(old_.c_str()) != 0) {
      // Nowhere sensible to go back to; at least leave the directory we remove.
      if (::chdir("/") != 0) std::perror("chdir");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempCwd(const ScopedTempCwd&) = delete;
  ScopedTempCwd& operator=(const ScopedTempCwd&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string old_;
  std::string path_;
};

// Runs body in a forked child and returns its exit status: body's result, or
// 125 when it threw (its message goes to standard error), or 128 + the signal
// number when the child was killed, or -1 when the fork failed.
inline int RunInChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // so buffered output is not written twice
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 125;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: uncaught error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "child: uncaught non-standard exception\n");
    }
    std::fflush(nullptr);
    ::_exit(rc);  // no atexit handlers, no Qt teardown in the child
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace detail {

// Accepts a body returning void (status 0) or int (that status).
template <class F>
std::function<int()> AsIntBody(F&& body) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return [b = std::forward<F>(body)]() mutable {
      b();
      return 0;
    };
  } else {
    return [b = std::forward<F>(body)]() mutable { return static_cast<int>(b()); };
  }
}

// Status 124 in the child means its preparation failed (setuid, setrlimit).
inline constexpr int kSetupFailed = 124;

inline bool DropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyGid) == 0 && ::setuid(kNobodyUid) == 0;
}

inline bool LimitFileSize(off_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  struct rlimit rl;
  rl.rlim_cur = static_cast<rlim_t>(bytes);
  rl.rlim_max = static_cast<rlim_t>(bytes);
  return ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

// Runs body in a child after setup; the message of what body throws travels
// back through a pipe. Returns "" when body returned normally.
inline std::string ErrorInChild(const std::function<bool()>& setup, const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "test helper: pipe failed";
  int status = RunInChild([&]() -> int {
    ::close(fds[0]);
    std::string msg;
    int rc = 0;
    if (!setup()) {
      msg = "test helper: child setup failed: ";
      msg += std::strerror(errno);
      rc = kSetupFailed;
    } else {
      try {
        body();
      } catch (const std::exception& e) {
        msg = e.what();
        if (msg.empty()) msg = "(exception with an empty message)";
        rc = 1;
      } catch (...) {
        msg = "(non-standard exception)";
        rc = 1;
      }
    }
    size_t off = 0;
    while (off < msg.size()) {
      ssize_t w = ::write(fds[1], msg.data() + off, msg.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(fds[1]);
    return rc;
  });
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t r;
  while ((r = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  if (status != 0 && status != 1 && status != kSetupFailed && out.empty())
    out = "test helper: child ended with status " + std::to_string(status);
  return out;
}

}  // namespace detail

// Runs body in a forked child as nobody (uid and gid 65534, no groups).
// body returns void (status 0) or an int status; 124 means the drop failed.
template <class F>
int RunAsNobody(F&& body) {
  auto b = detail::AsIntBody(std::forward<F>(body));
  return RunInChild([&]() -> int {
    if (!detail::DropToNobody()) return detail::kSetupFailed;
    return b();
  });
}

// Runs body in a forked child whose files may grow to at most bytes, with
// SIGXFSZ ignored so the write that would pass the limit fails instead.
template <class F>
int WithFileSizeLimit(off_t bytes, F&& body) {
  auto b = detail::AsIntBody(std::forward<F>(body));
  return RunInChild([&]() -> int {
    if (!detail::LimitFileSize(bytes)) return detail::kSetupFailed;
    return b();
  });
}

// The message of the error body throws when run as nobody in a child, or ""
// when it throws nothing.
inline std::string ErrorAsNobody(const std::function<void()>& body) {
  return detail::ErrorInChild(detail::DropToNobody, body);
}

// The message of the error body throws when run in a child under a file-size
// limit of bytes, or "" when it throws nothing.
inline std::string ErrorWithFileSizeLimit(off_t bytes, const std::function<void()>& body) {
  return detail::ErrorInChild([bytes] { return detail::LimitFileSize(bytes); }, body);
}

// Whole contents of a file as bytes ("" when it cannot be read).
inline std::string ReadWholeFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  ::close(fd);
  return out;
}

// Writes bytes to path, replacing it; false on any failure.
inline bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return ::close(fd) == 0;
}

// Names of the entries of a directory, sorted ("." and ".." left out).
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testutil
