// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The results screen: model, person and difference traces against sample
// number, the zero line, the labels and the fit error.
#include "analysis/results.h"

#include <QLocale>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <string>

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
  const int width = canvas.Width();
  const int32_t count = std::min(a.SampleCount, kSamples);
  if (width <= 0 || count <= 0) return;
  const double scale = a.Expanded ? 1.0 : static_cast<double>(static_cast<Ext>(count) / width);

  // A polyline of width - 1 segments; column 0 only fixes the first point.
  // The line rule leaves each segment's end pixel to the next one.
  // Rows stay 64-bit: a point far off the screen keeps its place, and the
  // canvas draws the part of the segment that crosses the image.
  int previous_column = 0;
  int64_t previous_value = 0;
  for (int i = 0; i < width; ++i) {
    canvas.MoveTo(previous_column, RowOf(a.CenterY, previous_value));
    previous_column = i;
    int64_t index = tk::Round(static_cast<Ext>(i) * scale) + a.ViewOffset;
    if (index >= count) index = count - 1;
    previous_value = tk::Round(values[size_t(index)]);
    if (i > 0) canvas.LineTo(i, RowOf(a.CenterY, previous_value));
  }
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

  canvas.SetPenColor(RgbColor(255, 150, 0));
  canvas.SetFontColor(canvas.PenColor());
  PlotTrace(a, canvas, a.ModelTrace);
  canvas.TextOut(10, 0, QStringLiteral("MODEL"));

  canvas.SetPenColor(RgbColor(0, 255, 255));
  PlotTrace(a, canvas, a.PersonHandle);
  canvas.SetFontColor(canvas.PenColor());
  canvas.TextOut(10, 15, QStringLiteral("PERSON"));
  canvas.TextOut(10, 30, QStringLiteral("Difficulty ") + FromRecordText(a.DifficultyText));
  canvas.TextOut(10, 45, QStringLiteral("Disturbance ") + FromRecordText(a.DisturbanceText));
  canvas.TextOut(10, 60, FromRecordText(a.DataFilePath));

  canvas.SetPenColor(RgbColor(255, 255, 255));
  PlotTrace(a, canvas, a.ModelMinusPerson);

  canvas.SetPenColor(RgbColor(128, 128, 128));
  canvas.MoveTo(0, a.CenterY);
  canvas.LineTo(width - 1, a.CenterY);

  a.PreviousFitErrorPercent = a.FitErrorPercent;
  ShowFitError(a, canvas);
}

}  // namespace analysis
