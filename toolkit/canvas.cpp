// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/canvas.h"

#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cstdlib>

namespace tk {

QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

TColor FromQRgb(unsigned int rgb) { return MakeColor(qRed(rgb), qGreen(rgb), qBlue(rgb)); }

void AvoidDisplayRoundTrips() { qputenv("QT_XCB_NO_MITSHM", "1"); }

QFont DefaultFont() {
  // Condensed DejaVu is close to the widths the layout was made for.
  QFont f(QStringLiteral("DejaVu Sans Condensed"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(11);
  return f;
}

Canvas::Canvas(int width, int height, QWidget* surface)
    : image_(width, height, QImage::Format_RGB32), surface_(surface) {
  image_.fill(Qt::black);
  SetFont(DefaultFont());
}

// Text is drawn without antialiasing, as with the bitmap fonts of the
// original screen: every pixel of the box is either the font or the brush
// colour, which is also what the pixel tests of the results screen rely on.
void Canvas::SetFont(const QFont& font) {
  font_ = font;
  text_font_ = font;
  text_font_.setStyleStrategy(QFont::NoAntialias);
}

void Canvas::Resize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == image_.width() && height == image_.height()) return;
  // Every size is cut from the picture as it was drawn, so a restore and
  // re-maximize brings all of it back.
  if (kept_.isNull()) kept_ = image_;
  QImage resized(width, height, QImage::Format_RGB32);
  if (!resized.isNull()) {
    resized.fill(Qt::black);
    if (!kept_.isNull()) {
      QPainter p(&resized);
      p.drawImage(0, 0, kept_);
    }
  }
  image_ = resized;
  dirty_ &= image_.rect();
}

void Canvas::MoveTo(int64_t x, int64_t y) {
  pen_x_ = x;
  pen_y_ = y;
}

void Canvas::Plot(int64_t x, int64_t y, QRgb color) {
  if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return;
  reinterpret_cast<QRgb*>(image_.scanLine(y))[x] = color;
}

void Canvas::LineTo(int64_t x, int64_t y) {
  // Bresenham's pixels in closed form: at major-axis step k the minor offset
  // is k * minor / major rounded, halves away from the start. Only the steps
  // whose major coordinate lies inside the image are visited, so a line with
  // far-off end points costs no more than one across the image. Differences
  // of two int64 need 65 bits and their products 128, so the arithmetic is
  // 128-bit and exact for any pair of end points.
  __extension__ using Wide = __int128;
  __extension__ using UWide = unsigned __int128;
  Settle();
  const int64_t x0 = pen_x_, y0 = pen_y_;
  pen_x_ = x;
  pen_y_ = y;
  const Wide dx = Wide(x) - x0, dy = Wide(y) - y0;
  const UWide adx = UWide(dx < 0 ? -dx : dx), ady = UWide(dy < 0 ? -dy : dy);
  if ((adx == 0 && ady == 0) || image_.isNull()) return;  // the end pixel is never drawn

  const bool x_major = adx >= ady;
  const UWide major = x_major ? adx : ady, minor = x_major ? ady : adx;  // both below 2^64
  const Wide major0 = x_major ? x0 : y0, minor0 = x_major ? y0 : x0;
  const int major_dir = (x_major ? dx : dy) > 0 ? 1 : -1;
  const int minor_dir = (x_major ? dy : dx) > 0 ? 1 : -1;
  const Wide major_size = x_major ? image_.width() : image_.height();

  Wide k_lo = 0, k_hi = Wide(major) - 1;
  if (major_dir > 0) {
    k_lo = std::max<Wide>(k_lo, -major0);
    k_hi = std::min<Wide>(k_hi, major_size - 1 - major0);
  } else {
    k_lo = std::max<Wide>(k_lo, major0 - (major_size - 1));
    k_hi = std::min<Wide>(k_hi, major0);
  }
  if (k_lo > k_hi) return;

  // Offset at the first visited step: with k * minor = q * major + r,
  // (2 k minor + major) div (2 major) is q, plus 1 when 2 r >= major. From
  // there an error term steps it (minor <= major: at most one carry a step).
  const UWide den = 2 * major;
  const UWide prod = UWide(k_lo) * minor;  // k < 2^64 and minor < 2^64
  const UWide q = prod / major, r = prod % major;
  UWide offset = q, rem = 2 * r + major;
  if (rem >= den) {
    rem -= den;
    ++offset;
  }
  const QRgb color = ToQColor(pen_).rgb();
  // The visited pixels lie between the end points and inside the image on
  // the major axis: their coordinates fit in 64 bits and step by one, so only
  // the error term needs the wide arithmetic.
  const auto ka = static_cast<int64_t>(major0 + major_dir * k_lo);
  const auto kb = static_cast<int64_t>(major0 + major_dir * k_hi);
  const auto ma = static_cast<int64_t>(minor0 + minor_dir * Wide(offset));
  int64_t a = ka, b = ma, mb = ma;
  for (auto steps = static_cast<int64_t>(k_hi - k_lo); steps >= 0; --steps) {
    mb = b;
    if (x_major) {
      Plot(a, b, color);
    } else {
      Plot(b, a, color);
    }
    a += major_dir;
    rem += 2 * minor;
    if (rem >= den) {
      rem -= den;
      b += minor_dir;
    }
  }
  if (x_major) {
    MarkDirty(ka, ma, kb, mb);
  } else {
    MarkDirty(ma, ka, mb, kb);
  }
}

void Canvas::FillRect(int left, int top, int right, int bottom) {
  Settle();
  // An inverted rectangle fills nothing (QRect would normalise it).
  if (right <= left || bottom <= top) return;
  const QRect r = Clipped(left, top, int64_t(right) - 1, int64_t(bottom) - 1);
  if (r.isEmpty()) return;
  QPainter p(&image_);
  p.fillRect(r, ToQColor(brush_));
  MarkDirty(r);
}

QRect Canvas::TextRect(int x, int y, const QString& text) const {
  const QFontMetrics fm(text_font_);
  return QRect(x, y, fm.horizontalAdvance(text), fm.height());
}

void Canvas::TextOut(int x, int y, const QString& text) {
  Settle();
  const QRect box = TextRect(x, y, text);
  const QRect visible = box & image_.rect();
  if (visible.isEmpty()) return;
  QPainter p(&image_);
  p.setClipRect(box);  // an overhanging glyph stays inside the opaque box
  p.fillRect(box, ToQColor(brush_));
  p.setFont(text_font_);
  p.setPen(ToQColor(font_color_));
  p.drawText(x, y + QFontMetrics(text_font_).ascent(), text);
  p.end();
  MarkDirty(visible);
}

TColor Canvas::PixelAt(int x, int y) const { return FromQRgb(image_.pixel(x, y)); }

QRect Canvas::Clipped(int64_t left, int64_t top, int64_t right, int64_t bottom) const {
  left = std::max<int64_t>(left, 0);
  top = std::max<int64_t>(top, 0);
  right = std::min<int64_t>(right, image_.width() - 1);
  bottom = std::min<int64_t>(bottom, image_.height() - 1);
  if (left > right || top > bottom) return QRect();
  return QRect(QPoint(int(left), int(top)), QPoint(int(right), int(bottom)));
}

void Canvas::MarkDirty(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  MarkDirty(Clipped(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)));
}

void Canvas::MarkDirty(const QRect& r) {
  if (r.isEmpty()) return;
  // A frame's marks are a handful of strips; a results screen is thousands of
  // segments, where a region would cost more than the pixels it saves.
  constexpr int kMaxDirtyRects = 16;
  if (dirty_.rectCount() >= kMaxDirtyRects) dirty_ = dirty_.boundingRect();
  dirty_ += r;
}

void Canvas::Present() {
  if (surface_ && !dirty_.isEmpty()) surface_->repaint(dirty_ & image_.rect());
  dirty_ = QRegion();
}

void Canvas::PaintTo(QPainter& painter, const QRect& r) const { painter.drawImage(r, image_, r); }

}  // namespace tk
