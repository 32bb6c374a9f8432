// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The run's record NAME.dat, the kept NAME.dat~, and the rescue file.
#pragma once

#include <ctime>
#include <string>

#include "analysis/analyze.h"
#include "app/olvenk2.h"

namespace olvenk {

// Writes the run's record to s.DataFileName in the working directory and sets
// the three record texts in `a`. The file appears only when complete. An
// earlier record of that name is kept as NAME.dat~ (by a rename), and is put
// back when the write fails. A record that cannot be written goes to a rescue
// file (RescuePath), and the error raised says where, or that the run is lost.
void SaveRun(const Olvenk2& s, analysis::Analyze& a);
// The record's bytes as SaveRun writes them; sets the three texts the same way.
std::string FormatRunRecord(const Olvenk2& s, analysis::Analyze& a);

// Where a run goes that cannot be saved under its name:
// $XDG_DATA_HOME/olvenk/unsaved/NAME-YYYYMMDD-HHMMSS.dat (the data folder
// defaults to ~/.local/share), NAME being the record's name without folder
// and ".dat", the time local. SaveRun adds -2, -3, ... before ".dat" when
// that name is taken.
std::string RescueFolder();
std::string RescuePath(const std::string& data_file_name, std::time_t when);

}  // namespace olvenk
