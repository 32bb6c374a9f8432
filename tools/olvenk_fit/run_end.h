// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What a run makes after its rows: the study of the participants and the
// report's files, each written through the run's plan.
#pragma once

#include <iosfwd>
#include <string>

#include "tools/olvenk_fit/options.h"
#include "tools/olvenk_fit/outputs.h"
#include "tools/olvenk_fit/run_records.h"

namespace fit {

// What the study leaves for the report.
struct StudyOutcome {
  std::string html;     // the study's page; empty without a report or a study
  bool failed = false;  // the failure is on `err`; the rows and the report stand
};

// With --study: the study of the analysed records, its summary on `err`
// and study.csv written, with the study's page for the report. After an
// interrupt no study is made, since one of the records that happened to
// finish would mislead. A study that fails (out of memory, a tk::Error such
// as study.csv that cannot be written, any other exception) is reported on `err` and leaves no
// page, so that the rows and the report are written all the same.
StudyOutcome MakeStudy(const Options& options, const std::string& date, RunRows& rows, const OutputPlan& outputs,
                       std::ostream& err);

// For tests: fault() is called as the study begins, and what it throws is
// the study's failure. nullptr, the default, ends it.
using StudyFault = void (*)();
void SetStudyFaultForTesting(StudyFault fault);

// The report's CSV, then the study page (when there is one) and last the
// page that links them and the pictures the workers wrote. Throws tk::Error.
void WriteReport(const Options& options, const std::string& date, const RunRows& rows,
                 const std::string& study_html, const OutputPlan& outputs);

}  // namespace fit
