// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/run_end.h"

#include <new>
#include <ostream>
#include <system_error>

#include "toolkit/errors.h"
#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/outputs.h"
#include "tools/olvenk_fit/report.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_heldout.h"
#include "tools/olvenk_fit/study_report.h"

namespace fit {

namespace {

StudyFault g_study_fault = nullptr;

}  // namespace

void SetStudyFaultForTesting(StudyFault fault) { g_study_fault = fault; }

StudyOutcome MakeStudy(const Options& options, const std::string& date, RunRows& rows, const OutputPlan& outputs,
                       std::ostream& err) {
  if (StopSignal() != 0) {
    err << "olvenk-fit: study: not made, the run was interrupted\n";
    return {};
  }
  try {
    if (g_study_fault) g_study_fault();
    err << StimuliWarning(rows.stimuli);
    if (rows.excluded > 0)
      err << "olvenk-fit: study: " << rows.excluded << (rows.excluded == 1 ? " run" : " runs")
          << " of the blocks --exclude-block names left out\n";
    if (rows.replaced > 0)
      err << "olvenk-fit: study: " << rows.replaced << (rows.replaced == 1 ? " run" : " runs")
          << " replaced by a repeat left out\n";
    std::shared_ptr<const HeldOut> heldout;
    if (!options.train_block.empty())
      heldout = std::make_shared<HeldOut>(
          RunHeldOut(rows.studied, rows.studied_blocks, options.train_block, options.test_block));
    Study study = RunStudy(std::move(rows.studied), options.jobs);
    study.heldout = std::move(heldout);
    err << StudySummary(study);
    // Written as it is made: in a big study the whole text would be the
    // largest thing held, several times the matrix it prints.
    outputs.Write(OutputKind::kStudyCsv, [&](tk::WriteSink& sink) { WriteStudyCsv(study, sink); });
    return {options.report.empty() ? std::string() : StudyHtml({date, ModeText(options), {}, {}}, study), false};
  } catch (const std::bad_alloc&) {
    // The study's simulations are what a run of many records may not have
    // room for; what they held is freed by now, and the rows need little.
    err << "olvenk-fit: study: not made, out of memory (std::bad_alloc)\n";
  } catch (const std::system_error& e) {
    // A thread the study could not start, under the same kind of limit.
    err << "olvenk-fit: study: not made: " << e.what() << '\n';
  } catch (const tk::Error& e) {
    err << "olvenk-fit: " << e.what() << '\n';
  } catch (const std::exception& e) {
    // Any other failure of the study (a vector beyond its maximum size, a
    // bad parameter) must not cost the rows and the report either.
    err << "olvenk-fit: study: not made: " << e.what() << '\n';
  }
  rows.studied.clear();
  rows.studied_blocks.clear();
  return {{}, true};
}

void WriteReport(const Options& options, const std::string& date, const RunRows& rows,
                 const std::string& study_html, const OutputPlan& outputs) {
  outputs.Write(OutputKind::kReportCsv, rows.csv);
  if (!study_html.empty()) outputs.Write(OutputKind::kStudyPage, study_html);
  ReportHeading heading{date, ModeText(options), {}, {}};
  heading.searched = options.fit_all ? Searched::kAll : options.auto_gain ? Searched::kGain : Searched::kNothing;
  if (!study_html.empty()) heading.study_page = kStudyPage;
  const std::string html = ReportHtml(heading, RowHeaderNames(!options.predict.empty(), rows.design), rows.entries);
  outputs.Write(OutputKind::kReportPage, html);
}

}  // namespace fit
