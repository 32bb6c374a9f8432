// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Olvenk2: the name is the experiment module's, kept from the original design.
// The experiment side's state (sequencer, disturbance tables, tracking frame,
// the run's frames) lives in one Olvenk2 object so that a test can build fresh
// state without a window; the constants here are shared by those parts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analyze.h"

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

  // For the frame log: the last pointer row the window received and the
  // counter reading when it arrived, and what each frame showed.
  int32_t PointerY = 0;
  int64_t PointerTick = 0;
  bool PointerSeen = false;
  struct ShownFrame {
    int32_t frame, target, cursor, pointer_y;
    int64_t pointer_tick;
    bool pointer_seen;
  };
  std::vector<ShownFrame> ShownFrames;
  // The run's timing line and the scheduling it got, once the run is over.
  std::string TimingLine;
  std::string Scheduling;
};

}  // namespace olvenk
