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

// With --study: the study of the analysed records, its summary on `err`
// and study.csv written; returns the study's page for the report (empty
// without one). After an interrupt no study is made, since one of the
// records that happened to finish would mislead. Throws for a failure.
std::string MakeStudy(const Options& options, const std::string& date, RunRows& rows, const OutputPlan& outputs,
                      std::ostream& err);

// The report's CSV, then the study page (when there is one) and last the
// page that links them and the pictures the workers wrote. Throws tk::Error.
void WriteReport(const Options& options, const std::string& date, const RunRows& rows,
                 const std::string& study_html, const OutputPlan& outputs);

}  // namespace fit
