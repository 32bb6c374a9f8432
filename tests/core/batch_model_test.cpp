// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The batched double model against the exact model: every lane, every
// sample, within 1e-9 relative; each lane against the double recurrence
// taken step by step, bit for bit, with both instruction sets; its
// sensitivities against differences; and the runner whose groups start and
// stop part way against RunBatch.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/batch_model.h"
#include "analysis/model.h"
#include "tests/fixtures/records.h"

namespace {

using analysis::kBatchGroup;
using analysis::kBatchLanes;

struct Case {
  double gain;
  int32_t delay;
  double leak;
  int32_t reference;  // a multiple of 10
};

// Edges the search meets: no delay, the longest delay, no leak, full leak,
// no gain, the largest gain, references at both ends.
const Case kCases[kBatchLanes] = {
    {20, 8, 20, 0},     {0, 0, 0, 0},      {200, 0, 100, 100}, {200, 16, 0, -100}, {57.3, 0, 13.7, 30},
    {35.5, 7, 0, 0},    {1.25, 3, 0, -10}, {120, 16, 45, 40},  {8, 12, 2, -60},    {180, 1, 90, 100},
    {60, 16, 0, -100},  {25, 9, 70, 20},   {3, 1, 30, 0},      {99.9, 5, 99.9, -50}, {150, 2, 1e-3, 70},
    {0.5, 11, 50, -20},
};

double RelativeGap(double batch, double exact) { return std::fabs(batch - exact) / std::max(std::fabs(exact), 1.0); }

// Runs kCases in one pass over one record (lanes grouped by their own
// delays: the pass is built group by group) and compares each lane's trace
// with RunModel's. Returns how many steps had the error at its limit.
int CompareOnRecord(const analysis::Analyze& record, const std::string& name) {
  // Group the cases so that each group of lanes shares one delay: one case
  // per group, repeated over its lanes, and four passes cover them all.
  int limited = 0;
  const analysis::BatchRecord r = analysis::BatchRecordOf(record);
  for (int first = 0; first < kBatchLanes; first += analysis::kBatchGroups) {
    analysis::BatchParams p;
    for (int g = 0; g < analysis::kBatchGroups; ++g) {
      const Case& c = kCases[first + g];
      p.delay[g] = c.delay;
      for (int j = 0; j < kBatchGroup; ++j) {
        const int k = g * kBatchGroup + j;
        // The lanes of a group differ a little in gain, so a lane mix-up shows.
        p.gain[k] = c.gain * (1 + 0.01 * j);
        p.leak[k] = c.leak;
        p.ref_level[k] = c.reference / 10;
      }
    }
    std::vector<double> trace(static_cast<size_t>(std::max(r.steps, 1)) * kBatchLanes);
    analysis::BatchResult out;
    analysis::RunBatch(r, p, analysis::kBatchGroups, false, out, trace.data());
    for (int k = 0; k < kBatchLanes; ++k) {
      auto exact = std::make_unique<analysis::Analyze>(record);
      exact->Gain = p.gain[k];
      exact->Delay = p.delay[k / kBatchGroup];
      exact->Leak = p.leak[k];
      exact->Reference = static_cast<int32_t>(p.ref_level[k]) * 10;
      const double error = analysis::RunModelAndFitError(*exact);
      for (int32_t i = 0; i < r.steps; ++i) {
        const double gap = RelativeGap(trace[static_cast<size_t>(i) * kBatchLanes + k], exact->ModelTrace[i]);
        if (!(gap <= 1e-9)) {
          ADD_FAILURE() << name << " lane " << k << " step " << i << ": relative gap " << gap;
          return limited;
        }
        // Was the error at its limit here? (perception d steps earlier)
        const int32_t d = exact->Delay;
        const double seen = i >= d ? (i - d == 0 ? exact->PersonHandle[0] : exact->ModelTrace[i - d - 1]) -
                                         exact->TargetTrace[i - d]
                                   : 0.0;
        limited += std::fabs(exact->RefLevel - seen) > 1000;
      }
      const double batch_error = std::sqrt(out.sum[k] / record.SampleCount) * 100 / record.PercentBase;
      EXPECT_LE(RelativeGap(batch_error, error), 1e-9) << name << " lane " << k;
    }
  }
  return limited;
}

TEST(BatchModel, AgreesWithTheExactModelOnEverySample) {
  const auto records = fixtures::RecordSet();
  int limited_on_clamped = 0;
  for (const auto& rec : records) {
    if (rec.name != "people-1" && rec.name != "made-35-7-16-0" && rec.name.rfind("clamped", 0) != 0 &&
        rec.name != "short-10" && rec.name != "flat-offset")
      continue;
    const int limited = CompareOnRecord(*rec.analysis, rec.name);
    if (rec.name.rfind("clamped", 0) == 0) limited_on_clamped += limited;
  }
  // The clamped records do drive the error into its limit.
  EXPECT_GT(limited_on_clamped, 1000);
}

// One lane of the batched model taken step by step in plain double
// arithmetic, in the order the batched model states it: the output's step,
// and the forward sensitivities of the output to Gain and Leak.
struct Stepwise {
  double sum = 0, grad_gain = 0, grad_leak = 0, gn_gg = 0, gn_gl = 0, gn_ll = 0;
  std::vector<double> output;
  int limited = 0;  // steps whose error was held at its limit
};

Stepwise StepByStep(const analysis::BatchRecord& r, double gain, double leak, double ref, int32_t delay) {
  const double dt = r.step_time;
  const double keep = 1.0 - leak * 0.01 * dt, push = gain * 0.1 * dt;
  const double gain_push = 0.1 * dt, leak_pull = 0.01 * dt;
  // What each step saw at its start: output minus target, and the sensitivities.
  std::vector<double> seen(r.steps), seen_g(r.steps), seen_l(r.steps);
  double o = r.steps > 0 ? r.person[0] : 0.0, sg = 0, sl = 0;
  Stepwise w;
  for (int32_t i = 0; i < r.steps; ++i) {
    seen[i] = o - r.target[i];
    seen_g[i] = sg;
    seen_l[i] = sl;
    const int32_t j = i - delay;
    const double raw = ref - (j >= 0 ? seen[j] : 0.0);
    const double e = raw < -1000.0 ? -1000.0 : raw > 1000.0 ? 1000.0 : raw;
    const bool inside = e == raw;
    w.limited += !inside;
    const double next = o * keep + push * e;
    const double de_g = inside && j >= 0 ? -seen_g[j] : 0.0, de_l = inside && j >= 0 ? -seen_l[j] : 0.0;
    sg = sg * keep + (gain_push * e + push * de_g);
    sl = sl * keep + (push * de_l - leak_pull * o);
    o = next;
    w.output.push_back(o);
    const double x = o - r.person[i];
    w.sum += x * x;
    w.grad_gain += x * sg;
    w.grad_leak += x * sl;
    w.gn_gg += sg * sg;
    w.gn_gl += sg * sl;
    w.gn_ll += sl * sl;
  }
  w.sum += r.fixed_square;
  return w;
}

uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }

// Passes of 1 to 4 groups with delays from 0 to the longest and lanes from
// across the box and beyond the fit's references (the error held at its
// limit), over records whose lengths fall on and about the loops' blocks of
// 32 steps, each lane against StepByStep: sum, gradient, matrix and output,
// bit for bit, with the AVX2 loops and with the SSE2 ones.
TEST(BatchModel, EveryLaneIsTheStepByStepRecurrenceBitForBit) {
  std::vector<std::pair<std::string, std::unique_ptr<analysis::Analyze>>> records;
  records.emplace_back("people", fixtures::PeoplesRecord(5));
  records.emplace_back("clamped", fixtures::ClampedRecord(401, analysis::kSamples, 160, 1900));
  for (int32_t samples : {1, 2, 3, 32, 33, 34, 64, 65, 66, 97})
    records.emplace_back(std::to_string(samples) + " samples", fixtures::PeoplesRecord(9, samples));
  const int32_t delays[] = {0, 1, 2, 5, 16, 30, analysis::kBatchMaxDelay};
  uint32_t seed = 2718;
  auto draw = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / 16777216.0;
  };
  std::vector<bool> sse2_runs = {true};
  if (std::string(analysis::BatchKernelName()) == "avx2") sse2_runs.push_back(false);
  int limited = 0;
  for (const auto& [name, a] : records) {
    const analysis::BatchRecord r = analysis::BatchRecordOf(*a);
    for (int groups = 1; groups <= analysis::kBatchGroups; ++groups) {
      analysis::BatchParams p{};
      for (int g = 0; g < groups; ++g) p.delay[g] = delays[(groups * 3 + g) % std::size(delays)];
      for (int k = 0; k < groups * kBatchGroup; ++k) {
        p.gain[k] = k % 7 == 0 ? 0.0 : draw() * 220;
        p.leak[k] = k % 5 == 0 ? 0.0 : draw() * 100;
        p.ref_level[k] = std::floor(draw() * 61) - 30;  // the fit's -10..10 and past it
      }
      std::vector<Stepwise> expected;
      for (int k = 0; k < groups * kBatchGroup; ++k)
        expected.push_back(StepByStep(r, p.gain[k], p.leak[k], p.ref_level[k], p.delay[k / kBatchGroup]));
      for (bool sse2 : sse2_runs) {
        analysis::UseSse2BatchKernel(sse2);
        for (bool sens : {false, true}) {
          analysis::BatchResult out;
          std::vector<double> trace(static_cast<size_t>(std::max(r.steps, 1)) * kBatchLanes);
          analysis::RunBatch(r, p, groups, sens, out, trace.data());
          for (int k = 0; k < groups * kBatchGroup; ++k) {
            const Stepwise& w = expected[k];
            const std::string where = name + ", " + std::to_string(groups) + " groups, lane " + std::to_string(k) +
                                      ", delay " + std::to_string(p.delay[k / kBatchGroup]) +
                                      (sse2 ? ", sse2" : ", avx2") + (sens ? ", sensitivities" : "");
            EXPECT_EQ(Bits(out.sum[k]), Bits(w.sum)) << where;
            if (sens) {
              EXPECT_EQ(Bits(out.grad_gain[k]), Bits(w.grad_gain)) << where;
              EXPECT_EQ(Bits(out.grad_leak[k]), Bits(w.grad_leak)) << where;
              EXPECT_EQ(Bits(out.gn_gg[k]), Bits(w.gn_gg)) << where;
              EXPECT_EQ(Bits(out.gn_gl[k]), Bits(w.gn_gl)) << where;
              EXPECT_EQ(Bits(out.gn_ll[k]), Bits(w.gn_ll)) << where;
            }
            for (int32_t i = 0; i < r.steps; ++i)
              if (Bits(trace[static_cast<size_t>(i) * kBatchLanes + k]) != Bits(w.output[i])) {
                ADD_FAILURE() << where << ": output at step " << i;
                break;
              }
          }
        }
      }
      analysis::UseSse2BatchKernel(false);
      for (const Stepwise& w : expected) limited += w.limited;
    }
  }
  // The error does reach its limit, where the sensitivities are cut.
  EXPECT_GT(limited, 1000);
}

// The sensitivities are the derivatives of the sum: compare the gradient
// and the Gauss-Newton diagonal with central differences of the batch itself.
TEST(BatchModel, SensitivitiesAreTheDerivatives) {
  auto a = fixtures::PeoplesRecord(31);
  const analysis::BatchRecord r = analysis::BatchRecordOf(*a);
  analysis::BatchParams p;
  for (int g = 0; g < analysis::kBatchGroups; ++g) p.delay[g] = 3 * g;
  for (int k = 0; k < kBatchLanes; ++k) {
    p.gain[k] = 10 + 11 * k;
    p.leak[k] = 3 + 6 * k;
    p.ref_level[k] = (k % 5) - 2;
  }
  analysis::BatchResult at;
  analysis::RunBatch(r, p, analysis::kBatchGroups, true, at);
  for (int which = 0; which < 2; ++which) {
    const double h = 1e-4;
    analysis::BatchParams up = p, down = p;
    for (int k = 0; k < kBatchLanes; ++k) {
      (which == 0 ? up.gain : up.leak)[k] += h;
      (which == 0 ? down.gain : down.leak)[k] -= h;
    }
    analysis::BatchResult ru, rd;
    analysis::RunBatch(r, up, analysis::kBatchGroups, false, ru);
    analysis::RunBatch(r, down, analysis::kBatchGroups, false, rd);
    for (int k = 0; k < kBatchLanes; ++k) {
      const double numeric = (ru.sum[k] - rd.sum[k]) / (2 * h) / 2;  // d(sum)/dp = 2 sum x dx/dp
      const double analytic = which == 0 ? at.grad_gain[k] : at.grad_leak[k];
      EXPECT_NEAR(analytic, numeric, 1e-5 * std::max(1.0, std::fabs(numeric))) << "lane " << k << " param " << which;
      EXPECT_GT(which == 0 ? at.gn_gg[k] : at.gn_ll[k], 0) << "lane " << k;
    }
  }
}

// Groups that start, stop and take each other's slots at odd steps keep
// RunBatch's sums bit for bit: part way (the sum over the steps taken, as a
// pass over that many steps gives it) and at the end. Records shorter than
// one Run call and of 1 to 3 samples, delays mixed in one call.
TEST(BatchRunner, GroupsStoppedAndRefilledKeepRunBatchsSums) {
  std::vector<std::pair<std::string, std::unique_ptr<analysis::Analyze>>> records;
  records.emplace_back("people", fixtures::PeoplesRecord(5));
  records.emplace_back("made", fixtures::ModelMadeRecord({150, 12, 4, 30}, 7, analysis::kSamples, 20, 200, 4));
  for (int32_t samples : {1, 2, 3, 40}) records.emplace_back(std::to_string(samples), fixtures::PeoplesRecord(9, samples));
  // Each record with the AVX2 loops (where there are), then with the SSE2 ones.
  for (size_t run = 0; run < 2 * records.size(); ++run) {
    const bool sse2 = run >= records.size();
    const auto& [record_name, a] = records[run % records.size()];
    analysis::UseSse2BatchKernel(sse2);
    const std::string name = record_name + (sse2 ? " (sse2)" : "");
    const analysis::BatchRecord r = analysis::BatchRecordOf(*a);
    // The group of case c, one pass of its own: RunBatch's sums over `steps`.
    auto params_of = [](int c) {
      analysis::BatchParams p;
      p.delay[0] = kCases[c].delay;
      for (int j = 0; j < kBatchGroup; ++j) {
        p.gain[j] = kCases[c].gain * (1 + 0.01 * j);
        p.leak[j] = kCases[c].leak + j;
        p.ref_level[j] = kCases[c].reference / 10 - j;
      }
      return p;
    };
    auto expect_batch_sums = [&](int c, const analysis::BatchRunner& runner, int slot) {
      analysis::BatchRecord part = r;
      const bool whole = runner.Left(slot) == 0;
      part.steps = runner.Step(slot);
      if (!whole) part.fixed_square = 0;
      analysis::BatchResult out;
      analysis::RunBatch(part, params_of(c), 1, false, out);
      for (int j = 0; j < kBatchGroup; ++j) {
        const double sum = runner.Sum(slot, j) + (whole ? r.fixed_square : 0.0);
        EXPECT_EQ(std::bit_cast<uint64_t>(sum), std::bit_cast<uint64_t>(out.sum[j]))
            << name << " case " << c << " lane " << j << " step " << part.steps << (whole ? " (end)" : "");
      }
    };
    analysis::BatchRunner runner(r);
    int case_in[analysis::kBatchGroups];
    int next_case = 0;
    int ended = 0;
    auto start = [&](int slot) {
      if (next_case == kBatchLanes) return runner.Stop(slot);
      const analysis::BatchParams p = params_of(next_case);
      double gain[kBatchGroup], leak[kBatchGroup], ref[kBatchGroup];
      for (int j = 0; j < kBatchGroup; ++j) gain[j] = p.gain[j], leak[j] = p.leak[j], ref[j] = p.ref_level[j];
      runner.Start(slot, p.delay[0], gain, leak, ref);
      case_in[slot] = next_case++;
    };
    for (int slot = 0; slot < analysis::kBatchGroups; ++slot) start(slot);
    uint32_t seed = 12345;
    auto draw = [&](uint32_t n) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % n;
    };
    for (int calls = 0; calls < 400; ++calls) {
      bool any = false;
      for (int slot = 0; slot < analysis::kBatchGroups; ++slot) any = any || runner.Running(slot);
      if (!any) break;
      // More steps than a group has left: Run stops at the fewest left.
      runner.Run(static_cast<int32_t>(1 + draw(700)));
      for (int slot = 0; slot < analysis::kBatchGroups; ++slot) {
        if (!runner.Running(slot)) continue;
        ASSERT_GE(runner.Left(slot), 0) << name;
        if (runner.Left(slot) == 0) {
          expect_batch_sums(case_in[slot], runner, slot);
          ++ended;
          start(slot);
        } else if (draw(12) == 0) {
          // Given up part way: the next group takes the slot.
          expect_batch_sums(case_in[slot], runner, slot);
          start(slot);
        }
      }
    }
    EXPECT_GE(ended, 4) << name;
  }
  analysis::UseSse2BatchKernel(false);
}

}  // namespace
