// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The experiment side: sequencer state, disturbance tables, tracking frame and
// record writer. All of it lives in one Olvenk2 object so that a test can build
// fresh state without a window.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/analyze.h"

namespace tk {
class Canvas;
}

namespace olvenk {

constexpr int kDifficulties = 3;
constexpr int kDisturbances = 10;
constexpr int kSamples = analysis::kSamples;
constexpr int kLeadInFrames = 200;
constexpr const char* kTableFileName = "Distable";
constexpr int kTableBytes = kDifficulties * kDisturbances * kSamples * 4;  // 432000

enum RunPhaseValue : int32_t {
  rpWaiting = 0,
  rpTracking = 1,
  rpSaveAndLoad = 2,
  rpFirstModel = 3,
  rpShowControls = 4,
  rpReview = 5,
  // Not a phase of a run: a step failed (or the tables could not be made) and
  // the program waits for the user to press "STOP".
  rpStopped = 6,
  // Not a phase of a run: the stored record named could not be opened; the
  // next step, after the error box, shows the setup screen again.
  rpSetupAgain = 7,
};

using DisturbanceTableType = std::array<std::array<std::array<int32_t, kSamples>, kDisturbances>, kDifficulties>;

struct Olvenk2 {
  // Sequencer and frame clock.
  int32_t RunPhase = rpWaiting;
  bool NewRun = false;
  int64_t FrameRate = 0;
  int64_t TickFrequency = 0;
  int64_t LastTick = 0;
  int32_t DifficultyIndex = 0;
  int32_t DisturbanceIndex = 0;
  int32_t HalfWidth = 0;
  int32_t HalfHeight = 0;
  std::string DataFileName;

  // Disturbance tables.
  DisturbanceTableType DisturbanceTable{};

  // Tracking frame.
  std::array<int32_t, kSamples> HandleRecord{};
  int32_t FrameIndex = 0;
  int32_t HandlePos = 0;
  int32_t LastTarget = 0;
  int32_t LastCursor = 0;

  // Counter reading at the end of every frame wait during rpTracking, for the
  // frame-timing report.
  std::vector<int64_t> TrackingTicks;
};

// ---- Disturbance tables (disturbances.cpp) ----

// Loads "Distable" from the working directory, or, when it does not exist,
// builds the 30 tables and stores them there. Sets a.PercentBase.
void MakeDisturbances(Olvenk2& s, analysis::Analyze& a);
// The same with the random source of a build given (uniform in [0, 1)).
void MakeDisturbances(Olvenk2& s, analysis::Analyze& a, const std::function<double()>& random);
// Builds the 30 tables from `random` (uniform in [0, 1)) scaled by s.HalfHeight;
// sets a.PercentBase. The building half of MakeDisturbances.
void BuildDisturbances(Olvenk2& s, analysis::Analyze& a, const std::function<double()>& random);

// ---- Tracking frame (tracking.cpp) ----

// One frame of the run; false after the last recorded frame. Raises an error,
// and changes nothing, when the indices or FrameIndex lie outside the tables.
bool TrackFrame(Olvenk2& s, tk::Canvas& canvas);
void DrawTarget(Olvenk2& s, tk::Canvas& canvas, int32_t position);
void DrawCursor(Olvenk2& s, tk::Canvas& canvas, int32_t position);
// The pointer-move handler's work: HandlePos := HalfHeight - y.
void HandleMouseMove(Olvenk2& s, int y);

// ---- Record writer (record_writer.cpp) ----

// Writes the run's record to s.DataFileName in the working directory and sets
// the three record texts in `a`. The file appears only when complete; an
// earlier record of that name survives a failed write.
void SaveRun(const Olvenk2& s, analysis::Analyze& a);

}  // namespace olvenk
