// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The application loop: pending events first, then the idle handler.
//
// Run() hands every pending window and input event to its handler and, when
// none is pending, calls the idle handler. The handler's out-flag `done` set to
// false makes the loop call it again as soon as the queue is empty; true (or
// no handler) lets the loop block until the next event. An error escaping a
// handler or the idle handler is shown in a modal error box and the loop goes
// on; the idle handler is not called while the box is open.
#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace tk {

class InputHold;
class MainWindowWatch;

using IdleHandler = std::function<void(bool& done)>;

class Application {
 public:
  static Application& Instance();

  void SetTitle(const QString& title) { title_ = title; }
  const QString& Title() const { return title_; }

  void SetIdleHandler(IdleHandler handler) { idle_ = std::move(handler); }
  bool HasIdleHandler() const { return static_cast<bool>(idle_); }

  // Runs the loop until Terminate() or the last window closes (once a window
  // has been shown).
  void Run();
  // The program's window: once shown, its closing -- a close request, a
  // destruction of the object, or its native window destroyed from outside
  // the program -- is a quit request, whenever it happens, also before Run().
  void SetMainWindow(QWidget* window);
  // Quit request: no further idle call is made and Run() returns.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // Forgets the quit request, the idle handler and the windows seen so far.
  void ResetForTests();

  // One pass of the loop: pending events, then one idle call (if any).
  // Returns the idle handler's `done`. For tests and for Run().
  bool ProcessOnce();

  // Shows the error box for e (error icon, title as caption, the message
  // with a full stop appended). Also writes the message to standard error,
  // so that a log shows every error a user saw.
  void ShowException(const std::exception& e);

  // Runs work to its end without dispatching user input (mouse, keys, wheel,
  // the window's close request); every repaint and caption change made by
  // work still reaches the screen at once. Input that arrives meanwhile is
  // handled afterwards, in arrival order, as the event loop would. An error
  // thrown inside work -- also one raised by a control's change handler that
  // work triggers -- ends work, propagates out, and reaches the error box once.
  //
  // work must not run an event loop of its own: input stays queued because
  // nothing takes it from the window system. Should work pump events all the
  // same, input that reaches an object meanwhile is held and posted again
  // afterwards (then as input sent by the program). A handler's error cannot
  // be thrown through Qt's code that called the handler; it is kept and
  // raised when control is back in the program: when the setter of a tk
  // control returns (SpinEdit::SetValue) or, at the latest, when work returns.
  void RunWithoutInput(const std::function<void()>& work);
  bool HoldingInput() const { return hold_depth_ > 0; }
  // Raises the error kept from a handler while input was held, if any.
  void RaiseHeldError();
  // Guard's side of the above: keeps the first error of a handler.
  void KeepHeldError(std::exception_ptr e);

  // Tests set this to see what the box would show instead of blocking on it.
  std::function<void(const QString& caption, const QString& message)> ErrorBoxHook;

 private:
  QString title_ = QStringLiteral("olvenk");
  IdleHandler idle_;
  bool terminated_ = false;
  bool in_error_box_ = false;
  bool window_seen_ = false;  // a main window has been shown at least once
  int hold_depth_ = 0;        // nesting of RunWithoutInput
  std::exception_ptr held_error_;
  InputHold* input_hold_ = nullptr;  // the event filter of RunWithoutInput
  std::unique_ptr<MainWindowWatch> main_watch_;

  void EndHold();
  friend class MainWindowWatch;

  void WatchLastWindow();
};

// Runs f and shows any error that escapes it; the handler boundary. Inside
// RunWithoutInput the error is kept for RunWithoutInput to raise instead.
void Guard(const std::function<void()>& f);

}  // namespace tk
