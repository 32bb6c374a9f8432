// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Session logs of a study in blocks, as the window program writes them,
// for the tests of the rows' design, the held-out prediction and the
// stimuli warning.
#pragma once

#include <string>
#include <vector>

#include "app/session_log.h"

namespace fittest {

// One run of a session log: a saved row unless `outcome` says otherwise.
struct LoggedRun {
  int run;
  std::string block;
  std::string record;
  std::string stimuli_sha256;  // written only by a log with stimuli columns
  std::string outcome = "saved";
};

// Writes `path` with a row per run. With `stimuli` the log has the further
// columns a session with settings writes (order, position, stimuli_sha256,
// stimuli_height); without, the plain 14.
inline void WriteBlockLog(const std::string& path, const std::vector<LoggedRun>& runs, bool stimuli = false) {
  olvenk::SessionLog log = stimuli ? olvenk::SessionLog(path, {"order", "position", "stimuli_sha256", "stimuli_height"})
                                   : olvenk::SessionLog(path);
  log.Open();
  for (const LoggedRun& r : runs) {
    olvenk::SessionRow row;
    row.run = r.run;
    row.block = r.block;
    row.record = r.record;
    row.difficulty = 1;
    row.disturbance = 1 + r.run % 10;
    row.outcome = r.outcome;
    row.start = "2026-12-24T21:03:07+01:00";
    row.end = "2026-12-24T21:04:09+01:00";
    if (stimuli)
      row.more = {"as-written", std::to_string(r.run), r.stimuli_sha256, r.stimuli_sha256.empty() ? "" : "1080"};
    log.Append(row);
  }
}

}  // namespace fittest
