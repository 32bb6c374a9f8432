// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// One frame of the tracking run: the target and cursor marks and the handle.
#pragma once

#include <cstdint>

#include "app/olvenk2.h"

namespace tk {
class Canvas;
}

namespace olvenk {

// One frame of the run; false after the last recorded frame. Raises an error,
// and changes nothing, when the indices or FrameIndex lie outside the tables.
bool TrackFrame(Olvenk2& s, tk::Canvas& canvas);
void DrawTarget(Olvenk2& s, tk::Canvas& canvas, int32_t position);
void DrawCursor(Olvenk2& s, tk::Canvas& canvas, int32_t position);
// The pointer-move handler's work: HandlePos := HalfHeight - y.
void HandleMouseMove(Olvenk2& s, int y);

}  // namespace olvenk
