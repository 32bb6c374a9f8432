// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The model's inner loop, shared by its two kernels: the portable one and
// the one for processors with AVX2 and FMA. Not part of the analysis
// interface; tests use it to run either kernel.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace analysis::kernel {

using Ext = long double;
static_assert(sizeof(Ext) > sizeof(double), "the model needs x87 extended precision");

// Clamp of the model's error signal: it keeps one step's move bounded however
// far the model strays from the target.
constexpr double kErrorLimit = 1000.0;

inline double Limit(double error) {
  if (error > kErrorLimit) return kErrorLimit;
  if (error < -kErrorLimit) return -kErrorLimit;
  return error;
}

inline uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }

// a - b in x87 extended precision, rounded to double.
double ExtendedDifference(double a, double b);

// Whether s, a - b in double, is also the x87's extended difference rounded
// to double. It is where the exact difference fits in the 64-bit
// significand: the extended result is then exact, and its rounding to
// double is the double difference itself. It fits when neither operand is
// more than 2^10 times smaller than the double result (the exact difference
// then spans at most 63 bits: its top bit is at most the result's, its
// lowest at least the smaller operand's last) and when one operand is zero.
// (With a NaN the comparisons raise the invalid operation, which the model
// does not: the run is then taken again plainly, see UsePortableKernel.
// Quiet comparisons would keep the minimum off the processor's min
// instruction, and cost the portable kernel a quarter of its speed.)
inline bool DifferenceFitsDouble(double a, double b, double s) {
  const double fa = std::fabs(a), fb = std::fabs(b);
  const double smaller = fa < fb ? fa : fb;
  return smaller >= std::fabs(s) * 0x1p-10 || smaller == 0;
}

// a - b rounded to extended precision and then to double, as the model
// states it; the x87 computes it only where double cannot (the model near
// zero far from the target, say).
[[gnu::always_inline]] inline double Difference(double a, double b) {
  const double s = a - b;
  if (__builtin_expect(DifferenceFitsDouble(a, b, s), 1)) return s;
  return ExtendedDifference(a, b);
}

// One step of the model exactly as stated: evaluated in x87 extended
// precision and rounded once to double.
[[gnu::always_inline]] inline double ExactStep(Ext gain, Ext leak, Ext dt, double output, double error) {
  const Ext out = output;
  return static_cast<double>(out + (gain * error - leak * out) * dt);
}

// One step of the fit error's running sum exactly as stated: the square of
// the difference added in x87 extended precision, rounded once to double.
inline double ExactSumStep(double x, double sum) { return static_cast<double>(sum + static_cast<Ext>(x) * x); }

struct RunInput {
  const double* target;
  const double* person;
  int32_t steps;  // at least 1
  double gain_factor, leak_factor;
  int32_t delay, ref_level;
  double step_time;
  double* ring;
  uint32_t write_index;
  double* trace;  // the model's output after each step
  double* diff;   // model minus person after each step
  bool with_sum;  // whether to sum the squares of diff
};

// What one run leaves behind besides the arrays (sum is 0 without with_sum).
struct RunEnd {
  double output, perception, delayed, error, sum;
  uint32_t write_index;
};

// Whether this processor can run the AVX2 kernel.
bool HasAvx2Kernel();

// The run on a processor with AVX2 and FMA (model_avx2.cpp).
RunEnd SimulateAvx2(const RunInput& in);

// The run on any x86-64 processor (model_portable.cpp).
RunEnd SimulatePortable(const RunInput& in);

// Half the gap between g and its nearer neighbour among the doubles, as the
// AVX2 kernel's proofs take it: 0 where they prove nothing (|g| under
// 2^-968, infinite or not a number). Only where HasAvx2Kernel().
double HalfGapOf(double g);

// The kernel RunModel takes: the AVX2 one where the processor has it, unless
// a test asks for the portable one. Either one's guesses and proofs are
// arithmetic the model does not do, and may raise a floating-point error
// where the model raises none (a NaN compared, a guess beyond the double
// range); a run in which a kernel raises one is taken again by the plain
// step-by-step loop, whose operations, and so whose errors, are the
// model's own.
void UsePortableKernel(bool portable);

}  // namespace analysis::kernel
