// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What the report's page and the study page have alike around their own
// content: the head with the title and style, the heading with the run's
// date and mode, and the script at the end.
#pragma once

#include <string>
#include <string_view>

#include "tools/olvenk_fit/report.h"

namespace fit {

struct PageFrame {
  std::string_view title;  // of the page and of its h1
  std::string_view style;
  std::string_view before_heading;  // markup between the body's start and the h1
  const ReportHeading& heading;     // its date and mode open the line of facts under the h1
  std::string_view script;          // at the end; none when empty
};

// The whole page: the frame around `content`, which goes on with the line
// of facts after the date and the mode.
std::string HtmlPage(const PageFrame& frame, std::string_view content);

}  // namespace fit
