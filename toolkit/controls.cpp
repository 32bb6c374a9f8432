// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/controls.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QToolButton>
#include <QValidator>
#include <algorithm>

#include "toolkit/application.h"
#include "toolkit/errors.h"

namespace tk {

namespace {

void RunHandler(const Handler& handler) {
  if (handler) Guard(handler);
}

// Refuses any text holding a character other than a digit, a sign or the
// user's decimal separator. Whole texts are judged, so pasted or dropped text
// obeys the same rule as typed text.
class SpinCharValidator : public QValidator {
 public:
  explicit SpinCharValidator(QObject* parent)
      : QValidator(parent), decimal_(QLocale().decimalPoint()) {}

  State validate(QString& input, int&) const override {
    for (const QChar c : input) {
      if (c.isDigit() && c.unicode() < 128) continue;
      if (c == u'+' || c == u'-') continue;
      if (decimal_.contains(c)) continue;
      return Invalid;
    }
    return Acceptable;
  }

 private:
  QString decimal_;
};

}  // namespace

void Place(QWidget* w, const char* name, int x, int y, int width, int height) {
  w->setObjectName(QString::fromLatin1(name));
  w->setGeometry(x, y, width, height);
}

Label::Label(QWidget* parent, const QString& caption) : QLabel(caption, parent) {
  // Labels take the window's background.
  setAutoFillBackground(false);
  setTextFormat(Qt::PlainText);
}

PushButton::PushButton(QWidget* parent, const QString& caption) : QPushButton(caption, parent) {
  setAutoDefault(false);
  connect(this, &QPushButton::clicked, this, [this] { RunHandler(OnClick); });
}

Edit::Edit(QWidget* parent, const QString& text) : QLineEdit(text, parent) {}

std::string Edit::Text() const { return text().toStdString(); }

RadioButton::RadioButton(QWidget* parent, const QString& caption) : QRadioButton(caption, parent) {
  // Alone in its group: Qt's exclusivity would need a second button to
  // uncheck it, so the "checked for good" rule is kept here instead.
  setAutoExclusive(false);
  connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
    if (checked) RunHandler(OnClick);
  });
}

void RadioButton::nextCheckState() {
  if (!isChecked()) setChecked(true);
}

SpinEdit::SpinEdit(QWidget* parent, int minimum, int maximum, int value, bool typing_enabled)
    : QWidget(parent),
      editor_(new QLineEdit(this)),
      up_(new QToolButton(this)),
      down_(new QToolButton(this)),
      min_(minimum),
      max_(maximum),
      typing_enabled_(typing_enabled) {
  for (QToolButton* b : {up_, down_}) {
    // The buttons step the value; the keyboard focus stays in the text.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRepeat(true);
  }
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  up_->setObjectName(QStringLiteral("up"));
  down_->setObjectName(QStringLiteral("down"));
  connect(up_, &QToolButton::clicked, this, [this] { Step(+1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });

  setFocusProxy(editor_);
  setFocusPolicy(editor_->focusPolicy());
  editor_->installEventFilter(this);
  if (typing_enabled_) {
    editor_->setValidator(new SpinCharValidator(editor_));
    connect(editor_, &QLineEdit::inputRejected, this, [this] {
      if (OnRefused) {
        OnRefused();
      } else {
        QApplication::beep();
      }
    });
  } else {
    // Read-only still takes the focus and the Up/Down keys, but refuses
    // typing, cut, paste and drops.
    editor_->setReadOnly(true);
  }

  editor_->setText(QString::number(std::clamp(value, min_, max_)));
  // Connected after the initial text, so that construction runs no handler.
  // QLineEdit signals only a text that differs from the one it had.
  connect(editor_, &QLineEdit::textChanged, this, [this] {
    if (!quiet_) RunHandler(OnChange);
  });
}

int32_t SpinEdit::Value() const {
  int32_t v = 0;
  return TryStrToInt(Text(), v) ? v : min_;
}

void SpinEdit::SetValue(int64_t value) {
  SetText(QString::number(std::clamp<int64_t>(value, min_, max_)));
}

void SpinEdit::SetValueQuietly(int64_t value) {
  quiet_ = true;
  SetValue(value);
  quiet_ = false;
}

std::string SpinEdit::Text() const { return editor_->text().toStdString(); }

void SpinEdit::StepUp() { Step(+1); }
void SpinEdit::StepDown() { Step(-1); }

void SpinEdit::Step(int delta) { SetValue(int64_t{Value()} + delta); }

void SpinEdit::SetText(const QString& text) {
  // QLineEdit emits textChanged only for a different text; the handler
  // above runs synchronously inside this call.
  if (text != editor_->text()) editor_->setText(text);
  // An error of that handler inside RunWithoutInput surfaces here, in the
  // program's own call, once Qt's code has returned.
  Application::Instance().RaiseHeldError();
}

bool SpinEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_) {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Up) {
        Step(+1);
        return true;
      }
      if (key->key() == Qt::Key_Down) {
        Step(-1);
        return true;
      }
    } else if (event->type() == QEvent::FocusOut && typing_enabled_) {
      // A typed value beyond the range snaps to the nearest limit; text that
      // is no integer at all is left for the program to read as the minimum.
      int32_t v = 0;
      if (TryStrToInt(Text(), v) && (v < min_ || v > max_)) SetValue(v);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void SpinEdit::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int button_width = std::min(15, width() / 2);
  const int upper = height() / 2;
  editor_->setGeometry(0, 0, width() - button_width, height());
  up_->setGeometry(width() - button_width, 0, button_width, upper);
  down_->setGeometry(width() - button_width, upper, button_width, height() - upper);
}

TrackBar::TrackBar(QWidget* parent, int minimum, int maximum) : QSlider(Qt::Horizontal, parent) {
  setRange(minimum, maximum);
  setValue(minimum);
  setTickPosition(QSlider::TicksBelow);
  setTickInterval(1);
  setSingleStep(1);
  setPageStep(2);
  connect(this, &QSlider::valueChanged, this, [this](int) {
    if (!quiet_) RunHandler(OnChange);
  });
}

void TrackBar::SetValueQuietly(int value) {
  quiet_ = true;
  setValue(value);
  quiet_ = false;
}

}  // namespace tk
