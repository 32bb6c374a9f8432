// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The run record reader: the record file into the analysis arrays and the
// record texts (layout in record_format.h).
#pragma once

#include <string>
#include <string_view>

#include "analysis/analyze.h"

namespace analysis {

// Reads the record file `name` into PersonHandle, TargetTrace, SampleCount and
// the three texts. Throws tk::EInOutError when the file cannot be opened or
// read (message "Cannot open NAME: File not found" and the like),
// tk::EConvertError for a value line that is not an integer, and tk::Error
// for a record without "Real Handle", with a section of more than 3600 lines,
// or for a file larger than 16 MiB, which is refused unread.
void LoadRun(Analyze& a, const std::string& name);
// The same rules over the bytes of a record already in memory; `name` only
// names the record in error messages.
void LoadRunFromBytes(Analyze& a, std::string_view bytes, const std::string& name);

}  // namespace analysis
