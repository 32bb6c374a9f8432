// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/application.h"

#include <xcb/xproto.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "toolkit/errors.h"

namespace tk {

namespace {

// Qt's own "quit on last window closed" posts a quit request that would make
// every later QEventLoop::exec() -- the error box's -- return at once, and it
// also fires when the error box closes before the main window is shown. The
// loop below ends the program on the last window itself instead.
void TakeOverQuitting() {
  if (QCoreApplication::instance()) QGuiApplication::setQuitOnLastWindowClosed(false);
}

// A window the user can close to end the program: shown, top-level, not a
// tool tip, pop-up menu or dialog belonging to another window.
bool AnyMainWindowShown() {
  if (!QGuiApplication::instance()) return false;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (!w->isVisible() || w->transientParent()) continue;
    const Qt::WindowType type = w->type();
    if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::Dialog) continue;
    return true;
  }
  return false;
}

}  // namespace

// Holds the user input (spontaneous input events and close requests) that an
// event loop run inside RunWithoutInput would dispatch, and posts it again,
// in arrival order, once the hold ends.
class InputHold : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (!event->spontaneous()) return false;  // sent by the program itself
    if (!event->isInputEvent() && event->type() != QEvent::Close) return false;
    held_.emplace_back(receiver, std::unique_ptr<QEvent>(event->clone()));
    return true;
  }

  void Release() {
    for (auto& [receiver, event] : std::exchange(held_, {})) {
      if (receiver) QCoreApplication::postEvent(receiver, event.release());
    }
  }

 private:
  std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

// Ends the program when the main window goes: hidden after it was shown (a
// close request accepted), deleted, or its X window destroyed by another
// client. The last is invisible to Qt, which would go on drawing into a
// window that no longer exists, so it is read from the X events themselves.
class MainWindowWatch : public QObject, public QAbstractNativeEventFilter {
 public:
  MainWindowWatch(Application& app, QWidget* window) : app_(app), window_(window) {
    window->installEventFilter(this);
    connect(window, &QObject::destroyed, this, [this] { app_.Terminate(); });
    if (QCoreApplication::instance()) QCoreApplication::instance()->installNativeEventFilter(this);
    if (window->isVisible()) app_.window_seen_ = true;
  }
  ~MainWindowWatch() override {
    if (window_) window_->removeEventFilter(this);
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  }

  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (receiver != window_) return false;
    if (event->type() == QEvent::Show) {
      app_.window_seen_ = true;
    } else if (event->type() == QEvent::Hide && !window_->isVisible() && app_.window_seen_) {
      // (A minimized window gets a hide event too, and stays visible.)
      app_.Terminate();
    }
    return false;
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !window_) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
    const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
    const WId id = window_->internalWinId();
    if (id != 0 && destroyed->window == id) app_.Terminate();
    return false;
  }

 private:
  Application& app_;
  QPointer<QWidget> window_;
};

Application& Application::Instance() {
  static Application app;
  return app;
}

void Application::ResetForTests() {
  terminated_ = false;
  idle_ = nullptr;
  window_seen_ = false;
  main_watch_.reset();
}

void Application::SetMainWindow(QWidget* window) {
  main_watch_.reset();
  if (window) main_watch_ = std::make_unique<MainWindowWatch>(*this, window);
}

void Application::WatchLastWindow() {
  // Closing the last window quits in any phase. A window must have been seen
  // first: an error box during start-up, before the window is shown, is no
  // reason to end the program.
  if (AnyMainWindowShown()) {
    window_seen_ = true;
  } else if (window_seen_) {
    Terminate();
  }
}

bool Application::ProcessOnce() {
  TakeOverQuitting();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  WatchLastWindow();
  // No idle step after a quit request, nor inside the error box's own loop.
  if (terminated_ || in_error_box_ || !idle_) return true;
  bool done = true;  // the handler clears it to be called again at once
  Guard([&] { idle_(done); });
  return done;
}

void Application::Run() {
  while (!terminated_) {
    const bool done = ProcessOnce();
    if (terminated_) break;
    if (done) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      WatchLastWindow();
    }
  }
}

void Application::RunWithoutInput(const std::function<void()>& work) {
  if (hold_depth_++ == 0) {
    held_error_ = nullptr;
    if (QCoreApplication::instance()) {
      if (!input_hold_) input_hold_ = new InputHold(QCoreApplication::instance());
      QCoreApplication::instance()->installEventFilter(input_hold_);
    }
  }
  try {
    work();
    RaiseHeldError();
  } catch (...) {
    EndHold();
    throw;
  }
  EndHold();
}

void Application::EndHold() {
  if (--hold_depth_ > 0) return;
  held_error_ = nullptr;
  if (input_hold_) {
    QCoreApplication::instance()->removeEventFilter(input_hold_);
    input_hold_->Release();
  }
}

void Application::RaiseHeldError() {
  if (held_error_) std::rethrow_exception(std::exchange(held_error_, nullptr));
}

void Application::KeepHeldError(std::exception_ptr e) {
  if (!held_error_) held_error_ = std::move(e);
}

void Application::ShowException(const std::exception& e) {
  TakeOverQuitting();
  const std::string message = WithFullStop(e.what());
  std::fprintf(stderr, "olvenk: %s\n", message.c_str());
  std::fflush(stderr);
  const QString text = QString::fromStdString(message);
  if (ErrorBoxHook) {
    ErrorBoxHook(title_, text);
    return;
  }
  const bool was_in_box = in_error_box_;
  in_error_box_ = true;
  QMessageBox box(QMessageBox::Critical, title_, text, QMessageBox::Ok, QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);  // a file name with '<' is no markup
  box.setObjectName(QStringLiteral("ErrorBox"));
  box.exec();
  in_error_box_ = was_in_box;
}

void Guard(const std::function<void()>& f) {
  Application& app = Application::Instance();
  try {
    f();
  } catch (...) {
    if (app.HoldingInput()) {
      // Inside RunWithoutInput the error ends the work, which shows it once.
      app.KeepHeldError(std::current_exception());
      return;
    }
    try {
      throw;
    } catch (const std::exception& e) {
      app.ShowException(e);
    } catch (...) {
      app.ShowException(std::runtime_error("Unknown error"));
    }
  }
}

}  // namespace tk
