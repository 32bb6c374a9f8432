// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The window's controls, with the event behaviour the program relies on.
//
// Every handler is a std::function that runs through tk::Guard (see
// application.h), so an error escaping it reaches the error box and never Qt.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

class QToolButton;

namespace tk {

using Handler = std::function<void()>;

// Places w at (x, y) with size w x h in its parent's client pixels and names it.
void Place(QWidget* w, const char* name, int x, int y, int width, int height);

class Label : public QLabel {
 public:
  Label(QWidget* parent, const QString& caption);
};

class PushButton : public QPushButton {
 public:
  PushButton(QWidget* parent, const QString& caption);
  Handler OnClick;  // runs on every click
};

class Edit : public QLineEdit {
 public:
  Edit(QWidget* parent, const QString& text);
  std::string Text() const;
};

// A lone radio button: a click checks it, a second click does not uncheck it,
// and OnClick runs only when it changes from unchecked to checked.
class RadioButton : public QRadioButton {
 public:
  RadioButton(QWidget* parent, const QString& caption);
  Handler OnClick;

 protected:
  void nextCheckState() override;
};

// A spin edit: a text field with up and down buttons.
// - Value() is the shown text read as an integer, or the minimum when the
//   text is not one.
// - The buttons and the Up/Down keys add or subtract 1, clamped to the range.
// - SetValue clamps to the range and shows the result; SetValueQuietly does
//   the same without running OnChange.
// - OnChange runs synchronously whenever the shown text changes, whether the
//   user or the program changed it, and only then. Inside
//   Application::RunWithoutInput an error of OnChange comes out of SetValue.
// - With typing disabled the text refuses typed characters, cut and paste.
//   With typing enabled only digits, '+', '-' and the decimal separator are
//   accepted (others beep), and on losing the focus a value outside the range
//   is replaced by the nearest limit (non-integer text is left as it is).
class SpinEdit : public QWidget {
 public:
  SpinEdit(QWidget* parent, int minimum, int maximum, int value, bool typing_enabled);

  int32_t Value() const;
  void SetValue(int64_t value);
  void SetValueQuietly(int64_t value);
  int32_t MinValue() const { return min_; }
  int32_t MaxValue() const { return max_; }
  std::string Text() const;
  void StepUp();
  void StepDown();
  QLineEdit* Editor() const { return editor_; }
  QToolButton* UpButton() const { return up_; }
  QToolButton* DownButton() const { return down_; }

  Handler OnChange;
  // Runs instead of the system beep when a typed character is refused.
  Handler OnRefused;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void SetText(const QString& text);
  void Step(int delta);

  QLineEdit* editor_;
  QToolButton* up_;
  QToolButton* down_;
  int32_t min_, max_;
  bool typing_enabled_;
  bool quiet_ = false;  // inside SetValueQuietly
};

// Horizontal track bar with a tick at every position, drawn below.
// OnChange runs each time the position changes; SetValueQuietly moves it
// (clamped to the range) without running OnChange.
class TrackBar : public QSlider {
 public:
  TrackBar(QWidget* parent, int minimum, int maximum);
  void SetValueQuietly(int value);
  Handler OnChange;

 private:
  bool quiet_ = false;  // inside SetValueQuietly
};

}  // namespace tk
