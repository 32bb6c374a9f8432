// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The report of a run over a folder of records: one self-contained HTML page
// (a sortable table of the rows, the failed records with their messages and
// a scatter of the fitted gain against the delay), beside the CSV and one
// picture per record that the batch tool writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fit {

// File names of the report besides the pictures.
constexpr const char* kReportCsv = "fits.csv";
constexpr const char* kReportIndex = "index.html";

struct ReportEntry {
  std::string record;               // as given on the command line
  std::string picture;              // file name in the report folder; empty when failed or not written
  std::vector<std::string> fields;  // the row, unquoted, in the header's order
  double gain = 0;
  int32_t delay = 0;
  std::string error;  // the failure message; empty when the record was analysed
};

// What the run searched: nothing (fixed parameters), the gain alone (--auto,
// the delay fixed), or all four parameters (--fit-all).
enum class Searched { kNothing, kGain, kAll };

struct ReportHeading {
  std::string date;
  std::string mode;
  Searched searched = Searched::kAll;
  std::string study_page;  // file name of the study's page to link; empty: none
};

// Picture names for the records, in the order given: the record's file name
// with a ".dat" ending (any case) replaced by ".png". A name that an earlier
// record took already, compared without regard to case, gets "-2", "-3", ...
// (the first that is free) before ".png".
std::vector<std::string> PictureNames(const std::vector<std::string>& records);

// Text made safe for HTML element content and attribute values.
std::string HtmlEscape(std::string_view text);
// A file name as a relative URL: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string UrlEscape(std::string_view text);

// The whole page. columns: the CSV header's names.
std::string ReportHtml(const ReportHeading& heading, const std::vector<std::string>& columns,
                       const std::vector<ReportEntry>& entries);

// A number in six significant digits at most, as the scatter's tooltips
// show the gain; other text unchanged.
std::string ShortNumber(const std::string& field);

// A column's name as the page shows it: the scaled parameters carry the spin
// edits' scale ("gain*10"); the others keep the CSV's name.
std::string ColumnLabel(const std::string& column);

// Decimals that show every value of a column alike: none for whole numbers
// and for lag_ms (whole milliseconds), otherwise six significant digits of
// the largest magnitude, 1 to 6 decimals.
int ColumnDecimals(const std::string& column, const std::vector<double>& values);
// value with exactly `decimals` decimals; never "-0".
std::string FixedDecimals(double value, int decimals);

// The summary of one numeric column over the analysed records; empty fields
// are left out. sd is the sample standard deviation (n - 1), NaN below two.
struct ColumnSummary {
  size_t n = 0;
  double mean = 0, sd = 0, median = 0, min = 0, max = 0;
};
ColumnSummary Summarise(std::vector<double> values);

// Where the scatter draws points that would cover one another: each point
// keeps its place when free, else moves to the nearest free spot of a small
// grid around it (at most two spacings away along each axis), so coincident
// records stay apart.
// Input and output are pixel centres.
std::vector<std::pair<double, double>> SpreadPoints(const std::vector<std::pair<double, double>>& points,
                                                    double spacing);

// Creates the report folder and its parents when missing. Throws tk::Error
// naming the folder ("Cannot create report folder out: File access denied").
void MakeReportFolder(const std::string& dir);

}  // namespace fit
