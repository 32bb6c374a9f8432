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
  std::string picture;              // file name in the report folder; empty when failed
  std::vector<std::string> fields;  // the row, unquoted, in the header's order
  double gain = 0;
  int32_t delay = 0;
  std::string error;  // the failure message; empty when the record was analysed
};

struct ReportHeading {
  std::string date;
  std::string mode;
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

// How a number is shown in the table: six significant digits at most; the
// exact text stays in the cell's sort key and tooltip.
std::string ShortNumber(const std::string& field);

// Creates the report folder and its parents when missing. Throws tk::Error
// naming the folder ("Cannot create report folder out: File access denied").
void MakeReportFolder(const std::string& dir);

}  // namespace fit
