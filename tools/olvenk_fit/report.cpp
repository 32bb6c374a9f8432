#include "tools/olvenk_fit/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "toolkit/errors.h"

namespace fit {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool IsNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A step of 1, 2 or 5 times a power of ten that cuts lo..hi into at most
// about six parts.
double TickStep(double lo, double hi) {
  const double raw = (hi - lo) / 6;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

// The scatter of fitted gain (up) against delay (across).
std::string Scatter(const std::vector<ReportEntry>& entries) {
  constexpr double kW = 560, kH = 320, kLeft = 56, kRight = 16, kTop = 16, kBottom = 44;
  double gmin = 0, gmax = 0;
  int dmax = 16;
  bool any = false;
  for (const ReportEntry& e : entries) {
    if (!e.error.empty()) continue;
    gmin = any ? std::min(gmin, e.gain) : std::min(0.0, e.gain);
    gmax = any ? std::max(gmax, e.gain) : e.gain;
    dmax = std::max(dmax, e.delay);
    any = true;
  }
  std::string s = "<svg id=\"scatter\" width=\"" + Fixed(kW, 0) +
                  "\" height=\"" + Fixed(kH, 0) + "\" viewBox=\"0 0 " + Fixed(kW, 0) + " " + Fixed(kH, 0) +
                  "\" role=\"img\" aria-label=\"fitted gain against delay\">\n";
  if (!any) {
    s += "<text x=\"" + Fixed(kW / 2, 0) + "\" y=\"" + Fixed(kH / 2, 0) +
         "\" text-anchor=\"middle\">no record was analysed</text>\n</svg>\n";
    return s;
  }
  const double step = TickStep(gmin, std::max(gmax, gmin + 1));
  const double ylo = std::floor(gmin / step) * step;
  const double yhi = std::max(std::ceil(gmax / step) * step, ylo + step);
  const double pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  auto x_of = [&](double d) { return kLeft + pw * (d + 0.5) / (dmax + 1); };
  auto y_of = [&](double g) { return kTop + ph * (yhi - g) / (yhi - ylo); };

  s += "<rect class=\"plot\" x=\"" + Fixed(kLeft, 1) + "\" y=\"" + Fixed(kTop, 1) + "\" width=\"" + Fixed(pw, 1) +
       "\" height=\"" + Fixed(ph, 1) + "\"/>\n";
  const int decimals = step < 1 ? static_cast<int>(std::ceil(-std::log10(step))) : 0;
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
  s += "<text class=\"axis\" x=\"" + Fixed(kLeft + pw / 2, 1) + "\" y=\"" + Fixed(kH - 6, 1) +
       "\" text-anchor=\"middle\">delay (samples)</text>\n";
  s += "<text class=\"axis\" transform=\"translate(14 " + Fixed(kTop + ph / 2, 1) +
       ") rotate(-90)\" text-anchor=\"middle\">gain*10</text>\n";
  for (const ReportEntry& e : entries) {
    if (!e.error.empty()) continue;
    char gain[32];
    std::snprintf(gain, sizeof gain, "%.6g", e.gain);
    s += "<circle cx=\"" + Fixed(x_of(e.delay), 1) + "\" cy=\"" + Fixed(y_of(e.gain), 1) + "\" r=\"4\"><title>" +
         HtmlEscape(e.record) + ": gain " + gain + ", delay " + std::to_string(e.delay) + "</title></circle>\n";
  }
  s += "</svg>\n";
  return s;
}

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
svg circle { fill: #1f6fb4; fill-opacity: .55; stroke: #0b3a66; stroke-width: .7; }
table { border-collapse: collapse; }
th, td { padding: 3px 8px; border-bottom: 1px solid #ddd; white-space: nowrap; }
th { background: #eee; position: sticky; top: 0; cursor: pointer; user-select: none; text-align: left; }
th[aria-sort=ascending]::after { content: " \25B2"; }
th[aria-sort=descending]::after { content: " \25BC"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tbody#rows tr:nth-child(even) { background: #f6f8fa; }
tr.failed td { color: #a00; background: #fff4f4; }
td.message { white-space: normal; }
)";

// Sorting reads the cells' data-v keys, so no record text ever reaches the
// script itself. Numbers compare as numbers, empty cells stay last, and
// failed records keep their own section below.
const char* const kScript = R"(
(function () {
  'use strict';
  var body = document.getElementById('rows');
  var heads = document.querySelectorAll('#fits thead th');
  function key(row, col) {
    var cell = row.cells[col];
    var v = cell.getAttribute('data-v');
    return v === null ? cell.textContent : v;
  }
  function num(v) {
    var x = Number(v);
    return v.trim() !== '' && isFinite(x) ? x : null;
  }
  function compare(a, b) {
    var x = num(a), y = num(b);
    if (x !== null && y !== null) return x - y;
    if (x !== null) return -1;
    if (y !== null) return 1;
    return a.localeCompare(b, undefined, {numeric: true});
  }
  Array.prototype.forEach.call(heads, function (th, col) {
    th.addEventListener('click', function () {
      var dir = th.getAttribute('aria-sort') === 'ascending' ? -1 : 1;
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });
      th.setAttribute('aria-sort', dir > 0 ? 'ascending' : 'descending');
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (r, s) {
        var a = key(r, col), b = key(s, col);
        if (a === '' || b === '') return (a === '') - (b === '');
        return dir * compare(a, b);
      });
      rows.forEach(function (r) { body.appendChild(r); });
    });
  });
})();
)";

}  // namespace

std::vector<std::string> PictureNames(const std::vector<std::string>& records) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const std::string& record : records) {
    std::string base = std::filesystem::path(record).filename().string();
    if (base.size() > 4 && Lower(base.substr(base.size() - 4)) == ".dat") base.resize(base.size() - 4);
    if (base.empty() || base == "." || base == "..") base = "record";
    std::string name = base + ".png";
    for (int k = 2; taken.count(Lower(name)); ++k) name = base + "-" + std::to_string(k) + ".png";
    taken.insert(Lower(name));
    names.push_back(name);
  }
  return names;
}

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
      default: s += c;
    }
  }
  return s;
}

std::string UrlEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (char ch : text) {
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

std::string ShortNumber(const std::string& field) {
  double v;
  if (!IsNumber(field, v)) return field;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string ReportHtml(const ReportHeading& heading, const std::vector<std::string>& columns,
                       const std::vector<ReportEntry>& entries) {
  size_t failed = 0;
  for (const ReportEntry& e : entries) failed += !e.error.empty();

  std::string s;
  s.reserve(4096 + entries.size() * 1024);
  s += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // An empty icon, so that the browser asks for no favicon file.
  s += "<link rel=\"icon\" href=\"data:,\">\n<title>olvenk-fit report</title>\n<style>";
  s += kStyle;
  s += "</style>\n</head>\n<body>\n<h1>olvenk-fit report</h1>\n<p class=\"meta\">";
  s += "<span>Date: <b id=\"date\">" + HtmlEscape(heading.date) + "</b></span>";
  s += "<span>Mode: <b id=\"mode\">" + HtmlEscape(heading.mode) + "</b></span>";
  s += "<span>Records: <b id=\"count\">" + std::to_string(entries.size()) + "</b> (" +
       std::to_string(entries.size() - failed) + " analysed, " + std::to_string(failed) + " failed)</span></p>\n";
  if (!heading.study_page.empty())
    s += "<p class=\"meta\"><a id=\"study-link\" href=\"" + HtmlEscape(UrlEscape(heading.study_page)) +
         "\">The study of the participants: prediction, specificity, consistency</a></p>\n";
  s += "<figure>\n";
  s += Scatter(entries);
  s += "<figcaption>Fitted gain against delay, one point per analysed record; a point's tooltip names its "
       "record.</figcaption>\n</figure>\n";
  s += "<p class=\"hint\">A record's name opens its results screen. Click a column's header to sort by it, "
       "again to reverse; numbers sort as numbers.</p>\n";

  s += "<table id=\"fits\">\n<thead><tr>";
  for (const std::string& c : columns) s += "<th scope=\"col\">" + HtmlEscape(c) + "</th>";
  s += "</tr></thead>\n<tbody id=\"rows\">\n";
  for (const ReportEntry& e : entries) {
    if (!e.error.empty()) continue;
    s += "<tr>";
    for (size_t i = 0; i < e.fields.size(); ++i) {
      const std::string& f = e.fields[i];
      const std::string v = HtmlEscape(f);
      if (i == 0) {
        s += "<td data-v=\"" + v + "\"><a href=\"" + HtmlEscape(UrlEscape(e.picture)) + "\">" + v + "</a></td>";
        continue;
      }
      double number;
      if (IsNumber(f, number))
        s += "<td class=\"num\" data-v=\"" + v + "\" title=\"" + v + "\">" + HtmlEscape(ShortNumber(f)) + "</td>";
      else
        s += "<td data-v=\"" + v + "\">" + v + "</td>";
    }
    s += "</tr>\n";
  }
  s += "</tbody>\n<tbody id=\"failed\">\n";
  for (const ReportEntry& e : entries) {
    if (e.error.empty()) continue;
    s += "<tr class=\"failed\"><td>" + HtmlEscape(e.record) + "</td><td class=\"message\" colspan=\"" +
         std::to_string(columns.size() > 1 ? columns.size() - 1 : 1) + "\">failed: " + HtmlEscape(e.error) +
         "</td></tr>\n";
  }
  s += "</tbody>\n</table>\n<script>";
  s += kScript;
  s += "</script>\n</body>\n</html>\n";
  return s;
}

void MakeReportFolder(const std::string& dir) {
  const std::string prefix = "Cannot create report folder " + dir + ": ";
  std::error_code ec, probe;
  std::filesystem::create_directories(dir, ec);
  const auto status = std::filesystem::status(dir, probe);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    throw tk::Error(prefix + "a file of that name is in the way");
  if (ec) tk::RaiseErrno(ec.value(), prefix);
  // Refused now rather than after every record has been analysed.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    tk::RaiseErrno(errno, "Cannot write to report folder " + dir + ": ");
}

}  // namespace fit
