#include "toolkit/clock.h"

#include <chrono>

namespace tk {

int64_t SteadyCounter::Frequency() {
  using Period = std::chrono::steady_clock::period;
  return Period::den / Period::num;
}

int64_t SteadyCounter::Reading() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace tk
