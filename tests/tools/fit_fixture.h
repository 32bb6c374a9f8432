// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Shared fixtures of the batch tool's tests: a fresh working directory per
// test and the tool run in-process (record files: tests/fixtures).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "tests/fixtures/record_files.h"
#include "tools/olvenk_fit/fit_tool.h"

namespace fittest {

// Each test runs in a fresh temporary working directory.
class FitToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/olvenk-fit-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path old_, dir_;
};

struct Result {
  int code;
  std::string out, err;
};

inline Result RunTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = fit::RunFitTool(args, out, err);
  return {code, out.str(), err.str()};
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits one CSV line, undoing the quoting of fields.
inline std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A row's field by its column's name, where the tool's header puts it (with
// --predict's column last).
inline std::string Field(const std::vector<std::string>& row, const std::string& name) {
  const std::vector<std::string> names = fit::RowHeaderNames(true);
  const auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) {
    ADD_FAILURE() << "no column " << name;
    return {};
  }
  const auto i = static_cast<size_t>(at - names.begin());
  if (i >= row.size()) {
    ADD_FAILURE() << "a row of " << row.size() << " fields has no " << name;
    return {};
  }
  return row[i];
}

inline uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }
inline uint64_t BitsOf(const std::string& text) { return Bits(std::strtod(text.c_str(), nullptr)); }

// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace fittest
