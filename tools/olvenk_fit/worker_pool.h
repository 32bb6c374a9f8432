// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Items worked on by a few threads and taken back one by one in their
// order, each as soon as it and all before it are done; a stop begins no
// new item and lets the ones in progress finish.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fit {

class OrderedPool {
 public:
  // Works on item i by work(i), which keeps its result where the caller
  // reads it after Wait(i). With threads == 0 nothing runs until Wait,
  // which then works on the item itself. `stopped` is asked before each
  // item is begun, and while Wait waits.
  OrderedPool(size_t count, unsigned threads, std::function<void(size_t)> work, std::function<bool()> stopped);
  ~OrderedPool();  // joins the threads
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  struct Waited {
    bool done;        // false: never begun, the run was stopped before it
    size_t finished;  // items done in any order, when Wait returned
  };
  // Waits for item i, taken in order. While it waits it calls
  // waiting(finished) every 100 ms; when it sees a stop, it calls
  // on_stop() once, waits for the items in progress, and from then on
  // waits no more.
  Waited Wait(size_t i, const std::function<void(size_t finished)>& waiting, const std::function<void()>& on_stop);

  // Items done in any order.
  size_t Finished();

  // Waits for the threads to end: after the last Wait, or a stop.
  void Join();

 private:

  const size_t count_;
  const bool threaded_;
  std::function<void(size_t)> work_;
  std::function<bool()> stopped_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<bool> done_;  // under mutex_
  size_t next_ = 0;         // under mutex_
  size_t finished_ = 0;     // under mutex_
  bool stopping_ = false;   // seen by Wait
  std::vector<std::thread> threads_;
};

}  // namespace fit
