// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/scheduling.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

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
};

bool IsRealTime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

std::string PolicyName(int policy) { return policy == SCHED_RR ? "rr" : "fifo"; }

std::string RefusalReason(int err) {
  if (err == EPERM) return "no permission for real-time";
  return std::string("real-time refused: ") + std::strerror(err);
}

std::string LockFailure(int err) {
  // mlockall says ENOMEM when the locked-memory limit is smaller than the
  // process, EPERM when the limit is zero.
  if (err == ENOMEM || err == EAGAIN) return "over the locked-memory limit";
  if (err == EPERM) return "no permission";
  return std::strerror(err);
}

std::string NiceName(int nice) { return nice == 0 ? "normal" : "nice " + std::to_string(nice); }

}  // namespace

SchedulingCalls& SystemScheduling() {
  static RealScheduling calls;
  return calls;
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
  } else if (const int err = calls_->SetScheduler(SCHED_FIFO | SCHED_RESET_ON_FORK, kRealTimePriority); err == 0) {
    // Reset on fork: a thread started during the run does not inherit it.
    set_real_time_ = true;
    got = "fifo " + std::to_string(kRealTimePriority);
  } else {
    const std::string reason = " (" + RefusalReason(err) + ")";
    int nice = 0;
    if (calls_->GetNice(nice) != 0) {
      got = "normal" + reason;
    } else if (nice <= kRaisedNice) {
      got = NiceName(nice) + reason;
    } else if (calls_->SetNice(kRaisedNice) == 0) {
      set_nice_ = true;
      old_nice_ = nice;
      got = NiceName(kRaisedNice) + reason;
    } else {
      got = NiceName(nice) + reason;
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

void RunPriority::Restore() {
  if (!raised_) return;
  raised_ = false;
  // Lowering a priority and unlocking are always permitted; there is nothing
  // better to do with a failure than to go on with the run's record.
  if (set_real_time_) calls_->SetScheduler(old_policy_, old_priority_);
  if (set_nice_) calls_->SetNice(old_nice_);
  if (locked_) calls_->UnlockMemory();
  set_real_time_ = set_nice_ = locked_ = false;
}

}  // namespace tk
