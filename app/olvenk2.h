// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The experiment side: sequencer state, disturbance tables, tracking frame and
// record writer. All of it lives in one Olvenk2 object so that a test can build
// fresh state without a window.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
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
// the three record texts in `a`. The file appears only when complete. An
// earlier record of that name is kept as NAME.dat~ (by a rename), and is put
// back when the write fails. A record that cannot be written goes to a rescue
// file (RescuePath), and the error raised says where, or that the run is lost.
void SaveRun(const Olvenk2& s, analysis::Analyze& a);
// The record's bytes as SaveRun writes them; sets the three texts the same way.
std::string FormatRecord(const Olvenk2& s, analysis::Analyze& a);

// Where a run goes that cannot be saved under its name:
// $XDG_DATA_HOME/olvenk/unsaved/NAME-YYYYMMDD-HHMMSS.dat (the data folder
// defaults to ~/.local/share), NAME being the record's name without folder
// and ".dat", the time local. SaveRun adds -2, -3, ... before ".dat" when
// that name is taken.
std::string RescueFolder();
std::string RescuePath(const std::string& data_file_name, std::time_t when);

// ---- Frame log (frame_log.cpp) ----

// NAME.frames.csv for the record NAME.dat.
std::string FrameLogName(const std::string& data_file_name);
// The run's timing line as a comment, a header row, then one row per shown
// frame: its number, start and period (microseconds from the first frame's
// start), the target and cursor drawn, the last pointer row received and when.
std::string FormatFrameLog(const Olvenk2& s);
// Writes FormatFrameLog atomically beside the record.
void SaveFrameLog(const Olvenk2& s);

}  // namespace olvenk
