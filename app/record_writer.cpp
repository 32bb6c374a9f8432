// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the run record: three sections of 3600 sample lines and the
// description, CR LF text (layout in analysis/record_format.h).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

void AppendLine(std::string& out, const std::string& text) {
  out += text;
  out += record::kLineEnd;
}

// Time of sample i as i * 16667 millionths of a second, printed from integers
// so that no value picks up a rounding error, then the value.
void AppendSampleLine(std::string& out, int i, int32_t value) {
  const int micros = i * record::kTimeMicrosPerSample;
  char time[32];
  std::snprintf(time, sizeof time, "%d.%06d", micros / 1000000, micros % 1000000);
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%*s%*d\r\n", record::kFieldWidth, time, record::kFieldWidth, value);
  out.append(line, static_cast<size_t>(n));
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
  std::string out;
  out.reserve(203443 + a.DataFilePath.size() + 64);
  AppendLine(out, record::kHandleSection);
  for (int i = 0; i < kSamples; ++i) AppendSampleLine(out, i, s.HandleRecord[i]);
  AppendLine(out, record::kTargetSection);
  for (int i = 0; i < kSamples; ++i) AppendSampleLine(out, i, target[i]);
  AppendLine(out, record::kDifferenceSection);
  for (int i = 0; i < kSamples; ++i) {
    // Wraps like the 32-bit difference it is, without signed overflow.
    const auto diff = static_cast<int32_t>(static_cast<uint32_t>(target[i]) - static_cast<uint32_t>(s.HandleRecord[i]));
    AppendSampleLine(out, i, diff);
  }
  AppendLine(out, record::kEndLine);
  AppendLine(out, a.DifficultyText);
  AppendLine(out, a.DisturbanceText);
  AppendLine(out, a.DataFilePath);

  tk::WriteFileAtomic(s.DataFileName, out.data(), out.size());
}

}  // namespace olvenk
