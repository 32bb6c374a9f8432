// The high-resolution counter behind the frame clock.
#pragma once

#include <cstdint>

namespace tk {

// A monotonic counter read as signed 64-bit ticks. Abstract so that tests can
// drive the frame clock with a counter whose readings they choose.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Frequency() = 0;  // ticks per second
  virtual int64_t Reading() = 0;    // current tick count
};

// std::chrono::steady_clock in nanoseconds.
class SteadyCounter : public Counter {
 public:
  int64_t Frequency() override;
  int64_t Reading() override;
};

}  // namespace tk
