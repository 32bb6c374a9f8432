// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The fit error: root-mean-square of model minus person as a percentage of
// the disturbance range, and its text. No drawing here, so the batch tool and
// the fit engine use it without a display.
#include "analysis/fit_error.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "toolkit/errors.h"

namespace analysis {

namespace {

using Ext = long double;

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

}  // namespace

double FitErrorPercentFromSum(double sum, int32_t sample_count, double percent_base) {
  return static_cast<double>(std::sqrt(static_cast<Ext>(sum) / sample_count) * 100 / static_cast<Ext>(percent_base));
}

double ComputeFitErrorPercent(const Analyze& a) {
  const tk::FloatGuard guard;
  const int32_t count = std::min(a.SampleCount, kSamples);
  double sum = 0;
  for (int32_t k = 0; k < count; ++k) {
    const Ext x = a.ModelMinusPerson[k];
    sum = static_cast<double>(sum + x * x);
  }
  // Zero samples or a zero PercentBase end here as a floating-point error
  // rather than a NaN or an infinity on the screen.
  const double percent = FitErrorPercentFromSum(sum, a.SampleCount, a.PercentBase);
  guard.Check();
  return percent;
}

void UpdateFitError(Analyze& a) {
  a.PreviousFitErrorPercent = a.FitErrorPercent;
  a.FitErrorPercent = ComputeFitErrorPercent(a);
}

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

std::string FitErrorText(double value, std::string_view decimal_separator) {
  return FormatFitError(value, decimal_separator) + "%";
}

}  // namespace analysis
