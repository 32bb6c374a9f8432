// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the main-window tests: a counter the tests control and a
// recorder of what the error box would have shown.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "toolkit/application.h"
#include "toolkit/clock.h"

namespace olvenk::testing {

// Advances by `step` ticks at every reading of a `frequency` counter; Jump
// makes it leap forward, as after a stall of the event loop. A sleep jumps to
// its end (plus `oversleep`, a late wake-up) and is recorded in `sleeps`.
class FakeCounter : public tk::Counter {
 public:
  FakeCounter(int64_t frequency = 10000000, int64_t step = 1) : frequency_(frequency), step_(step) {}
  int64_t Frequency() override { return frequency_; }
  int64_t Reading() override { return now_ += step_; }
  void SleepUntil(int64_t reading) override {
    sleeps.push_back(reading);
    if (now_ < reading) now_ = reading + oversleep;
  }
  void Jump(int64_t ticks) { now_ += ticks; }

  std::vector<int64_t> sleeps;
  int64_t oversleep = 0;

 private:
  int64_t frequency_;
  int64_t step_;
  int64_t now_ = 1000000;
};

// Collects the error box's messages instead of showing the box, and leaves
// the application object as it found it.
class ErrorRecorder {
 public:
  ErrorRecorder() {
    tk::Application::Instance().ResetForTests();
    tk::Application::Instance().ErrorBoxHook = [this](const QString&, const QString& m) {
      messages.push_back(m.toStdString());
    };
  }
  ~ErrorRecorder() {
    tk::Application::Instance().ErrorBoxHook = nullptr;
    tk::Application::Instance().ResetForTests();
  }
  std::vector<std::string> messages;
};

}  // namespace olvenk::testing
