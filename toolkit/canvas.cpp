#include "toolkit/canvas.h"

#include <QPainter>
#include <QWidget>
#include <cstdlib>

namespace tk {

QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

TColor FromQRgb(unsigned int rgb) { return MakeColor(qRed(rgb), qGreen(rgb), qBlue(rgb)); }

QFont DefaultFont() {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(11);
  return f;
}

Canvas::Canvas(int width, int height, QWidget* surface)
    : image_(width, height, QImage::Format_RGB32), surface_(surface), font_(DefaultFont()) {
  image_.fill(Qt::black);
}

void Canvas::Resize(int width, int height) {
  if (width == image_.width() && height == image_.height()) return;
  QImage grown(width, height, QImage::Format_RGB32);
  grown.fill(Qt::black);
  QPainter p(&grown);
  p.drawImage(0, 0, image_);
  p.end();
  image_ = grown;
}

void Canvas::MoveTo(int x, int y) {
  pen_x_ = x;
  pen_y_ = y;
}

void Canvas::Plot(int x, int y, QRgb color) {
  if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return;
  reinterpret_cast<QRgb*>(image_.scanLine(y))[x] = color;
}

void Canvas::LineTo(int x, int y) {
  // Bresenham from the pen position, stopping one pixel short of (x, y).
  const QRgb color = ToQColor(pen_).rgb();
  int x0 = pen_x_, y0 = pen_y_;
  const int dx = std::abs(x - x0), dy = -std::abs(y - y0);
  const int sx = x0 < x ? 1 : -1, sy = y0 < y ? 1 : -1;
  int err = dx + dy;
  while (x0 != x || y0 != y) {
    Plot(x0, y0, color);
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
  MarkDirty(QRect(QPoint(std::min(pen_x_, x), std::min(pen_y_, y)),
                  QPoint(std::max(pen_x_, x), std::max(pen_y_, y))));
  pen_x_ = x;
  pen_y_ = y;
}

void Canvas::FillRect(int left, int top, int right, int bottom) {
  const QRect r = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)) & image_.rect();
  if (r.isEmpty()) return;
  QPainter p(&image_);
  p.fillRect(r, ToQColor(brush_));
  MarkDirty(r);
}

QRect Canvas::TextRect(int x, int y, const QString& text) const {
  const QFontMetrics fm(font_);
  return QRect(x, y, fm.horizontalAdvance(text), fm.height());
}

void Canvas::TextOut(int x, int y, const QString& text) {
  const QRect box = TextRect(x, y, text);
  QPainter p(&image_);
  p.fillRect(box, ToQColor(brush_));
  p.setFont(font_);
  p.setPen(ToQColor(font_color_));
  const QFontMetrics fm(font_);
  p.drawText(x, y + fm.ascent(), text);
  p.end();
  MarkDirty(box);
}

TColor Canvas::PixelAt(int x, int y) const { return FromQRgb(image_.pixel(x, y)); }

void Canvas::MarkDirty(const QRect& r) { dirty_ |= r; }

void Canvas::Present() {
  if (surface_ && !dirty_.isEmpty()) surface_->repaint(dirty_ & image_.rect());
  dirty_ = QRect();
}

void Canvas::PaintTo(QPainter& painter, const QRect& r) const { painter.drawImage(r, image_, r); }

}  // namespace tk
