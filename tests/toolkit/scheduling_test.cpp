// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The run's priority switch: each fallback with calls that refuse or grant,
// then the real calls as root and as an ordinary user.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"
#include "toolkit/scheduling.h"

namespace {

// A thread's scheduling as the calls see it, with an errno to answer each
// kind of change (0 grants it).
class FakeScheduling : public tk::SchedulingCalls {
 public:
  int policy = SCHED_OTHER;
  int priority = 0;
  int nice = 0;
  bool locked = false;
  int refuse_real_time = 0;
  int refuse_nice = 0;
  int refuse_lock = 0;
  std::vector<std::string> log;

  int GetScheduler(int& p, int& prio) override {
    p = policy;
    prio = priority;
    return 0;
  }
  int SetScheduler(int p, int prio) override {
    log.push_back("setscheduler " + std::to_string(p) + " " + std::to_string(prio));
    const bool raising = (p & ~SCHED_RESET_ON_FORK) != SCHED_OTHER;
    if (raising && refuse_real_time) return refuse_real_time;
    policy = p;
    priority = prio;
    return 0;
  }
  int GetNice(int& n) override {
    n = nice;
    return 0;
  }
  int SetNice(int n) override {
    log.push_back("setnice " + std::to_string(n));
    if (n < nice && refuse_nice) return refuse_nice;
    nice = n;
    return 0;
  }
  int LockMemory() override {
    log.push_back("lock");
    if (refuse_lock) return refuse_lock;
    locked = true;
    return 0;
  }
  int UnlockMemory() override {
    log.push_back("unlock");
    locked = false;
    return 0;
  }
};

TEST(RunPriority, FallsBackStepByStepAndRestoresWhatItFound) {
  const int fifo_reset = SCHED_FIFO | SCHED_RESET_ON_FORK;
  struct Case {
    const char* what;
    int start_policy, start_priority, start_nice;
    int refuse_real_time, refuse_nice, refuse_lock;
    const char* description;
    int raised_policy, raised_priority, raised_nice;
  } cases[] = {
      {"everything granted", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "fifo 20, memory locked", fifo_reset, 20, 0},
      {"an ordinary user with a nice allowance", SCHED_OTHER, 0, 0, EPERM, 0, ENOMEM,
       "nice -10 (no permission for real-time), memory not locked (over the locked-memory limit)", SCHED_OTHER, 0,
       -10},
      {"an ordinary user", SCHED_OTHER, 0, 0, EPERM, EACCES, EPERM,
       "normal (no permission for real-time), memory not locked (no permission)", SCHED_OTHER, 0, 0},
      {"started niced down, raise refused", SCHED_OTHER, 0, 5, EPERM, EACCES, 0,
       "nice 5 (no permission for real-time), memory locked", SCHED_OTHER, 0, 5},
      {"started at a higher nice level than asked", SCHED_OTHER, 0, -15, EPERM, 0, 0,
       "nice -15 (no permission for real-time), memory locked", SCHED_OTHER, 0, -15},
      {"started at real time", SCHED_RR, 30, 0, 0, 0, 0,  //
       "rr 30 (already real-time), memory locked", SCHED_RR, 30, 0},
      {"real time refused for another reason", SCHED_OTHER, 0, 0, EINVAL, 0, 0,
       "nice -10 (real-time refused: Invalid argument), memory locked", SCHED_OTHER, 0, -10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScheduling sys;
    sys.policy = c.start_policy;
    sys.priority = c.start_priority;
    sys.nice = c.start_nice;
    sys.refuse_real_time = c.refuse_real_time;
    sys.refuse_nice = c.refuse_nice;
    sys.refuse_lock = c.refuse_lock;
    tk::RunPriority priority(sys);
    EXPECT_EQ(priority.Description(), "not raised");

    priority.Raise();
    EXPECT_TRUE(priority.Raised());
    EXPECT_EQ(priority.Description(), c.description);
    EXPECT_EQ(sys.policy, c.raised_policy);
    EXPECT_EQ(sys.priority, c.raised_priority);
    EXPECT_EQ(sys.nice, c.raised_nice);
    EXPECT_EQ(sys.locked, c.refuse_lock == 0);
    const size_t calls_after_raise = sys.log.size();
    priority.Raise();
    EXPECT_EQ(sys.log.size(), calls_after_raise) << "a second Raise changes nothing";

    priority.Restore();
    EXPECT_FALSE(priority.Raised());
    EXPECT_EQ(sys.policy, c.start_policy);
    EXPECT_EQ(sys.priority, c.start_priority);
    EXPECT_EQ(sys.nice, c.start_nice);
    EXPECT_FALSE(sys.locked);
    EXPECT_EQ(priority.Description(), c.description) << "the line still says what the run had";
    const size_t calls_after_restore = sys.log.size();
    priority.Restore();
    EXPECT_EQ(sys.log.size(), calls_after_restore) << "a second Restore changes nothing";
  }
}

TEST(RunPriority, RestoreWithoutRaiseTouchesNothing) {
  FakeScheduling sys;
  tk::RunPriority priority(sys);
  priority.Restore();
  EXPECT_TRUE(sys.log.empty());
}

// Locked memory of this process in kB, from /proc (-1 when unreadable).
long LockedKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The real calls, in a child so that nothing outlives the case. Status 0 when
// the thread had what `expect` describes while raised and SCHED_OTHER, nice 0
// and no locked memory after Restore; another status names the failed check.
int RaiseAndRestoreForReal(const std::string& expect, int expect_policy) {
  tk::RunPriority priority(tk::SystemScheduling());
  priority.Raise();
  if (priority.Description() != expect) {
    std::fprintf(stderr, "got \"%s\"\n", priority.Description().c_str());
    return 2;
  }
  if (::sched_getscheduler(0) != expect_policy) return 3;
  const bool want_locked = expect.find("memory locked") != std::string::npos;
  if ((LockedKilobytes() > 0) != want_locked) return 4;
  priority.Restore();
  if (::sched_getscheduler(0) != SCHED_OTHER) return 5;
  if (::getpriority(PRIO_PROCESS, 0) != 0) return 6;
  if (LockedKilobytes() != 0) return 7;
  return 0;
}

// AddressSanitizer turns mlockall into a no-op that reports success.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer ignores mlockall"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

TEST(RunPriority, RootGetsRealTimeAndLockedMemory) {
  SKIP_UNLESS_ROOT();
  SKIP_UNDER_ASAN();
  EXPECT_EQ(testutil::RunInChild([] {
              return RaiseAndRestoreForReal("fifo 20, memory locked", SCHED_FIFO | SCHED_RESET_ON_FORK);
            }),
            0);
}

TEST(RunPriority, OrdinaryUserRunsAsBefore) {
  SKIP_UNLESS_ROOT();
  SKIP_UNDER_ASAN();
  // nobody has no real-time or nice allowance, and Qt's process is far above
  // the default locked-memory limit.
  EXPECT_EQ(testutil::RunAsNobody([] {
              struct rlimit none = {0, 0};
              ::setrlimit(RLIMIT_RTPRIO, &none);
              ::setrlimit(RLIMIT_NICE, &none);
              struct rlimit small = {64 * 1024, 64 * 1024};
              ::setrlimit(RLIMIT_MEMLOCK, &small);
              return RaiseAndRestoreForReal(
                  "normal (no permission for real-time), memory not locked (over the locked-memory limit)",
                  SCHED_OTHER);
            }),
            0);
}

}  // namespace
