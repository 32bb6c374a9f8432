// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What the report and the measures add per record: the four tracking
// measures beside one run of the model (the unit of work of a plain row),
// drawing the results screen, encoding it as PNG, and the atomic write.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "analysis/analyze.h"
#include "analysis/model.h"
#include "analysis/results.h"
#include "toolkit/canvas.h"
#include "toolkit/fileio.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/measures.h"
#include "tools/olvenk_fit/report.h"

namespace {

// A made-up record with the model already run: the target is two sines, the person follows it 12
// samples late at 0.85 of its size with some jitter. The seed is fixed, so each benchmark gets the
// same data.
std::unique_ptr<analysis::Analyze> Loaded() {
  auto a = std::make_unique<analysis::Analyze>();
  a->SampleCount = analysis::kSamples;
  uint32_t seed = 7;
  for (int i = 0; i < analysis::kSamples; ++i) {
    a->TargetTrace[i] = std::lround(130 * std::sin(i / 97.0) + 55 * std::sin(i / 23.0 + 1));
    // Unsigned arithmetic wraps modulo 2^32 by definition. Only the top four bits are used below,
    // as the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    // The jitter runs from -8 to 7. The first 12 samples have nothing 12 back and follow target 0.
    // At i = 0 the target is 46, 0.85 of it rounds to 39, the generator gives 3, and the handle is
    // 39 + 3 - 8 = 34.
    a->PersonHandle[i] = std::lround(0.85 * a->TargetTrace[i >= 12 ? i - 12 : 0]) + static_cast<int>(seed >> 28) - 8;
  }
  a->DifficultyText = "1";
  a->DisturbanceText = "4";
  a->DataFilePath = "C:\\data\\bench.dat";
  a->PercentBase = fit::kPercentBase;
  analysis::SetUpModel(*a, fit::kCanvasHeight, {});
  analysis::RunModel(*a);
  return a;
}

void BM_DrawResults(benchmark::State& state) {
  const auto a = Loaded();
  tk::Canvas canvas(fit::kCanvasWidth, fit::kCanvasHeight);
  for (auto _ : state) analysis::DrawResults(*a, canvas);
}
BENCHMARK(BM_DrawResults)->Unit(benchmark::kMillisecond);

// The picture as a 32-bit PNG (how --png first wrote it) and as a palette
// PNG (how it writes it now): the same pixels.
void BM_EncodePng(benchmark::State& state) {
  const auto a = Loaded();
  tk::Canvas canvas(fit::kCanvasWidth, fit::kCanvasHeight);
  // Drawn once, outside the loop, so that only the encoding is timed.
  analysis::DrawResults(*a, canvas);
  const bool palette = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    QByteArray png;
    // The buffer writes into this array through a pointer, so the array is declared first and
    // outlives it. A new one each time starts every encoding from empty.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The conversion to a palette is part of the timed work, as it is a cost of choosing the
    // smaller format. The dither flags ask for plain nearest colours instead of a dither pattern.
    if (palette)
      canvas.Image().convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither).save(&buffer, "PNG");
    else
      canvas.Image().save(&buffer, "PNG");
    bytes = static_cast<size_t>(png.size());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePng)->ArgName("palette")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteFileAtomic(benchmark::State& state) {
  char tmpl[] = "/tmp/olvenk-report-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const std::string file = std::string(tmpl) + "/p.png";
  const std::string bytes(20000, 'x');
  // The same name every time, so from the second iteration on the write finds the file already
  // there.
  for (auto _ : state) tk::WriteFileAtomic(file, bytes.data(), bytes.size());
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_WriteFileAtomic)->Unit(benchmark::kMillisecond);

void BM_RunModel(benchmark::State& state) {
  const auto a = Loaded();
  for (auto _ : state) {
    analysis::RunModel(*a);
    // The model leaves its result in the record; using one sample of it keeps the work from
    // counting as unused.
    benchmark::DoNotOptimize(a->ModelTrace[100]);
  }
}
BENCHMARK(BM_RunModel)->Unit(benchmark::kMicrosecond);

void BM_ComputeMeasures(benchmark::State& state) {
  const auto a = Loaded();
  for (auto _ : state) benchmark::DoNotOptimize(fit::ComputeMeasures(*a));
}
BENCHMARK(BM_ComputeMeasures)->Unit(benchmark::kMicrosecond);

void BM_BestLag(benchmark::State& state) {
  const auto a = Loaded();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        fit::BestLag(a->TargetTrace.data(), a->PersonHandle.data(), analysis::kSamples, fit::kMaxLagSamples));
}
BENCHMARK(BM_BestLag)->Unit(benchmark::kMicrosecond);

// The scatter's spreading of coincident points: records at 17 delays and a
// few gains, as a folder of people's records gives, so most points crowd
// onto shared spots. Beside it the same placement comparing every pair, as
// it was first written.
std::vector<std::pair<double, double>> Crowd(int n) {
  std::vector<std::pair<double, double>> points;
  // 17 and 7 share no factor, so the points fall on 17 x 7 = 119 spots, and points 0 and 119 both
  // land on (60, 40). 300 points put 2 or 3 on each spot, 3000 put 25 or 26. Rows are 5 apart,
  // less than the spacing of 7 used below, so neighbouring spots compete as well.
  for (int i = 0; i < n; ++i) points.emplace_back(60 + 28 * (i % 17), 40 + 5 * (i % 7));
  return points;
}

// Places the points in order, each at the candidate spot with the fewest already placed points
// nearer than the spacing. Placed points never move, so the result depends on the input order.
// Each point may be compared with all before it at 25 spots, so the time grows with the square of
// the number of points.
std::vector<std::pair<double, double>> SpreadAllPairs(const std::vector<std::pair<double, double>>& points,
                                                      double spacing) {
  std::vector<std::pair<double, double>> offsets;
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) offsets.emplace_back(i * spacing, j * spacing);
  // Nearest offsets first, so a point with room stays where it is. The sort is stable to keep
  // equal distances in the order generated, which fixes the result: a second point on (60, 40)
  // with spacing 7 goes to (53, 40), from the offset (-7, 0).
  std::stable_sort(offsets.begin(), offsets.end(), [](const auto& a, const auto& b) {
    return a.first * a.first + a.second * a.second < b.first * b.first + b.second * b.second;
  });
  std::vector<std::pair<double, double>> placed;
  for (const auto& p : points) {
    std::pair<double, double> best = p;
    // The largest value, so the first offset tried is always taken.
    size_t fewest = SIZE_MAX;
    for (const auto& o : offsets) {
      const std::pair<double, double> q{p.first + o.first, p.second + o.second};
      size_t near = 0;
      for (const auto& r : placed) {
        const double dx = r.first - q.first, dy = r.second - q.second;
        // Strictly nearer: two points exactly one spacing apart do not crowd each other, 49 < 49
        // being false.
        near += dx * dx + dy * dy < spacing * spacing;
      }
      // A tie keeps the earlier offset, which is the one closer to the true position.
      if (near < fewest) {
        fewest = near;
        best = q;
      }
      if (near == 0) break;
    }
    placed.push_back(best);
  }
  return placed;
}

void BM_SpreadPoints(benchmark::State& state) {
  const auto points = Crowd(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fit::SpreadPoints(points, 7));
}
BENCHMARK(BM_SpreadPoints)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_SpreadPointsAllPairs(benchmark::State& state) {
  const auto points = Crowd(static_cast<int>(state.range(0)));
  // The two times compare only if both ways do the same job, so the placements must agree to the
  // last bit. This runs before the timing.
  if (SpreadAllPairs(points, 7) != fit::SpreadPoints(points, 7)) state.SkipWithError("placements differ");
  for (auto _ : state) benchmark::DoNotOptimize(SpreadAllPairs(points, 7));
}
BENCHMARK(BM_SpreadPointsAllPairs)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a platform the user has already set. It must come before the
  // application object, which picks its platform when constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
