// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Run record reader. Lines and the end of the file behave as in a Pascal text
// file read with ReadLn and tested with Eof, which decides how a record that
// stops early is counted: reading at the end gives an empty line, and the end
// is reached as soon as no character is left. No Qt here, so that the fuzz
// target links the core alone.
#include "analysis/record_reader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/record_format.h"
#include "toolkit/errors.h"
#include "toolkit/fileio.h"

namespace analysis {
namespace {

class LineReader {
 public:
  explicit LineReader(std::string_view bytes) : bytes_(bytes) {}

  // No character left, as Pascal's Eof: true right after a last line that
  // ends in CR LF.
  bool AtEnd() const { return pos_ >= bytes_.size(); }

  // The next line without its end. LF ends a line, with a CR directly before
  // it dropped; a CR anywhere else belongs to the line. At the end: empty.
  std::string_view ReadLine() {
    const size_t start = pos_;
    const size_t lf = bytes_.find('\n', start);
    size_t end = bytes_.size();
    if (lf == std::string_view::npos) {
      pos_ = bytes_.size();
    } else {
      pos_ = lf + 1;
      end = (lf > start && bytes_[lf - 1] == '\r') ? lf - 1 : lf;
    }
    return bytes_.substr(start, end - start);
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

class RecordParser {
 public:
  RecordParser(Analyze& a, std::string_view bytes, const std::string& name)
      : a_(a), in_(bytes), name_(name) {}

  void Parse() {
    a_.SampleCount = INT32_MAX;
    FindHandleSection();
    ReadSection(&a_.PersonHandle, record::kHandleSection, record::kTargetSection);
    ReadSection(&a_.TargetTrace, record::kTargetSection, record::kDifferenceSection);
    // The differences are checked and counted but nothing uses them.
    ReadSection(nullptr, record::kDifferenceSection, record::kEndLine);
    a_.DifficultyText = std::string(in_.ReadLine());
    a_.DisturbanceText = std::string(in_.ReadLine());
    a_.DataFilePath = std::string(in_.ReadLine());
  }

 private:
  void FindHandleSection() {
    while (!in_.AtEnd()) {
      if (in_.ReadLine() == record::kHandleSection) return;
    }
    throw tk::Error(name_ + " has no \"" + record::kHandleSection + "\" line");
  }

  // Reads value lines up to `terminator`. The end of the file is looked at
  // only after a line has been read and before it is converted, so a value
  // line that is the file's very last line is never converted or counted.
  void ReadSection(Trace* values, const char* header, std::string_view terminator) {
    int32_t counter = 0;
    std::string_view line = in_.ReadLine();
    while (line != terminator) {
      const size_t skip = std::min<size_t>(line.size(), record::kTimeFieldSkip);
      rest_.assign(line.substr(skip));
      // Converted before the count is checked, so that a changed header line
      // reads as the bad value line it is.
      const int32_t value = tk::StrToInt(rest_);
      if (counter >= kSamples) {
        throw tk::Error(name_ + ": section \"" + header + "\" has more than " +
                        std::to_string(kSamples) + " values");
      }
      if (values != nullptr) (*values)[counter] = value;
      line = in_.ReadLine();
      ++counter;
      if (line != terminator && in_.AtEnd()) break;
    }
    a_.SampleCount = std::min(a_.SampleCount, counter);
  }

  Analyze& a_;
  LineReader in_;
  const std::string& name_;
  std::string rest_;  // reused so that a value line costs no allocation
};

[[noreturn]] void RefuseTooLarge(const std::string& name, const std::string& size) {
  throw tk::Error("Cannot read " + name + ": the file is larger than " +
                  std::to_string(record::kMaxRecordBytes / (1024 * 1024)) + " MiB (" + size +
                  "), too large for a run record of about 200 kB");
}

}  // namespace

void LoadRunFromBytes(Analyze& a, std::string_view bytes, const std::string& name) {
  RecordParser(a, bytes, name).Parse();
}

void LoadRun(Analyze& a, const std::string& name) {
  const std::string bytes = tk::ReadWholeFile(name, record::kMaxRecordBytes,
                                              [&](const std::string& size) { RefuseTooLarge(name, size); });
  LoadRunFromBytes(a, bytes, name);
}

}  // namespace analysis
