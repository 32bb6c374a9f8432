// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The results screen: model, person and difference traces against sample
// number, the zero line, the labels and the fit error.
#include <QLocale>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "analysis/analyze.h"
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

// Decimal digits of a positive finite value: value = 0.digits * 10^(exponent + 1),
// i.e. the first digit stands at 10^exponent.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal ToDecimal(double value) {
  // Enough digits of the double's exact decimal expansion that no rounding
  // decision at five significant digits can change: a value that is not
  // exactly a half (1.2345 is stored as 1.23449999...) is not rounded as one.
  char buf[96];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 40);
  const std::string text(buf, res.ptr);
  const size_t e = text.find('e');
  Decimal d;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  d.exponent = std::stoi(text.substr(e + 1));
  return d;
}

// Keeps the digits down to the place 10^-decimals, halves away from zero.
// Returns the kept digits as an integer count of 10^-decimals units, written
// as a digit string without leading zeros ("0" when it rounds to zero).
std::string RoundToPlace(const Decimal& d, int decimals) {
  const int keep = d.exponent + 1 + decimals;  // digits of d before the cut
  if (keep < 0) return "0";
  std::string kept = d.digits.substr(0, std::min<size_t>(keep, d.digits.size()));
  kept.resize(keep, '0');
  const bool round_up = size_t(keep) < d.digits.size() && d.digits[keep] >= '5';
  if (round_up) {
    int i = keep - 1;
    for (; i >= 0 && kept[i] == '9'; --i) kept[i] = '0';
    if (i < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i];
    }
  }
  const size_t first = kept.find_first_not_of('0');
  return first == std::string::npos ? "0" : kept.substr(first);
}

void PrintFitError(const Analyze& a, tk::Canvas& canvas) {
  canvas.SetBrushColor(tk::kBlack);
  canvas.SetFontColor(RgbColor(255, 255, 255));
  const std::string text = FormatFitError(a.FitErrorPercent, LocaleDecimalSeparator()) + "%";
  canvas.TextOut(kErrorTextX, 0, QString::fromUtf8(text.data(), qsizetype(text.size())));
}

}  // namespace

int32_t RgbColor(int red, int green, int blue) { return red + green * 256 + blue * 65536; }

std::string FormatFitError(double value, std::string_view decimal_separator) {
  if (!std::isfinite(value)) throw tk::EMathError(tk::kInvalidOpMessage);
  const std::string separator(decimal_separator);
  if (value == 0) return "0" + separator + "000";
  const std::string sign = value < 0 ? "-" : "";
  const Decimal d = ToDecimal(std::fabs(value));

  // Three decimals or five significant digits, whichever is coarser.
  const int decimals = std::min(3, 4 - d.exponent);
  const std::string units = RoundToPlace(d, decimals);
  if (units == "0") return "0" + separator + "000";
  // Number of integer digits of the rounded value.
  const int int_digits = int(units.size()) - decimals;

  if (int_digits <= 5) {  // below 100000
    std::string int_part = int_digits > 0 ? units.substr(0, int_digits) : "0";
    std::string frac = int_digits >= 0 ? units.substr(int_digits) : std::string(-int_digits, '0') + units;
    frac.resize(3, '0');
    return sign + int_part + separator + frac;
  }

  std::string mantissa = units.substr(1);
  mantissa.erase(mantissa.find_last_not_of('0') + 1);
  std::string out = sign + units.substr(0, 1);
  if (!mantissa.empty()) out += separator + mantissa;
  return out + "E" + std::to_string(int_digits - 1);
}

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
