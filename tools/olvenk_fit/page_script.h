// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The script that the report's page and the study page share: how their
// tables sort. Each page puts these pieces into a script of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fit {

// num(v) and compare(a, b), indented for the top of a page's function:
// numbers compare as numbers and come before text, text in natural order.
extern const char* const kCompareScript;

// A click on one of `heads` sorts the rows of `body` by its column, a second
// click the other way; a row whose key is empty stays last either way. `key`
// gives the script expression of a row's key in column `col`, the row named
// by its argument. Every line starts with `indent`.
std::string SortScript(std::string_view indent, const std::function<std::string(std::string_view row)>& key);

}  // namespace fit
