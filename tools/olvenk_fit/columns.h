// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The columns of the batch tool's rows, each once: its CSV name, what the
// report's page says of it, how the page shows it, and how its field is
// made from an analysed record. The header, the rows, fits.csv and the
// report's table all read this table. No Qt, so that other front ends can
// make the same rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analyze.h"
#include "tools/olvenk_fit/measures.h"
#include "tools/olvenk_fit/options.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/study_measures.h"

namespace fit {

// What a row is made of: the analysed record, its measures and what the run
// adds (the standard errors with --fit-all, the row of --predict).
struct RowSource {
  const analysis::Analyze& analysis;
  const std::string& record;
  Measures measures;
  std::optional<double> stability;
  StandardErrors se;     // empty unless --fit-all
  std::string at_limit;  // AtLimit's names
  std::string params_from;
};

// The page's decimals of a column whose values vary: six significant digits
// of the largest magnitude, none for whole numbers (ColumnDecimals).
constexpr int kVaryingDecimals = -1;

struct Column {
  std::string name;  // in the CSV header
  std::string unit;  // what the page's tooltip says after "name: "
  std::string label;  // the page's head ("gain*10"); empty: the name
  int decimals;       // on the page: kVaryingDecimals, or always this many
  // Shown with the record's picture, beside its name.
  bool with_picture;
  std::string (*field)(const RowSource& row);
};

// The columns of every row, in order.
std::span<const Column> RowColumns();
// The column --predict rows have after RowColumns: the row the parameters
// came from.
const Column& ParamsFromColumn();
// The columns of a row's design (participant, run, block), after all the
// others; their `field` is null, DesignFields fills them.
std::span<const Column> DesignColumns();
// The design columns' fields of a record, unquoted.
std::vector<std::string> DesignFields(const RunDesign& design);

// The column of that name among all of these; nullptr for none.
const Column* FindColumn(std::string_view name);

// The header's names: RowColumns, ParamsFromColumn with `predict`, and
// DesignColumns with `design`.
std::vector<std::string> RowHeaderNames(bool predict, bool design = false);
// Those names joined by commas, without a line end.
std::string RowHeaderLine(bool predict, bool design = false);

// Shortest text that reads back to the same double.
std::string ShortestDouble(double value);
// A CSV field, quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text);
// The fields quoted and joined, with a line end.
std::string CsvLine(const std::vector<std::string>& fields);

// The searched parameters of the mode that ended on an edge of their range
// (gain 0 or 200, delay 0 or 16, leak 0 or 100, reference -100 or 100), as
// "gain delay leak reference" in that order; empty when none. A fit there may
// be the edge's best rather than the record's.
std::string AtLimit(const analysis::Analyze& a, const Options& options);

// The row of an analysed record, its fields unquoted in the header's order;
// with a `params_from`, the --predict column after the others.
std::vector<std::string> RowFields(const analysis::Analyze& a, const std::string& record, const Options& options,
                                   const std::optional<std::string>& params_from = std::nullopt);

}  // namespace fit
