// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// olvenk-fit: analyses stored run records without a window, with the window
// program's reader, model, error measure and gain search.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/options.h"

namespace fit {

// The header line of the rows (RowHeaderLine), and of --trace.
extern const std::string kRowHeader;
extern const char* const kTraceHeader;

// The results screen's canvas size for --png; its height also fixes CenterY.
constexpr int kCanvasWidth = 1280;
constexpr int kCanvasHeight = 720;
// The divisor of the fit error after a stored "Distable" is loaded.
constexpr double kPercentBase = 400.0;

// Loads one record and analyses it as the options say, leaving the analysis
// in `a`; returns the text to print for it (the row, or the trace lines).
// Writes the PNG when asked (needs a QGuiApplication). Throws on any failure.
// With `borrowed`, the record is simulated with those parameters instead
// (--predict).
std::string AnalyseRecord(analysis::Analyze& a, const Options& options, const std::string& record, unsigned fit_threads,
                          const analysis::Params* borrowed = nullptr);

// The whole tool: arguments after the program name, standard output and
// error. Returns the exit status: 0, 1 when a record failed, 2 for a bad
// command line.
int RunFitTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace fit
