// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// One frame of the tracking display: sample the handle, move the red target
// mark and the green cursor bar.
#include "app/tracking.h"

#include <cstdlib>
#include <string>

#include "toolkit/canvas.h"
#include "toolkit/errors.h"

namespace olvenk {
namespace {

constexpr tk::TColor kRed = tk::MakeColor(255, 0, 0);
constexpr tk::TColor kGreen = tk::MakeColor(0, 255, 0);

// A one-pixel horizontal segment from column `from` up to, not including, `to`.
void Segment(tk::Canvas& c, int from, int to, int row) {
  c.MoveTo(from, row);
  c.LineTo(to, row);
}

// The target's two halves leave the 40-pixel gap where the cursor bar sits.
// Lines stop one pixel short of their end column, so at equal height the
// three segments form one unbroken 120-pixel line without overlapping.
void TargetSegments(const Olvenk2& s, tk::Canvas& c, int32_t position) {
  const int row = s.HalfHeight - position;
  Segment(c, s.HalfWidth - 60, s.HalfWidth - 20, row);
  Segment(c, s.HalfWidth + 20, s.HalfWidth + 60, row);
}

void CursorSegment(const Olvenk2& s, tk::Canvas& c, int32_t position) {
  Segment(c, s.HalfWidth - 20, s.HalfWidth + 20, s.HalfHeight - position);
}

}  // namespace

void DrawTarget(Olvenk2& s, tk::Canvas& canvas, int32_t position) {
  // Erase by drawing over in the background colour; the marks never overlap.
  canvas.SetPenColor(tk::kBlack);
  TargetSegments(s, canvas, s.LastTarget);
  s.LastTarget = position;
  canvas.SetPenColor(kRed);
  TargetSegments(s, canvas, s.LastTarget);
}

void DrawCursor(Olvenk2& s, tk::Canvas& canvas, int32_t position) {
  canvas.SetPenColor(tk::kBlack);
  CursorSegment(s, canvas, s.LastCursor);
  s.LastCursor = position;
  canvas.SetPenColor(kGreen);
  CursorSegment(s, canvas, s.LastCursor);
}

bool TrackFrame(Olvenk2& s, tk::Canvas& canvas) {
  // Never read or write outside the tables, whatever state led here.
  if (s.DifficultyIndex < 0 || s.DifficultyIndex >= kDifficulties || s.DisturbanceIndex < 0 ||
      s.DisturbanceIndex >= kDisturbances)
    throw tk::Error("No disturbance table " + std::to_string(s.DifficultyIndex) + "/" +
                    std::to_string(s.DisturbanceIndex));
  if (s.FrameIndex <= -kSamples || s.FrameIndex >= kSamples)
    throw tk::Error("No frame " + std::to_string(s.FrameIndex) + " in a run");
  // The lead-in plays samples 200 down to 1, so the path runs on into the
  // recording without a jump (... 2, 1, 0, 1, 2 ...).
  const int a = std::abs(s.FrameIndex);
  const int32_t t = s.DisturbanceTable[s.DifficultyIndex][s.DisturbanceIndex][a];
  // Sample before drawing: slot and cursor use the same handle position.
  s.HandleRecord[a] = s.HandlePos;
  DrawTarget(s, canvas, t);
  DrawCursor(s, canvas, s.HandlePos);
  canvas.Present();
  s.FrameIndex += 1;
  return s.FrameIndex < kSamples;
}

void HandleMouseMove(Olvenk2& s, int y) { s.HandlePos = s.HalfHeight - y; }

}  // namespace olvenk
