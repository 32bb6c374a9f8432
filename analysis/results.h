// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The results screen: model, person and difference traces against sample
// number, the zero line, the labels and the fit error, drawn on the
// toolkit's canvas.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/analyze.h"

namespace tk {
class Canvas;
}

namespace analysis {

int32_t RgbColor(int red, int green, int blue);

// The user's regional decimal separator, as UTF-8 (it need not be ASCII).
std::string LocaleDecimalSeparator();

void PlotTrace(const Analyze& a, tk::Canvas& canvas, const Trace& values);
void ShowFitError(Analyze& a, tk::Canvas& canvas);
// Clears the client area and draws the results screen; shifts the error pair.
// A canvas of zero width or height draws nothing and keeps the pair.
void DrawResults(Analyze& a, tk::Canvas& canvas);

}  // namespace analysis
