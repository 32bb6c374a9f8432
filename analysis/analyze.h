// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis side: the loaded run, the control model of the person, the
// results screen and the gain search. All of it lives in one Analyze object so
// that a test or the batch tool can build fresh state without a window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tk {
class Canvas;
}

namespace analysis {

constexpr int kSamples = 3600;          // samples in a run (one minute at 60 Hz)
constexpr int kDelayRingSize = 256;
using Trace = std::array<double, kSamples>;

struct Analyze {
  // Loaded run (record reader) and model output (RunModel).
  Trace PersonHandle{};
  Trace TargetTrace{};
  Trace ModelTrace{};
  Trace ModelMinusPerson{};
  int32_t SampleCount = 0;

  // Parameters in the units of their spin edits.
  double Gain = 0;
  int32_t Delay = 0;
  double Leak = 0;
  int32_t Reference = 0;

  // Derived at the start of every RunModel.
  double GainFactor = 0;
  double LeakFactor = 0;
  int32_t DelaySteps = 0;
  int32_t RefLevel = 0;

  double StepTime = 0;
  int32_t CenterY = 0;

  // Model state during one run.
  double ModelOutput = 0;
  double Perception = 0;
  double DelayedPerception = 0;
  double ModelError = 0;
  std::array<double, kDelayRingSize> DelayRing{};
  int32_t DelayWriteIndex = 0;

  // Divisor of the error percentage (set by the disturbance tables).
  double PercentBase = 0;

  // Record description texts.
  std::string DifficultyText;
  std::string DisturbanceText;
  std::string DataFilePath;

  // Results view.
  bool Expanded = false;
  int32_t ViewOffset = 0;
  double FitErrorPercent = 0;
  double PreviousFitErrorPercent = 0;
};

// ---- Run record reader (record_reader.cpp) ----

// Reads the record file `name` into PersonHandle, TargetTrace, SampleCount and
// the three texts. Throws tk::EInOutError when the file cannot be opened or
// read (message "Cannot open NAME: File not found" and the like),
// tk::EConvertError for a value line that is not an integer, and tk::Error
// for a record without "Real Handle", with a section of more than 3600 lines,
// or for a file larger than 16 MiB, which is refused unread.
void LoadRun(Analyze& a, const std::string& name);
// The same rules over the bytes of a record already in memory; `name` only
// names the record in error messages.
void LoadRunFromBytes(Analyze& a, std::string_view bytes, const std::string& name);

// ---- Control model (model.cpp) ----

// Spin edit values handed to PrepareAnalysis.
struct SpinValues {
  int32_t gain = 20;
  int32_t delay = 8;
  int32_t leak = 20;
  int32_t ref = 0;
};

// LoadRun, then CenterY := client_height div 2, the four parameters from the
// spin values, StepTime and ModelTrace[0] := 0. Throws when the record holds
// no samples.
void PrepareAnalysis(Analyze& a, const std::string& name, int client_height, const SpinValues& spins);
// The part of PrepareAnalysis after the load, for callers that loaded already.
void SetUpModel(Analyze& a, int client_height, const SpinValues& spins);

// The integration step: the double whose bits are 3F9112276FB09204.
double ModelStepTime();

double DelayLine(Analyze& a, int32_t delay_steps, double value);
void RunModel(Analyze& a);
// RunModel, then the fit error of its arrays: the same bits as RunModel
// followed by ComputeFitErrorPercent, in one pass.
double RunModelAndFitError(Analyze& a);

// ---- Fit error (fit_error.cpp) ----

// sqrt(sum / sample_count) * 100 / percent_base, as the results screen
// computes it. Checks nothing: a zero count or base leaves the floating-point
// flags raised for the caller's tk::FloatGuard.
double FitErrorPercentFromSum(double sum, int32_t sample_count, double percent_base);

// ---- Results display (results.cpp) ----

int32_t RgbColor(int red, int green, int blue);
// (fit_error.cpp) Root-mean-square of ModelMinusPerson over SampleCount entries, * 100 / PercentBase.
double ComputeFitErrorPercent(const Analyze& a);
// Fixed point, three decimals, at most five significant digits (see results.cpp).
std::string FormatFitError(double value, std::string_view decimal_separator);
inline std::string FormatFitError(double value, char decimal_separator) {
  return FormatFitError(value, std::string_view(&decimal_separator, 1));
}
// The user's regional decimal separator, as UTF-8 (it need not be ASCII).
std::string LocaleDecimalSeparator();

// (fit_error.cpp) The error pair shift every redraw makes, without the drawing:
// PreviousFitErrorPercent takes the old FitErrorPercent, which is then
// recomputed from the arrays. For callers without a screen (the batch tool).
void UpdateFitError(Analyze& a);

void PlotTrace(const Analyze& a, tk::Canvas& canvas, const Trace& values);
void ShowFitError(Analyze& a, tk::Canvas& canvas);
// Clears the client area and draws the results screen; shifts the error pair.
// A canvas of zero width or height draws nothing and keeps the pair.
void DrawResults(Analyze& a, tk::Canvas& canvas);

// ---- Gain fit (gain_fit.cpp) ----

// What the search needs of the window: the gain spin edit, a redraw and the
// caption. SetGainValue behaves as the spin edit does: it clamps and, when
// the shown value changes, runs the change handler (Gain := value, RunModel,
// Redraw) before it returns.
class FitGainHost {
 public:
  virtual ~FitGainHost() = default;
  virtual int32_t GainMin() = 0;
  virtual int32_t GainMax() = 0;
  virtual void SetGainValue(int64_t value) = 0;
  virtual void Redraw() = 0;  // DrawResults and present it
  virtual void SetCaption(const std::string& caption) = 0;
};

void FitGain(Analyze& a, FitGainHost& host);

}  // namespace analysis
