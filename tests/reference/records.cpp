// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/reference/records.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace reference {

namespace {

using analysis::Analyze;
using analysis::kSamples;

// A linear congruential generator modulo 2^32 by unsigned wraparound, so a seed gives the same
// record on every run. The shift drops the low bits, which repeat with short periods, and leaves
// 24 bits over 2^24, so the result stays below 1. Adding or reordering a draw changes whatever is
// drawn after it.
struct Random {
  uint32_t state;
  double Next() {  // uniform in [0, 1)
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;
  }
};

std::unique_ptr<Analyze> Blank(int32_t samples, analysis::SpinValues spins = {}) {
  auto a = std::make_unique<Analyze>();
  a->SampleCount = samples;
  analysis::SetUpModel(*a, 720, spins);
  // Errors are a percentage of this base: an rms miss of 4 reads as 1 percent.
  a->PercentBase = 400;
  a->DifficultyText = "1";
  a->DisturbanceText = "4";
  a->DataFilePath = "C:\\runs\\SET.dat";
  return a;
}

// A smooth disturbance like the tables': a few sines with random phases.
void FillTarget(Analyze& a, Random& rnd, double amplitude) {
  double phase[4], freq[4];
  for (int k = 0; k < 4; ++k) {
    phase[k] = rnd.Next() * 6.283;
    freq[k] = 0.004 + rnd.Next() * 0.03;
  }
  for (int i = 0; i < kSamples; ++i) {
    double v = 0;
    // The weights 1, 1/2, 1/3 and 1/4 sum to about 2.08, so amplitude 200 can peak near 417.
    for (int k = 0; k < 4; ++k) v += std::sin(i * freq[k] + phase[k]) / (k + 1);
    a.TargetTrace[i] = std::round(amplitude * v);
  }
}

}  // namespace

std::unique_ptr<Analyze> PeoplesRecord(unsigned seed) {
  Random rnd{seed};
  auto a = Blank(kSamples);
  // The amplitude is drawn before FillTarget's phases, as arguments are evaluated before the body
  // runs.
  FillTarget(*a, rnd, 120 + 150 * rnd.Next());
  const int lag = 5 + static_cast<int>(rnd.Next() * 12);
  const double follow = 0.7 + 0.3 * rnd.Next();
  const double jitter = 2 + 10 * rnd.Next();
  double drift = 0;
  for (int i = 0; i < kSamples; ++i) {
    // The decay keeps the random walk bounded: steps within 1 either way can never add up beyond
    // 200.
    drift = 0.995 * drift + (rnd.Next() - 0.5) * 2;
    const double t = a->TargetTrace[std::max(i - lag, 0)];
    a->PersonHandle[i] = std::round(follow * t + drift + (rnd.Next() - 0.5) * jitter);
  }
  return a;
}

std::vector<NamedRecord> RecordSet() {
  std::vector<NamedRecord> set;
  auto add = [&](std::string name, std::unique_ptr<Analyze> a) { set.push_back({std::move(name), std::move(a)}); };

  // Neighbouring seeds would start almost alike, their first draws 0.0004 apart; a stride of 7919
  // moves the first draw by about 0.07.
  for (unsigned seed = 1; seed <= 10; ++seed) add("people-" + std::to_string(seed), PeoplesRecord(seed * 7919));

  // The model's own output, rounded to whole pixels as a record stores it.
  const analysis::SpinValues made[] = {{35, 7, 16, 0},  {120, 3, 45, 40}, {8, 12, 2, -60}, {180, 0, 90, 100},
                                       {60, 16, 0, -100}, {25, 9, 70, 20}, {200, 5, 100, -30}, {3, 1, 30, 0}};
  unsigned seed = 101;
  for (const analysis::SpinValues& p : made) {
    Random rnd{seed++};
    auto a = Blank(kSamples, p);
    FillTarget(*a, rnd, 200);
    // Set before the run because the model's output starts from the person's first sample; the
    // loop below leaves it alone.
    a->PersonHandle[0] = std::round(a->TargetTrace[0] * 0.5);
    analysis::RunModel(*a);
    // The seed has already moved on: the first record draws from 101 but tests 102, so it is clean
    // and the second is noisy.
    const bool noisy = (seed & 1) != 0;
    for (int i = 1; i < kSamples; ++i)
      a->PersonHandle[i] = std::round(a->ModelTrace[i] + (noisy ? (rnd.Next() - 0.5) * 6 : 0));
    // Wipe the run's output and put back default spins, so the record doesn't carry the answer.
    a->ModelTrace = {};
    a->ModelMinusPerson = {};
    analysis::SetUpModel(*a, 720, {});
    add("made-" + std::to_string(p.gain) + "-" + std::to_string(p.delay) + "-" + std::to_string(p.leak) + "-" +
            std::to_string(p.ref),
        std::move(a));
  }

  {  // nothing moves
    auto a = Blank(kSamples);
    add("flat-still", std::move(a));
  }
  {  // a still person away from the centre, a still target elsewhere
    auto a = Blank(kSamples);
    a->PersonHandle.fill(37);
    a->TargetTrace.fill(-12);
    add("flat-offset", std::move(a));
  }
  {  // the target moves, the person does not
    Random rnd{7};
    auto a = Blank(kSamples);
    FillTarget(*a, rnd, 180);
    add("flat-person", std::move(a));
  }
  {  // the person moves, the target does not
    Random rnd{8};
    auto a = Blank(kSamples);
    FillTarget(*a, rnd, 90);
    // FillTarget writes only the target, so the movement is copied across before the target is
    // cleared.
    a->PersonHandle = a->TargetTrace;
    a->TargetTrace = {};
    add("flat-target", std::move(a));
  }

  // Jumps far beyond the screen: the error sits at its limit for stretches.
  for (int k = 0; k < 4; ++k) {
    Random rnd{200u + k};
    auto a = Blank(kSamples);
    const int period = 150 + 100 * k;
    const double height = 1500 + 1500 * k;
    for (int i = 0; i < kSamples; ++i) {
      a->TargetTrace[i] = ((i / period) % 2 ? height : -height) + std::round(40 * std::sin(i * 0.05));
      // At height 1500 the person settles near 300, leaving a gap of about 1200.
      a->PersonHandle[i] = std::round(0.2 * a->TargetTrace[std::max(i - 20, 0)] + (rnd.Next() - 0.5) * 20);
    }
    add("clamped-" + std::to_string(k), std::move(a));
  }

  for (int32_t samples : {1, 2, 10, 60, 400}) {
    auto a = PeoplesRecord(900 + samples);
    a->SampleCount = samples;
    // Clear the tail, since PeoplesRecord fills all kSamples entries.
    for (int i = samples; i < kSamples; ++i) a->PersonHandle[i] = a->TargetTrace[i] = 0;
    add("short-" + std::to_string(samples), std::move(a));
  }
  return set;
}

}  // namespace reference
