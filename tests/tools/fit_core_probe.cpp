// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A program of olvenk_fit_core alone, so that the core is seen to link
// without Qt: it prints the rows' header and the usage line.
#include <cstdio>

#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/options.h"

int main() {
  std::printf("%s\n%s\n", fit::RowHeaderLine(true).c_str(), fit::kUsage.c_str());
  return 0;
}
