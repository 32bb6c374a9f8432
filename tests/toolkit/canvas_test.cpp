// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/canvas.h"

#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <climits>
#include <cstdint>
#include <string>
#include <set>
#include <utility>
#include <vector>

namespace tk {
namespace {

using Pixels = std::set<std::pair<int, int>>;

constexpr TColor kRed = MakeColor(255, 0, 0);
constexpr TColor kGreen = MakeColor(0, 255, 0);
constexpr TColor kWhite = MakeColor(255, 255, 255);
constexpr TColor kOrange = MakeColor(255, 150, 0);

// Every pixel of the image that is not black.
Pixels Lit(const Canvas& c) {
  Pixels lit;
  for (int y = 0; y < c.Height(); ++y)
    for (int x = 0; x < c.Width(); ++x)
      if (c.PixelAt(x, y) != kBlack) lit.insert({x, y});
  return lit;
}

// The pixels a white line from (x0, y0) to (x1, y1) lights in a size x size
// image.
Pixels DrawnLine(int size, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  Canvas canvas(size, size);
  canvas.SetPenColor(kWhite);
  canvas.MoveTo(x0, y0);
  canvas.LineTo(x1, y1);
  return Lit(canvas);
}

// Bresenham's rule in closed form, in 128 bits so that no end point can
// overflow it: at major-axis step k (the start's, not the end's, pixel is
// drawn) the minor offset is k * minor / major rounded, halves away from the
// start. Only the steps whose major coordinate lies inside the image.
Pixels ExpectedLine(int size, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  __extension__ using Wide = __int128;
  const Wide dx = Wide(x1) - x0, dy = Wide(y1) - y0;
  const Wide adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  const bool x_major = adx >= ady;
  const Wide major = x_major ? adx : ady, minor = x_major ? ady : adx;
  Pixels expected;
  for (int p = 0; p < size; ++p) {  // each major coordinate inside the image
    const Wide k = x_major ? (dx > 0 ? p - Wide(x0) : Wide(x0) - p) : (dy > 0 ? p - Wide(y0) : Wide(y0) - p);
    if (k < 0 || k >= major) continue;
    const Wide off = (2 * k * minor + major) / (2 * major);
    const Wide q = x_major ? Wide(y0) + (dy < 0 ? -off : off) : Wide(x0) + (dx < 0 ? -off : off);
    if (q >= 0 && q < size) expected.insert(x_major ? std::pair{p, int(q)} : std::pair{int(q), p});
  }
  return expected;
}

TEST(CanvasLineTest, CoversTheStartAndStopsOneShortOfTheEnd) {
  struct Case {
    const char* name;
    int x0, y0, x1, y1;
    Pixels expected;
  } cases[] = {
      {"rightwards", 2, 5, 6, 5, {{2, 5}, {3, 5}, {4, 5}, {5, 5}}},
      {"leftwards", 6, 5, 2, 5, {{6, 5}, {5, 5}, {4, 5}, {3, 5}}},
      {"downwards", 3, 1, 3, 4, {{3, 1}, {3, 2}, {3, 3}}},
      {"upwards", 3, 4, 3, 1, {{3, 4}, {3, 3}, {3, 2}}},
      {"diagonal", 1, 1, 4, 4, {{1, 1}, {2, 2}, {3, 3}}},
      {"anti-diagonal", 4, 1, 1, 4, {{4, 1}, {3, 2}, {2, 3}}},
      // Halves round away from the start.
      {"shallow", 0, 0, 4, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"steep", 0, 0, 1, 4, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
      {"one pixel", 7, 7, 8, 7, {{7, 7}}},
      {"zero length", 5, 5, 5, 5, {}},
  };
  for (const auto& c : cases) {
    Canvas canvas(10, 10);
    canvas.SetPenColor(kWhite);
    canvas.MoveTo(c.x0, c.y0);
    canvas.LineTo(c.x1, c.y1);
    EXPECT_EQ(Lit(canvas), c.expected) << c.name;
    EXPECT_EQ(canvas.PenX(), c.x1) << c.name;
    EXPECT_EQ(canvas.PenY(), c.y1) << c.name;
  }
}

TEST(CanvasLineTest, NextSegmentStartsOnThePixelThePreviousLeftOut) {
  Canvas canvas(10, 10);
  canvas.MoveTo(0, 0);
  canvas.SetPenColor(kRed);
  canvas.LineTo(3, 0);
  canvas.SetPenColor(kGreen);
  canvas.LineTo(3, 3);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(canvas.PixelAt(x, 0), kRed) << x;
  for (int y = 0; y < 3; ++y) EXPECT_EQ(canvas.PixelAt(3, y), kGreen) << y;
  EXPECT_EQ(canvas.PixelAt(3, 3), kBlack);
  EXPECT_EQ(Lit(canvas).size(), 6u);
}

// Every line between points in and around a small image lights exactly the
// pixels of Bresenham's rule.
TEST(CanvasLineTest, MatchesTheClosedFormForEveryNearbyLine) {
  constexpr int kSize = 6;
  for (int x0 = -3; x0 < kSize + 3; ++x0)
    for (int y0 = -3; y0 < kSize + 3; ++y0)
      for (int x1 = -9; x1 < kSize + 9; ++x1)
        for (int y1 = -9; y1 < kSize + 9; ++y1)
          ASSERT_EQ(DrawnLine(kSize, x0, y0, x1, y1), ExpectedLine(kSize, x0, y0, x1, y1))
              << x0 << "," << y0 << " to " << x1 << "," << y1;
}

TEST(CanvasLineTest, ClipsToTheImageWhateverTheEndPoints) {
  struct Case {
    const char* name;
    int64_t x0, y0, x1, y1;
    Pixels expected;
  } cases[] = {
      {"row through", -5, 2, 15, 2, {}},
      {"far row", -1000000000, 3, 1000000000, 3, {}},
      {"far column", 5, INT_MIN, 5, INT_MAX, {}},
      {"above the image", -3, -1, 12, -1, {}},
      {"right of the image", 10, 0, 10, 9, {}},
      {"extreme corners", INT_MIN, INT_MIN, INT_MAX, INT_MAX, {}},
      {"64-bit column", 4, INT64_MIN, 4, INT64_MAX, {}},
      {"64-bit corners", INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN, {}},
  };
  for (int x = 0; x < 10; ++x) cases[0].expected.insert({x, 2});
  for (int x = 0; x < 10; ++x) cases[1].expected.insert({x, 3});
  for (int y = 0; y < 10; ++y) cases[2].expected.insert({5, y});
  // The main diagonal passes the image at 45 degrees.
  for (int i = 0; i < 10; ++i) cases[5].expected.insert({i, i});
  for (int y = 0; y < 10; ++y) cases[6].expected.insert({4, y});
  for (int i = 0; i < 10; ++i) cases[7].expected.insert({i, i});
  for (const auto& c : cases) EXPECT_EQ(DrawnLine(10, c.x0, c.y0, c.x1, c.y1), c.expected) << c.name;
}

// Lines whose end points lie up to 2^61 pixels away on either side, each
// through the image's middle, against the closed form evaluated directly in
// 128 bits: the part that crosses the image is the exact line.
TEST(CanvasLineTest, FarEndPointsGiveTheExactLineAcrossTheImage) {
  constexpr int kSize = 16;
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {  // splitmix64: a fixed, portable sequence
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  for (int n = 0; n < 400; ++n) {
    const int shift = 33 + n % 29;  // 2^33 .. 2^61
    const int64_t a = int64_t(next() >> (64 - shift)), b = int64_t(next() >> (64 - shift));
    // From (-a, -b) to (a + 15, b + 15), through (7.5, 7.5); mirrored and reversed too.
    int64_t x0 = -a, y0 = -b, x1 = a + kSize - 1, y1 = b + kSize - 1;
    if (n & 1) std::swap(x0, x1);
    if (n & 2) std::swap(y0, y1);
    if (n & 4) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    const Pixels expected = ExpectedLine(kSize, x0, y0, x1, y1);
    ASSERT_FALSE(expected.empty()) << n;
    ASSERT_EQ(DrawnLine(kSize, x0, y0, x1, y1), expected) << x0 << "," << y0 << " to " << x1 << "," << y1;
  }
}

TEST(CanvasTest, FillRectCoversLeftTopInclusiveRightBottomExclusive) {
  Canvas canvas(10, 10);
  canvas.SetBrushColor(kOrange);
  canvas.FillRect(2, 3, 5, 6);
  Pixels expected;
  for (int y = 3; y < 6; ++y)
    for (int x = 2; x < 5; ++x) expected.insert({x, y});
  EXPECT_EQ(Lit(canvas), expected);
  EXPECT_EQ(canvas.PixelAt(3, 4), kOrange);

  Canvas untouched(10, 10);
  untouched.SetBrushColor(kWhite);
  untouched.FillRect(5, 5, 2, 2);  // inverted
  untouched.FillRect(4, 4, 4, 8);  // no width
  EXPECT_TRUE(Lit(untouched).empty());

  Canvas clipped(10, 10);
  clipped.SetBrushColor(kWhite);
  clipped.FillRect(INT_MIN, 8, INT_MAX, INT_MAX);
  EXPECT_EQ(Lit(clipped).size(), 20u);
}

TEST(CanvasTest, TextOutHidesWhatLayBeneathWithAnOpaqueBox) {
  Canvas canvas(120, 40);
  canvas.SetBrushColor(kWhite);
  canvas.FillRect(0, 0, 120, 40);
  canvas.SetBrushColor(kBlack);
  canvas.SetFontColor(kOrange);
  canvas.TextOut(10, 5, QStringLiteral("MODEL"));

  const QRect box = canvas.TextRect(10, 5, QStringLiteral("MODEL"));
  ASSERT_GT(box.width(), 20);
  ASSERT_GE(box.height(), 11);
  int text_pixels = 0, box_pixels = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 120; ++x) {
      const TColor p = canvas.PixelAt(x, y);
      if (!box.contains(x, y)) {
        EXPECT_EQ(p, kWhite) << x << "," << y;
        continue;
      }
      // Unsmoothed text: each pixel is the font colour or the box colour.
      ASSERT_TRUE(p == kOrange || p == kBlack) << x << "," << y << " " << p;
      (p == kOrange ? text_pixels : box_pixels)++;
    }
  }
  EXPECT_GT(text_pixels, 20);
  EXPECT_GT(box_pixels, text_pixels);
}

// A restore and re-maximize must not lose the picture: every size shows the
// picture as it was drawn, cut to the size, until something is drawn again.
TEST(CanvasTest, ResizeKeepsWhatWasDrawnUntilTheNextDrawing) {
  Canvas canvas(8, 6);
  canvas.SetBrushColor(kWhite);
  canvas.FillRect(0, 0, 8, 6);
  canvas.SetPenColor(kRed);
  canvas.MoveTo(0, 5);
  canvas.LineTo(8, 5);  // the bottom row
  canvas.MoveTo(7, 0);
  canvas.LineTo(7, 5);  // the right column
  const QImage drawn = canvas.Image();

  struct Step {
    int w, h;
  };
  for (const Step st : {Step{3, 2}, Step{0, 0}, Step{8, 1}, Step{10, 7}, Step{2, 9}, Step{8, 6}}) {
    SCOPED_TRACE(std::to_string(st.w) + "x" + std::to_string(st.h));
    canvas.Resize(st.w, st.h);
    ASSERT_EQ(canvas.Width(), st.w);
    ASSERT_EQ(canvas.Height(), st.h);
    for (int y = 0; y < st.h; ++y)
      for (int x = 0; x < st.w; ++x)
        ASSERT_EQ(canvas.PixelAt(x, y), x < 8 && y < 6 ? FromQRgb(drawn.pixel(x, y)) : kBlack) << x << "," << y;
  }
  EXPECT_TRUE(canvas.Image() == drawn);

  // Drawn at a smaller size, the picture is that drawing: the area it did
  // not cover comes back black.
  canvas.Resize(4, 4);
  canvas.SetBrushColor(kOrange);
  canvas.FillRect(0, 0, 1, 1);
  canvas.Resize(8, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const TColor want = x == 0 && y == 0 ? kOrange : x < 4 && y < 4 ? FromQRgb(drawn.pixel(x, y)) : kBlack;
      ASSERT_EQ(canvas.PixelAt(x, y), want) << x << "," << y;
    }

  // A minimised window has no client area; drawing on it is harmless, and
  // it is a drawing like any other.
  canvas.Resize(0, 0);
  canvas.SetPenColor(kWhite);
  canvas.MoveTo(0, 0);
  canvas.LineTo(3, 0);
  canvas.FillRect(0, 0, 2, 2);
  canvas.TextOut(0, 0, QStringLiteral("x"));
  canvas.Resize(3, 3);
  EXPECT_TRUE(Lit(canvas).empty());
}

TEST(CanvasTest, ColoursComposeRedGreenTimes256BlueTimes65536) {
  EXPECT_EQ(MakeColor(1, 2, 3), 1 + 2 * 256 + 3 * 65536);
  Canvas canvas(3, 1);
  canvas.SetPenColor(MakeColor(10, 20, 30));
  canvas.MoveTo(1, 0);
  canvas.LineTo(2, 0);
  EXPECT_EQ(canvas.Image().pixel(1, 0), qRgb(10, 20, 30));
  EXPECT_EQ(canvas.PixelAt(1, 0), 10 + 20 * 256 + 30 * 65536);
  EXPECT_EQ(FromQRgb(ToQColor(MakeColor(255, 150, 0)).rgb()), MakeColor(255, 150, 0));
}

// A surface that copies the image the way the main window does and notes
// which areas it was asked to paint.
class Surface : public QWidget {
 public:
  Canvas* canvas = nullptr;
  std::vector<QRect> painted;

 protected:
  void paintEvent(QPaintEvent* e) override {
    painted.push_back(e->rect());
    QPainter p(this);
    canvas->PaintTo(p, e->rect());
  }
};

// Shows `surface` at width x height with `canvas` behind it, and forgets
// the paints of its first showing.
void ShowWithNothingPainted(Surface& surface, Canvas& canvas, int width, int height) {
  surface.resize(width, height);
  surface.canvas = &canvas;
  surface.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface));
  surface.repaint();
  surface.painted.clear();
}

TEST(CanvasTest, PresentRepaintsTheDirtyAreaAtOnce) {
  Surface surface;
  Canvas canvas(40, 30, &surface);
  ASSERT_NO_FATAL_FAILURE(ShowWithNothingPainted(surface, canvas, 40, 30));

  canvas.SetPenColor(kGreen);
  canvas.MoveTo(5, 7);
  canvas.LineTo(25, 7);
  canvas.Present();  // no event loop: the paint happens inside the call
  ASSERT_EQ(surface.painted.size(), 1u);
  EXPECT_TRUE(surface.painted[0].contains(QRect(5, 7, 20, 1)));
  canvas.Present();  // nothing new to show
  EXPECT_EQ(surface.painted.size(), 1u);
  EXPECT_EQ(surface.grab().toImage().pixel(10, 7), qRgb(0, 255, 0));
}

// A clear of the whole image makes every later mark part of it; once that
// is shown, or the image grows, a mark counts again.
TEST(CanvasTest, MarksAfterAWholeClearReachTheScreenOncePresented) {
  Surface surface;
  Canvas canvas(40, 30, &surface);
  ASSERT_NO_FATAL_FAILURE(ShowWithNothingPainted(surface, canvas, 50, 40));

  canvas.FillRect(0, 0, 40, 30);
  canvas.SetPenColor(kGreen);
  canvas.MoveTo(5, 7);
  canvas.LineTo(25, 7);
  canvas.Present();
  ASSERT_EQ(surface.painted.size(), 1u);
  EXPECT_EQ(surface.painted[0], QRect(0, 0, 40, 30));

  canvas.MoveTo(3, 20);
  canvas.LineTo(9, 20);
  canvas.Present();
  ASSERT_EQ(surface.painted.size(), 2u);
  EXPECT_TRUE(surface.painted[1].contains(QRect(3, 20, 6, 1)));

  canvas.FillRect(0, 0, 40, 30);
  canvas.Resize(50, 40);
  canvas.MoveTo(42, 35);
  canvas.LineTo(48, 35);
  canvas.Present();
  ASSERT_EQ(surface.painted.size(), 3u);
  EXPECT_TRUE(surface.painted[2].contains(QRect(42, 35, 6, 1))) << "the grown part was not repainted";
  EXPECT_EQ(surface.grab().toImage().pixel(45, 35), qRgb(0, 255, 0));
}

}  // namespace
}  // namespace tk
