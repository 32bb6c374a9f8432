// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/run_end.h"

#include <ostream>

#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/outputs.h"
#include "tools/olvenk_fit/report.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_report.h"

namespace fit {

std::string MakeStudy(const Options& options, const std::string& date, RunRows& rows, const OutputPlan& outputs,
                      std::ostream& err) {
  if (StopSignal() != 0) {
    err << "olvenk-fit: study: not made, the run was interrupted\n";
    return {};
  }
  const Study study = RunStudy(std::move(rows.studied), options.jobs);
  const std::string text = StudyCsv(study);
  err << StudySummary(study);
  outputs.Write(OutputKind::kStudyCsv, text);
  return options.report.empty() ? std::string() : StudyHtml({date, ModeText(options), {}, {}}, study);
}

void WriteReport(const Options& options, const std::string& date, const RunRows& rows,
                 const std::string& study_html, const OutputPlan& outputs) {
  outputs.Write(OutputKind::kReportCsv, rows.csv);
  if (!study_html.empty()) outputs.Write(OutputKind::kStudyPage, study_html);
  ReportHeading heading{date, ModeText(options), {}, {}};
  heading.searched = options.fit_all ? Searched::kAll : options.auto_gain ? Searched::kGain : Searched::kNothing;
  if (!study_html.empty()) heading.study_page = kStudyPage;
  const std::string html = ReportHtml(heading, RowHeaderNames(!options.predict.empty()), rows.entries);
  outputs.Write(OutputKind::kReportPage, html);
}

}  // namespace fit
