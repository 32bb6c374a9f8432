// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Layout of a run record, shared by its writer (FormatRecord, below, which the
// window's SaveRun uses) and its reader (record_reader.cpp).
//
// A record is CR LF text: "Real Handle" and 3600 handle lines, "Target" and
// 3600 target lines, "Real Qc" and 3600 target-minus-handle lines, "End", then
// the difficulty, the disturbance and the path the record was written under.
// A sample line is the time (i * 0.016667 s, "%8.6f") followed by the value
// ("%8d"); the reader skips the first 9 characters and converts the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace record {

constexpr const char* kHandleSection = "Real Handle";
constexpr const char* kTargetSection = "Target";
constexpr const char* kDifferenceSection = "Real Qc";
constexpr const char* kEndLine = "End";
constexpr const char* kLineEnd = "\r\n";
constexpr int kTimeMicrosPerSample = 16667;  // the time column's 0.016667 s
constexpr int kFieldWidth = 8;
// Characters the reader drops before the value: a time of ten seconds or
// more fills nine, and below that the ninth is the value field's leading
// blank.
constexpr int kTimeFieldSkip = kFieldWidth + 1;
// A record is about 200 kB; a larger file is some other file, refused before
// it is read so that a wrong name cannot take that much memory.
constexpr long long kMaxRecordBytes = 16LL * 1024 * 1024;

// The three description lines after "End".
struct Description {
  std::string_view difficulty;
  std::string_view disturbance;
  std::string_view path;
};

// The text of a record: each section's sample lines from the values given
// (the sections may differ in length), then "End" and the description.
std::string FormatRecord(std::span<const int32_t> handle, std::span<const int32_t> target,
                         std::span<const int32_t> difference, const Description& description);

}  // namespace record
