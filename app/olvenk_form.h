// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: setup controls, the run sequencer with its frame clock,
// and the review controls of the results screen.
#pragma once

#include <QIcon>
#include <QWidget>
#include <string>

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"
#include "app/olvenk2.h"
#include "toolkit/canvas.h"
#include "toolkit/clock.h"
#include "toolkit/controls.h"
#include "toolkit/scheduling.h"

namespace olvenk {

// What a study of several runs adds to the window's flow (app/session.h). The
// window calls these on its one thread; without a session nothing changes.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  // Start was clicked on the setup screen.
  virtual void RunStarted() = 0;
  // The new record is saved and analysed; the results screen is up. note is
  // empty, or the error that kept its frame log from being written.
  virtual void RunSaved(const std::string& note) = 0;
  // A step of the run failed with this message (the error box shows it).
  virtual void StepFailed(const std::string& message) = 0;
  // STOP on the results screen: true when the session went on to another
  // run's setup screen, false to end the program.
  virtual bool StopClicked() = 0;
  // R on the results screen: the run just saved stays as it is and the row
  // runs again under a new name. True when the session put that row's setup
  // screen up; false where nothing can be run again (the key then does nothing).
  virtual bool RepeatClicked() { return false; }
  // Whether the participant sees this run's results screen; when not, the
  // model still runs (for the fit error) and RunSaved comes with nothing drawn.
  virtual bool ShowsResults() const { return true; }
};

class TOlvenkForm : public QWidget {
 public:
  // The state objects and the counter outlive the window.
  TOlvenkForm(Olvenk2& state, analysis::Analyze& analysis, tk::Counter& counter);

  // Controls, in the order of the window layout.
  tk::PushButton* Start;
  tk::Label* Label3;
  tk::Label* Label5;
  tk::Edit* DATASETFILE;
  tk::Label* Label1;
  tk::Label* Label2;
  tk::SpinEdit* EditGain;
  tk::SpinEdit* EditDelay;
  tk::SpinEdit* EditRef;
  tk::PushButton* Legends;
  tk::SpinEdit* EditLeak;
  tk::SpinEdit* EditDiff;
  tk::SpinEdit* EditDist;
  tk::RadioButton* RadioButton1;
  tk::Label* Label6;
  tk::PushButton* auto_;  // "auto" is a keyword; the object name is "auto"
  tk::PushButton* Expand;
  tk::TrackBar* TrackBar1;
  tk::PushButton* Fit;

  // Event handlers.
  void getmouse(int x, int y);
  void Createtrack();
  void StartClick();
  void EditGainChange();
  void EditDelayChange();
  void EditLeakChange();
  void EditRefChange();
  void EditDiffChange();
  void EditDistChange();
  void RadioButton1Click();
  void autoClick();
  void ExpandClick();
  void TrackBar1Change();
  void FitClick();

  // The sequencer step and the frame clock. AppIdle leaves `done` false
  // while a phase has steps to pace, true on the review screen (and after a
  // failed step), where only events cause work.
  void StepRun();
  void AppIdle(bool& done);

  // The priority switch of the tracking phase (tests give it fake calls).
  tk::RunPriority& Priority() { return priority_; }

  tk::Canvas& Canvas() { return canvas_; }
  Olvenk2& State() { return s_; }
  analysis::Analyze& Analysis() { return a_; }

  // DrawResults on this window, pushed to the screen at once.
  void Redraw();

  // A study session's hooks (not owned; null for none).
  void SetSessionHooks(SessionHooks* hooks) { session_ = hooks; }
  // A study's setup screen for its next run: the given values shown and
  // fixed (FILE NAME, DIFFICULTY, DISTURBANCE NUM and NEW RUN, checked, cannot
  // be changed), the review controls back at their start values and the run's
  // state fresh. Also used for a session's first run, after Createtrack.
  void ShowSetupForRun(int difficulty, int disturbance, const std::string& name);

  // Shows the window maximized; without a window manager that would maximize
  // it, sizes it to the screen's available area instead. Returns once the
  // window is on screen with its final size. User input that arrives
  // meanwhile is left queued for the event loop, which runs after Createtrack.
  void ShowMaximizedAndSettle();

 protected:
  // Auto's and Fit's tooltips open below STOP's row (see the .cpp).
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  // R on a study's results screen (SessionHooks::RepeatClicked); every other
  // key, and R without a study, goes where it always went.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // After a failed step: nothing more runs; "STOP" ends the program.
  void EnterStopped();
  void ShowSetupAgain();
  void HideReviewControls();
  // What every parameter change does: the model over the whole run, then the screen.
  void RunModelAndRedraw();
  analysis::Params ShownParams() const;  // the four spin edits' values

  Olvenk2& s_;
  analysis::Analyze& a_;
  tk::Counter& counter_;
  tk::Canvas canvas_;
  tk::RunPriority priority_{tk::SystemScheduling()};
  int64_t tracking_cpu_start_ns_ = 0;  // this thread's CPU time when the run began
  SessionHooks* session_ = nullptr;
  std::string frame_log_error_;
};

// The program's icon, the same picture as the menu entry's (title bar, task list).
QIcon ProgramIcon();

// The window's title after Fit: "Fit: Gain*10 4.38, Delay 7, Leak*100 0.00,
// Ref*10 10", gain and leak to two decimals (never "-0.00"). At gain 0, where
// delay and reference change nothing, it says so instead of giving them.
std::string FitCaption(const analysis::FitPoint& best);

}  // namespace olvenk
