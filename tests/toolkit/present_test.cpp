// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What Present hands to the window system: the strips that changed, not the
// box around them.
#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include "toolkit/canvas.h"

namespace tk {
namespace {

// Copies the image as the main window does and keeps the regions it was
// asked to paint.
class RegionSurface : public QWidget {
 public:
  Canvas* canvas = nullptr;
  std::vector<QRegion> painted;

 protected:
  void paintEvent(QPaintEvent* e) override {
    painted.push_back(e->region());
    QPainter p(this);
    canvas->PaintTo(p, e->rect());
  }
};

int Area(const QRegion& r) {
  int area = 0;
  for (const QRect& rect : r) area += rect.width() * rect.height();
  return area;
}

TEST(PresentTest, AFrameRepaintsItsStripsOnly) {
  RegionSurface surface;
  surface.resize(200, 300);
  Canvas canvas(200, 300, &surface);
  surface.canvas = &canvas;
  surface.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface));
  surface.repaint();

  struct Case {
    const char* what;
    int segments;  // horizontal segments 40 pixels long, 17 rows apart
    int max_area;
  } cases[] = {
      {"a tracking frame: six segments", 6, 6 * 40},
      {"many segments merge into their box", 17, 40 * (16 * 17 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    surface.painted.clear();
    canvas.SetPenColor(MakeColor(0, 255, 0));
    for (int i = 0; i < c.segments; ++i) {
      canvas.MoveTo(10, 5 + 17 * i);
      canvas.LineTo(50, 5 + 17 * i);
    }
    canvas.Present();
    ASSERT_EQ(surface.painted.size(), 1u);
    const QRegion& region = surface.painted[0];
    for (int i = 0; i < c.segments; ++i) EXPECT_TRUE(region.contains(QRect(10, 5 + 17 * i, 40, 1))) << i;
    EXPECT_LE(Area(region), c.max_area);
    const QImage shown = surface.grab().toImage();
    for (int i = 0; i < c.segments; ++i) EXPECT_EQ(shown.pixel(30, 5 + 17 * i), qRgb(0, 255, 0)) << i;
  }
}

}  // namespace
}  // namespace tk
