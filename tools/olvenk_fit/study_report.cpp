// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/study_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/page_frame.h"
#include "tools/olvenk_fit/page_script.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/study_heldout.h"

namespace fit {

namespace {

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Short(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Digits(double v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// A number cell: six digits shown, the exact value as its sort key and in
// its tooltip; an empty cell for an undefined value.
std::string NumberCell(const std::optional<double>& v) {
  if (!v) return "<td class=\"num\" data-v=\"\"></td>";
  const std::string exact = ShortestDouble(*v);
  return "<td class=\"num\" data-v=\"" + exact + "\" data-tip=\"" + exact + "\">" + Short(*v) + "</td>";
}

std::string TextCell(const std::string& text) {
  const std::string v = HtmlEscape(text);
  return "<td data-v=\"" + v + "\">" + v + "</td>";
}

double ParamValue(const analysis::Analyze& a, size_t param) { return analysis::ValuesOf(analysis::ParamsOf(a))[param]; }

// One parameter of one participant across its runs: a point per run, on
// the scale of the whole study, so that a person's spread is seen against
// the differences between people.
std::string ParameterPlot(const Study& study, const ParticipantStudy& p, size_t param) {
  constexpr double kW = 230, kH = 130, kLeft = 50, kRight = 8, kTop = 18, kBottom = 20;
  std::vector<double> v;
  for (size_t i : p.runs) v.push_back(ParamValue(*study.records[i].analysis, param));
  double lo = v[0], hi = v[0];
  for (const StudyRecord& r : study.records) {
    lo = std::min(lo, ParamValue(*r.analysis, param));
    hi = std::max(hi, ParamValue(*r.analysis, param));
  }
  const double pad = hi - lo < 1e-9 * std::max(1.0, std::fabs(hi)) ? 1 : (hi - lo) * 0.08;
  lo -= pad;
  hi += pad;
  const double pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  auto x_of = [&](size_t run) { return kLeft + pw * (static_cast<double>(run) + 0.5) / static_cast<double>(v.size()); };
  auto y_of = [&](double value) { return kTop + ph * (hi - value) / (hi - lo); };
  // Named as under the spin edits, in their units: the values are those of the
  // edits, not the model's gain and leak.
  const std::string name = analysis::param::kAll[param].label;
  std::string s = "<svg class=\"param-plot\" data-parameter=\"" + std::string(kStudyParameters[param]) + "\" width=\"" +
                  Fixed(kW, 0) + "\" height=\"" + Fixed(kH, 0) + "\" viewBox=\"0 0 " + Fixed(kW, 0) + " " +
                  Fixed(kH, 0) + "\" role=\"img\" aria-label=\"" + name + " of " + HtmlEscape(p.id) +
                  " across runs\">\n";
  s += "<text class=\"axis\" x=\"" + Fixed(kLeft, 1) + "\" y=\"12\">" + name + "</text>\n";
  s += "<rect class=\"plot\" x=\"" + Fixed(kLeft, 1) + "\" y=\"" + Fixed(kTop, 1) + "\" width=\"" + Fixed(pw, 1) +
       "\" height=\"" + Fixed(ph, 1) + "\"/>\n";
  for (double tick : {lo, hi})
    s += "<text class=\"tick\" x=\"" + Fixed(kLeft - 4, 1) + "\" y=\"" + Fixed(y_of(tick), 1) +
         "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + Digits(tick, 4) + "</text>\n";
  s += "<text class=\"tick\" x=\"" + Fixed(kLeft + pw / 2, 1) + "\" y=\"" + Fixed(kH - 4, 1) +
       "\" text-anchor=\"middle\">run 1.." + std::to_string(v.size()) + "</text>\n";
  std::string path;
  for (size_t k = 0; k < v.size(); ++k)
    path += (k ? " L" : "M") + Fixed(x_of(k), 1) + " " + Fixed(y_of(v[k]), 1);
  s += "<path class=\"line\" d=\"" + path + "\"/>\n";
  for (size_t k = 0; k < v.size(); ++k) {
    const std::string tip = HtmlEscape(study.records[p.runs[k]].record + ": " + name + " " + ShortestDouble(v[k]));
    s += "<circle cx=\"" + Fixed(x_of(k), 1) + "\" cy=\"" + Fixed(y_of(v[k]), 1) + "\" r=\"3.5\" data-tip=\"" + tip +
         "\" aria-label=\"" + tip + "\"/>\n";
  }
  s += "</svg>\n";
  return s;
}

// How much worse a prediction is than the run's own fit: error / own error.
double Worse(const ParticipantStudy& p, size_t i, size_t j) {
  const double own = p.matrix[j][j].error, e = p.matrix[i][j].error;
  if (own > 0) return e / own;
  return e > 0 ? HUGE_VAL : 1;
}

// The share of the colour scale a cell takes: 0 for as good as the own fit,
// 1 for `worst` times its error or more.
double HeatShare(double worse, double worst) { return std::clamp((worse - 1) / (worst - 1), 0.0, 1.0); }

std::string HeatMap(const Study& study, const ParticipantStudy& p, double worst) {
  std::string s = "<table class=\"heat\" data-participant=\"" + HtmlEscape(p.id) + "\">\n";
  s += "<caption>Prediction error (%) of each run (column) with the parameters fitted to another (row)</caption>\n";
  s += "<thead><tr><th>parameters of \\ run</th>";
  for (size_t j : p.runs) s += "<th>" + HtmlEscape(RunName(study.records[j].record)) + "</th>";
  s += "</tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < p.runs.size(); ++i) {
    const std::string& from = study.records[p.runs[i]].record;
    s += "<tr><th>" + HtmlEscape(RunName(from)) + "</th>";
    for (size_t j = 0; j < p.runs.size(); ++j) {
      const Simulation& sim = p.matrix[i][j];
      const std::string& to = study.records[p.runs[j]].record;
      const double f = HeatShare(Worse(p, i, j), worst);
      const std::string tip = (i == j ? "own fit of " + to : "parameters of " + from + " on " + to) + ": error " +
                              ShortestDouble(sim.error) + " %, r " + (sim.r ? ShortestDouble(*sim.r) : "undefined");
      s += "<td class=\"cell" + std::string(i == j ? " own" : "") + (f > 0.55 ? " dark" : "") +
           "\" style=\"background:hsl(18 75% " + Fixed(96 - 58 * f, 1) + "%)\" data-error=\"" +
           ShortestDouble(sim.error) + "\" data-r=\"" + (sim.r ? ShortestDouble(*sim.r) : "") + "\" data-tip=\"" +
           HtmlEscape(tip) + "\" aria-label=\"" + HtmlEscape(tip) + "\">" + Digits(sim.error, 3) + "</td>";
    }
    s += "</tr>\n";
  }
  s += "</tbody>\n</table>\n";
  return s;
}

const char* const kStyle = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
h2 { font-size: 1.15em; margin: 1.4em 0 .4em; }
h3 { font-size: 1em; margin: 1em 0 .3em; }
.meta { margin: 0 0 1em; color: #444; }
.meta span { margin-right: 1.5em; }
.hint, caption { color: #555; font-size: .9em; text-align: left; }
svg { font: 11px sans-serif; }
svg .plot { fill: #fafafa; stroke: #999; }
svg .line { fill: none; stroke: #9bb8d3; }
svg circle { fill: #1f6fb4; stroke: #0b3a66; stroke-width: .7; }
.plots { display: flex; flex-wrap: wrap; gap: 6px; }
table { border-collapse: collapse; margin: 0 0 .5em; }
th, td { padding: 3px 8px; border-bottom: 1px solid #ddd; white-space: nowrap; }
table.sortable th { background: #eee; cursor: pointer; user-select: none; text-align: left; }
th[aria-sort=ascending]::after { content: " \25B2"; }
th[aria-sort=descending]::after { content: " \25BC"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.heat td.cell { text-align: right; font-variant-numeric: tabular-nums; border: 1px solid #fff; min-width: 2.6em; }
table.heat td.own { outline: 2px solid #333; outline-offset: -2px; }
table.heat td.dark { color: #fff; }
table.heat th { font-weight: normal; color: #444; font-size: .85em; }
#tip { position: absolute; display: none; background: #333; color: #fff; padding: 4px 7px; border-radius: 3px;
       font-size: 12px; pointer-events: none; white-space: nowrap; z-index: 10; }
)";

// The start of the page's script: the tooltips follow the pointer over
// anything with a data-tip.
const char* const kTipScript = R"(
(function () {
  'use strict';
  var tip = document.getElementById('tip');
  document.addEventListener('mouseover', function (e) {
    var t = e.target.closest ? e.target.closest('[data-tip]') : null;
    if (!t) { tip.style.display = 'none'; return; }
    tip.textContent = t.getAttribute('data-tip');
    tip.style.display = 'block';
  });
  document.addEventListener('mousemove', function (e) {
    tip.style.left = (e.pageX + 12) + 'px';
    tip.style.top = (e.pageY + 14) + 'px';
  });
)";

// The page's script: the tooltips, then the sortable tables, sorted by their
// cells' data-v keys as the report's table is (an empty key stays last).
std::string Script() {
  std::string s = kTipScript;
  s += kCompareScript;
  s += "  Array.prototype.forEach.call(document.querySelectorAll('table.sortable'), function (table) {\n"
       "    var body = table.tBodies[0];\n"
       "    var heads = table.querySelectorAll('thead th');\n";
  s += SortScript("    ", [](std::string_view row) {
    return std::string(row) + ".cells[col].getAttribute('data-v') || ''";
  });
  s += "  });\n})();\n";
  return s;
}

// The held-out table: each participant's runs of the test block simulated
// with the median of their fits in the training block, and their means; a
// participant without numbers says why.
std::string HeldOutTable(const HeldOut& h) {
  std::string s = "<h2>Held-out prediction</h2>\n<p class=\"hint\">Each participant's runs of block <b>" +
                  HtmlEscape(h.test) + "</b> simulated with the median of their fits in block <b>" +
                  HtmlEscape(h.train) +
                  "</b>. error_ratio is the prediction error over the run's own fit error; velocity_r is r of the "
                  "model's and the person's first differences. A participant's row is the mean of its runs'.</p>\n";
  if (h.participants.empty()) {
    s += "<p class=\"hint\" id=\"heldout-empty\">No analysed run is in block " + HtmlEscape(h.train) + " or " +
         HtmlEscape(h.test) + ": there is nothing to predict.</p>\n";
    return s;
  }
  s += "<table id=\"heldout\" class=\"sortable\">\n<thead><tr><th>participant</th><th>record</th>"
       "<th>heldout_error</th><th>heldout_r</th><th>heldout_velocity_r</th><th>heldout_error_ratio</th>"
       "<th>note</th></tr></thead>\n<tbody>\n";
  for (const HeldOutParticipant& p : h.participants) {
    for (const HeldOutRun& run : p.runs) {
      const std::optional<Simulation>& sim = run.prediction;
      s += "<tr>" + TextCell(p.id) + TextCell(h.records[run.record].record) +
           NumberCell(sim ? std::optional<double>(sim->error) : std::nullopt) +
           NumberCell(sim ? sim->r : std::nullopt) + NumberCell(run.velocity_r) + NumberCell(run.error_ratio) +
           TextCell(sim ? "" : p.note) + "</tr>\n";
    }
    s += "<tr class=\"mean\">" + TextCell(p.id) +
         TextCell(p.runs.empty() ? "" : "mean of " + std::to_string(p.runs.size())) + NumberCell(p.error) +
         NumberCell(p.r) + NumberCell(p.velocity_r) + NumberCell(p.error_ratio) + TextCell(p.note) + "</tr>\n";
  }
  s += "</tbody>\n</table>\n";
  return s;
}

}  // namespace

std::string StudyHtml(const ReportHeading& heading, const Study& study) {
  std::string s;
  s.reserve(16384 + study.records.size() * 4096);
  // The page around what follows; the script only where there are tables.
  auto page = [&](std::string_view script) {
    return HtmlPage({"olvenk-fit study", kStyle, "<div id=\"tip\" role=\"tooltip\"></div>\n", heading, script}, s);
  };
  s += "<span>Participants: <b id=\"participants\">" + std::to_string(study.participants.size()) +
       "</b>, runs: <b id=\"runs\">" + std::to_string(study.records.size()) + "</b></span>";
  s += "<span><a href=\"" + std::string(kReportIndex) + "\">every record's row</a></span></p>\n";
  if (!study.left_out.empty()) {
    s += "<p class=\"hint\" id=\"left-out\">Left out with a single run:";
    for (const std::string& id : study.left_out) s += " " + HtmlEscape(id);
    s += "</p>\n";
  }
  if (study.participants.empty()) {
    s += "<p id=\"empty\">No participant has two analysed runs: there is nothing to compare.</p>\n";
    return page("");
  }

  auto shown = [](const std::optional<double>& v) { return v ? Short(*v) : std::string("undefined"); };
  s += "<p id=\"summary\">Prediction from another run of the same participant: r of model and person, mean <b>" +
       shown(study.r_mean) + "</b>, SD <b>" + shown(study.r_sd) + "</b> over " + std::to_string(study.pairs) +
       " pairs.";
  if (!study.specificity.empty())
    s += " Records simulated best by their own participant's model: <b id=\"own-best\">" +
         std::to_string(study.own_best) + " of " + std::to_string(study.specificity.size()) +
         "</b> (chance 1 in " + std::to_string(study.participants.size()) + "); error with another's model / own: " +
         "<b>" + shown(study.ratio) + "</b>.";
  s += "</p>\n";
  s += "<p class=\"hint\">Click a column's header to sort a table by it, again to reverse. Point at a heat map's "
       "cell or a plot's point for its values.</p>\n";

  s += "<h2>Consistency across runs</h2>\n<p class=\"hint\">The first " + std::to_string(study.consistency_runs) +
       " runs of each of the " + std::to_string(study.participants.size()) +
       " participants, runs as items and participants as cases.</p>\n";
  // The intervals' columns follow the measures', so that the earlier columns keep their places.
  s += "<table id=\"consistency\" class=\"sortable\">\n<thead><tr><th>parameter</th><th>cronbach_alpha</th>"
       "<th>icc_3_1</th><th>cronbach_alpha_ci_lower</th><th>cronbach_alpha_ci_upper</th><th>icc_3_1_ci_lower</th>"
       "<th>icc_3_1_ci_upper</th></tr></thead>\n<tbody>\n";
  auto lower = [](const std::optional<Interval>& i) { return i ? std::optional<double>(i->lower) : std::nullopt; };
  auto upper = [](const std::optional<Interval>& i) { return i ? std::optional<double>(i->upper) : std::nullopt; };
  for (size_t param = 0; param < kStudyParameters.size(); ++param) {
    const Consistency& c = study.consistency[param];
    s += "<tr>" + TextCell(kStudyParameters[param]) + NumberCell(c.alpha) + NumberCell(c.icc) +
         NumberCell(lower(c.alpha_ci)) + NumberCell(upper(c.alpha_ci)) + NumberCell(lower(c.icc_ci)) +
         NumberCell(upper(c.icc_ci)) + "</tr>\n";
  }
  s += "</tbody>\n</table>\n";
  s += "<p class=\"hint\" id=\"consistency-intervals\">95 % intervals: Feldt's for alpha, the F interval of "
       "Shrout and Fleiss for ICC(3,1); empty where the measure is undefined or the runs agree exactly.</p>\n";

  if (!study.specificity.empty()) {
    s += "<h2>Specificity</h2>\n<p class=\"hint\">Each record simulated with its own participant's model (the "
         "median of the other runs' parameters) and with each other participant's (the median of all their "
         "runs).</p>\n";
    s += "<table id=\"specificity\" class=\"sortable\">\n<thead><tr><th>record</th><th>participant</th>"
         "<th>own_error_percent</th><th>best_other_error_percent</th><th>best_other</th>"
         "<th>error_ratio</th><th>own_best</th></tr></thead>\n<tbody>\n";
    for (const SpecificityRow& r : study.specificity) {
      size_t best = r.participant == 0 ? 1 : 0;
      for (size_t q = 0; q < r.errors.size(); ++q)
        if (q != r.participant && r.errors[q] < r.errors[best]) best = q;
      s += "<tr>" + TextCell(study.records[r.record].record) + TextCell(study.participants[r.participant].id) +
           NumberCell(r.errors[r.participant]) + NumberCell(r.errors[best]) +
           TextCell(study.participants[best].id) + NumberCell(r.ratio) + TextCell(r.own_best ? "yes" : "no") +
           "</tr>\n";
    }
    s += "</tbody>\n</table>\n";
    if (study.share_p)
      s += "<p class=\"hint\" id=\"specificity-test\">Against chance (one-sided binomial, " +
           std::to_string(study.whole_wins) + " whole wins of " + std::to_string(study.compared) +
           " records): p = <b>" + Short(*study.share_p) + "</b>. Error with another's model / own: median <b>" +
           shown(study.ratio_median) + "</b>, geometric mean <b>" + shown(study.ratio_geomean) + "</b>.</p>\n";
  }

  if (study.heldout) s += HeldOutTable(*study.heldout);

  // The darkest colour: the study's worst prediction against its run's own
  // fit, but at least twice the own error, so that a study of good
  // predictions stays light.
  double worst = 2;
  for (const ParticipantStudy& p : study.participants)
    for (size_t i = 0; i < p.runs.size(); ++i)
      for (size_t j = 0; j < p.runs.size(); ++j)
        if (std::isfinite(Worse(p, i, j))) worst = std::max(worst, Worse(p, i, j));
  s += "<h2>Participants</h2>\n<p class=\"hint\">Each parameter is plotted on one scale for the whole study. "
       "A heat map's cell is the prediction error of its column's run; its colour says how much larger that is "
       "than the run's own fit (the outlined cell): lightest for equal, darkest for " + Digits(worst, 3) +
       " times or more, the same scale for everyone.</p>\n";
  for (const ParticipantStudy& p : study.participants) {
    s += "<section class=\"participant\" data-participant=\"" + HtmlEscape(p.id) + "\">\n<h3>" + HtmlEscape(p.id) +
         "</h3>\n<div class=\"plots\">\n";
    for (size_t param = 0; param < kStudyParameters.size(); ++param) s += ParameterPlot(study, p, param);
    s += "</div>\n";
    s += HeatMap(study, p, worst);
    s += "<p class=\"hint\">r off the diagonal: mean " + shown(p.r_mean) + ", SD " + shown(p.r_sd) + "</p>\n";
    s += "</section>\n";
  }
  return page(Script());
}

}  // namespace fit
