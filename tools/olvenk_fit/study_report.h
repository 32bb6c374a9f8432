// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The study's page of a report: each participant's parameters across runs,
// their prediction matrix as a heat map, and the specificity and
// consistency tables, in one self-contained HTML file.
#pragma once

#include <string>

#include "tools/olvenk_fit/report.h"
#include "tools/olvenk_fit/study.h"

namespace fit {

constexpr const char* kStudyCsv = "study.csv";
constexpr const char* kStudyPage = "study.html";

std::string StudyHtml(const ReportHeading& heading, const Study& study);

}  // namespace fit
