// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "analysis/parameters.h"
#include "toolkit/errors.h"
#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/page_frame.h"
#include "tools/olvenk_fit/page_script.h"

namespace fit {

namespace {

// Builds the HTML report of a fitting run: a scatter plot of gain against delay, a sortable table
// with one row per record, and a summary under it. ReportHtml drives the rest. It first goes
// through the analysed entries to find which columns are numeric and with how many decimals, then
// writes the rows, the failed records and the statistics from that. An entry's position in the
// list ties the plot to the table, since both form the id "r" plus that position. PictureNames and
// MakeReportFolder serve the files around the page, and text from records passes through
// HtmlEscape before it enters the markup.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The whole text must be consumed, so "12abc" is no number, and neither are "inf" and "nan". value
// may be overwritten even when the answer is false; use it only after true.
bool IsNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

// The shortest text that reads back to v.
std::string ShortestText(double v) {
  char buf[64];
  // Seventeen significant digits are enough to bring any finite double back, so the loop ends with
  // an exact text at the latest there. 0.1 is done at the first pass. The %g form may pick an
  // exponent: 30 at precision 1 gives "3e+01", which reads back to 30 and is kept.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A step of 1, 2 or 5 times a power of ten that cuts lo..hi into at most
// about six parts.
double TickStep(double lo, double hi) {
  // Needs hi above lo, as the logarithm has no finite value at zero. For 0..300 raw is 50, power
  // is 10, and 5 * 10 fits exactly. For 0..40 raw is 6.67 and power is 1; 5 is too small, so the
  // step is 10.
  const double raw = (hi - lo) / 6;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

// The scatter of fitted gain (up) against delay (across). Each point links
// to its record's row (r0, r1, ... in the order given).
std::string Scatter(const std::vector<ReportEntry>& entries, Searched searched) {
  // Sizes in SVG units. The margins hold the tick and axis texts and leave a plot area of 488 by
  // 260.
  constexpr double kW = 560, kH = 320, kLeft = 56, kRight = 16, kTop = 16, kBottom = 44;
  double gmin = 0, gmax = 0;
  // Starts at the largest delay the parameter allows, so the axis covers the full range even when
  // all fitted delays are small.
  int dmax = analysis::param::kDelay.max;
  bool any = false;
  for (const ReportEntry& e : entries) {
    if (!e.error.empty()) continue;
    // The first analysed entry sets both ends, with the lower one pulled down to zero if it lies
    // above; a later entry can only widen the range. Failed entries have no fit and are passed
    // over.
    gmin = any ? std::min(gmin, e.gain) : std::min(0.0, e.gain);
    gmax = any ? std::max(gmax, e.gain) : e.gain;
    dmax = std::max(dmax, e.delay);
    any = true;
  }
  std::string s = "<svg id=\"scatter\" width=\"" + Fixed(kW, 0) +
                  "\" height=\"" + Fixed(kH, 0) + "\" viewBox=\"0 0 " + Fixed(kW, 0) + " " + Fixed(kH, 0) +
                  "\" role=\"img\" aria-label=\"fitted gain*10 against delay\">\n";
  if (!any) {
    s += "<text x=\"" + Fixed(kW / 2, 0) + "\" y=\"" + Fixed(kH / 2, 0) +
         "\" text-anchor=\"middle\">no record was analysed</text>\n</svg>\n";
    return s;
  }
  // With gains from 12 to 47, gmin is 0, the step is 10 and the axis runs 0..50. When all gains
  // are 0 the upper end is taken as 1, giving a step of 0.2; yhi is then held one step above ylo,
  // without which y_of would divide by zero.
  const double step = TickStep(gmin, std::max(gmax, gmin + 1));
  const double ylo = std::floor(gmin / step) * step;
  const double yhi = std::max(std::ceil(gmax / step) * step, ylo + step);
  const double pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  // Each delay gets a column of equal width and sits in its middle. With dmax 16 a column is 488 /
  // 17 = 28.7 wide, so delay 0 lies at about 70.4, clear of the left edge.
  auto x_of = [&](double d) { return kLeft + pw * (d + 0.5) / (dmax + 1); };
  // SVG counts y downwards, so the highest gain maps to kTop and the lowest to the bottom of the
  // plot.
  auto y_of = [&](double g) { return kTop + ph * (yhi - g) / (yhi - ylo); };

  s += "<rect class=\"plot\" x=\"" + Fixed(kLeft, 1) + "\" y=\"" + Fixed(kTop, 1) + "\" width=\"" + Fixed(pw, 1) +
       "\" height=\"" + Fixed(ph, 1) + "\"/>\n";
  // A step of 0.2 or 0.5 needs one decimal; without it neighbouring ticks would show the same
  // label.
  const int decimals = step < 1 ? static_cast<int>(std::ceil(-std::log10(step))) : 0;
  // Repeated addition gathers rounding error; the half step of slack keeps the top line from being
  // lost to it.
  for (double g = ylo; g <= yhi + step / 2; g += step) {
    const std::string y = Fixed(y_of(g), 1);
    s += "<line class=\"grid\" x1=\"" + Fixed(kLeft, 1) + "\" x2=\"" + Fixed(kLeft + pw, 1) + "\" y1=\"" + y +
         "\" y2=\"" + y + "\"/><text class=\"tick\" x=\"" + Fixed(kLeft - 6, 1) + "\" y=\"" + y +
         "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + Fixed(g, decimals) + "</text>\n";
  }
  for (int d = 0; d <= dmax; d += 2) {
    s += "<text class=\"tick\" x=\"" + Fixed(x_of(d), 1) + "\" y=\"" + Fixed(kTop + ph + 16, 1) +
         "\" text-anchor=\"middle\">" + std::to_string(d) + "</text>\n";
  }
  // With --auto the delay is the one given, the same for every record.
  const std::string across = searched == Searched::kGain ? "delay (samples), as given: not fitted" : "delay (samples)";
  s += "<text class=\"axis\" id=\"x-axis\" x=\"" + Fixed(kLeft + pw / 2, 1) + "\" y=\"" + Fixed(kH - 6, 1) +
       "\" text-anchor=\"middle\">" + across + "</text>\n";
  s += "<text class=\"axis\" id=\"y-axis\" transform=\"translate(14 " + Fixed(kTop + ph / 2, 1) +
       ") rotate(-90)\" text-anchor=\"middle\">fitted gain*10</text>\n";
  // The delay is whole, so many records share a spot: spread them.
  std::vector<std::pair<double, double>> at;
  // Maps a position among the drawn points back to the entry's position in the list, which differs
  // as soon as a failed entry comes before it.
  std::vector<size_t> index;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].error.empty()) continue;
    at.emplace_back(x_of(entries[i].delay), y_of(entries[i].gain));
    index.push_back(i);
  }
  // The circles are 8 across, so neighbours 7 apart overlap slightly but can still be told apart
  // and clicked.
  const auto spread = SpreadPoints(at, 7);
  for (size_t k = 0; k < index.size(); ++k) {
    const ReportEntry& e = entries[index[k]];
    // ShortNumber undoes an exponent that ShortestText may have chosen: a gain of 30 goes from
    // "3e+01" to "30".
    const std::string gain = ShortNumber(ShortestText(e.gain));
    // Must be the same id that ReportHtml gives the row, formed from the position in the full
    // list; otherwise a click on the point would find no row.
    const std::string row = "r" + std::to_string(index[k]);
    s += "<a class=\"point\" href=\"#" + row + "\"><circle cx=\"" + Fixed(spread[k].first, 1) + "\" cy=\"" +
         Fixed(spread[k].second, 1) + "\" r=\"4\"><title>" + HtmlEscape(e.record) + ": gain*10 " + gain +
         ", delay " + std::to_string(e.delay) + "</title></circle></a>\n";
  }
  s += "</svg>\n";
  return s;
}

// The header row and the first column both stay in view while scrolling, so the layers matter:
// first column 1, header 2, and their shared corner 3, or cells would slide over it. The raw
// string passes the backslash codes of the sort arrows through for CSS to decode.
const char* const kStyle = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
.meta { margin: 0 0 1em; color: #444; }
.meta span { margin-right: 1.5em; }
figure { margin: 0 0 1em; }
figcaption, .hint { color: #555; font-size: .9em; }
svg { display: block; margin: 0 0 .3em; font: 12px sans-serif; }
svg .plot { fill: #fafafa; stroke: #999; }
svg .grid { stroke: #e2e2e2; }
svg circle { fill: #1f6fb4; fill-opacity: .55; stroke: #0b3a66; stroke-width: .7; cursor: pointer; }
svg a:hover circle, svg a:focus circle { fill: #e07b00; fill-opacity: .9; }
.tools { margin: 0 0 .5em; }
#filter { font: inherit; padding: 2px 6px; width: 18em; }
.scroll { overflow: auto; max-height: 80vh; max-width: 100%; border: 1px solid #ddd; }
table { border-collapse: separate; border-spacing: 0; }
th, td { padding: 3px 8px; border-bottom: 1px solid #ddd; white-space: nowrap; background: #fff; }
th { background: #eee; position: sticky; top: 0; z-index: 2; cursor: pointer; user-select: none; text-align: left; }
#fits td:first-child, #fits th:first-child { position: sticky; left: 0; z-index: 1; border-right: 1px solid #ccc; }
#fits th:first-child { z-index: 3; }
th[aria-sort=ascending]::after { content: " \25B2"; }
th[aria-sort=descending]::after { content: " \25BC"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tbody#rows tr:nth-child(even) td { background: #f6f8fa; }
tbody#rows tr.picked td, tbody#rows tr:target td { background: #ffe9a8; }
tr.failed td { color: #a00; background: #fff4f4; }
td.message { white-space: normal; }
tfoot td { background: #f0f0e8; font-variant-numeric: tabular-nums; }
tfoot tr:first-child td { border-top: 2px solid #999; }
tfoot th { position: static; cursor: default; background: #f0f0e8; }
#viewer { position: fixed; inset: 0; background: rgba(0, 0, 0, .6); z-index: 10; overflow: auto; }
#viewer[hidden] { display: none; }
#viewer .box { background: #fff; margin: 2em auto; padding: 1em; max-width: 1300px; }
#viewer h2 { font-size: 1.2em; margin: 0 2em .2em 0; }
#viewer img { display: block; max-width: 100%; height: auto; }
#close { float: right; font: inherit; }
)";

// Sorting reads the cells' data-v keys, so no record text ever reaches the
// script itself. Numbers compare as numbers, empty cells stay last, and
// failed records keep their own section below. A picture opens in the page
// with a history entry of its own, so going back closes it and the table
// keeps its sort and filter. ReportHtml puts the script together: this
// start, the sort the study page shares (page_script.h), then the rest.
const char* const kScriptHead = R"(
(function () {
  'use strict';
  var body = document.getElementById('rows');
  var failed = document.getElementById('failed');
  var heads = document.querySelectorAll('#fits thead th');
  var filter = document.getElementById('filter');
  var shown = document.getElementById('shown');
  var viewer = document.getElementById('viewer');
  function key(row, col) {
    var cell = row.cells[col];
    var v = cell.getAttribute('data-v');
    return v === null ? cell.textContent : v;
  }
)";

// After the shared sort: the filter, the scatter's links to rows and the
// picture viewer.
const char* const kScriptTail = R"(
  function applyFilter() {
    var q = filter.value.trim().toLowerCase();
    var n = 0, all = 0;
    [body, failed].forEach(function (section) {
      Array.prototype.forEach.call(section.rows, function (r) {
        var hit = q === '' || key(r, 0).toLowerCase().indexOf(q) >= 0;
        r.hidden = !hit;
        all++;
        if (hit) n++;
      });
    });
    shown.textContent = q === '' ? '' : n + ' of ' + all + ' records shown';
  }
  filter.addEventListener('input', applyFilter);

  // A point of the scatter shows its row: unhidden, marked and in view.
  function showRow() {
    var id = location.hash.slice(1);
    var row = id ? document.getElementById(id) : null;
    Array.prototype.forEach.call(body.rows, function (r) { r.classList.toggle('picked', r === row); });
    if (!row || row.parentNode !== body) return;
    if (row.hidden) { filter.value = ''; applyFilter(); }
    row.scrollIntoView({block: 'center'});
  }
  window.addEventListener('hashchange', showRow);

  function open(link) {
    var row = link.closest('tr');
    document.getElementById('viewer-title').textContent = key(row, 0);
    var parts = [];
    Array.prototype.forEach.call(heads, function (th, col) {
      if (th.hasAttribute('data-param')) parts.push(th.textContent.replace(/ [\u25B2\u25BC]$/, '') + ' ' + key(row, col));
    });
    document.getElementById('viewer-params').textContent = parts.join(', ');
    var img = document.getElementById('viewer-img');
    img.alt = 'results screen of ' + key(row, 0);
    img.src = link.getAttribute('href');
    viewer.hidden = false;
    document.getElementById('close').focus();
  }
  body.addEventListener('click', function (event) {
    var link = event.target.closest('a');
    if (!link || event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
    event.preventDefault();
    history.pushState({picture: link.getAttribute('href')}, '');
    open(link);
  });
  function close() {
    if (history.state && history.state.picture) history.back();
    else viewer.hidden = true;
  }
  window.addEventListener('popstate', function () {
    if (!(history.state && history.state.picture)) { viewer.hidden = true; return; }
    var links = body.querySelectorAll('a');
    for (var i = 0; i < links.length; i++)
      if (links[i].getAttribute('href') === history.state.picture) open(links[i]);
  });
  document.getElementById('close').addEventListener('click', close);
  viewer.addEventListener('click', function (event) { if (event.target === viewer) close(); });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && !viewer.hidden) close();
  });
  applyFilter();
  showRow();
})();
)";

// What a column's head explains in its tooltip.
std::string ColumnTitle(const std::string& c) {
  // A column that FindColumn does not know shows its bare name.
  const Column* column = FindColumn(c);
  return column ? c + ": " + column->unit : c;
}

// These columns get the data-param attribute in the table head; the page's script lists their
// values under an opened picture.
bool ShownWithPicture(const std::string& c) {
  const Column* column = FindColumn(c);
  return column && column->with_picture;
}

}  // namespace

// Returns one name per record, in the same order. "a/P1.dat" and "b/p1.dat" become "P1.png" and
// "p1-2.png": names are compared in lower case, so they do not overwrite each other on a file
// system that ignores case.
std::vector<std::string> PictureNames(const std::vector<std::string>& records) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const std::string& record : records) {
    std::string base = std::filesystem::path(record).filename().string();
    if (base.size() > 4 && Lower(base.substr(base.size() - 4)) == ".dat") base.resize(base.size() - 4);
    if (base.empty() || base == "." || base == "..") base = "record";
    std::string name = base + ".png";
    // Tries numbers until one is free, since a suffixed name may itself be taken, for instance by
    // a record called "P1-2.dat" earlier in the list.
    for (int k = 2; taken.count(Lower(name)); ++k) name = base + "-" + std::to_string(k) + ".png";
    taken.insert(Lower(name));
    names.push_back(name);
  }
  return names;
}

// Escapes both kinds of quote, so the result can go into an attribute value as well as between
// tags. Apply it once: a second pass would turn the ampersands of the first into text.
std::string HtmlEscape(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': s += "&amp;"; break;
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '"': s += "&quot;"; break;
      case '\'': s += "&#39;"; break;
      case '\0': s += "\xEF\xBF\xBD"; break;  // as a browser would show it, U+FFFD
      default: s += c;
    }
  }
  return s;
}

// Escapes a single path segment: a slash becomes %2F too, so this is not for whole paths. Letters
// beyond ASCII go byte by byte, so a UTF-8 "é" gives %C3%A9.
std::string UrlEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (char ch : text) {
    // char may be signed; without the cast a byte from 0x80 up would give a negative index into
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      s += ch;
    } else {
      s += '%';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

// Six significant digits: "0.123456789" becomes "0.123457". Text that is no number comes back
// unchanged.
std::string ShortNumber(const std::string& field) {
  double v;
  if (!IsNumber(field, v)) return field;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string ColumnLabel(const std::string& column) {
  const Column* c = FindColumn(column);
  return c && !c->label.empty() ? c->label : column;
}

int ColumnDecimals(const std::string& column, const std::vector<double>& values) {
  // A fixed number of decimals in the column table wins over whatever the values look like.
  if (const Column* c = FindColumn(column); c && c->decimals != kVaryingDecimals) return c->decimals;
  double largest = 0;
  bool whole = true;
  for (double v : values) {
    largest = std::max(largest, std::fabs(v));
    whole = whole && v == std::floor(v);
  }
  // Also covers an empty list and a column of zeros, so the logarithm below does not see zero.
  if (whole) return 0;
  // Aims at six digits for the largest value: 12.5 has two before the point and gets 4 decimals,
  // 0.03 counts as one and gets 5. At 1234567.5 the difference is -1 and the clamp leaves 1
  // decimal.
  const int before = largest < 1 ? 1 : static_cast<int>(std::floor(std::log10(largest))) + 1;
  return std::clamp(6 - before, 1, 6);
}

std::string FixedDecimals(double value, int decimals) {
  std::string s = Fixed(value, decimals);
  // A small negative value may round to zero: -0.004 at two decimals prints "-0.00" and becomes
  // "0.00". "-0.05" holds another digit and keeps its sign.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

// Takes its own copy because it sorts. For 2, 4, 4, 10 the mean is 5, the squared deviations add
// up to 36, the SD is the root of 36 / 3, about 3.46, and the median is 4.
ColumnSummary Summarise(std::vector<double> values) {
  ColumnSummary c;
  c.n = values.size();
  if (values.empty()) return c;
  // The median and the extremes are read by position from the sorted values; sorting before the
  // sum also makes the mean independent of the order of the records.
  std::sort(values.begin(), values.end());
  long double sum = 0;
  for (double v : values) sum += v;
  const long double mean = sum / values.size();
  long double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  c.mean = static_cast<double>(mean);
  // The sample SD divides by n - 1, so a single value has none. The NaN marks that, and ReportHtml
  // leaves the cell empty for it.
  c.sd = values.size() > 1 ? static_cast<double>(std::sqrt(squares / (values.size() - 1)))
                           : std::numeric_limits<double>::quiet_NaN();
  const size_t mid = values.size() / 2;
  c.median = values.size() % 2 ? values[mid] : static_cast<double>((static_cast<long double>(values[mid - 1]) + values[mid]) / 2);
  c.min = values.front();
  c.max = values.back();
  return c;
}

// Places the points one after another in the order given and returns them in that order, so an
// earlier point keeps its spot and later ones move aside. Three points at (100, 100) with spacing
// 7 end at (100, 100), (93, 100) and (100, 93).
std::vector<std::pair<double, double>> SpreadPoints(const std::vector<std::pair<double, double>>& points,
                                                    double spacing) {
  // Candidate offsets, nearest first: a 5 x 5 grid, `spacing` apart.
  std::vector<std::pair<double, double>> offsets;
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) offsets.emplace_back(i * spacing, j * spacing);
  // A stable sort keeps offsets of equal distance in the order they were made, so the same input
  // gives the same picture. The zero offset comes first: a point stays put if it can.
  std::stable_sort(offsets.begin(), offsets.end(), [](const auto& a, const auto& b) {
    return a.first * a.first + a.second * a.second < b.first * b.first + b.second * b.second;
  });
  std::vector<std::pair<double, double>> placed;
  placed.reserve(points.size());
  // Placed points by cell of a grid `spacing` wide, so that a point is
  // compared only with its neighbours: thousands of records stay fast.
  std::map<std::pair<long, long>, std::vector<size_t>> cells;
  auto cell_of = [&](const std::pair<double, double>& q) {
    // Rounding down, not towards zero, keeps the cells equally wide on both sides of zero.
    return std::pair<long, long>{std::lround(std::floor(q.first / spacing)),
                                 std::lround(std::floor(q.second / spacing))};
  };
  for (const auto& p : points) {
    std::pair<double, double> best = p;
    size_t fewest = SIZE_MAX;
    for (const auto& o : offsets) {
      const std::pair<double, double> q{p.first + o.first, p.second + o.second};
      const auto [cx, cy] = cell_of(q);
      size_t near = 0;
      // Two points closer than spacing differ by at most one cell each way, so these nine cells
      // hold every possible neighbour.
      for (long i = cx - 1; i <= cx + 1; ++i) {
        for (long j = cy - 1; j <= cy + 1; ++j) {
          const auto it = cells.find({i, j});
          if (it == cells.end()) continue;
          for (size_t k : it->second) {
            const double dx = placed[k].first - q.first, dy = placed[k].second - q.second;
            // Strictly less: a neighbour exactly one spacing away does not crowd the spot, which
            // lets the grid of offsets fill up completely.
            near += dx * dx + dy * dy < spacing * spacing;
          }
        }
      }
      // The first free spot; when none is free, the least crowded one.
      if (near < fewest) {
        fewest = near;
        best = q;
      }
      if (near == 0) break;
    }
    cells[cell_of(best)].push_back(placed.size());
    placed.push_back(best);
  }
  return placed;
}

// Column 0 is the record's name, and each analysed entry's fields stand in the order of columns.
std::string ReportHtml(const ReportHeading& heading, const std::vector<std::string>& columns,
                       const std::vector<ReportEntry>& entries) {
  size_t failed = 0;
  for (const ReportEntry& e : entries) failed += !e.error.empty();

  std::string s;
  s.reserve(4096 + entries.size() * 1024);
  s += "<span>Records: <b id=\"count\">" + std::to_string(entries.size()) + "</b> (" +
       std::to_string(entries.size() - failed) + " analysed, " + std::to_string(failed) + " failed)</span>";
  s += "<span><a id=\"csv\" href=\"" + std::string(kReportCsv) + "\">" + kReportCsv + "</a> (the rows)</span></p>\n";
  if (!heading.study_page.empty())
    s += "<p class=\"meta\"><a id=\"study-link\" href=\"" + HtmlEscape(UrlEscape(heading.study_page)) +
         "\">The study of the participants: prediction, specificity, consistency</a></p>\n";
  if (heading.searched == Searched::kNothing) {
    // With fixed parameters every record sits on one spot of the plot.
    s += "<p class=\"hint\" id=\"noplot\">No scatter plot: with fixed parameters nothing is fitted, and every "
         "record has the gain*10 and delay given.</p>\n";
  } else {
    s += "<figure>\n";
    s += Scatter(entries, heading.searched);
    s += "<figcaption>Fitted gain*10 against delay, one point per analysed record; records on the same spot are "
         "spread a few pixels apart. A point's tooltip names its record; a click shows its row.</figcaption>\n"
         "</figure>\n";
  }
  s += "<p class=\"hint\">A record's name opens its results screen here; Back or Escape closes it. Click a "
       "column's header to sort by it, again to reverse; numbers sort as numbers. Each number shows the "
       "column's decimals; its exact value is in the cell's tooltip and in fits.csv.</p>\n";
  s += "<p class=\"tools\"><label>Filter records: <input id=\"filter\" type=\"search\" "
       "placeholder=\"part of a record's name\" autocomplete=\"off\"></label> <span id=\"shown\"></span></p>\n";

  // Per numeric column: its values over the analysed records and their decimals.
  std::vector<std::vector<double>> values(columns.size());
  // A column counts as numeric when it has at least one number and no other text. Empty fields do
  // not decide: "1.5", "" and "2" make a numeric column, while one "n/a" turns it into text.
  std::vector<bool> numeric(columns.size(), false), text(columns.size(), false);
  for (const ReportEntry& e : entries) {
    if (!e.error.empty()) continue;
    for (size_t i = 1; i < e.fields.size() && i < columns.size(); ++i) {
      double number;
      if (IsNumber(e.fields[i], number)) {
        values[i].push_back(number);
        numeric[i] = true;
      } else if (!e.fields[i].empty()) {
        text[i] = true;
      }
    }
  }
  std::vector<int> decimals(columns.size(), 0);
  // Runs only after all entries are seen, as a single text in the last one changes how the whole
  // column is shown.
  for (size_t i = 1; i < columns.size(); ++i) {
    numeric[i] = numeric[i] && !text[i];
    if (numeric[i]) decimals[i] = ColumnDecimals(columns[i], values[i]);
  }

  s += "<div class=\"scroll\">\n<table id=\"fits\">\n<thead><tr>";
  for (const std::string& c : columns) {
    s += "<th scope=\"col\" data-col=\"" + HtmlEscape(c) + "\"" + (ShownWithPicture(c) ? " data-param" : "") +
         " title=\"" + HtmlEscape(ColumnTitle(c)) + "\">" + HtmlEscape(ColumnLabel(c)) + "</th>";
  }
  s += "</tr></thead>\n<tbody id=\"rows\">\n";
  // Counts failed entries too, so the row ids may have gaps but match the links of the scatter.
  for (size_t r = 0; r < entries.size(); ++r) {
    const ReportEntry& e = entries[r];
    if (!e.error.empty()) continue;
    s += "<tr id=\"r" + std::to_string(r) + "\">";
    for (size_t i = 0; i < e.fields.size(); ++i) {
      const std::string& f = e.fields[i];
      const std::string v = HtmlEscape(f);
      // The name links to the picture; the script catches a plain click on it and opens the
      // picture within the page, while a click with a modifier key follows the link.
      if (i == 0) {
        if (e.picture.empty())  // its picture could not be written
          s += "<td data-v=\"" + v + "\">" + v + "</td>";
        else
          s += "<td data-v=\"" + v + "\"><a href=\"" + HtmlEscape(UrlEscape(e.picture)) + "\">" + v + "</a></td>";
        continue;
      }
      double number;
      // The size test covers a row with more fields than there are columns. An empty field of a
      // numeric column fails IsNumber and becomes an empty cell, whose empty key the sort puts
      // last.
      if (i < numeric.size() && numeric[i] && IsNumber(f, number))
        s += "<td class=\"num\" data-v=\"" + v + "\" title=\"" + v + "\">" + FixedDecimals(number, decimals[i]) +
             "</td>";
      else
        s += "<td data-v=\"" + v + "\">" + v + "</td>";
    }
    s += "</tr>\n";
  }
  s += "</tbody>\n<tbody id=\"failed\">\n";
  // Failed records go into a table body of their own, out of reach of the sorting but still
  // covered by the filter. The message spans all columns but the first, and at least one, since a
  // colspan of zero has another meaning.
  for (const ReportEntry& e : entries) {
    if (e.error.empty()) continue;
    s += "<tr class=\"failed\"><td data-v=\"" + HtmlEscape(e.record) + "\">" + HtmlEscape(e.record) +
         "</td><td class=\"message\" colspan=\"" + std::to_string(columns.size() > 1 ? columns.size() - 1 : 1) +
         "\">failed: " + HtmlEscape(e.error) + "</td></tr>\n";
  }
  s += "</tbody>\n";

  // The summary over the analysed records, one line per statistic.
  const size_t analysed = entries.size() - failed;
  // Without an analysed record there is nothing to summarise and the table has no foot.
  if (analysed > 0) {
    std::vector<ColumnSummary> sums(columns.size());
    for (size_t i = 1; i < columns.size(); ++i)
      if (numeric[i]) sums[i] = Summarise(values[i]);
    // The pointer to member lets one loop write all five statistics. The count n has a row of its
    // own because it is a whole number, not a double.
    struct Line {
      const char* name;
      double ColumnSummary::*value;
      bool extra;  // of a whole column, mean, SD and median get two decimals
    };
    const Line lines[] = {{"mean", &ColumnSummary::mean, true},     {"SD", &ColumnSummary::sd, true},
                          {"median", &ColumnSummary::median, true}, {"min", &ColumnSummary::min, false},
                          {"max", &ColumnSummary::max, false}};
    s += "<tfoot id=\"summary\">\n";
    s += "<tr><th scope=\"row\" title=\"over the analysed records; empty fields are left out\">n (of " +
         std::to_string(analysed) + " analysed)</th>";
    for (size_t i = 1; i < columns.size(); ++i)
      s += numeric[i] ? "<td class=\"num\">" + std::to_string(sums[i].n) + "</td>" : "<td></td>";
    s += "</tr>\n";
    for (const Line& l : lines) {
      s += "<tr data-stat=\"" + std::string(l.name) + "\"><th scope=\"row\">" + l.name + "</th>";
      for (size_t i = 1; i < columns.size(); ++i) {
        const double v = sums[i].*l.value;
        // Leaves the cell empty for text columns and for a statistic without a value, such as the
        // SD of a single number.
        if (!numeric[i] || sums[i].n == 0 || !std::isfinite(v)) {
          s += "<td></td>";
          continue;
        }
        // Delays of 3 and 4 are shown without decimals, but their mean of 3.5 would lose its half
        // that way; it appears as "3.50", while min and max stay "3" and "4".
        const int d = l.extra && decimals[i] == 0 ? 2 : decimals[i];
        s += "<td class=\"num\" data-v=\"" + ShortestText(v) + "\" title=\"" + ShortestText(v) + "\">" +
             FixedDecimals(v, d) + "</td>";
      }
      s += "</tr>\n";
    }
    s += "</tfoot>\n";
  }
  s += "</table>\n</div>\n";
  s += "<div id=\"viewer\" hidden role=\"dialog\" aria-labelledby=\"viewer-title\"><div class=\"box\">"
       "<button id=\"close\" type=\"button\">Close</button><h2 id=\"viewer-title\"></h2>"
       "<p id=\"viewer-params\"></p><img id=\"viewer-img\" alt=\"\"></div></div>\n";
  // The order matters: the head opens the enclosing function and defines key(), the shared sort
  // calls it, and the tail closes the function. The lambda tells the shared sort how to read a
  // cell here, turning a row expression into a call of key() for the column being sorted.
  const std::string script =
      kScriptHead + std::string(kCompareScript) +
      SortScript("  ", [](std::string_view row) { return "key(" + std::string(row) + ", col)"; }) + kScriptTail;
  return HtmlPage({"olvenk-fit report", kStyle, "", heading, script}, s);
}

// Succeeds for a folder that is already there. The final check uses the effective user's rights
// and asks for write and search permission together, as creating a file in a folder takes both.
void MakeReportFolder(const std::string& dir) {
  const std::string prefix = "Cannot create report folder " + dir + ": ";
  // Two error codes, so that the status query does not overwrite the reason why creating the
  // folder failed.
  std::error_code ec, probe;
  std::filesystem::create_directories(dir, ec);
  const auto status = std::filesystem::status(dir, probe);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    throw tk::Error(prefix + "a file of that name is in the way");
  // Comes after the test for a file in the way, so that common case gets the clearer message
  // instead of the system's error text.
  if (ec) tk::RaiseErrno(ec.value(), prefix);
  // Refused now rather than after every record has been analysed.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    tk::RaiseErrno(errno, "Cannot write to report folder " + dir + ": ");
}

}  // namespace fit
