// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Shared fixtures of the batch tool's tests: a fresh working directory per
// test, the tool run in-process, and run records written as the window
// program writes them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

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

inline uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }
inline uint64_t BitsOf(const std::string& text) { return Bits(std::strtod(text.c_str(), nullptr)); }

// A record as the window program writes it: CR LF, "%8.6f%8d" sample lines.
inline void WriteRecord(const std::string& name, const std::vector<int>& person, const std::vector<int>& target,
                 const std::string& difficulty = "1", const std::string& disturbance = "4",
                 const std::string& path = "C:\\data\\JUNK.dat") {
  std::string s;
  auto section = [&](const char* header, auto value_of) {
    s += header;
    s += "\r\n";
    for (size_t i = 0; i < person.size(); ++i) {
      const long micros = static_cast<long>(i) * 16667;
      char line[64];
      std::snprintf(line, sizeof line, "%ld.%06ld%8d\r\n", micros / 1000000, micros % 1000000, value_of(i));
      s += line;
    }
  };
  section("Real Handle", [&](size_t i) { return person[i]; });
  section("Target", [&](size_t i) { return target[i]; });
  section("Real Qc", [&](size_t i) { return target[i] - person[i]; });
  s += "End\r\n" + difficulty + "\r\n" + disturbance + "\r\n" + path + "\r\n";
  std::ofstream(name, std::ios::binary) << s;
}

inline std::vector<int> Disturbance(int n = analysis::kSamples, double phase = 0) {
  std::vector<int> t(n);
  for (int i = 0; i < n; ++i)
    t[i] = static_cast<int>(std::lround(130 * std::sin(i / 97.0 + phase) + 55 * std::sin(i / 23.0 + 1 + phase)));
  return t;
}

// A person who follows the target with a lag, an undershoot and some jitter.
inline std::vector<int> Follower(const std::vector<int>& target, int lag, uint32_t seed) {
  std::vector<int> p(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int jitter = static_cast<int>(seed >> 28) - 8;
    p[i] = static_cast<int>(0.85 * target[i >= size_t(lag) ? i - lag : 0]) + jitter;
  }
  return p;
}


// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace fittest
