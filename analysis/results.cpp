// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The results screen: model, person and difference traces against sample
// number, the zero line, the labels and the fit error.
#include "analysis/results.h"

#include <QLocale>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analysis/fit_error.h"
#include "toolkit/canvas.h"
#include "toolkit/errors.h"

namespace analysis {

namespace {

using Ext = long double;

constexpr int kErrorTextX = 535;  // the gap between the Auto and Expand buttons

// Records of older machines hold single-byte texts: a text that is not valid
// UTF-8 is shown as Latin-1, where every byte is a character.
QString FromRecordText(const std::string& text) {
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString decoded = utf8.decode(QByteArrayView(text.data(), qsizetype(text.size())));
  if (!utf8.hasError()) return decoded;
  return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// The screen row of a value: CenterY - value, which lies outside 64 bits only
// for values no trace can reach; such a value is refused as Round refuses one
// beyond 2^63.
int64_t RowOf(int32_t center_y, int64_t value) {
  int64_t row = 0;
  if (__builtin_sub_overflow(int64_t{center_y}, value, &row)) throw tk::EMathError(tk::kInvalidOpMessage);
  return row;
}

// Round for a trace value, exact and inline: tk::Round's long double
// rounding costs more than the rest of a trace's drawing. Below 2^52 the
// truncation and its remainder are exact, so halves go to the even
// neighbour as tk::Round sends them; anything else is left to tk::Round,
// which also refuses a NaN, an infinity or a value beyond int64.
int64_t RoundValue(double value) {
  if (!(std::fabs(value) < 0x1p52)) return tk::Round(value);
  const auto whole = static_cast<int64_t>(value);
  const double rest = value - static_cast<double>(whole);
  if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) return whole + 1;
  if (rest < -0.5 || (rest == -0.5 && (whole & 1) != 0)) return whole - 1;
  return whole;
}

// Round for a column's place in the run, i * scale (never negative), exact
// and inline: the x87 rounds the sum with 2^63 to a whole number, halves to
// even, and a whole number below 2^52 converts to int64 exactly through a
// double, without the control word switch of a long double's conversion.
int64_t RoundPlace(long double place) {
  if (!(place >= 0 && place < 0x1p52L)) return tk::Round(place);
  const long double whole = (place + 0x1p63L) - 0x1p63L;
  return static_cast<int64_t>(static_cast<double>(whole));
}

// The sample each column shows: index := Round(i * scale) + ViewOffset,
// at most the last sample. The three traces share it.
std::vector<int32_t> ColumnSamples(const Analyze& a, int width) {
  const int32_t count = std::min(a.SampleCount, kSamples);
  std::vector<int32_t> samples;
  if (width <= 0 || count <= 0) return samples;
  const double scale = a.Expanded ? 1.0 : static_cast<double>(static_cast<Ext>(count) / width);
  samples.resize(size_t(width));
  for (int i = 0; i < width; ++i) {
    const int64_t index = RoundPlace(static_cast<Ext>(i) * scale) + a.ViewOffset;
    samples[size_t(i)] = static_cast<int32_t>(std::min<int64_t>(index, count - 1));
  }
  return samples;
}

// A polyline of width - 1 segments; column 0 only fixes the first point.
// The line rule leaves each segment's end pixel to the next one.
// Rows stay 64-bit: a point far off the screen keeps its place, and the
// canvas draws the part of the segment that crosses the image.
void PlotColumns(const Analyze& a, tk::Canvas& canvas, const Trace& values, const std::vector<int32_t>& samples) {
  const int width = static_cast<int>(samples.size());
  if (width == 0) return;
  const int64_t first = RoundValue(values[size_t(samples[0])]);
  if (width == 1) {
    canvas.MoveTo(0, a.CenterY);  // column 0 alone draws nothing; the pen waits on the zero line
    return;
  }
  canvas.MoveTo(0, RowOf(a.CenterY, first));
  for (int i = 1; i < width; ++i) canvas.LineTo(i, RowOf(a.CenterY, RoundValue(values[size_t(samples[size_t(i)])])));
}

void PrintFitError(const Analyze& a, tk::Canvas& canvas) {
  canvas.SetBrushColor(tk::kBlack);
  canvas.SetFontColor(RgbColor(255, 255, 255));
  const std::string text = FitErrorText(a.FitErrorPercent, LocaleDecimalSeparator());
  canvas.TextOut(kErrorTextX, 0, QString::fromUtf8(text.data(), qsizetype(text.size())));
}

}  // namespace

int32_t RgbColor(int red, int green, int blue) { return red + green * 256 + blue * 65536; }

std::string LocaleDecimalSeparator() {
  // Whatever character it is: Arabic and Persian use U+066B.
  const QString point = QLocale::system().decimalPoint();
  if (point.isEmpty()) return ".";
  return point.toStdString();
}

void PlotTrace(const Analyze& a, tk::Canvas& canvas, const Trace& values) {
  PlotColumns(a, canvas, values, ColumnSamples(a, canvas.Width()));
}

void ShowFitError(Analyze& a, tk::Canvas& canvas) {
  a.FitErrorPercent = ComputeFitErrorPercent(a);
  PrintFitError(a, canvas);
}

void DrawResults(Analyze& a, tk::Canvas& canvas) {
  const int width = canvas.Width();
  const int height = canvas.Height();
  // A minimised window has no client area: nothing to draw, and the error
  // pair stays as it was so the gain search is not misled.
  if (width <= 0 || height <= 0) return;

  // The order decides what covers what: each text box hides the traces drawn
  // before it, the difference trace and the zero line cross the texts, and
  // the fit error comes last.
  canvas.SetBrushColor(tk::kBlack);
  canvas.FillRect(0, 0, width, height);

  const std::vector<int32_t> samples = ColumnSamples(a, width);
  canvas.SetPenColor(RgbColor(255, 150, 0));
  canvas.SetFontColor(canvas.PenColor());
  PlotColumns(a, canvas, a.ModelTrace, samples);
  canvas.TextOut(10, 0, QStringLiteral("MODEL"));

  canvas.SetPenColor(RgbColor(0, 255, 255));
  PlotColumns(a, canvas, a.PersonHandle, samples);
  canvas.SetFontColor(canvas.PenColor());
  canvas.TextOut(10, 15, QStringLiteral("PERSON"));
  canvas.TextOut(10, 30, QStringLiteral("Difficulty ") + FromRecordText(a.DifficultyText));
  canvas.TextOut(10, 45, QStringLiteral("Disturbance ") + FromRecordText(a.DisturbanceText));
  canvas.TextOut(10, 60, FromRecordText(a.DataFilePath));

  canvas.SetPenColor(RgbColor(255, 255, 255));
  PlotColumns(a, canvas, a.ModelMinusPerson, samples);

  canvas.SetPenColor(RgbColor(128, 128, 128));
  canvas.MoveTo(0, a.CenterY);
  canvas.LineTo(width - 1, a.CenterY);

  a.PreviousFitErrorPercent = a.FitErrorPercent;
  ShowFitError(a, canvas);
}

}  // namespace analysis
