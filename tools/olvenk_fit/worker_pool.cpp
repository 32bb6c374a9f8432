// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/worker_pool.h"

#include <chrono>

namespace fit {

OrderedPool::OrderedPool(size_t count, unsigned threads, std::function<void(size_t)> work,
                         std::function<bool()> stopped)
    : count_(count), threaded_(threads > 0), work_(std::move(work)), stopped_(std::move(stopped)), done_(count, false) {
  for (unsigned t = 0; t < threads; ++t)
    threads_.emplace_back([this] {
      for (;;) {
        size_t i;
        {
          std::lock_guard lock(mutex_);
          // After a stop request no new item is begun.
          if (next_ >= count_ || stopped_()) return;
          i = next_++;
        }
        work_(i);
        {
          std::lock_guard lock(mutex_);
          done_[i] = true;
          ++finished_;
        }
        ready_.notify_all();
      }
    });
}

OrderedPool::~OrderedPool() { Join(); }

void OrderedPool::Join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

size_t OrderedPool::Finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

OrderedPool::Waited OrderedPool::Wait(size_t i, const std::function<void(size_t finished)>& waiting,
                                      const std::function<void()>& on_stop) {
  std::unique_lock lock(mutex_);
  if (!threaded_) {
    // No thread: the item is worked on here, unless the run was stopped.
    if (done_[i] || stopped_()) return {done_[i], finished_};
    lock.unlock();
    work_(i);
    lock.lock();
    done_[i] = true;
    return {true, ++finished_};
  }
  while (!stopping_ && !ready_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_[i]; })) {
    if (stopped_()) {
      // Wait for the threads, then take whatever they finished.
      stopping_ = true;
      on_stop();
      lock.unlock();
      Join();
      lock.lock();
      break;
    }
    waiting(finished_);
  }
  return {done_[i], finished_};
}

}  // namespace fit
