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
#include "tools/olvenk_fit/options.h"

namespace fit {

extern const char* const kRowHeader;
// The column --predict rows have after kRowHeader's: the row the
// parameters came from.
extern const char* const kParamsFromColumn;
extern const char* const kTraceHeader;

// Shortest text that reads back to the same double.
std::string ShortestDouble(double value);
// A CSV field, quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text);

// The results screen's canvas size for --png; its height also fixes CenterY.
constexpr int kCanvasWidth = 1280;
constexpr int kCanvasHeight = 720;
// The divisor of the fit error after a stored "Distable" is loaded.
constexpr double kPercentBase = 400.0;

// The row of an analysed record, its fields unquoted in kRowHeader's order:
// the record, the parameters and fit error, the tracking measures (empty
// where undefined), at_limit, then the stability and the standard errors of
// gain and leak (filled in for --fit-all only).
std::vector<std::string> RowFields(const analysis::Analyze& a, const std::string& record, const Options& options);

// The searched parameters of the mode that ended on an edge of their range
// (gain 0 or 200, delay 0 or 16, leak 0 or 100, reference -100 or 100), as
// "gain delay leak reference" in that order; empty when none. A fit there may
// be the edge's best rather than the record's.
std::string AtLimit(const analysis::Analyze& a, const Options& options);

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
