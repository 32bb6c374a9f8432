// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/scheduling.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace tk {
namespace {

class RealScheduling : public SchedulingCalls {
 public:
  int GetScheduler(int& policy, int& priority) override {
    const int p = ::sched_getscheduler(0);
    if (p == -1) return errno;
    sched_param param{};
    if (::sched_getparam(0, &param) != 0) return errno;
    policy = p;
    priority = param.sched_priority;
    return 0;
  }
  int SetScheduler(int policy, int priority) override {
    sched_param param{};
    param.sched_priority = priority;
    return ::sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
  }
  int GetRealTimeLimit(int& limit) override {
    rlimit rl{};
    if (::getrlimit(RLIMIT_RTPRIO, &rl) != 0) return errno;
    limit = rl.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(rl.rlim_cur);
    return 0;
  }
  // Linux keeps the nice level per thread; who = 0 is the calling thread.
  int GetNice(int& nice) override {
    errno = 0;
    const int n = ::getpriority(PRIO_PROCESS, 0);
    if (n == -1 && errno != 0) return errno;
    nice = n;
    return 0;
  }
  int SetNice(int nice) override { return ::setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : errno; }
  // On fault: the pages in memory now are locked at once and every other
  // page when it is first touched. Faulting in the whole process up front
  // (hundreds of megabytes of mapped libraries) would hold up the run's first
  // frame by tens of milliseconds.
  int LockMemory() override {
    if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) return 0;
    if (errno != EINVAL) return errno;
    return ::mlockall(MCL_CURRENT | MCL_FUTURE) == 0 ? 0 : errno;  // a kernel before 4.4
  }
  int UnlockMemory() override { return ::munlockall() == 0 ? 0 : errno; }
  // capget for the calling thread (pid 0); glibc has no wrapper.
  bool HasNiceCapability() override {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_NICE / 32].effective >> (CAP_SYS_NICE % 32)) & 1u;
  }
  GroupStanding StandingIn(const std::string& name) override {
    const group* g = ::getgrnam(name.c_str());
    if (g == nullptr) return GroupStanding::kNoGroup;
    const gid_t gid = g->gr_gid;
    // Copied before getpwuid, which may reuse the same static storage.
    std::vector<std::string> members;
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> have(n > 0 ? n : 0);
    if (n > 0 && ::getgroups(n, have.data()) != n) have.clear();
    if (::getegid() == gid || std::find(have.begin(), have.end(), gid) != have.end()) return GroupStanding::kMember;
    // Listed in the group file but not in this process: added since it logged in.
    const passwd* pw = ::getpwuid(::getuid());
    if (pw != nullptr && (pw->pw_gid == gid || std::find(members.begin(), members.end(), pw->pw_name) != members.end())) {
      return GroupStanding::kAfterLogin;
    }
    return GroupStanding::kNotMember;
  }
};

bool IsRealTime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

std::string PolicyName(int policy) { return policy == SCHED_RR ? "rr" : "fifo"; }

// Without a real-time limit or the capability: the step that gives the
// limit, which the package's limits file grants to its group.
std::string NoLimitReason(SchedulingCalls& calls) {
  const std::string group = RunPriority::kRealTimeGroup;
  switch (calls.StandingIn(group)) {
    case GroupStanding::kNoGroup:
      return "install the package for group " + group;
    case GroupStanding::kAfterLogin:
      return "in group " + group + " from the next login";
    case GroupStanding::kMember:
      // The limits file is missing, or this session's login did not read it.
      return "in group " + group + " but no real-time limit";
    case GroupStanding::kNotMember:
      break;
  }
  return "not in group " + group;
}

int RealTimeLimit(SchedulingCalls& calls) {
  int limit = 0;
  return calls.GetRealTimeLimit(limit) == 0 ? limit : 0;
}

std::string RefusalReason(SchedulingCalls& calls, int err) {
  if (err != EPERM) return std::string("real-time refused: ") + std::strerror(err);
  // With the capability or within the limit the refusal comes from elsewhere,
  // typically a control group with no real-time time of its own.
  if (calls.HasNiceCapability()) return "no real-time: refused even with CAP_SYS_NICE";
  if (RealTimeLimit(calls) > 0) return "no real-time: refused within the real-time limit";
  return "no real-time: " + NoLimitReason(calls);
}

std::string LockFailure(int err) {
  // mlockall says ENOMEM when the locked-memory limit is smaller than the
  // process, EPERM when the limit is zero.
  if (err == ENOMEM || err == EAGAIN) return "over the locked-memory limit";
  if (err == EPERM) return "no permission";
  return std::strerror(err);
}

std::string NiceName(int nice) { return nice == 0 ? "normal" : "nice " + std::to_string(nice); }

std::string SchedulingName(int policy, int priority) {
  const int base = policy & ~SCHED_RESET_ON_FORK;
  if (IsRealTime(base)) return PolicyName(base) + " " + std::to_string(priority);
  if (base == SCHED_OTHER) return "normal";
  return "policy " + std::to_string(base);
}

}  // namespace

SchedulingCalls& SystemScheduling() {
  static RealScheduling calls;
  return calls;
}

std::string RunPriority::RaiseNice(const std::string& reason) {
  int nice = 0;
  if (calls_->GetNice(nice) != 0) return "normal" + reason;
  if (nice <= kRaisedNice) return NiceName(nice) + reason;
  if (calls_->SetNice(kRaisedNice) != 0) return NiceName(nice) + reason;
  set_nice_ = true;
  old_nice_ = nice;
  return NiceName(kRaisedNice) + reason;
}

void RunPriority::Raise() {
  if (raised_) return;
  raised_ = true;
  set_real_time_ = set_nice_ = locked_ = false;

  int policy = SCHED_OTHER, priority = 0;
  if (calls_->GetScheduler(policy, priority) != 0) {
    policy = SCHED_OTHER;
    priority = 0;
  }
  old_policy_ = policy;
  old_priority_ = priority;
  const int base_policy = policy & ~SCHED_RESET_ON_FORK;

  std::string got;
  if (IsRealTime(base_policy)) {
    // Started at real time already (chrt): lowering it would be no favour.
    got = PolicyName(base_policy) + " " + std::to_string(priority) + " (already real-time)";
  } else {
    // Reset on fork: a thread started during the run does not inherit it.
    const int fifo = SCHED_FIFO | SCHED_RESET_ON_FORK;
    int asked = kRealTimePriority;
    int err = calls_->SetScheduler(fifo, asked);
    int limit = 0;
    if (err == EPERM && calls_->GetRealTimeLimit(limit) == 0 && limit > 0 && limit < kRealTimePriority) {
      // A limits file that allows less (rtprio 5): the most it allows is
      // still far better than normal scheduling.
      asked = limit;
      err = calls_->SetScheduler(fifo, asked);
    }
    if (err == 0) {
      set_real_time_ = true;
      got = "fifo " + std::to_string(asked);
      if (asked < kRealTimePriority) {
        got += " (the real-time limit: group " + std::string(kRealTimeGroup) + " gets " +
               std::to_string(kRealTimePriority) + ")";
      }
    } else {
      got = RaiseNice(" (" + RefusalReason(*calls_, err) + ")");
    }
  }

  if (const int err = calls_->LockMemory(); err == 0) {
    locked_ = true;
    got += ", memory locked";
  } else {
    got += ", memory not locked (" + LockFailure(err) + ")";
  }
  description_ = got;
}

std::string RunPriority::WhyNoRealTime(SchedulingCalls& calls) {
  int policy = SCHED_OTHER, priority = 0;
  if (calls.GetScheduler(policy, priority) == 0 && IsRealTime(policy & ~SCHED_RESET_ON_FORK)) return "";
  if (calls.HasNiceCapability() || RealTimeLimit(calls) > 0) return "";
  return NoLimitReason(calls);
}

bool RunPriority::Restore() {
  if (!raised_) return true;
  raised_ = false;
  std::string failed;
  if (set_real_time_) {
    int err = calls_->SetScheduler(old_policy_, old_priority_);
    if (err == EPERM && (old_policy_ & SCHED_RESET_ON_FORK) == 0) {
      // Only a privileged thread may clear reset-on-fork (the limits route
      // raised it unprivileged). Keeping the flag costs nothing: the thread
      // is back at its old policy, and a thread it starts gets that too.
      err = calls_->SetScheduler(old_policy_ | SCHED_RESET_ON_FORK, old_priority_);
    }
    if (err != 0) {
      failed += "; not back to " + SchedulingName(old_policy_, old_priority_) + ": " + std::strerror(err);
    }
  }
  if (set_nice_) {
    if (const int err = calls_->SetNice(old_nice_); err != 0) {
      failed += "; not back to " + NiceName(old_nice_) + ": " + std::strerror(err);
    }
  }
  if (locked_) {
    if (const int err = calls_->UnlockMemory(); err != 0) failed += "; memory not unlocked: " + std::string(std::strerror(err));
  }
  set_real_time_ = set_nice_ = locked_ = false;
  description_ += failed;
  return failed.empty();
}

}  // namespace tk
