// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The results screen on a real backing image: which sample each column shows,
// what covers what, the fit error and its format.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "analysis/analyze.h"
#include "analysis/fit_error.h"
#include "analysis/results.h"
#include "toolkit/canvas.h"
#include "toolkit/errors.h"

namespace analysis {
namespace {

constexpr tk::TColor kWhite = tk::MakeColor(255, 255, 255);
constexpr tk::TColor kOrange = tk::MakeColor(255, 150, 0);
constexpr tk::TColor kAqua = tk::MakeColor(0, 255, 255);
constexpr tk::TColor kGrey = tk::MakeColor(128, 128, 128);

std::unique_ptr<Analyze> MakeResults(int32_t center_y) {
  auto a = std::make_unique<Analyze>();
  a->SampleCount = kSamples;
  a->CenterY = center_y;
  a->PercentBase = 400;
  a->DifficultyText = "2";
  a->DisturbanceText = "7";
  a->DataFilePath = "C:\\runs\\JUNK.dat";
  return a;
}

// ---- Column to sample mapping ----

struct MappingCase {
  const char* name;
  int width;
  bool expanded;
  int32_t offset;
  int32_t spiked_sample;
  std::set<int> columns;  // the columns whose point is that sample
};

// One sample raised 100 pixels above an otherwise flat trace: a column i
// below the last shows that sample exactly when (i, CenterY - 100) is drawn,
// as the start pixel of its segment. The last column's own point is an end
// pixel and never drawn; its segment arrives from the flat trace and reaches
// row CenterY - 99 when the last column shows the spike.
TEST(PlotTrace, ColumnToSampleMapping) {
  const MappingCase cases[] = {
      {"1280 columns: last shows 3597", 1280, false, 0, 3597, {1279}},
      {"1280 columns: 22.5 rounds to even", 1280, false, 0, 22, {8}},
      {"1280 columns: 23 is skipped", 1280, false, 0, 23, {}},
      {"1280 columns: 3599 never shown", 1280, false, 0, 3599, {}},
      {"4000 columns: flat step", 4000, false, 0, 5, {5, 6}},
      {"4000 columns: last shows 3599", 4000, false, 0, 3599, {3999}},
      {"expanded at 2800: first column", 1000, true, 2800, 2800, {0}},
      {"expanded at 2800: offset after rounding", 1000, true, 2800, 3000, {200}},
  };
  constexpr int kCenter = 150, kSpike = 100;
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = MakeResults(kCenter);
    a->Expanded = c.expanded;
    a->ViewOffset = c.offset;
    Trace values{};
    values[c.spiked_sample] = kSpike;
    tk::Canvas canvas(c.width, 300);
    canvas.SetPenColor(kWhite);
    PlotTrace(*a, canvas, values);
    for (int i = 0; i < c.width - 1; ++i) {
      ASSERT_EQ(canvas.PixelAt(i, kCenter - kSpike) == kWhite, c.columns.count(i) == 1) << "column " << i;
    }
    const int last = c.width - 1;
    EXPECT_EQ(canvas.PixelAt(last, kCenter - kSpike + 1) == kWhite, c.columns.count(last) == 1);
    EXPECT_NE(canvas.PixelAt(last, kCenter - kSpike), kWhite) << "end pixel drawn";
  }
}

TEST(PlotTrace, ExpandedViewRepeatsTheLastSample) {
  // Columns 799 .. 999 all show sample 3599: one horizontal run, its end pixel
  // (column 999) left undrawn, and from column 800 on nothing else is drawn.
  auto a = MakeResults(150);
  a->Expanded = true;
  a->ViewOffset = 2800;
  Trace values{};
  values[3599] = 100;
  tk::Canvas canvas(1000, 300);
  canvas.SetPenColor(kWhite);
  PlotTrace(*a, canvas, values);
  EXPECT_EQ(canvas.PixelAt(799, 50), kWhite);
  for (int x = 800; x < 1000; ++x) {
    for (int y = 0; y < 300; ++y) {
      const bool on_run = y == 50 && x < 999;
      ASSERT_EQ(canvas.PixelAt(x, y) == kWhite, on_run) << x << "," << y;
    }
  }
}

TEST(PlotTrace, WholeTraceIsThePolylineThroughTheMappedPoints) {
  // Every sample distinct, compared with the polyline drawn from points the
  // test maps itself: Round(i * scale) with ties to even, clamped.
  for (int width : {1280, 4000, 700}) {
    SCOPED_TRACE(width);
    auto a = MakeResults(1850);
    Trace values;
    for (int s = 0; s < kSamples; ++s) values[s] = s - 1800 + 0.5 * (s % 3);  // halves round to even
    tk::Canvas canvas(width, 3700), expected(width, 3700);
    canvas.SetPenColor(kAqua);
    PlotTrace(*a, canvas, values);
    expected.SetPenColor(kAqua);
    const double scale = 3600.0 / width;
    for (int i = 0; i < width; ++i) {
      const long index = std::min(3599L, std::lrint(static_cast<long double>(i) * scale));
      const int y = 1850 - static_cast<int>(std::lrint(values[index]));
      if (i == 0) {
        expected.MoveTo(0, y);
      } else {
        expected.LineTo(i, y);
      }
    }
    ASSERT_TRUE(canvas.Image() == expected.Image());
  }
}

TEST(PlotTrace, WidthOneDrawsNoSegment) {
  auto a = MakeResults(50);
  Trace values;
  values.fill(20);
  tk::Canvas canvas(1, 100);
  canvas.SetPenColor(kWhite);
  PlotTrace(*a, canvas, values);
  for (int y = 0; y < 100; ++y) ASSERT_EQ(canvas.PixelAt(0, y), tk::kBlack) << y;
}

// A record may hold handles out to +-2147483647, and the differences reach
// twice that: each segment is the exact line between its true end points,
// clipped to the picture, however far off the screen they lie.
TEST(PlotTrace, PointsFarOffTheScreenKeepTheirPlace) {
  __extension__ using Wide = __int128;
  constexpr int kWidth = 1280, kHeight = 720, kCenter = 360;
  auto a = MakeResults(kCenter);
  a->Expanded = true;  // column i shows sample i
  Trace values;
  const double far[] = {2147483647.0, -2147483647.0, -4294967294.0, 4294967294.0, 3e12, -3e12};
  for (int s = 0; s < kSamples; ++s) values[s] = s % 3 == 2 ? (s % 11) * 60 - 300 : far[(s * 7 / 3) % 6];
  tk::Canvas canvas(kWidth, kHeight);
  canvas.SetPenColor(kWhite);
  PlotTrace(*a, canvas, values);

  // Segment from column i - 1 to i: one column apart, so every row between
  // the two points belongs to it; the first half of its rows lies in column
  // i - 1, the rest (from the halfway row on, halves going on) in column i.
  std::set<std::pair<int, int>> expected;
  for (int i = 1; i < kWidth; ++i) {
    const Wide y0 = kCenter - Wide(values[i - 1]), y1 = kCenter - Wide(values[i]);
    const Wide rows = y1 > y0 ? y1 - y0 : y0 - y1;
    if (rows <= 1) {
      if (y0 >= 0 && y0 < kHeight) expected.insert({i - 1, int(y0)});
      continue;
    }
    for (int y = 0; y < kHeight; ++y) {
      const Wide k = y1 > y0 ? y - y0 : y0 - y;
      if (k < 0 || k >= rows) continue;
      expected.insert({2 * k >= rows ? i : i - 1, y});
    }
  }
  std::set<std::pair<int, int>> lit;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (canvas.PixelAt(x, y) != tk::kBlack) lit.insert({x, y});
  ASSERT_GT(expected.size(), size_t{kHeight * 100});
  EXPECT_TRUE(lit == expected) << lit.size() << " pixels lit, " << expected.size() << " expected";

  // A row beyond 64 bits is refused as Round refuses a value beyond 2^63.
  values[1] = -9223372036854775808.0;
  try {
    PlotTrace(*a, canvas, values);
    ADD_FAILURE() << "no error";
  } catch (const tk::EMathError& e) {
    EXPECT_STREQ(e.what(), "Invalid floating point operation");
  }
}

// ---- What covers what ----

// Boxes of the five texts and of the fit error, as the canvas measures them.
struct Boxes {
  QRect model, person, difficulty, disturbance, path, error;
};

Boxes BoxesOf(const Analyze& a, const tk::Canvas& c) {
  return {c.TextRect(10, 0, "MODEL"),
          c.TextRect(10, 15, "PERSON"),
          c.TextRect(10, 30, QString::fromStdString("Difficulty " + a.DifficultyText)),
          c.TextRect(10, 45, QString::fromStdString("Disturbance " + a.DisturbanceText)),
          c.TextRect(10, 60, QString::fromStdString(a.DataFilePath)),
          c.TextRect(535, 0, QString::fromStdString(FormatFitError(ComputeFitErrorPercent(a), '.') + "%"))};
}

bool SameInside(const tk::Canvas& x, const tk::Canvas& y, const QRect& r) {
  for (int py = r.top(); py <= r.bottom(); ++py) {
    for (int px = r.left(); px <= r.right(); ++px) {
      if (x.PixelAt(px, py) != y.PixelAt(px, py)) return false;
    }
  }
  return true;
}

TEST(DrawResults, TextBoxesHideTheTracesDrawnBeforeThem) {
  // A screen with the model and person traces far off the canvas is the
  // reference: inside a box the traces must leave no mark.
  constexpr int kCenter = 150;
  struct Case {
    double model, person;  // values: row = 150 - value
    QRect Boxes::*model_box;
    QRect Boxes::*person_box;
  };
  const Case cases[] = {
      {145, 130, &Boxes::model, &Boxes::person},       // rows 5 and 20
      {130, 115, &Boxes::person, &Boxes::difficulty},  // rows 20 and 35
      {100, 85, &Boxes::disturbance, &Boxes::path},    // rows 50 and 65
  };
  for (const Case& c : cases) {
    auto hidden = MakeResults(kCenter);
    hidden->ModelTrace.fill(1e5);
    hidden->PersonHandle.fill(1e5);
    hidden->ModelMinusPerson.fill(-40);
    tk::Canvas reference(700, 300);
    DrawResults(*hidden, reference);

    auto shown = MakeResults(kCenter);
    shown->ModelTrace.fill(c.model);
    shown->PersonHandle.fill(c.person);
    shown->ModelMinusPerson.fill(-40);
    tk::Canvas canvas(700, 300);
    DrawResults(*shown, canvas);

    const Boxes boxes = BoxesOf(*shown, canvas);
    const QRect& mb = boxes.*c.model_box;
    const QRect& pb = boxes.*c.person_box;
    const int model_row = kCenter - int(c.model), person_row = kCenter - int(c.person);
    ASSERT_TRUE(mb.contains(mb.left(), model_row) && pb.contains(pb.left(), person_row));
    EXPECT_TRUE(SameInside(canvas, reference, mb)) << "model trace shows through at row " << model_row;
    EXPECT_TRUE(SameInside(canvas, reference, pb)) << "person trace shows through at row " << person_row;
    // Outside the boxes the traces are there.
    EXPECT_EQ(canvas.PixelAt(400, model_row), kOrange);
    EXPECT_EQ(canvas.PixelAt(400, person_row), kAqua);
    EXPECT_EQ(canvas.PixelAt(400, kCenter + 40), kWhite);
  }
}

TEST(DrawResults, DifferenceAndZeroLineCrossTheTextsAndTheErrorComesLast) {
  struct Case {
    int center;
    double difference;  // row = center - difference
  };
  // Zero line through "MODEL" and the difference trace through "PERSON"; then
  // the other way round, the zero line through "Disturbance".
  for (const Case c : {Case{5, -15}, Case{50, 45}}) {
    SCOPED_TRACE(c.center);
    auto a = MakeResults(c.center);
    a->ModelTrace.fill(-500);
    a->PersonHandle.fill(-500);
    a->ModelMinusPerson.fill(c.difference);
    tk::Canvas canvas(700, 300);
    DrawResults(*a, canvas);
    const Boxes boxes = BoxesOf(*a, canvas);
    const int diff_row = c.center - int(c.difference);
    const QRect zero_box = c.center == 5 ? boxes.model : boxes.disturbance;
    const QRect diff_box = c.center == 5 ? boxes.person : boxes.model;
    for (int x = zero_box.left(); x <= zero_box.right(); ++x) ASSERT_EQ(canvas.PixelAt(x, c.center), kGrey) << x;
    for (int x = diff_box.left(); x <= diff_box.right(); ++x) ASSERT_EQ(canvas.PixelAt(x, diff_row), kWhite) << x;
    // The zero line's last column is its end pixel.
    EXPECT_EQ(canvas.PixelAt(698, c.center), kGrey);
    EXPECT_EQ(canvas.PixelAt(699, c.center), tk::kBlack);

    // The fit error box, drawn last, equals the text alone on black: no line crosses it.
    tk::Canvas text_only(700, 300);
    text_only.SetBrushColor(tk::kBlack);
    text_only.SetFontColor(kWhite);
    text_only.TextOut(535, 0, QString::fromStdString(FormatFitError(a->FitErrorPercent, LocaleDecimalSeparator()) + "%"));
    const int crossing = c.center == 5 ? c.center : diff_row;
    ASSERT_TRUE(boxes.error.contains(boxes.error.left(), crossing));
    EXPECT_TRUE(SameInside(canvas, text_only, boxes.error));
    EXPECT_EQ(canvas.PixelAt(boxes.error.right() + 5, crossing), c.center == 5 ? kGrey : kWhite);
  }
}

// Records of older machines hold single-byte texts: UTF-8 shows as UTF-8,
// anything else as Latin-1, never as replacement characters.
TEST(DrawResults, RecordTextsShowAsUtf8OrElseLatin1) {
  struct Case {
    const char* name;
    std::string bytes;
    QString shown;
  };
  const Case cases[] = {
      {"UTF-8", "C:\\L\xC3\xA4ufe\\M\xC3\xBCller \xE2\x82\xAC.dat", QString::fromUtf8("C:\\L\u00E4ufe\\M\u00FCller \u20AC.dat")},
      {"Latin-1", "C:\\L\xE4ufe\\M\xFCller.dat", QString::fromUtf8("C:\\L\u00E4ufe\\M\u00FCller.dat")},
      {"cut UTF-8", "caf\xC3", QString::fromUtf8("caf\u00C3")},
      {"overlong", "\xC0\xAF", QString::fromUtf8("\u00C0\u00AF")},
      {"ASCII", "C:\\runs\\JUNK.dat", QStringLiteral("C:\\runs\\JUNK.dat")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = MakeResults(250);
    a->DifficultyText = c.bytes;
    a->DisturbanceText = c.bytes;
    a->DataFilePath = c.bytes;
    tk::Canvas canvas(700, 300), expected(700, 300);
    DrawResults(*a, canvas);
    expected.SetFontColor(kAqua);
    const std::pair<int, QString> lines[] = {
        {30, QStringLiteral("Difficulty ") + c.shown}, {45, QStringLiteral("Disturbance ") + c.shown}, {60, c.shown}};
    for (const auto& [y, text] : lines) {
      expected.TextOut(10, y, text);
      EXPECT_TRUE(SameInside(canvas, expected, expected.TextRect(10, y, text))) << y;
    }
  }
}

// ---- The fit error ----

TEST(FitError, RootMeanSquareOverAllSamplesAsPercentOfBase) {
  auto a = MakeResults(100);
  a->ModelMinusPerson.fill(4);
  a->ModelMinusPerson[3599] = 0;  // the entry the model leaves at zero counts too
  const double expected = static_cast<double>(std::sqrt(16.0L * 3599 / 3600) * 100 / 400);
  EXPECT_EQ(ComputeFitErrorPercent(*a), expected);
  a->SampleCount = 2;
  a->ModelMinusPerson[0] = 3;
  a->PercentBase = 0.8 * 250;
  EXPECT_EQ(ComputeFitErrorPercent(*a), static_cast<double>(std::sqrt(12.5L) * 100 / 200));
}

// The sum of squares is formed in extended precision and stored as a double
// at each step; the root, the percentage and the division likewise. Plain
// double arithmetic gives other bits for many of these sets, so the
// comparison tells the two apart.
TEST(FitError, ExtendedSumMatchesAReferenceBitForBit) {
  using Ext = long double;
  int double_differs = 0;
  for (int set = 0; set < 40; ++set) {
    SCOPED_TRACE(set);
    auto a = MakeResults(100);
    a->SampleCount = 3600 - set * 37;
    a->PercentBase = set % 2 ? 400.0 : 0.8 * (317 + set);
    for (int k = 0; k < kSamples; ++k) a->ModelMinusPerson[k] = std::sin(k * 0.0123 + set) * (40 + set) + 1.0 / (3 + k % 7);
    double ext_sum = 0, dbl_sum = 0;
    for (int k = 0; k < a->SampleCount; ++k) {
      const double x = a->ModelMinusPerson[k];
      ext_sum = static_cast<double>(ext_sum + static_cast<Ext>(x) * x);
      dbl_sum = dbl_sum + x * x;
    }
    const double ext = static_cast<double>(std::sqrt(static_cast<Ext>(ext_sum) / a->SampleCount) * 100 / static_cast<Ext>(a->PercentBase));
    const double dbl = std::sqrt(dbl_sum / a->SampleCount) * 100 / a->PercentBase;
    EXPECT_EQ(std::bit_cast<uint64_t>(ComputeFitErrorPercent(*a)), std::bit_cast<uint64_t>(ext));
    double_differs += dbl != ext;
  }
  EXPECT_GT(double_differs, 5);
}

TEST(FitError, ZeroSamplesOrBaseRaiseTheFloatingPointError) {
  struct Case {
    int32_t samples;
    double base;
    const char* message;
  };
  for (const Case c : {Case{0, 400, "Invalid floating point operation"},
                       Case{10, 0, "Floating point division by zero"}}) {
    auto a = MakeResults(100);
    a->ModelMinusPerson.fill(1);
    a->SampleCount = c.samples;
    a->PercentBase = c.base;
    try {
      ComputeFitErrorPercent(*a);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const tk::EMathError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FitError, FormatTable) {
  const std::pair<double, const char*> rows[] = {
      {0, "0.000"},           {0.0004, "0.000"},       {0.0005, "0.001"},        {0.5, "0.500"},
      {1.23456, "1.235"},     {12.3456, "12.346"},     {123.456, "123.460"},     {1234.5678, "1234.600"},
      {12345.678, "12346.000"}, {99999.9996, "1E5"},   {123456.7, "1.2346E5"},
      // Halves away from zero (2.0625 is one exactly; the double nearest
      // 1.2345 lies below the half), carries, the boundaries of the two forms.
      {2.0625, "2.063"},      {1.2345, "1.234"},      {0.0015, "0.002"},       {9.9996, "10.000"},       {99.9996, "100.000"},
      {99999.4, "99999.000"}, {99999.5, "1E5"},        {100000, "1E5"},          {120000, "1.2E5"},
      {1234567, "1.2346E6"},  {1e300, "1E300"},        {0.00049999, "0.000"},    {1e-300, "0.000"},
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(FormatFitError(value, '.'), text) << value;
}

TEST(FitError, FormatUsesTheGivenSeparator) {
  EXPECT_EQ(FormatFitError(1.23456, "\u066B"), "1\u066B235");
  EXPECT_EQ(FormatFitError(123456.7, "\u066B"), "1\u066B2346E5");
  EXPECT_EQ(FormatFitError(1.23456, ','), "1,235");
  EXPECT_EQ(FormatFitError(0, ','), "0,000");
  EXPECT_EQ(FormatFitError(123456.7, ','), "1,2346E5");
  EXPECT_EQ(FormatFitError(100000, ','), "1E5");
}

// Run only by LocaleFollowsTheEnvironment, in a child process started under a
// locale: the system locale is read once per process.
TEST(FitError, DISABLED_LocaleSeparatorChild) {
  const QByteArray expected = qgetenv("OLVENK_EXPECT_SEPARATOR");
  ASSERT_FALSE(expected.isEmpty());
  EXPECT_EQ(LocaleDecimalSeparator(), expected.toStdString());
  // The text drawn on the screen carries the same separator.
  auto a = MakeResults(150);
  a->ModelMinusPerson.fill(8);  // 2 %
  tk::Canvas canvas(700, 300), text_only(700, 300);
  DrawResults(*a, canvas);
  text_only.SetFontColor(kWhite);
  const QString text = QStringLiteral("2") + QString::fromUtf8(expected) + QStringLiteral("000%");
  text_only.TextOut(535, 0, text);
  EXPECT_TRUE(SameInside(canvas, text_only, text_only.TextRect(535, 0, text)));
}

TEST(FitError, LocaleFollowsTheEnvironment) {
  // Arabic and Persian write U+066B, two bytes in UTF-8.
  for (const auto& [locale, separator] : {std::pair{"de_DE.UTF-8", ","}, std::pair{"en_US.UTF-8", "."},
                                          std::pair{"ar_EG.UTF-8", "\u066B"}, std::pair{"fa_IR.UTF-8", "\u066B"}}) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", locale);
    env.insert("LC_NUMERIC", locale);
    env.insert("LANG", locale);
    env.insert("OLVENK_EXPECT_SEPARATOR", separator);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_also_run_disabled_tests", "--gtest_filter=FitError.DISABLED_LocaleSeparatorChild"});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QByteArray out = child.readAllStandardOutput();
    EXPECT_EQ(child.exitCode(), 0) << locale << "\n" << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
  }
}

// ---- The error pair ----

TEST(DrawResults, EveryRedrawShiftsTheErrorPair) {
  auto a = MakeResults(150);
  a->ModelMinusPerson.fill(8);
  a->FitErrorPercent = 7;
  tk::Canvas canvas(700, 300);
  DrawResults(*a, canvas);
  EXPECT_EQ(a->PreviousFitErrorPercent, 7.0);
  EXPECT_EQ(a->FitErrorPercent, 2.0);
  // Without a model run in between the two become equal.
  DrawResults(*a, canvas);
  EXPECT_EQ(a->PreviousFitErrorPercent, 2.0);
  EXPECT_EQ(a->FitErrorPercent, 2.0);
}

TEST(DrawResults, NoClientAreaDrawsNothingAndKeepsThePair) {
  for (const auto& [w, h] : {std::pair{0, 300}, std::pair{700, 0}, std::pair{0, 0}}) {
    auto a = MakeResults(150);
    a->ModelMinusPerson.fill(8);
    a->SampleCount = 0;  // would raise if the error were computed
    a->FitErrorPercent = 3;
    a->PreviousFitErrorPercent = 5;
    tk::Canvas canvas(w, h);
    EXPECT_NO_THROW(DrawResults(*a, canvas));
    EXPECT_EQ(a->FitErrorPercent, 3.0);
    EXPECT_EQ(a->PreviousFitErrorPercent, 5.0);

    // Restored: the next redraw draws and shifts as usual.
    a->SampleCount = kSamples;
    canvas.Resize(700, 300);
    DrawResults(*a, canvas);
    EXPECT_EQ(a->PreviousFitErrorPercent, 3.0);
    EXPECT_EQ(a->FitErrorPercent, 2.0);
    EXPECT_EQ(canvas.PixelAt(300, 150), kGrey);
  }
}

TEST(DrawResults, ClearsWhatWasThere) {
  auto a = MakeResults(150);
  tk::Canvas canvas(700, 300);
  canvas.SetBrushColor(kWhite);
  canvas.FillRect(0, 0, 700, 300);
  DrawResults(*a, canvas);
  EXPECT_EQ(canvas.PixelAt(699, 299), tk::kBlack);
  EXPECT_EQ(canvas.PixelAt(300, 100), tk::kBlack);
  EXPECT_EQ(canvas.BrushColor(), tk::kBlack);
}

}  // namespace
}  // namespace analysis
