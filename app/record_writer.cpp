// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the run record: three sections of 3600 sample lines and the
// description, CR LF text (formatted by analysis/record_format.h).
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/record_format.h"
#include "app/olvenk2.h"
#include "toolkit/errors.h"
#include "toolkit/fileio.h"

namespace olvenk {

namespace {

std::string WorkingDirectory(const std::string& record_name) {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) tk::RaiseErrno(errno, "Cannot write " + record_name + ": ");
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

void SaveRun(const Olvenk2& s, analysis::Analyze& a) {
  // The texts come first so that they hold even when the file cannot be written.
  a.DifficultyText = std::to_string(s.DifficultyIndex);
  a.DisturbanceText = std::to_string(s.DisturbanceIndex);
  a.DataFilePath = WorkingDirectory(s.DataFileName) + "\\" + s.DataFileName;
  if (s.DifficultyIndex < 0 || s.DifficultyIndex >= kDifficulties || s.DisturbanceIndex < 0 ||
      s.DisturbanceIndex >= kDisturbances)
    throw tk::Error("No disturbance table " + a.DifficultyText + "/" + a.DisturbanceText);

  const auto& target = s.DisturbanceTable[s.DifficultyIndex][s.DisturbanceIndex];
  std::array<int32_t, kSamples> difference;
  for (int i = 0; i < kSamples; ++i) {
    // Wraps like the 32-bit difference it is, without signed overflow.
    difference[i] = static_cast<int32_t>(static_cast<uint32_t>(target[i]) - static_cast<uint32_t>(s.HandleRecord[i]));
  }
  const std::string out = record::FormatRecord(s.HandleRecord, target, difference,
                                               {a.DifficultyText, a.DisturbanceText, a.DataFilePath});
  tk::WriteFileAtomic(s.DataFileName, out.data(), out.size());
}

}  // namespace olvenk
