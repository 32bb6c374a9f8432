// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/columns.h"

#include <algorithm>
#include <charconv>

#include "analysis/fit_engine.h"
#include "analysis/record_format.h"

namespace fit {

namespace {

// A measure's field: empty where it is undefined.
std::string MeasureField(const std::optional<double>& value) { return value ? ShortestDouble(*value) : ""; }

constexpr Column kColumns[] = {
    {"record", "the record's path as given on the command line", nullptr, kVaryingDecimals, false,
     [](const RowSource& r) { return r.record; }},
    {"samples", "the record's length in samples of 16.667 ms", nullptr, kVaryingDecimals, false,
     [](const RowSource& r) { return std::to_string(r.analysis.SampleCount); }},
    {"difficulty", "the table index stored in the record, 0 to 2", nullptr, kVaryingDecimals, false,
     [](const RowSource& r) { return r.analysis.DifficultyText; }},
    {"disturbance", "the table index stored in the record, 0 to 9", nullptr, kVaryingDecimals, false,
     [](const RowSource& r) { return r.analysis.DisturbanceText; }},
    {"gain", "the model's gain times 10, as the Gain*10 spin edit shows it", "gain*10", kVaryingDecimals, true,
     [](const RowSource& r) { return ShortestDouble(r.analysis.Gain); }},
    {"delay", "samples of 16.667 ms", nullptr, kVaryingDecimals, true,
     [](const RowSource& r) { return std::to_string(r.analysis.Delay); }},
    {"leak", "the model's leak times 100, as the Leak*100 spin edit shows it", "leak*100", kVaryingDecimals, true,
     [](const RowSource& r) { return ShortestDouble(r.analysis.Leak); }},
    {"reference", "the model's reference times 10, as the Ref*10 spin edit shows it", "reference*10",
     kVaryingDecimals, true, [](const RowSource& r) { return std::to_string(r.analysis.Reference); }},
    {"fit_error_percent", "percent of the disturbance range (400 pixels)", nullptr, kVaryingDecimals, true,
     [](const RowSource& r) { return ShortestDouble(r.analysis.FitErrorPercent); }},
    {"tracking_rms_px", "pixels", nullptr, kVaryingDecimals, false,
     [](const RowSource& r) { return MeasureField(r.measures.tracking_rms_px); }},
    {"tracking_rms_percent", "percent of the target's range", nullptr, kVaryingDecimals, false,
     [](const RowSource& r) { return MeasureField(r.measures.tracking_rms_percent); }},
    {"model_person_r", "correlation, -1 to 1", nullptr, kVaryingDecimals, false,
     [](const RowSource& r) { return MeasureField(r.measures.model_person_r); }},
    // Whole milliseconds are as fine as the lags searched (16.667 ms apart).
    {"lag_ms", "milliseconds, shown whole; the exact value is in each cell's tooltip", nullptr, 0, false,
     [](const RowSource& r) { return MeasureField(r.measures.lag_ms); }},
    {"at_limit", "the searched parameters that ended on an edge of their range", nullptr, kVaryingDecimals, false,
     [](const RowSource& r) { return r.at_limit; }},
    {"stability",
     "1 - sqrt((var(target) + var(handle)) / var(target - handle)); below 0 under control, 0 for a still handle",
     nullptr, kVaryingDecimals, false, [](const RowSource& r) { return MeasureField(r.stability); }},
    {"gain_se", "the standard error of the fitted gain, in Gain*10 (--fit-all only)", nullptr, kVaryingDecimals,
     false, [](const RowSource& r) { return MeasureField(r.se.gain); }},
    {"leak_se", "the standard error of the fitted leak, in Leak*100 (--fit-all only)", nullptr, kVaryingDecimals,
     false, [](const RowSource& r) { return MeasureField(r.se.leak); }},
};

constexpr Column kParamsFrom = {"params_from", "the record of the row whose parameters were used (--predict)", nullptr,
                            kVaryingDecimals, false, [](const RowSource& r) { return r.params_from; }};

void AppendShortest(std::string& s, double value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  s.append(buf, end);
}

}  // namespace

std::span<const Column> RowColumns() { return kColumns; }

const Column& ParamsFromColumn() { return kParamsFrom; }

const Column* FindColumn(std::string_view name) {
  for (const Column& c : kColumns)
    if (name == c.name) return &c;
  return name == kParamsFrom.name ? &kParamsFrom : nullptr;
}

std::vector<std::string> RowHeaderNames(bool predict) {
  std::vector<std::string> names;
  for (const Column& c : kColumns) names.emplace_back(c.name);
  if (predict) names.emplace_back(kParamsFrom.name);
  return names;
}

std::string RowHeaderLine(bool predict) {
  std::string line;
  for (const std::string& name : RowHeaderNames(predict)) line += (line.empty() ? "" : ",") + name;
  return line;
}

std::string ShortestDouble(double value) {
  std::string s;
  AppendShortest(s, value);
  return s;
}

std::string CsvField(const std::string& text) {
  // A NUL, which many readers take for the end of the text, becomes U+FFFD.
  const bool quoted = text.find_first_of(",\"\r\n") != std::string::npos;
  if (!quoted && text.find('\0') == std::string::npos) return text;
  std::string s = quoted ? "\"" : "";
  for (char c : text) {
    if (c == '\0') {
      s += "\xEF\xBF\xBD";
      continue;
    }
    if (c == '"') s += '"';
    s += c;
  }
  if (quoted) s += '"';
  return s;
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string s;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) s += ',';
    s += CsvField(fields[i]);
  }
  s += '\n';
  return s;
}

std::string AtLimit(const analysis::Analyze& a, const Options& o) {
  std::string names;
  auto add = [&](bool at, const char* name) {
    if (!at) return;
    if (!names.empty()) names += ' ';
    names += name;
  };
  // Only what was searched can end on its range's edge. Auto's gain may end
  // beyond 0, which the row keeps; that is at the edge as well.
  if (o.auto_gain || o.fit_all) add(a.Gain <= 0 || a.Gain >= analysis::kFitMaxGain, "gain");
  if (o.fit_all) {
    add(a.Delay <= 0 || a.Delay >= analysis::kFitMaxDelay, "delay");
    add(a.Leak <= 0 || a.Leak >= analysis::kFitMaxLeak, "leak");
    add(a.Reference <= -analysis::kFitMaxRef || a.Reference >= analysis::kFitMaxRef, "reference");
  }
  return names;
}

std::vector<std::string> RowFields(const analysis::Analyze& a, const std::string& record, const Options& options,
                                   const std::optional<std::string>& params_from) {
  const size_t n = static_cast<size_t>(std::clamp(a.SampleCount, 0, analysis::kSamples));
  const RowSource source{a,
                         record,
                         ComputeMeasures(a),
                         Stability(a.TargetTrace.data(), a.PersonHandle.data(), n),
                         options.fit_all ? GainLeakStandardErrors(a) : StandardErrors{},
                         AtLimit(a, options),
                         params_from.value_or("")};
  std::vector<std::string> fields;
  for (const Column& c : kColumns) fields.push_back(c.field(source));
  if (params_from) fields.push_back(kParamsFrom.field(source));
  return fields;
}

}  // namespace fit
