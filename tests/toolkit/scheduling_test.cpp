// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The run's priority switch: each fallback with calls that refuse or grant,
// then the real calls as root and as an ordinary user.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"
#include "toolkit/scheduling.h"

namespace {

// A thread's scheduling as the calls see it, with an errno to answer each
// kind of change (0 grants it). An unprivileged thread meets the kernel's
// rules: real time only up to its RLIMIT_RTPRIO, and reset-on-fork, once
// set, never cleared.
class FakeScheduling : public tk::SchedulingCalls {
 public:
  int policy = SCHED_OTHER;
  int priority = 0;
  int nice = 0;
  bool locked = false;
  int refuse_real_time = 0;
  int refuse_nice = 0;
  int refuse_lock = 0;
  bool privileged = true;  // CAP_SYS_NICE
  int rt_limit = 0;
  tk::GroupStanding standing = tk::GroupStanding::kNotMember;
  // Refusals of what undoes a raise: back to SCHED_OTHER, a higher nice level, munlockall.
  int refuse_lowering = 0, refuse_nice_up = 0, refuse_unlock = 0;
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
    if (!raising && refuse_lowering) return refuse_lowering;
    if (!privileged) {
      if (raising && (rt_limit == 0 || prio > rt_limit)) return EPERM;
      if ((policy & SCHED_RESET_ON_FORK) && !(p & SCHED_RESET_ON_FORK)) return EPERM;
    }
    policy = p;
    priority = prio;
    return 0;
  }
  int GetRealTimeLimit(int& limit) override {
    limit = rt_limit;
    return 0;
  }
  int GetNice(int& n) override {
    n = nice;
    return 0;
  }
  int SetNice(int n) override {
    log.push_back("setnice " + std::to_string(n));
    if (n < nice && refuse_nice) return refuse_nice;
    if (n > nice && refuse_nice_up) return refuse_nice_up;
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
    if (refuse_unlock) return refuse_unlock;
    locked = false;
    return 0;
  }
  bool HasNiceCapability() override { return privileged; }
  tk::GroupStanding StandingIn(const std::string& group) override {
    return group == "olvenk" ? standing : tk::GroupStanding::kNoGroup;
  }
};

using Standing = tk::GroupStanding;

TEST(RunPriority, FallsBackStepByStepAndRestoresWhatItFound) {
  const int fifo_reset = SCHED_FIFO | SCHED_RESET_ON_FORK;
  struct Case {
    const char* what;
    int start_policy, start_priority, start_nice;
    int refuse_real_time, refuse_nice, refuse_lock;
    const char* description;
    int raised_policy, raised_priority, raised_nice;
    // An unprivileged thread with its real-time limit; restored_policy -1
    // means the start policy.
    bool privileged = true;
    int rt_limit = 0;
    int restored_policy = -1;
    Standing standing = Standing::kNotMember;
  } cases[] = {
      {"everything granted", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "fifo 20, memory locked", fifo_reset, 20, 0},
      {"an ordinary user with a nice allowance", SCHED_OTHER, 0, 0, EPERM, 0, ENOMEM,
       "nice -10 (no real-time: not in group olvenk), memory not locked (over the locked-memory limit)", SCHED_OTHER,
       0, -10, false},
      {"an ordinary user", SCHED_OTHER, 0, 0, EPERM, EACCES, EPERM,
       "normal (no real-time: not in group olvenk), memory not locked (no permission)", SCHED_OTHER, 0, 0, false},
      {"started niced down, raise refused", SCHED_OTHER, 0, 5, EPERM, EACCES, 0,
       "nice 5 (no real-time: not in group olvenk), memory locked", SCHED_OTHER, 0, 5, false},
      {"started at a higher nice level than asked", SCHED_OTHER, 0, -15, EPERM, 0, 0,
       "nice -15 (no real-time: not in group olvenk), memory locked", SCHED_OTHER, 0, -15, false},
      {"started at real time", SCHED_RR, 30, 0, 0, 0, 0,  //
       "rr 30 (already real-time), memory locked", SCHED_RR, 30, 0},
      {"real time refused for another reason", SCHED_OTHER, 0, 0, EINVAL, 0, 0,
       "nice -10 (real-time refused: Invalid argument), memory locked", SCHED_OTHER, 0, -10},
      // The limits route: the kernel lets the thread back to SCHED_OTHER only
      // with reset-on-fork kept.
      {"an ordinary user with rtprio 20", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "fifo 20, memory locked", fifo_reset, 20, 0, false, 20, SCHED_OTHER | SCHED_RESET_ON_FORK},
      {"an ordinary user with rtprio 50", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "fifo 20, memory locked", fifo_reset, 20, 0, false, 50, SCHED_OTHER | SCHED_RESET_ON_FORK},
      {"an ordinary user with rtprio 5", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "fifo 5 (the real-time limit: group olvenk gets 20), memory locked", fifo_reset, 5, 0, false, 5,
       SCHED_OTHER | SCHED_RESET_ON_FORK},
      {"an ordinary user with rtprio 1", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "fifo 1 (the real-time limit: group olvenk gets 20), memory locked", fifo_reset, 1, 0, false, 1,
       SCHED_OTHER | SCHED_RESET_ON_FORK},
      // Each reason for no real time names the step that gives it.
      {"an ordinary user with rtprio 0", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "nice -10 (no real-time: not in group olvenk), memory locked", SCHED_OTHER, 0, -10, false, 0},
      {"no group olvenk on the system", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "nice -10 (no real-time: install the package for group olvenk), memory locked", SCHED_OTHER, 0, -10, false, 0,
       -1, Standing::kNoGroup},
      {"added to the group since logging in", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "nice -10 (no real-time: in group olvenk from the next login), memory locked", SCHED_OTHER, 0, -10, false, 0,
       -1, Standing::kAfterLogin},
      {"in the group, yet no limit from the login", SCHED_OTHER, 0, 0, 0, 0, 0,  //
       "nice -10 (no real-time: in group olvenk but no real-time limit), memory locked", SCHED_OTHER, 0, -10, false,
       0, -1, Standing::kMember},
      // Refused although allowed (a control group without real-time time):
      // joining the group would not help, so the line does not say it.
      {"CAP_SYS_NICE held, real time refused", SCHED_OTHER, 0, 0, EPERM, 0, 0,
       "nice -10 (no real-time: refused even with CAP_SYS_NICE), memory locked", SCHED_OTHER, 0, -10},
      {"rtprio 20, real time refused", SCHED_OTHER, 0, 0, EPERM, 0, 0,
       "nice -10 (no real-time: refused within the real-time limit), memory locked", SCHED_OTHER, 0, -10, false, 20},
      {"started normal with reset-on-fork", SCHED_OTHER | SCHED_RESET_ON_FORK, 0, 0, 0, 0, 0,  //
       "fifo 20, memory locked", fifo_reset, 20, 0, false, 20},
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
    sys.privileged = c.privileged;
    sys.rt_limit = c.rt_limit;
    sys.standing = c.standing;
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

    EXPECT_TRUE(priority.Restore());
    EXPECT_FALSE(priority.Raised());
    EXPECT_EQ(sys.policy, c.restored_policy == -1 ? c.start_policy : c.restored_policy);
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
  EXPECT_TRUE(priority.Restore());
  EXPECT_TRUE(sys.log.empty());
}

TEST(RunPriority, WhatRestoreCannotUndoIsSaidAndTheRestIsStillUndone) {
  struct Case {
    const char* what;
    int refuse_real_time, refuse_lowering, refuse_nice_up, refuse_unlock;
    const char* description;
  } cases[] = {
      {"real time kept", 0, EPERM, 0, 0,
       "fifo 20, memory locked; not back to normal: Operation not permitted"},
      {"nice kept", EPERM, 0, EACCES, 0,
       "nice -10 (no real-time: refused even with CAP_SYS_NICE), memory locked; not back to normal: Permission denied"},
      {"memory kept locked and real time kept", 0, EINVAL, 0, ENOMEM,
       "fifo 20, memory locked; not back to normal: Invalid argument; memory not unlocked: Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScheduling sys;
    sys.refuse_real_time = c.refuse_real_time;
    sys.refuse_lowering = c.refuse_lowering;
    sys.refuse_nice_up = c.refuse_nice_up;
    sys.refuse_unlock = c.refuse_unlock;
    tk::RunPriority priority(sys);
    priority.Raise();
    EXPECT_FALSE(priority.Restore());
    EXPECT_EQ(priority.Description(), c.description);
    EXPECT_FALSE(priority.Raised()) << "not tried again without end";
    EXPECT_EQ(sys.locked, c.refuse_unlock != 0) << "unlocking does not wait on the scheduling";
  }
}

// The start-up probe predicts what Raise would get without changing anything,
// and words the reason as Raise's description does.
TEST(RunPriority, ProbeSaysWhyNoRealTimeWithoutTouchingTheScheduling) {
  struct Case {
    const char* what;
    int start_policy;
    bool privileged;
    int rt_limit;
    Standing standing;
    const char* why;
  } cases[] = {
      {"root or CAP_SYS_NICE", SCHED_OTHER, true, 0, Standing::kNotMember, ""},
      {"rtprio 20", SCHED_OTHER, false, 20, Standing::kMember, ""},
      {"rtprio 1: real time, if less", SCHED_OTHER, false, 1, Standing::kNotMember, ""},
      {"started at real time", SCHED_FIFO, false, 0, Standing::kNotMember, ""},
      {"started at real time, reset on fork", SCHED_RR | SCHED_RESET_ON_FORK, false, 0, Standing::kNotMember, ""},
      {"not in the group", SCHED_OTHER, false, 0, Standing::kNotMember, "not in group olvenk"},
      {"no such group", SCHED_OTHER, false, 0, Standing::kNoGroup, "install the package for group olvenk"},
      {"added since login", SCHED_OTHER, false, 0, Standing::kAfterLogin, "in group olvenk from the next login"},
      {"in the group, no limit", SCHED_OTHER, false, 0, Standing::kMember, "in group olvenk but no real-time limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScheduling sys;
    sys.policy = c.start_policy;
    sys.privileged = c.privileged;
    sys.rt_limit = c.rt_limit;
    sys.standing = c.standing;
    EXPECT_EQ(tk::RunPriority::WhyNoRealTime(sys), c.why);
    EXPECT_TRUE(sys.log.empty()) << "the probe changed something";
    EXPECT_EQ(sys.policy, c.start_policy);
    // The run then gets what the probe foretold.
    tk::RunPriority priority(sys);
    priority.Raise();
    if (*c.why != 0) {
      EXPECT_NE(priority.Description().find(std::string("(no real-time: ") + c.why + ")"), std::string::npos)
          << priority.Description();
    } else {
      EXPECT_EQ(priority.Description().find("no real-time"), std::string::npos) << priority.Description();
    }
  }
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
// the thread had what `expect` describes while raised and, after Restore,
// `restored_policy` as the kernel reports it, nice 0 and no locked memory;
// another status names the failed check. `between` runs while raised.
int RaiseAndRestoreForReal(const std::string& expect, int expect_policy, int restored_policy = SCHED_OTHER,
                           const std::function<bool()>& between = [] { return true; }) {
  tk::RunPriority priority(tk::SystemScheduling());
  priority.Raise();
  if (priority.Description() != expect) {
    std::fprintf(stderr, "got \"%s\"\n", priority.Description().c_str());
    return 2;
  }
  if (::sched_getscheduler(0) != expect_policy) return 3;
  const bool want_locked = expect.find("memory locked") != std::string::npos;
  if ((LockedKilobytes() > 0) != want_locked) return 4;
  if (!between()) return 8;
  if (!priority.Restore()) {
    std::fprintf(stderr, "restore failed: \"%s\"\n", priority.Description().c_str());
    return 9;
  }
  const int policy = ::sched_getscheduler(0);
  if (policy != restored_policy) {
    std::fprintf(stderr, "policy after restore %#x\n", policy);
    return 5;
  }
  if (::getpriority(PRIO_PROCESS, 0) != 0) return 6;
  if (LockedKilobytes() != 0) return 7;
  return 0;
}

// Sets this thread's effective and permitted capabilities (bits of CAP_*).
bool SetCapabilities(uint64_t effective, uint64_t permitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = static_cast<uint32_t>(effective >> (32 * i));
    data[i].permitted = static_cast<uint32_t>(permitted >> (32 * i));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

constexpr uint64_t kSysNice = uint64_t{1} << CAP_SYS_NICE;
constexpr uint64_t kIpcLock = uint64_t{1} << CAP_IPC_LOCK;

// Becomes nobody keeping the capabilities in `caps` (as `setcap ...+ep` on
// the executable would give them), with no real-time allowance of its own;
// 0, or 124 when it cannot.
int BecomeNobodyWith(uint64_t caps) {
  struct rlimit none = {0, 0};
  return ::setrlimit(RLIMIT_RTPRIO, &none) == 0 && ::prctl(PR_SET_KEEPCAPS, 1) == 0 &&
                 testutil::detail::DropToNobody() && SetCapabilities(caps, caps)
             ? 0
             : testutil::detail::kSetupFailed;
}

// AddressSanitizer turns mlockall into a no-op that reports success.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer ignores mlockall"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

// nobody is in no group: whether the package made its group decides the words.
std::string NobodysReason() {
  return ::getgrnam("olvenk") != nullptr ? "not in group olvenk" : "install the package for group olvenk";
}

// What a real run gets as who `become` makes the child (its nonzero status
// ends the child there): the start-up probe's reason where `why` is given
// (status 10 when it says another), then RaiseAndRestoreForReal's checks.
int ForRealAs(const std::function<int()>& become, const std::optional<std::string>& why, const std::string& expect,
              int expect_policy, int restored_policy = SCHED_OTHER,
              const std::function<bool()>& between = [] { return true; }) {
  return testutil::RunInChild([&] {
    if (const int status = become(); status != 0) return status;
    if (why && tk::RunPriority::WhyNoRealTime(tk::SystemScheduling()) != *why) return 10;
    return RaiseAndRestoreForReal(expect, expect_policy, restored_policy, between);
  });
}

constexpr int kFifoReset = SCHED_FIFO | SCHED_RESET_ON_FORK;

TEST(RunPriority, RootGetsRealTimeAndLockedMemory) {
  SKIP_UNLESS_ROOT();
  SKIP_UNDER_ASAN();
  EXPECT_EQ(ForRealAs([] { return 0; }, "", "fifo 20, memory locked", kFifoReset), 0);
}

TEST(RunPriority, OrdinaryUserRunsAsBefore) {
  SKIP_UNLESS_ROOT();
  SKIP_UNDER_ASAN();
  // nobody has no real-time or nice allowance, and Qt's process is far above
  // the default locked-memory limit.
  auto nobody = [] {
    if (!testutil::detail::DropToNobody()) return testutil::detail::kSetupFailed;
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    ::setrlimit(RLIMIT_NICE, &none);
    struct rlimit small = {64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_MEMLOCK, &small);
    return 0;
  };
  const std::string why = NobodysReason();
  EXPECT_EQ(ForRealAs(nobody, why,
                      "normal (no real-time: " + why + "), memory not locked (over the locked-memory limit)",
                      SCHED_OTHER),
            0);
}

TEST(RunPriority, OrdinaryUserWithTheCapabilitiesGetsRealTimeAndGivesItBack) {
  SKIP_UNLESS_ROOT();
  SKIP_UNDER_ASAN();
  EXPECT_EQ(ForRealAs([] { return BecomeNobodyWith(kSysNice | kIpcLock); }, "", "fifo 20, memory locked", kFifoReset),
            0);
}

// A thread at real time that may not clear reset-on-fork -- an ordinary user
// on the limits route (rtprio in limits.conf), here one that lets go of
// CAP_SYS_NICE once raised -- still returns to normal scheduling.
TEST(RunPriority, OrdinaryUserWithoutPrivilegeGivesRealTimeBack) {
  SKIP_UNLESS_ROOT();
  SKIP_UNDER_ASAN();
  EXPECT_EQ(ForRealAs([] { return BecomeNobodyWith(kSysNice | kIpcLock); }, std::nullopt, "fifo 20, memory locked",
                      kFifoReset, SCHED_OTHER | SCHED_RESET_ON_FORK,
                      [] { return SetCapabilities(kIpcLock, kIpcLock); }),
            0);
}

// The limits route itself, where the machine lets root give nobody a
// real-time limit (raising the hard RLIMIT_RTPRIO needs CAP_SYS_RESOURCE).
TEST(RunPriority, OrdinaryUserWithARealTimeLimitGetsTheMostItAllows) {
  SKIP_UNLESS_ROOT();
  SKIP_UNDER_ASAN();
  constexpr int kNoLimitAllowed = 77;
  struct Case {
    int limit;
    const char* description;
  } cases[] = {
      {20, "fifo 20, memory not locked (over the locked-memory limit)"},
      {5, "fifo 5 (the real-time limit: group olvenk gets 20), memory not locked (over the locked-memory limit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto limited = [&] {
      struct rlimit rt = {static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
      if (::setrlimit(RLIMIT_RTPRIO, &rt) != 0) return kNoLimitAllowed;
      struct rlimit small = {64 * 1024, 64 * 1024};
      if (::setrlimit(RLIMIT_MEMLOCK, &small) != 0 || !testutil::detail::DropToNobody())
        return testutil::detail::kSetupFailed;
      return 0;
    };
    const int status = ForRealAs(limited, std::nullopt, c.description, kFifoReset, SCHED_OTHER | SCHED_RESET_ON_FORK);
    if (status == kNoLimitAllowed) GTEST_SKIP() << "root may not raise RLIMIT_RTPRIO here (no CAP_SYS_RESOURCE)";
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
