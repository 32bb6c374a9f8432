// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/study_report.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "toolkit/errors.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/page_frame.h"
#include "tools/olvenk_fit/page_script.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/study_conditions.h"
#include "tools/olvenk_fit/study_heldout.h"

namespace fit {

namespace {

// Turns a finished study into the text of one HTML page. StudyHtml appends the sections in page
// order to a single string, which HtmlPage then wraps with the style, the heading and the script;
// the helpers here return pieces of markup and leave the study as it is. The heat maps share one
// HeatScale, taken from the predictions of all participants before the first map is drawn, so that
// a colour means the same for everyone. Plots place their points and their AxisTicks with the same
// mapping. Numbers are shown rounded, while data-v and data-tip attributes carry the exact text
// for the page's script to sort by and to show.
std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Six significant digits, for reading only: 0.123456789 becomes 0.123457 and 1234567 becomes
// 1.23457e+06. Where the exact value matters, ShortestDouble is used beside it.
std::string Short(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Like Short with the number of significant digits left to the caller. With three, as in the heat
// map's cells, 0.04567 becomes 0.0457.
std::string Digits(double v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// A tick's text: as many decimals as its step needs, none for whole steps.
std::string TickText(double v, double step) {
  // A step of 0.5 has a log of about -0.3, floored to -1, so one decimal; a step of 20 gives -1
  // and is raised to none. The step is a difference of two ticks and may land a hair under 0.1:
  // without the 1e-9 its log would be floored to -2 and the ticks would show two decimals. The
  // step must be positive.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  // AxisTicks can yield a negative zero, since ceil of a tiny negative quotient is -0.0, and
  // printf would keep its sign. The bound is relative to the step, so real ticks on a very fine
  // scale are not flattened to zero.
  if (std::fabs(v) < step * 1e-9) v = 0;  // no "-0"
  return Fixed(v, decimals);
}

// Ticks are evenly spaced, so the first gap stands for all of them. A lone tick has no gap; 1 then
// gives it whole-number text and keeps the logarithm in TickText away from zero.
double TickStep(const std::vector<double>& ticks) { return ticks.size() > 1 ? ticks[1] - ticks[0] : 1; }

// A number cell: six digits shown, the exact value as its sort key and in
// its tooltip; an empty cell for an undefined value.
std::string NumberCell(const std::optional<double>& v) {
  // Undefined is kept apart from zero: there is no text, no tooltip, and an empty sort key.
  if (!v) return "<td class=\"num\" data-v=\"\"></td>";
  const std::string exact = ShortestDouble(*v);
  return "<td class=\"num\" data-v=\"" + exact + "\" data-tip=\"" + exact + "\">" + Short(*v) + "</td>";
}

// Takes raw text and escapes it once for both places it goes, so callers must not escape it
// themselves. The sort key is the text as shown.
std::string TextCell(const std::string& text) {
  const std::string v = HtmlEscape(text);
  return "<td data-v=\"" + v + "\">" + v + "</td>";
}

// The index follows the order of kStudyParameters, which is also used for the labels in
// analysis::param::kAll; the three have to stay in step. There is no range check here, the callers
// loop below kStudyParameters.size().
double ParamValue(const analysis::Analyze& a, size_t param) { return analysis::ValuesOf(analysis::ParamsOf(a))[param]; }

// One parameter of one participant across its runs: a point per run, on
// the scale of the whole study, so that a person's spread is seen against
// the differences between people.
std::string ParameterPlot(const Study& study, const ParticipantStudy& p, size_t param) {
  // Sizes in pixels. What the margins leave for the plot itself is 230 - 50 - 8 = 172 wide and 130
  // - 18 - 20 = 92 high.
  constexpr double kW = 230, kH = 130, kLeft = 50, kRight = 8, kTop = 18, kBottom = 20, kInset = 5;
  std::vector<double> v;
  for (size_t i : p.runs) v.push_back(ParamValue(*study.records[i].analysis, param));
  // Needs at least one run in p.runs, and an analysis in every record of the study, as both are
  // used unchecked.
  double lo = v[0], hi = v[0];
  // The runs of p are indices into these same records, so each of its values lies within lo and hi
  // and no point can fall outside the frame.
  for (const StudyRecord& r : study.records) {
    lo = std::min(lo, ParamValue(*r.analysis, param));
    hi = std::max(hi, ParamValue(*r.analysis, param));
  }
  // The axis spans the data; a study where every run agrees gets one unit
  // either side, so that its value sits in the middle.
  if (!(hi > lo)) {
    lo -= 1;
    hi += 1;
  }
  // Must follow the widening above: with hi above lo there are at least two ticks, and y_of has a
  // divisor that is not zero.
  const std::vector<double> ticks = AxisTicks(lo, hi);
  const double pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  // Each run has an equal slot and its point sits in the middle of it. With four runs a slot is 43
  // pixels wide and the first point is at 50 + 21.5 = 71.5.
  auto x_of = [&](size_t run) { return kLeft + pw * (static_cast<double>(run) + 0.5) / static_cast<double>(v.size()); };
  // Points keep a few pixels from the frame, so that the extremes are not cut.
  auto y_of = [&](double value) { return kTop + kInset + (ph - 2 * kInset) * (hi - value) / (hi - lo); };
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
  for (double tick : ticks)
    s += "<text class=\"tick\" x=\"" + Fixed(kLeft - 4, 1) + "\" y=\"" + Fixed(y_of(tick), 1) +
         "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + TickText(tick, TickStep(ticks)) + "</text>\n";
  s += "<text class=\"tick\" x=\"" + Fixed(kLeft + pw / 2, 1) + "\" y=\"" + Fixed(kH - 4, 1) +
       "\" text-anchor=\"middle\">run 1.." + std::to_string(v.size()) + "</text>\n";
  std::string path;
  // The first point moves the pen, the later ones draw to it. A single run gives a lone move,
  // which draws nothing, and only its circle is seen.
  for (size_t k = 0; k < v.size(); ++k)
    path += (k ? " L" : "M") + Fixed(x_of(k), 1) + " " + Fixed(y_of(v[k]), 1);
  s += "<path class=\"line\" d=\"" + path + "\"/>\n";
  for (size_t k = 0; k < v.size(); ++k) {
    // v was filled in the order of p.runs, so the same k finds both the value and the record it
    // came from.
    const std::string tip = HtmlEscape(study.records[p.runs[k]].record + ": " + name + " " + ShortestDouble(v[k]));
    s += "<circle cx=\"" + Fixed(x_of(k), 1) + "\" cy=\"" + Fixed(y_of(v[k]), 1) + "\" r=\"3.5\" data-tip=\"" + tip +
         "\" aria-label=\"" + tip + "\"/>\n";
  }
  s += "</svg>\n";
  return s;
}

// How much worse a prediction is than the run's own fit: error / own error.
double Worse(const ParticipantStudy& p, size_t i, size_t j) {
  // Row i is the run whose parameters are used, column j the run that is simulated, so the
  // yardstick is the column's own fit on the diagonal. An own error of 10 and a prediction error
  // of 15 give 1.5.
  const double own = p.matrix[j][j].error, e = p.matrix[i][j].error;
  if (own > 0) return e / own;
  // Nothing can be divided by an own error of zero. An equally exact prediction counts as 1, any
  // other as infinite; HeatScaleOf leaves the infinite ones out of the scale and HeatShare clamps
  // them to the darkest colour.
  return e > 0 ? HUGE_VAL : 1;
}

// The share of the colour scale a cell takes: 0 for as good as the own fit,
// 1 for `worst` times its error or more.
double HeatShare(double worse, double worst) { return std::clamp((worse - 1) / (worst - 1), 0.0, 1.0); }

// From 96 % for the own fit down to 38 % at the top of the scale. With a top of 3, a ratio of 2
// has the share (2 - 1) / (3 - 1) = 0.5 and so a lightness of 67 %.
double HeatLightness(double share) { return 96 - 58 * share; }

// The heat map's legend: the colour ramp over the scale's ratios.
std::string HeatLegend(const HeatScale& scale) {
  constexpr double kW = 260, kH = 34, kLeft = 10, kBar = 200;
  std::string s = "<svg class=\"heat-legend\" width=\"" + Fixed(kW, 0) + "\" height=\"" + Fixed(kH, 0) +
                  "\" viewBox=\"0 0 " + Fixed(kW, 0) + " " + Fixed(kH, 0) +
                  "\" role=\"img\" aria-label=\"colour scale: error / own error from 1 to " + Digits(scale.top, 3) +
                  "\" data-top=\"" + ShortestDouble(scale.top) + "\">\n";
  constexpr int kSteps = 20;
  for (int k = 0; k < kSteps; ++k) {
    // The colour is taken at the middle of the step, so the first one has the share 0.025 and the
    // last 0.975, and the ramp is off by no more than half a step anywhere.
    const double share = (k + 0.5) / kSteps;
    // Steps start 10 pixels apart but are 10.5 wide: the overlap hides the hairlines a browser may
    // leave between neighbouring rectangles.
    s += "<rect x=\"" + Fixed(kLeft + kBar * k / kSteps, 1) + "\" y=\"2\" width=\"" + Fixed(kBar / kSteps + 0.5, 1) +
         "\" height=\"12\" style=\"fill:hsl(18 75% " + Fixed(HeatLightness(share), 1) + "%)\"/>\n";
  }
  const std::vector<double> ticks = AxisTicks(1, scale.top);
  for (double tick : ticks) {
    // The same straight line from ratio to share as in HeatShare, so that a tick stands under its
    // own colour. With a top of 3 the tick for 2 is at 10 + 200 * 0.5 = 110.
    const double x = kLeft + kBar * (tick - 1) / (scale.top - 1);
    s += "<text class=\"tick\" x=\"" + Fixed(x, 1) + "\" y=\"28\" text-anchor=\"middle\">" +
         TickText(tick, TickStep(ticks)) + "&#215;</text>\n";
  }
  // The top is seldom a round number and may have no tick, so it is written out beside the bar.
  // The sign before it appears when some ratio lies beyond the top and shares its colour.
  s += "<text class=\"tick\" x=\"" + Fixed(kLeft + kBar + 6, 1) + "\" y=\"12\">" +
       (scale.clamped ? "&#8805; " : "") + Digits(scale.top, 3) + "&#215;</text>\n";
  s += "</svg>\n";
  return s;
}

// A heat map too big for cells: one picture of at most kPixels a side, each
// pixel the mean colour share of the cells it covers, as an inline PNG.
std::string HeatPicture(const Study& study, const ParticipantStudy& p, const HeatScale& scale) {
  constexpr size_t kPixels = 400;
  const size_t n = p.runs.size();
  // The picture is never finer than the data: up to 400 runs a pixel is exactly one cell, beyond
  // that it covers several.
  const size_t side = std::min(n, kPixels);
  QImage image(static_cast<int>(side), static_cast<int>(side), QImage::Format_RGB32);
  for (size_t y = 0; y < side; ++y) {
    // Integer division cuts the n rows into side bands without gaps or overlaps, the end of one
    // being the start of the next. For 1000 runs on 400 pixels the first bands are 0 to 2 and 2 to
    // 5, the end excluded. As side is at most n, no band is empty and the mean below never divides
    // by zero.
    const size_t i0 = y * n / side, i1 = (y + 1) * n / side;
    for (size_t x = 0; x < side; ++x) {
      const size_t j0 = x * n / side, j1 = (x + 1) * n / side;
      double sum = 0;
      // Shares are averaged, not ratios: each is clamped to 1 first, so that one infinite ratio
      // darkens its pixel by its part only instead of swamping the mean.
      for (size_t i = i0; i < i1; ++i)
        for (size_t j = j0; j < j1; ++j) sum += HeatShare(Worse(p, i, j), scale.top);
      const double share = sum / static_cast<double>((i1 - i0) * (j1 - j0));
      // Hue 18 and saturation 75 % are repeated as CSS colours in HeatMap and HeatLegend; change
      // them together, or the legend no longer fits the picture. Qt takes the parts of the colour
      // from 0 to 1, hence the divisions.
      image.setPixel(static_cast<int>(x), static_cast<int>(y),
                     QColor::fromHslF(18.0 / 360, 0.75, HeatLightness(share) / 100).rgb());
    }
  }
  QByteArray bytes;
  // The buffer writes into bytes, which therefore has to be declared before it and outlive it.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // A failed encoding ends the whole report with an exception, so no page is made with a hole in
  // it.
  if (!image.save(&buffer, "PNG")) throw tk::Error("Cannot encode the heat map of " + p.id + " as PNG");
  const std::string first = RunName(study.records[p.runs.front()].record);
  const std::string last = RunName(study.records[p.runs.back()].record);
  // One text serves as the caption and as the picture's alternative text. The clause about the
  // mean colour is added only when pixels do cover more than one cell.
  const std::string about = "Prediction error of each run (column) with the parameters fitted to another (row), " +
                            std::to_string(n) + " runs from " + first + " to " + last +
                            (side < n ? ", each pixel the mean colour of the cells it covers" : "") +
                            "; every value is in study.csv";
  // The image data is part of the page, so there is no second file to keep beside it. A picture
  // under 300 pixels is enlarged to that size, and the style's pixelated rendering keeps its cells
  // sharp. Single pixels can have no tooltip, so the one on the image speaks for the whole.
  return "<figure class=\"heat-picture\" data-participant=\"" + HtmlEscape(p.id) + "\" data-runs=\"" +
         std::to_string(n) + "\">\n<figcaption>" + HtmlEscape(about) + "</figcaption>\n<img src=\"data:image/png;base64," +
         bytes.toBase64().toStdString() + "\" width=\"" + std::to_string(std::max<size_t>(side, 300)) + "\" height=\"" +
         std::to_string(std::max<size_t>(side, 300)) + "\" alt=\"" + HtmlEscape(about) + "\" data-tip=\"" +
         HtmlEscape(p.id + ": " + std::to_string(n) + " runs, " + std::to_string(n * n) + " pairs in study.csv") +
         "\">\n</figure>\n";
}

// A cell shows the prediction error itself, while its colour shows that error relative to the own
// fit of the column's run. Two cells with the same number can therefore differ in colour.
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
      // Above a share of 0.55 the lightness falls below 96 - 58 * 0.55 = 64.1 %, and the dark
      // class used below turns the text white so that it stays readable.
      const double f = HeatShare(Worse(p, i, j), worst);
      // r can be undefined where the error is not, so the tooltip says so in words and data-r
      // stays empty.
      const std::string tip = (i == j ? "own fit of " + to : "parameters of " + from + " on " + to) + ": error " +
                              ShortestDouble(sim.error) + " %, r " + (sim.r ? ShortestDouble(*sim.r) : "undefined");
      s += "<td class=\"cell" + std::string(i == j ? " own" : "") + (f > 0.55 ? " dark" : "") +
           "\" style=\"background:hsl(18 75% " + Fixed(HeatLightness(f), 1) + "%)\" data-error=\"" +
           ShortestDouble(sim.error) + "\" data-r=\"" + (sim.r ? ShortestDouble(*sim.r) : "") + "\" data-tip=\"" +
           HtmlEscape(tip) + "\" aria-label=\"" + HtmlEscape(tip) + "\">" + Digits(sim.error, 3) + "</td>";
    }
    s += "</tr>\n";
  }
  s += "</tbody>\n</table>\n";
  return s;
}

std::string ConditionLabel(const ConditionRow& r) { return r.difficulty + "/" + r.disturbance; }

// One measure by condition: each condition's mean over everyone with its SD
// as a bar, and each participant's mean as a small mark beside it.
std::string ConditionPlot(const std::vector<ConditionRow>& rows, size_t measure) {
  // An empty participant marks a row over everyone, an empty block a row over every block. The
  // vectors point into rows, so that has to stay unchanged while the plot is built.
  std::vector<const ConditionRow*> all, own;
  // Over every block: a block's rows are in the table only.
  for (const ConditionRow& r : rows)
    if (r.block.empty()) (r.participant.empty() ? all : own).push_back(&r);
  // The parameters come first among the measures, in the order of kAll; an index past them is the
  // fit error, which has no label there.
  const std::string name = measure < std::size(analysis::param::kAll) ? analysis::param::kAll[measure].label
                                                                   : std::string("Fit error (%)");
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  auto widen = [&](double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  for (const ConditionRow* r : all) {
    // The mean must exist in every row plotted here, as it is used unchecked; only the SD may be
    // missing.
    const Summary& x = r->measures[measure];
    widen(*x.mean);
    if (x.sd) {
      // Both ends of the bar count towards the axis, otherwise a wide spread would be drawn beyond
      // the frame.
      widen(*x.mean - *x.sd);
      widen(*x.mean + *x.sd);
    }
  }
  for (const ConditionRow* r : own) widen(*r->measures[measure].mean);
  if (!(hi > lo)) {
    lo -= 1;
    hi += 1;
  }
  const std::vector<double> ticks = AxisTicks(lo, hi);
  constexpr double kH = 152, kLeft = 50, kRight = 8, kTop = 20, kBottom = 30, kInset = 5, kSlot = 26;
  // Each condition gets 26 pixels, with 160 as the least: six conditions still fit the minimum,
  // seven make the plot 182 wide.
  const double pw = std::max(160.0, kSlot * static_cast<double>(all.size()));
  const double kW = kLeft + pw + kRight, ph = kH - kTop - kBottom;
  auto y_of = [&](double v) { return kTop + kInset + (ph - 2 * kInset) * (hi - v) / (hi - lo); };
  auto x_of = [&](size_t k) { return kLeft + pw * (static_cast<double>(k) + 0.5) / static_cast<double>(all.size()); };
  std::string s = "<svg class=\"condition-plot\" data-measure=\"" + std::string(kConditionMeasures[measure]) +
                  "\" width=\"" + Fixed(kW, 0) + "\" height=\"" + Fixed(kH, 0) + "\" viewBox=\"0 0 " + Fixed(kW, 0) +
                  " " + Fixed(kH, 0) + "\" role=\"img\" aria-label=\"" + name + " by condition\">\n";
  s += "<text class=\"axis\" x=\"" + Fixed(kLeft, 1) + "\" y=\"14\">" + name + "</text>\n";
  s += "<rect class=\"plot\" x=\"" + Fixed(kLeft, 1) + "\" y=\"" + Fixed(kTop, 1) + "\" width=\"" + Fixed(pw, 1) +
       "\" height=\"" + Fixed(ph, 1) + "\"/>\n";
  for (double tick : ticks)
    s += "<text class=\"tick\" x=\"" + Fixed(kLeft - 4, 1) + "\" y=\"" + Fixed(y_of(tick), 1) +
         "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + TickText(tick, TickStep(ticks)) + "</text>\n";
  s += "<text class=\"tick\" x=\"" + Fixed(kLeft + pw / 2, 1) + "\" y=\"" + Fixed(kH - 3, 1) +
       "\" text-anchor=\"middle\">difficulty/disturbance</text>\n";
  for (size_t k = 0; k < all.size(); ++k) {
    const ConditionRow& r = *all[k];
    const Summary& x = r.measures[measure];
    const double cx = x_of(k);
    s += "<text class=\"tick\" x=\"" + Fixed(cx, 1) + "\" y=\"" + Fixed(kTop + ph + 12, 1) +
         "\" text-anchor=\"middle\">" + HtmlEscape(ConditionLabel(r)) + "</text>\n";
    // A participant's row is matched by difficulty and disturbance, not by position, since a
    // participant may lack some of the conditions. The small marks stand 7 pixels to the right,
    // clear of the mean and its bar.
    for (const ConditionRow* o : own)
      if (o->difficulty == r.difficulty && o->disturbance == r.disturbance) {
        const std::string tip = HtmlEscape(o->participant + ", " + ConditionName(*o) + ": mean " +
                                           ShortestDouble(*o->measures[measure].mean) + " (" +
                                           std::to_string(o->measures[measure].n) + " runs)");
        s += "<circle class=\"own\" cx=\"" + Fixed(cx + 7, 1) + "\" cy=\"" + Fixed(y_of(*o->measures[measure].mean), 1) +
             "\" r=\"2\" data-tip=\"" + tip + "\"/>\n";
      }
    if (x.sd)
      s += "<path class=\"sd\" d=\"M" + Fixed(cx, 1) + " " + Fixed(y_of(*x.mean - *x.sd), 1) + " L" + Fixed(cx, 1) +
           " " + Fixed(y_of(*x.mean + *x.sd), 1) + "\"/>\n";
    const std::string tip = HtmlEscape(ConditionName(r) + ": mean " + ShortestDouble(*x.mean) + ", SD " +
                                       (x.sd ? ShortestDouble(*x.sd) : std::string("undefined")) + ", median " +
                                       ShortestDouble(*x.median) + ", " + std::to_string(x.n) + " runs");
    // Drawn after the bar, because SVG paints in document order and the mean has to lie on top of
    // it.
    s += "<circle cx=\"" + Fixed(cx, 1) + "\" cy=\"" + Fixed(y_of(*x.mean), 1) + "\" r=\"3.5\" data-tip=\"" + tip +
         "\" aria-label=\"" + tip + "\"/>\n";
  }
  s += "</svg>\n";
  return s;
}

std::string ConditionsSection(const Study& study) {
  const std::vector<ConditionRow> rows = StudyConditions(study);
  std::string s = "<h2>Conditions</h2>\n<p class=\"hint\">Each parameter and the fit error by the difficulty and "
                  "disturbance stored in the records: N, mean, SD and median of the runs, per participant and "
                  "over all (an empty participant), over every block (an empty block) and within each block the "
                  "session logs name. The plots show each condition's mean over all with its SD, and each "
                  "participant's mean beside it.</p>\n<div class=\"plots\">\n";
  // Plots are drawn for the measures with these indices only; the table below has every measure.
  for (size_t m : {0, 1, 2, 4}) s += ConditionPlot(rows, m);
  s += "</div>\n<div class=\"wide\">\n<table id=\"conditions\" class=\"sortable\">\n<thead><tr><th>participant</th><th>block</th><th>difficulty</th>"
       "<th>disturbance</th><th>n</th>";
  // The three columns of a measure have to keep the order in which the row loop below writes mean,
  // SD and median.
  for (const char* m : kConditionMeasures)
    for (const char* what : {"mean", "sd", "median"}) s += "<th>" + std::string(m) + "_" + what + "</th>";
  s += "</tr></thead>\n<tbody>\n";
  for (const ConditionRow& r : rows) {
    // One count stands for the whole row and is taken from the first measure.
    s += "<tr>" + TextCell(r.participant) + TextCell(r.block) + TextCell(r.difficulty) + TextCell(r.disturbance) +
         NumberCell(static_cast<double>(r.measures[0].n));
    for (const Summary& x : r.measures) s += NumberCell(x.mean) + NumberCell(x.sd) + NumberCell(x.median);
    s += "</tr>\n";
  }
  s += "</tbody>\n</table>\n</div>\n";
  return s;
}

// The class names are the ones the helpers here write, so renaming one means changing both places.
// The raw string passes the backslashes of the arrow characters on to CSS. The tooltip ignores the
// pointer; otherwise it could come under it, receive the mouseover itself and hide again.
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
svg circle.own { fill: #9bb8d3; stroke: none; }
svg .sd { stroke: #0b3a66; stroke-width: 1.5; }
figure.heat-picture { margin: 0 0 .5em; }
figure.heat-picture img { image-rendering: pixelated; border: 1px solid #ccc; }
figcaption { color: #555; font-size: .9em; }
div.wide { overflow-x: auto; }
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
  // The tooltip part opens a function that it does not close. What follows is put inside it, and
  // the last line appended here closes it, so the order of the pieces matters.
  std::string s = kTipScript;
  s += kCompareScript;
  // The function runs once for each table, so every table has its own body and header variables
  // and sorting one leaves the others alone.
  s += "  Array.prototype.forEach.call(document.querySelectorAll('table.sortable'), function (table) {\n"
       "    var body = table.tBodies[0];\n"
       "    var heads = table.querySelectorAll('thead th');\n";
  // The callback turns the script's name for a row into the expression for its sort key. It relies
  // on a variable named col in the script around it, and a cell without the attribute yields an
  // empty key instead of null.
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
  // Returns before the table is opened, so that the page has a sentence here and no empty table.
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
      // run.record is an index into the held-out result's own records, not into those of the
      // study. A run without a prediction keeps its row, with empty cells for error and r and the
      // participant's note as the reason.
      s += "<tr>" + TextCell(p.id) + TextCell(h.records[run.record].record) +
           NumberCell(sim ? std::optional<double>(sim->error) : std::nullopt) +
           NumberCell(sim ? sim->r : std::nullopt) + NumberCell(run.velocity_r) + NumberCell(run.error_ratio) +
           TextCell(sim ? "" : p.note) + "</tr>\n";
    }
    // Written for participants without any run as well: this row is then the only place where they
    // and their note appear.
    s += "<tr class=\"mean\">" + TextCell(p.id) +
         TextCell(p.runs.empty() ? "" : "mean of " + std::to_string(p.runs.size())) + NumberCell(p.error) +
         NumberCell(p.r) + NumberCell(p.velocity_r) + NumberCell(p.error_ratio) + TextCell(p.note) + "</tr>\n";
  }
  s += "</tbody>\n</table>\n";
  return s;
}

}  // namespace

// Multiples of a round step within the range, in ascending order. For 0 to 12 a fifth is 2.4,
// which 1 and 2 do not reach, so the step is 5 and the ticks are 0, 5 and 10; for 0 to 10 a fifth
// is 2 and the ticks run 0, 2, 4, 6, 8, 10.
std::vector<double> AxisTicks(double lo, double hi) {
  // Written as a negation so that a NaN at either end takes this way out too, before it gets to
  // the logarithm.
  if (!(hi > lo)) return {lo};
  // The smallest round step with at most five intervals in the range: it is
  // at most half the range, so two ticks or more fall inside.
  const double raw = (hi - lo) / 5;
  // The power of ten at or below raw. Ten times that is above raw, so one of the factors always
  // fits; the tolerance in the comparison keeps a raw that rounding left just over 2 from jumping
  // to 5.
  double step = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * step >= raw * (1 - 1e-12)) {
      step *= m;
      break;
    }
  std::vector<double> ticks;
  // Whole multiples, so that no step's rounding adds up; a hair of slack
  // keeps a tick that the range's own rounding puts just outside.
  const double slack = step * 1e-9;
  // For -0.7 to 1.1 the step is 0.5, k starts at ceil(-1.4) = -1, and the ticks are -0.5, 0, 0.5
  // and 1.
  for (double k = std::ceil((lo - slack) / step); k * step <= hi + slack; ++k) ticks.push_back(k * step);
  return ticks;
}

// Takes its own copy of the ratios, since they are filtered and reordered on the way; a caller
// that has finished with them can move them in.
HeatScale HeatScaleOf(std::vector<double> ratios) {
  HeatScale scale;
  // Worse gives an infinite ratio for a run with an own error of zero. Left in, it could make the
  // top infinite and every share meaningless.
  ratios.erase(std::remove_if(ratios.begin(), ratios.end(), [](double r) { return !std::isfinite(r); }), ratios.end());
  if (ratios.empty()) return scale;
  // The 95th percentile, interpolated between the ranks around it.
  const double at = 0.95 * static_cast<double>(ratios.size() - 1);
  // With 11 ratios the place is 0.95 * 10 = 9.5, so the result lies halfway between the tenth and
  // the eleventh smallest. With a single ratio the place is 0 and upper falls back to lower.
  const size_t below = static_cast<size_t>(std::floor(at));
  // Cheaper than a full sort: it puts the wanted rank in its place with nothing smaller after it,
  // so the next rank is simply the smallest of the tail.
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(below), ratios.end());
  const double lower = ratios[below];
  const double upper =
      below + 1 < ratios.size() ? *std::min_element(ratios.begin() + static_cast<std::ptrdiff_t>(below) + 1, ratios.end())
                                : lower;
  const double p95 = lower + (upper - lower) * (at - static_cast<double>(below));
  scale.largest = *std::max_element(ratios.begin(), ratios.end());
  // The floor of 2 also keeps top - 1, the divisor in HeatShare and in the legend, at 1 or more.
  scale.top = std::max(2.0, p95);
  scale.clamped = scale.largest > scale.top;
  return scale;
}

std::string StudyHtml(const ReportHeading& heading, const Study& study) {
  std::string s;
  // Only a guess at the size to save reallocations; the string grows past it when needed.
  s.reserve(16384 + study.records.size() * 4096);
  // The page around what follows; the script only where there are tables.
  auto page = [&](std::string_view script) {
    // The lambda sees s as it is at the moment of the call, so it has to be called last, once
    // everything has been appended.
    return HtmlPage({"olvenk-fit study", kStyle, "<div id=\"tip\" role=\"tooltip\"></div>\n", heading, script}, s);
  };
  s += "<span>Participants: <b id=\"participants\">" + std::to_string(study.participants.size()) +
       "</b>, runs: <b id=\"runs\">" + std::to_string(study.records.size()) + "</b></span>";
  // The closing paragraph tag has no opening one in s: the page's frame has to leave its paragraph
  // open for these spans to continue.
  s += "<span><a href=\"" + std::string(kReportIndex) + "\">every record's row</a></span></p>\n";
  if (!study.left_out.empty()) {
    s += "<p class=\"hint\" id=\"left-out\">Left out with a single run:";
    for (const std::string& id : study.left_out) s += " " + HtmlEscape(id);
    s += "</p>\n";
  }
  // Everything below counts on at least one participant, so the page ends here, without a script
  // as it has no table.
  if (study.participants.empty()) {
    s += "<p id=\"empty\">No participant has two analysed runs: there is nothing to compare.</p>\n";
    return page("");
  }

  // For running text, where an undefined value needs a word; the tables leave their cell empty
  // instead.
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
  // These pass a missing interval on as a missing number, so that both of its cells come out
  // empty.
  auto lower = [](const std::optional<Interval>& i) { return i ? std::optional<double>(i->lower) : std::nullopt; };
  auto upper = [](const std::optional<Interval>& i) { return i ? std::optional<double>(i->upper) : std::nullopt; };
  for (size_t param = 0; param < kStudyParameters.size(); ++param) {
    const Consistency& c = study.consistency[param];
    s += "<tr>" + TextCell(kStudyParameters[param]) + NumberCell(c.alpha) + NumberCell(c.icc) +
         NumberCell(lower(c.alpha_ci)) + NumberCell(upper(c.alpha_ci)) + NumberCell(lower(c.icc_ci)) +
         NumberCell(upper(c.icc_ci)) + "</tr>\n";
  }
  s += "</tbody>\n</table>\n";
  if (study.participants.size() < 2)
    s += "<p class=\"hint\" id=\"consistency-empty\">Alpha and ICC are undefined here: they compare participants, "
         "and this study has only one.</p>\n";
  s += "<p class=\"hint\" id=\"consistency-intervals\">95 % intervals: Feldt's for alpha, the F interval of "
       "Shrout and Fleiss for ICC(3,1); empty where the measure is undefined or the runs agree exactly.</p>\n";

  if (study.specificity.empty())
    s += "<h2>Specificity</h2>\n<p class=\"hint\" id=\"specificity-empty\">No table: specificity compares a record's "
         "own participant's model with the others', and needs two participants or more; this study has one.</p>\n";
  if (!study.specificity.empty()) {
    s += "<h2>Specificity</h2>\n<p class=\"hint\">Each record simulated with its own participant's model (the "
         "median of the other runs' parameters) and with each other participant's (the median of all their "
         "runs).</p>\n";
    s += "<table id=\"specificity\" class=\"sortable\">\n<thead><tr><th>record</th><th>participant</th>"
         "<th>own_error_percent</th><th>best_other_error_percent</th><th>best_other</th>"
         "<th>error_ratio</th><th>own_best</th></tr></thead>\n<tbody>\n";
    for (const SpecificityRow& r : study.specificity) {
      // Starts at the first participant who is not the record's own, which takes at least two of
      // them. With errors 5, 7 and 6 and the own participant at 0 it starts at 1 and ends at 2.
      // The comparison is strict, so a tie goes to the earlier participant.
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

  // The darkest colour: the 95th percentile of the study's predictions
  // against their runs' own fits, but at least twice the own error, so that
  // a study of good predictions stays light and one bad prediction does not
  // pale the rest.
  std::vector<double> ratios;
  // The diagonal is left out: a run against its own fit is 1 by definition, and those ones would
  // pull the percentile down, most of all for participants with few runs.
  for (const ParticipantStudy& p : study.participants)
    for (size_t i = 0; i < p.runs.size(); ++i)
      for (size_t j = 0; j < p.runs.size(); ++j)
        if (i != j) ratios.push_back(Worse(p, i, j));
  const HeatScale scale = HeatScaleOf(std::move(ratios));
  const double worst = scale.top;
  std::string legend_note = "lightest for equal, darkest for " + Digits(worst, 3) + " times or more";
  if (scale.clamped)
    legend_note += " (the 95th percentile of the study's predictions; the largest is " + Digits(scale.largest, 3) +
                   " times, exact values in the tooltips and study.csv)";
  s += "<h2>Participants</h2>\n<p class=\"hint\">Each parameter is plotted on one scale for the whole study. "
       "A heat map's cell is the prediction error of its column's run; its colour says how much larger that is "
       "than the run's own fit (the outlined cell): " + legend_note + ", the same scale for everyone.</p>\n";
  for (const ParticipantStudy& p : study.participants) {
    s += "<section class=\"participant\" data-participant=\"" + HtmlEscape(p.id) + "\">\n<h3>" + HtmlEscape(p.id) +
         "</h3>\n<div class=\"plots\">\n";
    for (size_t param = 0; param < kStudyParameters.size(); ++param) s += ParameterPlot(study, p, param);
    s += "</div>\n";
    // Cells grow with the square of the runs: past the bound the map is one picture.
    s += p.runs.size() > kHeatCellsBound ? HeatPicture(study, p, scale) : HeatMap(study, p, worst);
    // Repeated under every participant's map with the same scale, so that each section can be read
    // by itself, whether its map is a table or a picture.
    s += HeatLegend(scale);
    s += "<p class=\"hint\">r off the diagonal: mean " + shown(p.r_mean) + ", SD " + shown(p.r_sd) + "</p>\n";
    s += "</section>\n";
  }
  s += ConditionsSection(study);
  return page(Script());
}

}  // namespace fit
