// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xproto.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "toolkit/controls.h"
#include "toolkit/errors.h"

namespace tk {
namespace {

using Shown = std::pair<QString, QString>;  // caption, message

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app().ResetForTests();
    app().SetTitle(QStringLiteral("olvenk"));
    app().ErrorBoxHook = [this](const QString& caption, const QString& message) {
      shown.emplace_back(caption, message);
    };
  }
  void TearDown() override {
    app().ErrorBoxHook = nullptr;
    app().ResetForTests();
  }
  static Application& app() { return Application::Instance(); }

  std::vector<Shown> shown;
};

TEST_F(ApplicationTest, IdleHandlerThatIsNotDoneRunsAgainUntilTerminate) {
  int calls = 0;
  app().SetIdleHandler([&](bool& done) {
    EXPECT_TRUE(done);  // preset: a handler that forgets it lets the loop block
    done = false;
    if (++calls == 50) app().Terminate();
  });
  app().Run();
  EXPECT_EQ(calls, 50);  // no idle call after the quit request
  EXPECT_TRUE(app().Terminated());

  // After a quit request a pass of the loop makes no idle call.
  EXPECT_TRUE(app().ProcessOnce());
  EXPECT_EQ(calls, 50);
}

TEST_F(ApplicationTest, ProcessOnceReportsTheHandlersDoneFlag) {
  bool next = false;
  int calls = 0;
  app().SetIdleHandler([&](bool& done) {
    ++calls;
    done = next;
  });
  EXPECT_FALSE(app().ProcessOnce());
  next = true;
  EXPECT_TRUE(app().ProcessOnce());
  EXPECT_EQ(calls, 2);
  app().SetIdleHandler(nullptr);
  EXPECT_FALSE(app().HasIdleHandler());
  EXPECT_TRUE(app().ProcessOnce());
}

TEST_F(ApplicationTest, IdleHandlerThatIsDoneWaitsForTheNextEvent) {
  int calls = 0, ticks = 0;
  std::vector<int> calls_at_tick;
  QTimer timer;
  timer.setInterval(20);
  // Started by the first idle call, so that a slow first pass of the loop
  // cannot let a tick come before it.
  app().SetIdleHandler([&](bool&) {
    if (++calls == 1) timer.start();
  });
  QObject::connect(&timer, &QTimer::timeout, [&] {
    calls_at_tick.push_back(calls);
    if (++ticks == 5) app().Terminate();
  });
  app().Run();
  // One call at the start, then exactly one after each event that woke the
  // loop; a busy loop would have made thousands in 100 ms.
  EXPECT_EQ(calls_at_tick, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(calls, 5);
}

TEST_F(ApplicationTest, ClosingTheLastWindowEndsTheLoopInAnyPhase) {
  QWidget window;
  window.resize(100, 100);
  window.show();
  int calls = 0, calls_at_close = -1;
  app().SetIdleHandler([&](bool& done) {
    done = false;
    if (++calls == 20) {
      QTimer::singleShot(0, &window, [&] {
        calls_at_close = calls;
        window.close();
      });
    }
    if (calls > 100000) app().Terminate();  // keeps a failing test finite
  });
  app().Run();
  EXPECT_EQ(calls_at_close, 20);
  EXPECT_EQ(calls, 20);
}

// Idle calls the loop makes before it ends; a loop that missed the end is
// stopped after `limit` calls, so a failing case stays finite.
int IdleCallsUntilTheLoopEnds(Application& app, int limit = 1000) {
  int calls = 0;
  app.SetIdleHandler([&](bool& done) {
    done = false;
    if (++calls == limit) app.Terminate();
  });
  app.Run();
  return calls;
}

TEST_F(ApplicationTest, TheMainWindowClosedBeforeTheLoopWatchesItEndsTheProgram) {
  // The close request of a user who closes the window at once: queued while
  // start-up settles, handled in the loop's first pass.
  QWidget window;
  window.resize(100, 100);
  app().SetMainWindow(&window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QCoreApplication::postEvent(window.windowHandle(), new QCloseEvent);
  EXPECT_EQ(IdleCallsUntilTheLoopEnds(app()), 0);

  // Closed before the loop runs at all.
  app().ResetForTests();
  QWidget second;
  app().SetMainWindow(&second);
  second.show();
  second.close();
  EXPECT_EQ(IdleCallsUntilTheLoopEnds(app()), 0);
}

TEST_F(ApplicationTest, AMinimizedOrNotYetShownMainWindowDoesNotEndTheProgram) {
  QWidget window;
  window.resize(100, 100);
  app().SetMainWindow(&window);
  for (int i = 0; i < 5; ++i) app().ProcessOnce();
  EXPECT_FALSE(app().Terminated()) << "not shown yet";
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // What the window system sends when the user minimizes the window.
  QHideEvent hide;
  QSpontaneKeyEvent::setSpontaneous(&hide);
  QCoreApplication::sendEvent(&window, &hide);
  for (int i = 0; i < 5; ++i) app().ProcessOnce();
  EXPECT_FALSE(app().Terminated());
}

TEST_F(ApplicationTest, TheMainWindowDestroyedFromOutsideOrDeletedEndsTheProgram) {
  auto window = std::make_unique<QWidget>();
  window->resize(100, 100);
  app().SetMainWindow(window.get());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ASSERT_NE(window->internalWinId(), WId{0});
  // The X server's word that a window is gone, as another client's
  // XDestroyWindow (xdotool windowclose) makes it; Qt itself takes no notice.
  auto destroy_notify = [](WId id) {
    xcb_destroy_notify_event_t event{};
    event.response_type = XCB_DESTROY_NOTIFY;
    event.event = event.window = static_cast<xcb_window_t>(id);
    qintptr result = 0;
    QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &event, &result);
  };
  destroy_notify(window->internalWinId() + 1);
  app().ProcessOnce();
  EXPECT_FALSE(app().Terminated()) << "another window is none of ours";
  destroy_notify(window->internalWinId());
  EXPECT_EQ(IdleCallsUntilTheLoopEnds(app()), 0);

  app().ResetForTests();
  app().SetMainWindow(window.get());
  window.reset();
  EXPECT_EQ(IdleCallsUntilTheLoopEnds(app()), 0);
}

TEST_F(ApplicationTest, ErrorsEscapingAnyHandlerReachTheBoxAndTheLoopGoesOn) {
  QWidget window;
  auto* button = new PushButton(&window, QStringLiteral("Start"));
  auto* spin = new SpinEdit(&window, 0, 200, 20, false);
  auto* radio = new RadioButton(&window, QStringLiteral("RadioButton1"));
  auto* bar = new TrackBar(&window, 0, 2800);
  button->OnClick = [] { throw EInOutError(kIoFileNotFound, "File not found"); };
  spin->OnChange = [] { throw EConvertError("'abc' is not a valid integer value"); };
  radio->OnClick = [] { throw EMathError(kZeroDivideMessage); };
  bar->OnChange = [] { throw 42; };

  app().SetTitle(QStringLiteral("OlvenkTitle"));
  int calls = 0;
  app().SetIdleHandler([&](bool& done) {
    done = false;
    switch (++calls) {
      case 1: throw Error("Disk full.");
      case 2: button->click(); break;
      case 3: spin->StepUp(); break;
      case 4: radio->click(); break;
      case 5: bar->setValue(7); break;
      case 6: app().Terminate(); break;
    }
  });
  app().Run();
  EXPECT_EQ(calls, 6);
  const QString t = QStringLiteral("OlvenkTitle");
  EXPECT_EQ(shown, (std::vector<Shown>{
                       {t, QStringLiteral("Disk full.")},
                       {t, QStringLiteral("File not found.")},
                       {t, QStringLiteral("'abc' is not a valid integer value.")},
                       {t, QStringLiteral("Floating point division by zero.")},
                       {t, QStringLiteral("Unknown error.")},
                   }));
  // The controls completed their change although the handler failed.
  EXPECT_EQ(spin->Value(), 21);
  EXPECT_TRUE(radio->isChecked());
}

// Calls f with the error box once it is open; polls, since the box opens in
// a nested loop of its own.
void WhenErrorBoxOpens(std::function<void(QMessageBox*)> f) {
  QTimer::singleShot(5, [f = std::move(f)] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      f(box);
    } else {
      WhenErrorBoxOpens(f);
    }
  });
}

TEST_F(ApplicationTest, TheModalBoxHoldsTheIdleHandlerWhileItIsOpen) {
  app().ErrorBoxHook = nullptr;
  int calls = 0;
  app().SetIdleHandler([&](bool& done) {
    done = false;
    if (++calls == 3) throw EInOutError(kIoFileNotFound, "Cannot open JUNK.dat: File not found");
    if (calls == 10) app().Terminate();
  });

  int calls_when_open = -1, calls_later = -1;
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  WhenErrorBoxOpens([&](QMessageBox* box) {
    calls_when_open = calls;
    caption = box->windowTitle();
    text = box->text();
    icon = box->icon();
    // Let the box's own loop run a while before answering it.
    QTimer::singleShot(50, box, [&, box] {
      calls_later = calls;
      box->accept();
    });
  });
  ::testing::internal::CaptureStderr();
  app().Run();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(calls_when_open, 3);
  EXPECT_EQ(calls_later, 3);
  EXPECT_EQ(caption, QStringLiteral("olvenk"));
  EXPECT_EQ(text, QStringLiteral("Cannot open JUNK.dat: File not found."));
  EXPECT_EQ(icon, QMessageBox::Critical);
  // (Qt's offscreen platform may add notes of its own after the line.)
  EXPECT_THAT(err, ::testing::StartsWith("olvenk: Cannot open JUNK.dat: File not found.\n"));
  // The box closing, with no window shown yet, did not end the program.
  EXPECT_EQ(calls, 10);
}

// What a window system would deliver: spontaneous input, sent at once.
void DeliverSpontaneous(QObject* receiver, QEvent* event) {
  QSpontaneKeyEvent::setSpontaneous(event);
  QApplication::instance()->notify(receiver, event);
}

TEST_F(ApplicationTest, InputReachingObjectsDuringWorkIsHandledAfterItInOrder) {
  QWidget window;
  auto* button = new PushButton(&window, QStringLiteral("Auto"));
  auto* spin = new SpinEdit(&window, 0, 16, 8, false);
  button->setGeometry(0, 0, 60, 20);
  spin->setGeometry(0, 30, 50, 22);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  std::vector<std::string> handled;
  button->OnClick = [&] { handled.push_back("click"); };
  spin->OnChange = [&] { handled.push_back("delay " + spin->Text()); };
  bool closed = false;
  struct CloseWatch : QObject {
    bool* closed;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Close) *closed = true;
      return false;
    }
  } watch;
  watch.closed = &closed;

  app().RunWithoutInput([&] {
    // A work that (wrongly) runs the event loop while input is arriving.
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(spin->Editor(), Qt::Key_Up);
    QCloseEvent close;
    window.windowHandle()->installEventFilter(&watch);
    DeliverSpontaneous(window.windowHandle(), &close);
    QCoreApplication::processEvents();
    // The program's own calls are not input and take effect at once.
    spin->SetValue(3);
    EXPECT_EQ(handled, std::vector<std::string>{"delay 3"});
    EXPECT_FALSE(closed);
    EXPECT_TRUE(window.isVisible());
  });
  EXPECT_EQ(handled, std::vector<std::string>{"delay 3"}) << "not before the loop runs";
  QCoreApplication::processEvents();
  EXPECT_EQ(handled, (std::vector<std::string>{"delay 3", "click", "delay 4"}));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(window.isVisible());
  window.windowHandle()->removeEventFilter(&watch);
}

TEST_F(ApplicationTest, AHandlersErrorEndsTheWorkAndReachesTheBoxOnce) {
  QWidget window;
  auto* spin = new SpinEdit(&window, 0, 200, 20, false);
  auto* button = new PushButton(&window, QStringLiteral("Auto"));
  int redraws = 0;
  spin->OnChange = [&] {
    if (spin->Value() == 0) throw EMathError(kZeroDivideMessage);
    ++redraws;
  };
  bool ran_on = false;
  button->OnClick = [&] {
    app().RunWithoutInput([&] {
      spin->SetValue(0);  // the handler fails inside Qt's setText
      ran_on = true;
    });
  };
  button->click();
  EXPECT_FALSE(ran_on) << "the error ends the work where it arose";
  EXPECT_EQ(shown, (std::vector<Shown>{{QStringLiteral("olvenk"), QStringLiteral("Floating point division by zero.")}}));
  EXPECT_FALSE(app().HoldingInput());

  // Outside the work the same handler error is shown where it arises, and a
  // later work starts clean.
  shown.clear();
  spin->SetValue(5);
  spin->SetValue(0);
  EXPECT_EQ(shown.size(), 1u);
  app().RunWithoutInput([&] { spin->SetValue(7); });
  EXPECT_EQ(redraws, 2);
  EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace tk
