// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysis/record_format.h"

#include <cstdio>
#include <cstring>

namespace record {

namespace {

void AppendLine(std::string& out, std::string_view text) {
  out += text;
  out += kLineEnd;
}

// Time of sample i as i * 16667 millionths of a second, printed from integers
// so that no value picks up a rounding error, then the value.
void AppendSampleLine(std::string& out, int64_t i, int32_t value) {
  const int64_t micros = i * kTimeMicrosPerSample;
  char time[32];
  std::snprintf(time, sizeof time, "%lld.%06lld", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%*s%*d", kFieldWidth, time, kFieldWidth, value);
  out.append(line, static_cast<size_t>(n));
  out += kLineEnd;
}

void AppendSection(std::string& out, const char* header, std::span<const int32_t> values) {
  AppendLine(out, header);
  for (size_t i = 0; i < values.size(); ++i) AppendSampleLine(out, static_cast<int64_t>(i), values[i]);
}

}  // namespace

std::string FormatRecord(std::span<const int32_t> handle, std::span<const int32_t> target,
                         std::span<const int32_t> difference, const Description& description) {
  const size_t line_end = std::strlen(kLineEnd);
  const size_t sample_lines = handle.size() + target.size() + difference.size();
  std::string out;
  // Sample lines are two fields wide (wider only for values of more than
  // seven digits), plus the headers and the description.
  out.reserve(sample_lines * (2 * kFieldWidth + line_end) + 64 + description.difficulty.size() +
              description.disturbance.size() + description.path.size());
  AppendSection(out, kHandleSection, handle);
  AppendSection(out, kTargetSection, target);
  AppendSection(out, kDifferenceSection, difference);
  AppendLine(out, kEndLine);
  AppendLine(out, description.difficulty);
  AppendLine(out, description.disturbance);
  AppendLine(out, description.path);
  return out;
}

}  // namespace record
