// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/olvenk_form.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "analysis/fit_engine.h"
#include "analysis/fit_error.h"
#include "analysis/gain_fit.h"
#include "analysis/model.h"
#include "analysis/parameters.h"
#include "analysis/results.h"
#include "app/disturbances.h"
#include "app/frame_clock.h"
#include "app/frame_log.h"
#include "app/record_writer.h"
#include "app/tracking.h"
#include "toolkit/application.h"
#include "toolkit/fileio.h"
#include "toolkit/errors.h"

namespace olvenk {
namespace {

QPalette WhiteText(QPalette p) {
  p.setColor(QPalette::WindowText, Qt::white);
  return p;
}

// The window's controls paint a face of their own on the black client area,
// as native controls do.
void GiveButtonFace(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, QColor(240, 240, 240));
  p.setColor(QPalette::WindowText, Qt::black);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

void SetVisible(std::initializer_list<QWidget*> widgets, bool visible) {
  for (QWidget* w : widgets) w->setVisible(visible);
}

// The index rule of the Start click: the shown number itself, or the fallback
// when the text is not a whole number, clamped to the table's range.
int32_t IndexFromText(const std::string& text, int32_t fallback, int32_t max) {
  int32_t v = fallback;
  if (!tk::TryStrToInt(text, v)) v = fallback;
  return std::clamp(v, 0, max);
}

tk::SpinEdit* NewParameterEdit(QWidget* parent, const analysis::param::Parameter& p) {
  return new tk::SpinEdit(parent, p.min, p.max, p.initial, false);
}

// Whether a window manager runs on the window's X server: one names its check
// window in the root window's _NET_SUPPORTING_WM_CHECK, and that window names
// itself (a manager that quit may leave the root's property behind). Empty
// off X, where nothing can be asked.
std::optional<bool> WindowManagerRunning(QWidget& window) {
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return std::nullopt;
  constexpr const char* kCheck = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t* atom_reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(kCheck), kCheck), nullptr);
  const xcb_atom_t check = atom_reply ? atom_reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(atom_reply);
  if (check == XCB_ATOM_NONE) return false;  // never set on this server
  // The window a window's property names, if it holds one.
  auto named = [&](xcb_window_t w) -> std::optional<xcb_window_t> {
    xcb_generic_error_t* error = nullptr;  // a window gone: no manager
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, check, XCB_ATOM_WINDOW, 0, 1), &error);
    std::free(error);
    std::optional<xcb_window_t> value;
    if (r && r->type == XCB_ATOM_WINDOW && r->format == 32 && xcb_get_property_value_length(r) >= 4)
      value = *static_cast<const xcb_window_t*>(xcb_get_property_value(r));
    std::free(r);
    return value;
  };
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window.winId()), nullptr);
  if (!tree) return std::nullopt;
  const xcb_window_t root = tree->root;
  std::free(tree);
  const std::optional<xcb_window_t> manager = named(root);
  return manager && named(*manager) == manager;
}

class FormGainHost : public analysis::FitGainHost {
 public:
  explicit FormGainHost(TOlvenkForm& form) : form_(form) {}
  int32_t GainMin() override { return form_.EditGain->MinValue(); }
  int32_t GainMax() override { return form_.EditGain->MaxValue(); }
  void SetGainValue(int64_t value) override { form_.EditGain->SetValue(value); }
  void Redraw() override { form_.Redraw(); }
  // The platform hands a new title to the window system at once, as a
  // repaint pushes its pixels; nothing here may run the event loop, which
  // would dispatch the user's input in the middle of the search.
  void SetCaption(const std::string& caption) override { form_.setWindowTitle(QString::fromStdString(caption)); }

 private:
  TOlvenkForm& form_;
};

}  // namespace

QIcon ProgramIcon() {
  // The menu entry's icon, packaging/olvenk.svg, drawn here as well: this
  // Qt has no SVG reader, and a build tree has no installed icon to load.
  // The picture is the tracking display: the red target mark's two halves,
  // the green cursor bar below the gap, on black (a 128 x 128 design).
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::black);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 128.0, size / 128.0);
    p.setPen(Qt::NoPen);
    p.fillRect(QRectF(4, 52, 40, 8), QColor(255, 0, 0));
    p.fillRect(QRectF(84, 52, 40, 8), QColor(255, 0, 0));
    p.fillRect(QRectF(44, 68, 40, 8), QColor(0, 255, 0));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

TOlvenkForm::TOlvenkForm(Olvenk2& state, analysis::Analyze& analysis, tk::Counter& counter)
    : QWidget(nullptr), s_(state), a_(analysis), counter_(counter), canvas_(0, 0, this) {
  setObjectName("OlvenkForm");
  setWindowTitle("OlvenkForm");
  setWindowIcon(ProgramIcon());
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_StaticContents);
  setMouseTracking(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::black);
  setPalette(p);
  setFont(tk::DefaultFont());
  setCursor(Qt::DragMoveCursor);
  // Restored bounds; the window opens maximized.
  move(163, 196);
  resize(609, 370);

  Start = new tk::PushButton(this, "Start");
  tk::Place(Start, "Start", 720, 8, 75, 25);
  Label3 = new tk::Label(this, "DIFFICULTY, 1.-3");
  tk::Place(Label3, "Label3", 56, 16, 85, 13);
  Label5 = new tk::Label(this, "DISTURBANCE NUM, 1-10");
  tk::Place(Label5, "Label5", 8, 48, 132, 13);
  DATASETFILE = new tk::Edit(this, "JUNK");
  tk::Place(DATASETFILE, "DATASETFILE", 8, 120, 225, 21);
  Label1 = new tk::Label(this, " FILE NAME (No extension)");
  tk::Place(Label1, "Label1", 40, 104, 130, 13);
  Label2 = new tk::Label(this, "(Stored in working directory with .dat extension))");
  tk::Place(Label2, "Label2", 8, 144, 225, 13);
  EditGain = NewParameterEdit(this, analysis::param::kGain);
  tk::Place(EditGain, "EditGain", 208, 8, 49, 22);
  EditDelay = NewParameterEdit(this, analysis::param::kDelay);
  tk::Place(EditDelay, "EditDelay", 272, 8, 49, 22);
  EditRef = NewParameterEdit(this, analysis::param::kRef);
  tk::Place(EditRef, "EditRef", 400, 8, 49, 22);
  // The labels of analysis::param::kAll, spaced to stand under their edits.
  Legends = new tk::PushButton(this, "Gain*10         Delay           Leak*100       Ref*10  ");
  tk::Place(Legends, "Legends", 208, 32, 241, 17);
  EditLeak = NewParameterEdit(this, analysis::param::kLeak);
  tk::Place(EditLeak, "EditLeak", 336, 8, 49, 22);
  EditDiff = new tk::SpinEdit(this, 1, 3, 1, true);
  tk::Place(EditDiff, "EditDiff", 152, 8, 41, 22);
  EditDist = new tk::SpinEdit(this, 1, 10, 1, true);
  tk::Place(EditDist, "EditDist", 152, 40, 41, 22);
  RadioButton1 = new tk::RadioButton(this, "RadioButton1");
  tk::Place(RadioButton1, "RadioButton1", 168, 72, 113, 17);
  Label6 = new tk::Label(this, "NEW RUN");
  tk::Place(Label6, "Label6", 88, 72, 53, 13);
  auto_ = new tk::PushButton(this, "Auto");
  tk::Place(auto_, "auto", 464, 0, 57, 17);
  Expand = new tk::PushButton(this, "Expand");
  tk::Place(Expand, "Expand", 587, 0, 49, 17);
  TrackBar1 = new tk::TrackBar(this, 0, 2800);
  tk::Place(TrackBar1, "TrackBar1", 475, 24, 150, 25);
  Fit = new tk::PushButton(this, "Fit");
  tk::Place(Fit, "Fit", 645, 0, 57, 17);
  auto_->setToolTip(
      "Searches Gain*10 for the smallest error, starting from the spin edit's value;\n"
      "Delay, Leak*100 and Ref*10 stay as they are. Each trial shows in the caption.");
  Fit->setToolTip(
      "Fits all four parameters at once: every Delay 0..16 with every Ref*10 level,\n"
      "Gain*10 0..200 and Leak*100 0..100 as real numbers, as olvenk-fit --fit-all does.");
  auto_->installEventFilter(this);
  Fit->installEventFilter(this);

  // Label colours on the black client area; the two setup labels are
  // vertically centred in their boxes.
  for (tk::Label* l : {Label3, Label5, Label1, Label2}) l->setPalette(WhiteText(l->palette()));
  // Labels size themselves to their text, so a wider font never clips one.
  for (tk::Label* l : {Label3, Label5, Label1, Label2, Label6}) {
    l->resize(std::max(l->width(), l->fontMetrics().horizontalAdvance(l->text())), l->height());
  }
  Label3->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Label5->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // "NEW RUN" has no colour of its own: light grey reads well on black.
  QPalette grey = Label6->palette();
  grey.setColor(QPalette::WindowText, QColor(192, 192, 192));
  Label6->setPalette(grey);
  GiveButtonFace(RadioButton1);
  GiveButtonFace(TrackBar1);

  // Keyboard tab order.
  QWidget* order[] = {Start, DATASETFILE, EditGain, EditDelay, EditLeak, EditRef, Legends,
                      EditDiff, EditDist, RadioButton1, auto_, Expand, TrackBar1, Fit};
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  // The window is shown before creation finishes (its maximized size is
  // only known then); keep the review controls from flashing up meanwhile.
  HideReviewControls();

  Start->OnClick = [this] { StartClick(); };
  EditGain->OnChange = [this] { EditGainChange(); };
  EditDelay->OnChange = [this] { EditDelayChange(); };
  EditLeak->OnChange = [this] { EditLeakChange(); };
  EditRef->OnChange = [this] { EditRefChange(); };
  EditDiff->OnChange = [this] { EditDiffChange(); };
  EditDist->OnChange = [this] { EditDistChange(); };
  RadioButton1->OnClick = [this] { RadioButton1Click(); };
  auto_->OnClick = [this] { autoClick(); };
  Expand->OnClick = [this] { ExpandClick(); };
  TrackBar1->OnChange = [this] { TrackBar1Change(); };
  Fit->OnClick = [this] { FitClick(); };
}

void TOlvenkForm::ShowMaximizedAndSettle() {
  // The window is on screen before Createtrack has run: a click or key in
  // that time would reach controls whose state creation then overwrites
  // (a checked NEW RUN with NewRun false; a Start that creation undoes). The
  // user's input stays in the window system's queue, in order, and the event
  // loop hands it on once creation has finished.
  const auto without_input = QEventLoop::ExcludeUserInputEvents;
  showMaximized();
  QElapsedTimer timer;
  timer.start();
  // Wait until the window is on screen, then give a window manager a moment
  // to apply the maximized size.
  while (!(windowHandle() && windowHandle()->isExposed()) && timer.elapsed() < 3000) {
    QCoreApplication::processEvents(without_input, 50);
  }
  // isMaximized() only says what was asked for: without a window manager
  // (a kiosk lab machine) nothing maximizes the window, so ask the X server.
  const bool managed = WindowManagerRunning(*this).value_or(true);
  QElapsedTimer settle;
  settle.start();
  while (managed && settle.elapsed() < 300) QCoreApplication::processEvents(without_input, 50);
  if (!managed || !isMaximized()) {
    // Nothing maximized it: take the available area ourselves.
    setGeometry(screen()->availableGeometry());
    settle.restart();
    while (settle.elapsed() < 200) QCoreApplication::processEvents(without_input, 50);
  }
}

void TOlvenkForm::Createtrack() {
  try {
    s_.HandlePos = 0;
    s_.HalfHeight = (height() + 1) / 2;
    s_.HalfWidth = (width() + 1) / 2;
    EditDiff->SetValue(1);
    EditDist->SetValue(5);
    // The paths are scaled to this window's height and every later run in the
    // folder uses them: say for which height and where they were made.
    if (MakeDisturbances(s_, a_)) {
      std::cerr << "olvenk: built " << kTableFileName << " for a window " << height() << " pixels high in "
                << QDir::currentPath().toStdString() << std::endl;
    }
  } catch (...) {
    // Without tables no run can be made: leave only the way out.
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->hide();
    Start->setText("STOP");
    Start->show();
    setCursor(Qt::ArrowCursor);
    s_.RunPhase = rpStopped;
    throw;
  }
  s_.DifficultyIndex = 1;
  s_.DisturbanceIndex = 5;
  s_.FrameIndex = -kLeadInFrames;
  s_.RunPhase = rpWaiting;
  HideReviewControls();
  s_.TickFrequency = counter_.Frequency();
  s_.LastTick = counter_.Reading();
  s_.FrameRate = 60;
  tk::Application::Instance().SetIdleHandler([this](bool& done) { AppIdle(done); });
  s_.NewRun = false;
}

void TOlvenkForm::StartClick() {
  // Only the setup screen's button starts a run; wherever else it shows, it
  // is STOP.
  if (s_.RunPhase != rpWaiting) {
    if (session_ && s_.RunPhase == rpReview && session_->StopClicked()) return;
    tk::Application::Instance().Terminate();
    return;
  }
  const std::string typed = DATASETFILE->Text();
  s_.DataFileName = (typed.empty() ? std::string("NoName") : typed) + ".dat";
  s_.DifficultyIndex = IndexFromText(EditDiff->Text(), 1, kDifficulties - 1);
  s_.DisturbanceIndex = IndexFromText(EditDist->Text(), 5, kDisturbances - 1);
  // The indices are fixed for the run. Hiding a spin edit that holds the
  // focus clamps its text (25 becomes 10), and that change must not reach them.
  EditDiff->OnChange = nullptr;
  EditDist->OnChange = nullptr;
  SetVisible({DATASETFILE, Label1, Label2, EditDiff, EditDist, Label3, Label5, Label6}, false);
  setCursor(Qt::BlankCursor);
  Start->hide();
  RadioButton1->hide();
  s_.FrameRate = 60;
  a_.Expanded = false;
  s_.RunPhase = rpTracking;
  if (session_) session_->RunStarted();
}

void TOlvenkForm::RadioButton1Click() { s_.NewRun = RadioButton1->isChecked(); }

void TOlvenkForm::EditDiffChange() { s_.DifficultyIndex = EditDiff->Value(); }

void TOlvenkForm::EditDistChange() { s_.DisturbanceIndex = EditDist->Value(); }

void TOlvenkForm::getmouse(int /*x*/, int y) {
  HandleMouseMove(s_, y);
  // What arrived when, for the frame log.
  s_.PointerY = y;
  s_.PointerTick = counter_.Reading();
  s_.PointerSeen = true;
}

void TOlvenkForm::HideReviewControls() {
  SetVisible({EditGain, EditDelay, EditLeak, EditRef, Legends, auto_, Expand, TrackBar1, Fit}, false);
}

void TOlvenkForm::EnterStopped() {
  s_.RunPhase = rpStopped;
  Start->setText("STOP");
  Start->show();
  setCursor(Qt::ArrowCursor);
}

void TOlvenkForm::StepRun() {
  try {
    switch (s_.RunPhase) {
      case rpWaiting:
        break;
      case rpTracking:
        if (!s_.NewRun) {
          s_.RunPhase = rpSaveAndLoad;
        } else {
          if (s_.TrackingTicks.empty()) {
            // One reading per frame and the one that began the first.
            s_.TrackingTicks.reserve(kLeadInFrames + kSamples + 1);
            s_.TrackingTicks.push_back(s_.LastTick);
            s_.ShownFrames.reserve(kLeadInFrames + kSamples);
          }
          const int32_t frame = s_.FrameIndex;
          const bool more = TrackFrame(s_, canvas_);
          s_.ShownFrames.push_back(
              {frame, s_.LastTarget, s_.LastCursor, s_.PointerY, s_.PointerTick, s_.PointerSeen});
          if (!more) s_.RunPhase = rpSaveAndLoad;
        }
        break;
      case rpSaveAndLoad:
        if (s_.NewRun) {
          // SIGTERM, SIGHUP or Ctrl-C now would cost the run: it ends the
          // program once the record (or its rescue) and the frame log are out.
          const tk::DeferTermination finish_the_save;
          SaveRun(s_, a_);
          // The record is safe; a frame log that cannot be written is
          // reported and the analysis goes on.
          frame_log_error_.clear();
          tk::Guard([&] {
            try {
              SaveFrameLog(s_);
            } catch (const std::exception& e) {
              frame_log_error_ = e.what();
              throw;
            }
          });
        }
        analysis::PrepareAnalysis(a_, s_.DataFileName, height(), ShownParams());
        s_.FrameRate = 10000;
        s_.RunPhase = rpFirstModel;
        break;
      case rpFirstModel:
        if (session_ && s_.NewRun && !session_->ShowsResults()) {
          // The fit error as the results screen would show it, for the log.
          analysis::RunModel(a_);
          analysis::UpdateFitError(a_);
        } else {
          RunModelAndRedraw();
        }
        s_.RunPhase = rpShowControls;
        break;
      case rpShowControls:
        if (session_ && s_.NewRun && !session_->ShowsResults()) {
          s_.RunPhase = rpReview;
          session_->RunSaved(frame_log_error_);
          break;
        }
        SetVisible({auto_, Expand, TrackBar1, Fit, EditGain, EditDelay, EditLeak, EditRef, Legends, Start}, true);
        Start->setText("STOP");
        setCursor(Qt::ArrowCursor);
        s_.RunPhase = rpReview;
        if (session_ && s_.NewRun) session_->RunSaved(frame_log_error_);
        break;
      case rpSetupAgain:
        ShowSetupAgain();
        break;
      default:  // rpReview and the stopped state: only control events cause work
        break;
    }
  } catch (const tk::EInOutError& e) {
    // A stored record that cannot be opened or read (most often a mistyped
    // name): no run is at stake, so after the error box the setup screen
    // comes back for the user to correct the name.
    if (s_.RunPhase == rpSaveAndLoad && !s_.NewRun) {
      s_.RunPhase = rpSetupAgain;
    } else {
      EnterStopped();
      if (session_) session_->StepFailed(e.what());
    }
    throw;
  } catch (const std::exception& e) {
    // The failed step is not retried; the error box (shown by the loop) is
    // seen once and "STOP" is the way out.
    EnterStopped();
    if (session_) session_->StepFailed(e.what());
    throw;
  } catch (...) {
    EnterStopped();
    if (session_) session_->StepFailed("Unknown error");
    throw;
  }
}

void TOlvenkForm::ShowSetupAgain() {
  EditDiff->OnChange = [this] { EditDiffChange(); };
  EditDist->OnChange = [this] { EditDistChange(); };
  SetVisible({DATASETFILE, Label1, Label2, EditDiff, EditDist, Label3, Label5, Label6, Start, RadioButton1}, true);
  Start->setText("Start");
  setCursor(Qt::DragMoveCursor);
  // The name stays as typed, the text cursor at its end, ready for the fix.
  DATASETFILE->setFocus();
  DATASETFILE->end(false);
  s_.RunPhase = rpWaiting;
}

void TOlvenkForm::AppIdle(bool& done) {
  done = false;
  const bool tracking = s_.RunPhase == rpTracking && s_.NewRun;
  // The priority is raised as soon as a new run is chosen, so that the Start
  // click and the first frame, which share the run's first period, already
  // have it; it drops when the tracking phase ends, and on the next call after
  // a step that failed.
  const bool run_ahead = s_.NewRun && (s_.RunPhase == rpWaiting || tracking);
  if (!run_ahead) {
    if (!priority_.Restore()) std::cerr << "olvenk: scheduling " << priority_.Description() << std::endl;
  } else if (!priority_.Raised() && s_.TrackingTicks.empty()) {
    priority_.Raise();
  }
  if (s_.RunPhase == rpReview || s_.RunPhase == rpStopped) {
    // No step has work from here on; only events do. Let the loop sleep until
    // the next one instead of polling for work that never comes.
    StepRun();
    done = true;
    return;
  }
  if (tracking && s_.TrackingTicks.empty()) tracking_cpu_start_ns_ = ThreadCpuNanoseconds();
  StepRun();
  // A frame on screen (a tracking step) must begin on its deadline; where
  // none is drawn the wait may sleep all the way.
  const int64_t now = WaitFrame(counter_, s_.TickFrequency, s_.FrameRate, s_.LastTick, tracking);
  s_.LastTick = now;
  if (tracking) {
    s_.TrackingTicks.push_back(now);
    if (s_.RunPhase != rpTracking) {
      // Back to the usual scheduling before the next step writes the record.
      priority_.Restore();
      const double cpu_s = static_cast<double>(ThreadCpuNanoseconds() - tracking_cpu_start_ns_) / 1e9;
      s_.Scheduling = priority_.Description();
      s_.TimingLine = FormatTimingReport(s_.TrackingTicks, s_.TickFrequency, s_.Scheduling, cpu_s);
      std::cerr << s_.TimingLine << std::endl;
    }
  }
}

void TOlvenkForm::ShowSetupForRun(int difficulty, int disturbance, const std::string& name) {
  // A fresh run: the frame counter, its timing and the frame log start over.
  s_.FrameIndex = -kLeadInFrames;
  s_.TrackingTicks.clear();
  s_.ShownFrames.clear();
  s_.TimingLine.clear();
  s_.Scheduling.clear();
  s_.FrameRate = 60;
  s_.RunPhase = rpWaiting;
  // The review controls go back to their start values without running the
  // model over the last run.
  HideReviewControls();
  namespace param = analysis::param;
  for (auto [edit, value] : {std::pair{EditGain, param::kGain.initial}, {EditDelay, param::kDelay.initial},
                             {EditLeak, param::kLeak.initial}, {EditRef, param::kRef.initial}}) {
    edit->SetValueQuietly(value);
  }
  TrackBar1->SetValueQuietly(0);
  a_.Expanded = false;
  a_.ViewOffset = 0;
  Expand->setText("Expand");
  canvas_.SetBrushColor(tk::kBlack);
  canvas_.FillRect(0, 0, width(), height());
  canvas_.Present();
  // The setup screen with the run's values (Start reads them from there); the
  // spin edits' handlers were taken away at the last Start click.
  EditDiff->OnChange = [this] { EditDiffChange(); };
  EditDist->OnChange = [this] { EditDistChange(); };
  EditDiff->SetValueQuietly(difficulty);
  EditDist->SetValueQuietly(disturbance);
  DATASETFILE->setText(QString::fromStdString(name));
  RadioButton1->setChecked(true);
  s_.NewRun = true;
  // The row fixes them: a name typed here could replace another run's record,
  // and a changed table would not be the row's condition.
  // Their values stay as legible as the enabled ones'.
  for (QWidget* w : {static_cast<QWidget*>(DATASETFILE), static_cast<QWidget*>(EditDiff),
                     static_cast<QWidget*>(EditDist), static_cast<QWidget*>(RadioButton1)}) {
    QPalette p = w->palette();
    p.setColor(QPalette::Disabled, QPalette::Text, p.color(QPalette::Active, QPalette::Text));
    w->setPalette(p);
    w->setEnabled(false);
  }
  Start->setText("Start");
  SetVisible({Label3, Label5, Label1, Label2, Label6, DATASETFILE, EditDiff, EditDist, RadioButton1, Start}, true);
  setCursor(Qt::DragMoveCursor);
}

void TOlvenkForm::Redraw() {
  analysis::DrawResults(a_, canvas_);
  canvas_.Present();
}

void TOlvenkForm::RunModelAndRedraw() {
  analysis::RunModel(a_);
  Redraw();
}

void TOlvenkForm::EditGainChange() {
  a_.Gain = EditGain->Value();
  RunModelAndRedraw();
}

void TOlvenkForm::EditDelayChange() {
  a_.Delay = EditDelay->Value();
  RunModelAndRedraw();
}

void TOlvenkForm::EditLeakChange() {
  a_.Leak = EditLeak->Value();
  RunModelAndRedraw();
}

void TOlvenkForm::EditRefChange() {
  a_.Reference = EditRef->Value();
  RunModelAndRedraw();
}

void TOlvenkForm::ExpandClick() {
  a_.Expanded = !a_.Expanded;
  Expand->setText(a_.Expanded ? "Narrow" : "Expand");
  if (!a_.Expanded) a_.ViewOffset = 0;
  Redraw();
}

void TOlvenkForm::TrackBar1Change() {
  if (a_.Expanded) {
    a_.ViewOffset = TrackBar1->value();
    RunModelAndRedraw();
  } else {
    a_.ViewOffset = 0;
  }
}

void TOlvenkForm::autoClick() {
  // The search runs to its end before any input is handled; the user
  // watches it without being able to disturb it.
  tk::Application::Instance().RunWithoutInput([this] {
    FormGainHost host(*this);
    analysis::FitGain(a_, host);
    Redraw();
  });
}

void TOlvenkForm::FitClick() {
  // Like Auto, the fit runs to its end before any input is handled.
  tk::Application::Instance().RunWithoutInput([this] {
    QElapsedTimer clock;
    clock.start();
    qint64 shown_at = -1;
    // A fit that has run for 0.2 s shows how far it is, and keeps showing it.
    auto progress = [&](double done) {
      const qint64 now = clock.elapsed();
      if (now < 200 || (shown_at >= 0 && now - shown_at < 50)) return;
      shown_at = now;
      // The title reaches the window system at once; running the event loop
      // here would hand the user's input on in the middle of the fit.
      setWindowTitle(QStringLiteral("Fit %1%").arg(static_cast<int>(done * 100)));
    };
    const analysis::FitPoint best =
        analysis::FitFromSpins(a_, ShownParams(), std::max(1u, std::thread::hardware_concurrency()), progress);
    analysis::ApplyFit(a_, best);
    RunModelAndRedraw();
    // The spin edits show the nearest whole values; their handlers stay out
    // of it, or the model would run again at the rounded values.
    EditGain->SetValueQuietly(tk::Round(best.params.gain));
    EditDelay->SetValueQuietly(best.params.delay);
    EditLeak->SetValueQuietly(tk::Round(best.params.leak));
    EditRef->SetValueQuietly(best.params.reference);
    setWindowTitle(QString::fromStdString(FitCaption(best)));
  });
}

std::string FitCaption(const analysis::FitPoint& best) {
  auto two_decimals = [](double v) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2).ptr;
    std::string s(text, end);
    return s == "-0.00" ? std::string("0.00") : s;
  };
  // Named as under the spin edits, in their units, so that no one reads the
  // gain as ten times what it is.
  using namespace analysis::param;
  const analysis::Params& p = best.params;
  // At gain 0 the model never reads its error, so no delay or reference
  // fits better than another: the search's first one is no result.
  if (p.gain == 0) {
    return std::string("Fit: ") + kGain.label + " 0.00 (the lower limit), " + kLeak.label + " " +
           two_decimals(p.leak) + "; " + kDelay.label + " and " + kRef.label + " have no effect at gain 0";
  }
  return std::string("Fit: ") + kGain.label + " " + two_decimals(p.gain) + ", " + kDelay.label + " " +
         std::to_string(p.delay) + ", " + kLeak.label + " " + two_decimals(p.leak) + ", " + kRef.label + " " +
         std::to_string(p.reference);
}

analysis::Params TOlvenkForm::ShownParams() const {
  return {static_cast<double>(EditGain->Value()), EditDelay->Value(), static_cast<double>(EditLeak->Value()),
          EditRef->Value()};
}

bool TOlvenkForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ToolTip || (watched != auto_ && watched != Fit))
    return QWidget::eventFilter(watched, event);
  // Shown at the pointer, as usual, the wide tip of a button on the top row
  // would lie over STOP and take the click meant for it: open it below STOP's
  // row instead, at the pointer's column. Qt puts a tip a cursor's height
  // (or beside a large cursor) below the point given, so below STOP either way.
  auto* button = static_cast<QWidget*>(watched);
  const QPoint pointer = button->mapTo(this, static_cast<QHelpEvent*>(event)->pos());
  const int below = std::max(button->geometry().bottom(), Start->geometry().bottom()) + 1;
  QToolTip::showText(mapToGlobal(QPoint(pointer.x(), below)), button->toolTip(), button, button->rect());
  return true;
}

void TOlvenkForm::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  canvas_.PaintTo(painter, event->rect() & canvas_.Image().rect());
  // Anything beyond the image (never drawn yet) is the black background.
  const QRegion rest = QRegion(event->rect()) - QRegion(canvas_.Image().rect());
  for (const QRect& r : rest) painter.fillRect(r, Qt::black);
}

void TOlvenkForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  canvas_.Resize(width(), height());
}

void TOlvenkForm::mouseMoveEvent(QMouseEvent* event) {
  tk::Guard([&] { getmouse(event->position().toPoint().x(), event->position().toPoint().y()); });
}

void TOlvenkForm::keyPressEvent(QKeyEvent* event) {
  // A key the focused control does not take comes up to the window. Only the
  // results screen of a new run has a row to run again; Shift (or Caps Lock)
  // is the same key, a chord with Ctrl or Alt is not.
  const bool plain = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
  if (session_ && event->key() == Qt::Key_R && plain && s_.RunPhase == rpReview && s_.NewRun &&
      session_->ShowsResults()) {
    event->accept();
    tk::Guard([&] { session_->RepeatClicked(); });
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace olvenk
