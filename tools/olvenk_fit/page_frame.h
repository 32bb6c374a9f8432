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

// The page up to the heading's line of facts, left open after the date and
// the mode for the page's own: the head with `title` and `style`, the body
// opening with `before_heading` (markup before the h1), and the h1 of
// `title`.
std::string PageStart(std::string_view title, std::string_view style, std::string_view before_heading,
                      const ReportHeading& heading);

// The end of the page, with `script` as its script; none when empty.
std::string PageEnd(std::string_view script);

}  // namespace fit
