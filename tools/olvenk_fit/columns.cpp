// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/columns.h"

#include <algorithm>
#include <charconv>

#include "analysis/fit_engine.h"
#include "analysis/parameters.h"
#include "analysis/record_format.h"

namespace fit {

namespace {

// A measure's field: empty where it is undefined.
std::string MeasureField(const std::optional<double>& value) { return value ? ShortestDouble(*value) : ""; }

// A parameter in the spin edit's units: its column, and its head with the
// scale ("gain*10"); `times` is the scale.
Column Parameter(const analysis::param::Parameter& p, const char* times, std::string (*field)(const RowSource&)) {
  // Copied into a std::string so that the + chains below can build the unit and the head. With
  // `times` "10" a column named gain gets the head "gain*10", while the CSV name stays plain gain.
  const std::string column = p.column;
  return {column,
          "the model's " + column + " times " + times + ", as the " + p.label + " spin edit shows it",
          column + "*" + times,
          kVaryingDecimals,
          true,
          field};
}

// The order of this list is the order of the header and of the fields alike, because
// RowHeaderNames and RowFields both walk it; a column added here appears in both at the same
// place. The lambdas capture nothing, which is what lets them convert to the plain function
// pointer in Column, so whatever a field needs has to come in through RowSource.
std::vector<Column> MakeColumns() {
  using namespace analysis::param;
  return {
      {"record", "the record's path as given on the command line", "", kVaryingDecimals, false,
       [](const RowSource& r) { return r.record; }},
      {"samples", "the record's length in samples of 16.667 ms", "", kVaryingDecimals, false,
       [](const RowSource& r) { return std::to_string(r.analysis.SampleCount); }},
      {"difficulty", "the table index stored in the record, 0 to 2", "", kVaryingDecimals, false,
       [](const RowSource& r) { return r.analysis.DifficultyText; }},
      {"disturbance", "the table index stored in the record, 0 to 9", "", kVaryingDecimals, false,
       [](const RowSource& r) { return r.analysis.DisturbanceText; }},
      Parameter(kGain, "10", [](const RowSource& r) { return ShortestDouble(r.analysis.Gain); }),
      {kDelay.column, "samples of 16.667 ms", "", kVaryingDecimals, true,
       [](const RowSource& r) { return std::to_string(r.analysis.Delay); }},
      Parameter(kLeak, "100", [](const RowSource& r) { return ShortestDouble(r.analysis.Leak); }),
      Parameter(kRef, "10", [](const RowSource& r) { return std::to_string(r.analysis.Reference); }),
      {"fit_error_percent", "percent of the disturbance range (400 pixels)", "", kVaryingDecimals, true,
       [](const RowSource& r) { return ShortestDouble(r.analysis.FitErrorPercent); }},
      {"tracking_rms_px", "pixels", "", kVaryingDecimals, false,
       [](const RowSource& r) { return MeasureField(r.measures.tracking_rms_px); }},
      {"tracking_rms_percent", "percent of the target's range", "", kVaryingDecimals, false,
       [](const RowSource& r) { return MeasureField(r.measures.tracking_rms_percent); }},
      {"model_person_r", "correlation, -1 to 1", "", kVaryingDecimals, false,
       [](const RowSource& r) { return MeasureField(r.measures.model_person_r); }},
      // Whole milliseconds are as fine as the lags searched (16.667 ms apart).
      {"lag_ms", "milliseconds, shown whole; the exact value is in each cell's tooltip", "", 0, false,
       [](const RowSource& r) { return MeasureField(r.measures.lag_ms); }},
      {"at_limit", "the searched parameters that ended on an edge of their range", "", kVaryingDecimals, false,
       [](const RowSource& r) { return r.at_limit; }},
      {"stability",
       "1 - sqrt((var(target) + var(handle)) / var(target - handle)); below 0 under control, 0 for a still handle",
       "", kVaryingDecimals, false, [](const RowSource& r) { return MeasureField(r.stability); }},
      {"gain_se", std::string("the standard error of the fitted gain, in ") + kGain.label + " (--fit-all only)", "",
       kVaryingDecimals, false, [](const RowSource& r) { return MeasureField(r.se.gain); }},
      {"leak_se", std::string("the standard error of the fitted leak, in ") + kLeak.label + " (--fit-all only)", "",
       kVaryingDecimals, false, [](const RowSource& r) { return MeasureField(r.se.leak); }},
  };
}

// Built on the first call and never changed afterwards, so the spans and pointers that RowColumns
// and FindColumn hand out stay valid until the program's static objects are destroyed.
const std::vector<Column>& Columns() {
  static const std::vector<Column> columns = MakeColumns();
  return columns;
}

// Kept apart from Columns() because a row has it only when RowFields is given a `params_from`.
const Column& ParamsFrom() {
  static const Column column = {"params_from", "the record of the row whose parameters were used (--predict)", "",
                                kVaryingDecimals, false, [](const RowSource& r) { return r.params_from; }};
  return column;
}

// With a null `field`, these must stay out of any loop that calls c.field, such as the one in
// RowFields. Their order has to match the list DesignFields returns.
const std::vector<Column>& Design() {
  static const std::vector<Column> columns = {
      {"participant", "the session log's participant, else the one read from the record's name", "",
       kVaryingDecimals, false, nullptr},
      {"run", "the run's place among its participant's records given, from 1: by the session logs' run numbers "
              "where every run has one, else by name",
       "", kVaryingDecimals, false, nullptr},
      {"block", "the session log's block of the run; empty without a log", "", kVaryingDecimals, false, nullptr},
  };
  return columns;
}

// Without a format or precision, to_chars writes the fewest digits that read back exactly, and it
// ignores the locale, so the decimal sign is always a point: 0.1 gives "0.1" and 100.0 gives
// "100". The longest such text of a double is 24 characters, so 32 are enough.
void AppendShortest(std::string& s, double value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminating NUL, so the text has to be bounded by `end`.
  s.append(buf, end);
}

}  // namespace

std::span<const Column> RowColumns() { return Columns(); }

const Column& ParamsFromColumn() { return ParamsFrom(); }

std::span<const Column> DesignColumns() { return Design(); }

// Same order as Design(). A run without a number gives an empty field, not a 0.
std::vector<std::string> DesignFields(const RunDesign& design) {
  return {design.participant, design.run ? std::to_string(*design.run) : "", design.block};
}

// Matches the CSV name exactly, case included, and not the page's head: "gain" can be found where
// "gain*10" is only a label. The pointer refers to a static table, so the caller must not free it.
const Column* FindColumn(std::string_view name) {
  for (const Column& c : Columns())
    if (name == c.name) return &c;
  for (const Column& c : Design())
    if (name == c.name) return &c;
  return name == ParamsFrom().name ? &ParamsFrom() : nullptr;
}

// `predict` must agree with whether RowFields gets a `params_from`, or header and rows differ in
// length. RowFields adds no design fields; with `design`, those of DesignFields belong after its
// result.
std::vector<std::string> RowHeaderNames(bool predict, bool design) {
  std::vector<std::string> names;
  for (const Column& c : Columns()) names.push_back(c.name);
  if (predict) names.push_back(ParamsFrom().name);
  if (design)
    for (const Column& c : Design()) names.push_back(c.name);
  return names;
}

std::string RowHeaderLine(bool predict, bool design) {
  std::string line;
  for (const std::string& name : RowHeaderNames(predict, design)) line += (line.empty() ? "" : ",") + name;
  return line;
}

std::string ShortestDouble(double value) {
  std::string s;
  AppendShortest(s, value);
  return s;
}

// Quoting wraps the whole field and doubles each quote inside it: a,"b becomes "a,""b".
// CsvReader::Next undoes exactly this.
std::string CsvField(const std::string& text) {
  // A NUL, which many readers take for the end of the text, becomes U+FFFD.
  const bool quoted = text.find_first_of(",\"\r\n") != std::string::npos;
  // A NUL alone forces the copy below but no quotes.
  if (!quoted && text.find('\0') == std::string::npos) return text;
  std::string s = quoted ? "\"" : "";
  for (char c : text) {
    if (c == '\0') {
      s += "\xEF\xBF\xBD";
      continue;
    }
    // Only reached with `quoted` set, since a quote in the text is one of the characters that set
    // it.
    if (c == '"') s += '"';
    s += c;
  }
  if (quoted) s += '"';
  return s;
}

// An empty list gives a bare line end, which CsvReader skips as a blank line.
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
  // Puts a space only between names, so the first one has none before it.
  auto add = [&](bool at, const char* name) {
    if (!at) return;
    if (!names.empty()) names += ' ';
    names += name;
  };
  // Only what was searched can end on its range's edge. Auto's gain may end
  // beyond 0, which the row keeps; that is at the edge as well.
  if (o.auto_gain || o.fit_all) add(a.Gain <= 0 || a.Gain >= analysis::kFitMaxGain, "gain");
  // Delay, leak and reference are judged only here. With gain 0, delay 16 and leak 100 the result
  // is "gain leak; delay and reference have no effect at gain 0".
  if (o.fit_all) {
    // At gain 0 the error never reaches the output, so the delay and the
    // reference the fit ended on mean nothing: say so rather than name them.
    const bool no_gain = a.Gain == 0;
    if (!no_gain) add(a.Delay <= 0 || a.Delay >= analysis::kFitMaxDelay, "delay");
    add(a.Leak <= 0 || a.Leak >= analysis::kFitMaxLeak, "leak");
    if (!no_gain) add(a.Reference <= -analysis::kFitMaxRef || a.Reference >= analysis::kFitMaxRef, "reference");
    // Text always stands before this semicolon, since a gain of 0 has already added "gain" above.
    if (no_gain) names += "; delay and reference have no effect at gain 0";
  }
  return names;
}

std::vector<std::string> RowFields(const analysis::Analyze& a, const std::string& record, const Options& options,
                                   const std::optional<std::string>& params_from) {
  // Clamped before the cast, because a negative count would turn into a huge size_t.
  const size_t n = static_cast<size_t>(std::clamp(a.SampleCount, 0, analysis::kSamples));
  // The initializers follow RowSource's member order. `source` only refers to `a` and `record`,
  // which is enough as it does not outlive this call. Without --fit-all the standard errors stay
  // unset, so gain_se and leak_se come out as empty fields.
  const RowSource source{a,
                         record,
                         ComputeMeasures(a),
                         Stability(a.TargetTrace.data(), a.PersonHandle.data(), n),
                         options.fit_all ? GainLeakStandardErrors(a) : StandardErrors{},
                         AtLimit(a, options),
                         params_from.value_or("")};
  std::vector<std::string> fields;
  for (const Column& c : Columns()) fields.push_back(c.field(source));
  // The presence of `params_from` decides, not its text: an empty string still adds a field, which
  // keeps the row as long as its header.
  if (params_from) fields.push_back(ParamsFrom().field(source));
  return fields;
}

}  // namespace fit
