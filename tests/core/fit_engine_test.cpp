// The four-parameter fit against the search it replaced (kept in
// tests/reference), over records of every kind; and the properties the
// window and the batch tool rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"
#include "tests/reference/records.h"
#include "tests/reference/reference_search.h"

namespace {

using analysis::FitPoint;

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string Describe(const FitPoint& p) {
  char text[160];
  std::snprintf(text, sizeof text, "delay %2d ref %4d gain %.9g leak %.9g error %.17g", p.delay, p.reference, p.gain,
                p.leak, p.error);
  return text;
}

// Never worse than the search it replaced: the same delay and reference,
// and an error no larger than that search's plus 1e-12 percentage points.
TEST(FitEngine, NeverWorseThanTheSearchItReplaced) {
  const auto records = reference::RecordSet();
  ASSERT_GE(records.size(), 30u);
  struct Outcome {
    FitPoint before, now;
    double now_ms = 0;
  };
  std::vector<Outcome> outcomes(records.size());
  // The old search is slow: one record per core, each on one thread.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < Cores(); ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < records.size();) {
        const analysis::Analyze& a = *records[i].analysis;
        const FitPoint seed = analysis::AutoPoint(a, analysis::SpinValues{});
        outcomes[i].before = reference::FitAll(a, seed, 1);
        const auto t0 = std::chrono::steady_clock::now();
        outcomes[i].now = analysis::FitAll(a, seed, 1);
        outcomes[i].now_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      }
    });
  for (auto& t : pool) t.join();

  int better_elsewhere = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Outcome& o = outcomes[i];
    std::printf("%-18s before: %s\n%-18s now:    %s (%.1f ms)\n", records[i].name.c_str(), Describe(o.before).c_str(),
                "", Describe(o.now).c_str(), o.now_ms);
    EXPECT_LE(o.now.error, o.before.error + 1e-12) << records[i].name;
    // Another pair only where it fits strictly better: the old search can
    // miss the best pair, never the other way round.
    if (o.now.delay != o.before.delay || o.now.reference != o.before.reference) {
      EXPECT_LT(o.now.error, o.before.error - 1e-12) << records[i].name;
      ++better_elsewhere;
    }
  }
  std::printf("%d of %zu records fit better in another pair than the old search found\n", better_elsewhere,
              records.size());
}

}  // namespace
