// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The frame log beside a new record, NAME.frames.csv.
#pragma once

#include <string>

#include "app/olvenk2.h"

namespace olvenk {

// NAME.frames.csv for the record NAME.dat.
std::string FrameLogName(const std::string& data_file_name);
// The run's timing line as a comment, a header row, then one row per shown
// frame: its number, start and period (microseconds from the first frame's
// start), the target and cursor drawn, the last pointer row received and when.
std::string FormatFrameLog(const Olvenk2& s);
// Writes FormatFrameLog atomically beside the record.
void SaveFrameLog(const Olvenk2& s);

}  // namespace olvenk
