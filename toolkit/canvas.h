// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Drawing surface of the main window's client area.
//
// The canvas keeps a backing image of the client area; every drawing
// operation paints into the image and marks its rectangle dirty. The window
// only copies the image when it repaints, so whatever was drawn survives being
// covered, minimised or resized. Present() pushes the dirty part to the screen
// at once, which is how a frame reaches the display while the program holds
// the event loop.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QRegion>
#include <QString>
#include <cstdint>

class QWidget;

namespace tk {

// Colours are 24-bit values red + green * 256 + blue * 65536.
using TColor = int32_t;
constexpr TColor MakeColor(int r, int g, int b) { return r + g * 256 + b * 65536; }
constexpr TColor kBlack = MakeColor(0, 0, 0);
QColor ToQColor(TColor c);
TColor FromQRgb(unsigned int rgb);

class Canvas {
 public:
  // surface: the widget that shows the image (nullptr for an offscreen canvas).
  explicit Canvas(int width = 0, int height = 0, QWidget* surface = nullptr);

  // Client size. Resizing fills new area black and never loses what was
  // drawn: shrinking and growing back without drawing in between shows the
  // whole earlier picture again. The first drawing after a resize settles
  // the picture at the current size.
  int Width() const { return image_.width(); }
  int Height() const { return image_.height(); }
  void Resize(int width, int height);

  void SetPenColor(TColor c) { pen_ = c; }
  TColor PenColor() const { return pen_; }
  void SetFontColor(TColor c) { font_color_ = c; }
  TColor FontColor() const { return font_color_; }
  void SetBrushColor(TColor c) { brush_ = c; }
  TColor BrushColor() const { return brush_; }

  // Coordinates are 64-bit so that a point far off the image keeps its true
  // place: the part of a line that crosses the image is drawn exactly.
  void MoveTo(int64_t x, int64_t y);
  // Draws from the pen position to (x, y) and moves the pen there. The start
  // pixel is drawn and the end pixel is not, so consecutive segments of a
  // polyline never paint a pixel twice.
  void LineTo(int64_t x, int64_t y);
  int64_t PenX() const { return pen_x_; }
  int64_t PenY() const { return pen_y_; }

  // Fills left <= x < right, top <= y < bottom with the brush colour.
  void FillRect(int left, int top, int right, int bottom);
  // Draws text with its box's top-left corner at (x, y), on an opaque box of
  // the brush colour that hides whatever lay beneath.
  void TextOut(int x, int y, const QString& text);
  // Size of the opaque box TextOut would draw.
  QRect TextRect(int x, int y, const QString& text) const;

  const QFont& Font() const { return font_; }
  void SetFont(const QFont& font);

  const QImage& Image() const { return image_; }
  TColor PixelAt(int x, int y) const;

  // Paints the dirty part of the image onto the surface synchronously. The
  // dirty part is the few rectangles drawn since the last Present (a tracking
  // frame's six short segments stay six thin strips, not the box around
  // them), merged into their bounding box once they are many.
  void Present();
  // Copies the area r of the image to a painter of the surface (paintEvent).
  void PaintTo(class QPainter& painter, const QRect& r) const;

 private:
  void Plot(int64_t x, int64_t y, QRgb color);
  // Forgets the picture kept across resizes: what is drawn now replaces it.
  void Settle() { kept_ = QImage(); }
  // The rectangle left..right, top..bottom (inclusive) cut to the image.
  QRect Clipped(int64_t left, int64_t top, int64_t right, int64_t bottom) const;
  void MarkDirty(int64_t x0, int64_t y0, int64_t x1, int64_t y1);
  void MarkDirty(const QRect& r);

  QImage image_;
  // The picture as last drawn, at the size it was drawn, while resizes have
  // cut it down; null once something is drawn at the current size.
  QImage kept_;
  QWidget* surface_;
  QFont font_;
  QFont text_font_;  // font_ without antialiasing, as TextOut draws it
  QRegion dirty_;
  TColor pen_ = kBlack;
  TColor font_color_ = kBlack;
  TColor brush_ = kBlack;
  int64_t pen_x_ = 0;
  int64_t pen_y_ = 0;
};

// The window's font: a sans-serif face 11 pixels high.
QFont DefaultFont();

// To be called before the QApplication is made. On X11, Qt hands the window
// image to the server through shared memory, and before painting over a part
// it shared it waits for the server to answer a round trip, in every tracking
// frame, however busy the server is. Sending the few changed pixels over the
// connection instead never waits for an answer.
void AvoidDisplayRoundTrips();

}  // namespace tk
