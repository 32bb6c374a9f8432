// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The control model in plain double precision over many parameter sets at
// once, for the four-parameter search. Only the search uses it: what is
// reported, shown or drawn always comes from RunModel.
#pragma once

#include <cstdint>

#include "analysis/analyze.h"

namespace analysis {

// Parameter sets evaluated side by side in one pass over the samples: one
// record, each lane its own gain, leak and reference level, each group of
// kBatchGroup lanes (one vector) its own delay.
constexpr int kBatchGroup = 4;
constexpr int kBatchGroups = 4;
constexpr int kBatchLanes = kBatchGroup * kBatchGroups;

struct BatchRecord {
  const double* target = nullptr;
  const double* person = nullptr;
  int32_t steps = 0;          // samples the model computes: SampleCount - 1
  double step_time = 0;
  double fixed_square = 0;    // the square of the entry the model never computes
};

// The record of `a` as the batched model reads it (the arrays stay in `a`).
BatchRecord BatchRecordOf(const Analyze& a);

struct BatchParams {
  double gain[kBatchLanes];       // Gain, in the units of EditGain
  double leak[kBatchLanes];       // Leak, in the units of EditLeak
  double ref_level[kBatchLanes];  // RefLevel
  int32_t delay[kBatchGroups];    // 0..kBatchMaxDelay
};

// Per lane: the sum of squares of model minus person (the fit error's sum),
// and, when asked, its gradient and Gauss-Newton matrix with respect to Gain
// and Leak from the forward sensitivities of the model:
//   grad = sum x * dx/dp,   gn = sum dx/dp * dx/dq.
struct BatchResult {
  double sum[kBatchLanes];
  double grad_gain[kBatchLanes], grad_leak[kBatchLanes];
  double gn_gg[kBatchLanes], gn_gl[kBatchLanes], gn_ll[kBatchLanes];
};

// One pass over the samples for the first `groups` groups of lanes (the
// rest of `result` is left alone). With `trace` (steps x kBatchLanes
// doubles, sample-major) the model's output of every lane and step is
// stored too.
constexpr int32_t kBatchMaxDelay = 31;
void RunBatch(const BatchRecord& record, const BatchParams& params, int groups, bool sensitivities,
              BatchResult& result, double* trace = nullptr);

// Groups of lanes side by side as in RunBatch, each from the record's first
// step at a step of its own: between two Run calls a group can leave and
// another start in its place, so that a search that gives up on hopeless
// lanes part way through the record refills their places. Each lane's
// arithmetic is RunBatch's, so a lane run to the end has RunBatch's sum bit
// for bit, whatever its slot, its neighbours and when it started.
class BatchRunner {
 public:
  explicit BatchRunner(const BatchRecord& record);
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Slot 0..kBatchGroups-1 starts a group of kBatchGroup lanes of one delay
  // at step 0 (replacing what it held).
  void Start(int slot, int32_t delay, const double (&gain)[kBatchGroup], const double (&leak)[kBatchGroup],
             const double (&ref)[kBatchGroup]);
  void Stop(int slot);
  bool Running(int slot) const;
  // Steps a running group has taken, and how many it has left.
  int32_t Step(int slot) const;
  int32_t Left(int slot) const;
  // Every running group takes `steps` more steps: at most the fewest left.
  void Run(int32_t steps);
  // A lane's running sum of squares over the steps taken; only grows. At the
  // end, Sum + fixed_square is RunBatch's sum.
  double Sum(int slot, int lane) const;

 private:
  struct State;
  BatchRecord record_;
  State* state_;
};

// Which instruction set the batched model runs with ("avx2" or "sse2").
const char* BatchKernelName();

// For tests: the SSE2 loops even where the processor has AVX2. Both give the
// same bits; the tests hold each to that.
void UseSse2BatchKernel(bool sse2);

}  // namespace analysis
