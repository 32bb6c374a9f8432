// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A study session in the window, run with a counter the test controls: the
// rows one after another, records never replaced, the session log, the frame
// log against the timing line.
#include "app/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "analysis/model.h"
#include "analysis/record_format.h"
#include "app/disturbances.h"
#include "app/olvenk_form.h"
#include "app/participant_dialog.h"
#include "app/session_log.h"
#include "form_fixture.h"
#include "test_util.h"
#include "toolkit/application.h"

namespace olvenk {
namespace {

using testutil::ReadWholeFile;

bool Exists(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::string f;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(f);
      f.clear();
    } else {
      f += c;
    }
  }
  out.push_back(f);
  return out;
}

class StudyTest : public ::testing::Test {
 protected:
  // One window and session over the protocol text, as main sets them up.
  void Open(const std::string& protocol_text, std::optional<RunOrder> order = std::nullopt,
            const std::string& id = "P07") {
    ASSERT_TRUE(testutil::WriteWholeFile("study.csv", protocol_text));
    Protocol p = LoadProtocol("study.csv");
    AssignParticipant(p, id);
    if (order || p.order) ApplyOrder(p, order ? *order : *p.order);
    state = std::make_unique<Olvenk2>();
    analysis = std::make_unique<analysis::Analyze>();
    session = std::make_unique<StudySession>(std::move(p), *state, *analysis);
    std::ostringstream err;
    begun = session->Begin(err);
    begin_messages = err.str();
    if (!begun) return;
    form = std::make_unique<TOlvenkForm>(*state, *analysis, counter);
    form->resize(1000, 600);
    form->Canvas().Resize(1000, 600);
    tk::Guard([&] { form->Createtrack(); });
    session->Attach(*form);
  }
  void Close() {
    if (session) session->Finish();
    form.reset();
    session.reset();
  }
  ~StudyTest() override { Close(); }

  void Idle() {
    bool done = true;
    tk::Guard([&] { form->AppIdle(done); });
  }

  // Start, 3800 frames (a few of them late), and on to the results screen.
  void RunOnce(int handle) {
    form->StartClick();
    for (int frame = 0; frame < 3800; ++frame) {
      state->HandlePos = handle;
      if (frame == 100 || frame == 2000) counter.Jump(200000);  // a 20 ms stall
      Idle();
    }
    for (int i = 0; i < 4 && state->RunPhase != rpReview; ++i) Idle();
  }

  void ExpectSetupScreen(int difficulty, int disturbance, const std::string& name, const std::string& title) {
    EXPECT_EQ(state->RunPhase, rpWaiting);
    EXPECT_EQ(form->EditDiff->Text(), std::to_string(difficulty));
    EXPECT_EQ(form->EditDist->Text(), std::to_string(disturbance));
    EXPECT_EQ(form->DATASETFILE->Text(), name);
    EXPECT_TRUE(form->RadioButton1->isChecked());
    EXPECT_TRUE(state->NewRun);
    EXPECT_EQ(form->windowTitle().toStdString(), title);
    EXPECT_EQ(form->Start->text(), "Start");
    for (QWidget* w : std::initializer_list<QWidget*>{form->Label3, form->Label5, form->Label1, form->Label2,
                                                      form->Label6, form->DATASETFILE, form->EditDiff,
                                                      form->EditDist, form->RadioButton1, form->Start})
      EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
    for (QWidget* w : std::initializer_list<QWidget*>{form->EditGain, form->auto_, form->Expand, form->TrackBar1,
                                                      form->Legends})
      EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
  }

  testutil::ScopedTempCwd cwd;
  testing::ErrorRecorder recorder;
  testing::FakeCounter counter{10000000, 1000};
  std::unique_ptr<Olvenk2> state;
  std::unique_ptr<analysis::Analyze> analysis;
  std::unique_ptr<StudySession> session;
  std::unique_ptr<TOlvenkForm> form;
  bool begun = false;
  std::string begin_messages;
};

constexpr const char* kTwoRows = "difficulty,disturbance,block\n1,4,practice\n3,10,\"main, first\"\n";

TEST_F(StudyTest, RunsEveryRowThenStopEndsTheProgram) {
  Open(kTwoRows);
  ASSERT_TRUE(begun);
  ExpectSetupScreen(1, 4, "P07_01", "olvenk \u2014 P07, run 1 of 2");
  RunOnce(11);
  ASSERT_EQ(state->RunPhase, rpReview);
  const std::string first = ReadWholeFile("P07_01.dat");
  ASSERT_FALSE(first.empty());
  // Whatever was done on the results screen, the next run starts afresh.
  form->EditGain->SetValue(50);
  form->ExpandClick();
  form->StartClick();  // STOP
  EXPECT_FALSE(tk::Application::Instance().Terminated());
  ExpectSetupScreen(3, 10, "P07_02", "olvenk \u2014 P07, run 2 of 2");
  EXPECT_EQ(form->EditGain->Value(), 20) << "the start value";
  EXPECT_EQ(form->Expand->text(), "Expand");
  EXPECT_EQ(state->FrameIndex, -200);
  RunOnce(-7);
  ASSERT_EQ(state->RunPhase, rpReview);
  EXPECT_EQ(ReadWholeFile("P07_01.dat"), first);
  const std::vector<std::string> second = Lines(ReadWholeFile("P07_02.dat"));
  ASSERT_GE(second.size(), 10806u);
  EXPECT_EQ(second[1], "0.000000      -7\r");
  EXPECT_EQ(second[10804], "2\r");  // difficulty 3 is index 2
  EXPECT_EQ(second[10805], "9\r");
  EXPECT_TRUE(Exists("P07_01.frames.csv"));
  EXPECT_TRUE(Exists("P07_02.frames.csv"));
  form->StartClick();
  EXPECT_TRUE(tk::Application::Instance().Terminated());
  EXPECT_TRUE(recorder.messages.empty()) << recorder.messages[0];

  const std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0],
            "run,block,record,difficulty,disturbance,outcome,start,end,frames_late,longest_period_ms,scheduling,"
            "screen_width,screen_height,fit_error_percent");
  const std::vector<std::string> row1 = Fields(log[1]), row2 = Fields(log[2]);
  ASSERT_EQ(row1.size(), 14u);
  ASSERT_EQ(row2.size(), 14u);
  EXPECT_THAT(std::vector<std::string>(row1.begin(), row1.begin() + 6),
              ::testing::ElementsAre("1", "practice", "P07_01.dat", "1", "4", "saved"));
  EXPECT_THAT(std::vector<std::string>(row2.begin(), row2.begin() + 6),
              ::testing::ElementsAre("2", "main, first", "P07_02.dat", "3", "10", "saved"));
  const std::regex iso("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}");
  EXPECT_TRUE(std::regex_match(row2[6], iso)) << row2[6];
  EXPECT_TRUE(std::regex_match(row2[7], iso)) << row2[7];
  EXPECT_EQ(row2[8], "2");  // the two frames made late
  EXPECT_EQ(row2[10], state->Scheduling);
  EXPECT_FALSE(row2[11].empty());
  EXPECT_EQ(std::stod(row2[13]), analysis->FitErrorPercent);
  // The figures are the timing line's.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(state->TimingLine, m, std::regex("max ([0-9.]+) ms; ([0-9]+) frames late")))
      << state->TimingLine;
  EXPECT_EQ(row2[9], m[1].str());
  EXPECT_EQ(row2[8], m[2].str());
}

// A random order, interrupted after two runs and carried on: the same order
// again, the done rows skipped by name, and the log telling the order and
// each row's place, the tables' hash and height and the file's own columns.
TEST_F(StudyTest, AResumedRandomSessionKeepsItsOrderAndLogsIt) {
  const std::string text =
      "# columns: speed\nblock,difficulty,disturbance,speed,name\n"
      "A,1,1,slow,{participant}_{block}{run}\nA,1,2,\"fast, very\",{participant}_{block}{run}\n"
      "A,1,3,,{participant}_{block}{run}\nA,1,4,slow,{participant}_{block}{run}\n";
  Open(text, RunOrder::kRandom, "P10");
  ASSERT_TRUE(begun);
  Protocol want = ParseProtocol("study.csv", text);
  AssignParticipant(want, "P10");
  ApplyOrder(want, RunOrder::kRandom);
  ASSERT_NE(want.rows[0].run, 1) << "the test needs an order other than the file's";
  ExpectSetupScreen(1, want.rows[0].disturbance, want.rows[0].name, "olvenk \u2014 P10, run 1 of 4");
  RunOnce(5);
  form->StartClick();
  ExpectSetupScreen(1, want.rows[1].disturbance, want.rows[1].name, "olvenk \u2014 P10, run 2 of 4");
  RunOnce(6);
  Close();

  Open(text, RunOrder::kRandom, "P10");
  ASSERT_TRUE(begun);
  EXPECT_EQ(begin_messages, "olvenk: run " + std::to_string(want.rows[0].run) + " of 4 (" + want.rows[0].name +
                                ".dat) is done already; skipped\nolvenk: run " + std::to_string(want.rows[1].run) +
                                " of 4 (" + want.rows[1].name + ".dat) is done already; skipped\n");
  ExpectSetupScreen(1, want.rows[2].disturbance, want.rows[2].name, "olvenk \u2014 P10, run 3 of 4");
  RunOnce(7);
  Close();

  const std::vector<std::string> log = Lines(ReadWholeFile("P10.session.csv"));
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0],
            "run,block,record,difficulty,disturbance,outcome,start,end,frames_late,longest_period_ms,scheduling,"
            "screen_width,screen_height,fit_error_percent,order,position,stimuli_sha256,stimuli_height,speed");
  const QByteArray table = QByteArray::fromStdString(ReadWholeFile("Distable"));
  ASSERT_EQ(table.size(), kTableBytes);
  const std::string sha = QCryptographicHash::hash(table, QCryptographicHash::Sha256).toHex().toStdString();
  // Rows: two saved, then (resumed) two skipped and one saved.
  const size_t position[] = {0, 1, 0, 1, 2};
  for (size_t k = 1; k < log.size(); ++k) {
    SCOPED_TRACE(log[k]);
    const std::vector<std::string> f = Fields(log[k]);
    ASSERT_EQ(f.size(), 19u);
    const ProtocolRow& row = want.rows[position[k - 1]];
    EXPECT_EQ(f[0], std::to_string(row.run));
    EXPECT_EQ(f[2], row.name + ".dat");
    EXPECT_EQ(f[14], "random");
    EXPECT_EQ(f[15], std::to_string(position[k - 1] + 1));
    EXPECT_EQ(f[18], row.extra[0]);
    const bool skipped = k == 3 || k == 4;
    EXPECT_EQ(f[5], skipped ? "skipped: already done" : "saved");
    // The first start made the tables for its 600-pixel window; the second
    // found them, and tells the height from their peak.
    EXPECT_EQ(f[16], skipped ? "" : sha);
    EXPECT_EQ(f[17], skipped ? "" : k < 3 ? "600" : "599-600");
  }
}

QWidget* Instructions(TOlvenkForm& form) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return form.findChild<QWidget*>("Instructions");
}

// A row's instructions cover the window, white plain text on black, until a
// key or a click; then its setup screen is there as always. A row with none
// goes to its setup screen at once.
TEST_F(StudyTest, InstructionsComeBeforeTheSetupScreen) {
  Open("difficulty,disturbance,instructions\n1,1,\"<b>Follow</b> the bar,\nplease\"\n1,2,Again\n1,3,\n");
  ASSERT_TRUE(begun);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  const struct {
    int disturbance;
    const char* text;
    std::function<void(QWidget*)> dismiss;
  } rows[] = {
      {1, "<b>Follow</b> the bar,\nplease", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Space); }},
      {2, "Again", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(10, 10)); }},
      {3, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.disturbance);
    QWidget* screen = Instructions(*form);
    ExpectSetupScreen(1, row.disturbance, "P07_0" + std::to_string(row.disturbance),
                      "olvenk \u2014 P07, run " + std::to_string(row.disturbance) + " of 3");
    if (row.text) {
      ASSERT_NE(screen, nullptr);
      EXPECT_TRUE(screen->isVisible());
      EXPECT_EQ(screen->geometry(), form->rect());
      EXPECT_TRUE(screen->hasFocus());
      EXPECT_EQ(screen->palette().color(QPalette::Window), QColor(Qt::black));
      auto* label = screen->findChild<QLabel*>("InstructionsText");
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->text().toStdString(), row.text);
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::white));
      // It follows the window's size.
      form->resize(900, 500);
      EXPECT_EQ(screen->geometry(), QRect(0, 0, 900, 500));
      form->resize(1000, 600);
      row.dismiss(screen);
      EXPECT_EQ(Instructions(*form), nullptr);
    } else {
      EXPECT_EQ(screen, nullptr);
    }
    RunOnce(2);
    ASSERT_EQ(state->RunPhase, rpReview);
    EXPECT_FALSE(form->EditGain->isHidden());
    form->StartClick();
  }
  EXPECT_TRUE(tk::Application::Instance().Terminated());
}

// With results "no" the participant never sees the results: once the record,
// the frame log and the log's row are written the next row's setup screen
// comes (or, after the last row, the program ends); "yes" and "" keep them.
TEST_F(StudyTest, ARowWithoutResultsGoesOnOnceSaved) {
  Open("difficulty,disturbance,results\n1,1,no\n1,2,yes\n1,3,\n1,4,no\n");
  ASSERT_TRUE(begun);
  RunOnce(4);
  ExpectSetupScreen(1, 2, "P07_02", "olvenk \u2014 P07, run 2 of 4");
  EXPECT_TRUE(Exists("P07_01.dat"));
  EXPECT_TRUE(Exists("P07_01.frames.csv"));
  for (int row = 2; row <= 3; ++row) {
    RunOnce(5);
    EXPECT_EQ(state->RunPhase, rpReview) << row;
    EXPECT_FALSE(form->EditGain->isHidden()) << row;
    form->StartClick();
  }
  // The last row: tracked to its end, then nothing more is drawn.
  form->StartClick();
  QImage last_frame;
  for (int frame = 0; frame < 3800; ++frame) {
    Idle();
    if (state->RunPhase == rpSaveAndLoad && last_frame.isNull()) last_frame = form->Canvas().Image().copy();
  }
  for (int i = 0; i < 4; ++i) Idle();
  ASSERT_FALSE(last_frame.isNull());
  EXPECT_TRUE(tk::Application::Instance().Terminated());
  EXPECT_EQ(form->Canvas().Image(), last_frame) << "the results were drawn";
  EXPECT_TRUE(form->EditGain->isHidden());
  EXPECT_TRUE(Exists("P07_04.frames.csv"));
  EXPECT_TRUE(recorder.messages.empty()) << recorder.messages[0];

  const std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
  ASSERT_EQ(log.size(), 5u);
  for (size_t k = 1; k < log.size(); ++k) {
    const std::vector<std::string> f = Fields(log[k]);
    ASSERT_EQ(f.size(), 18u) << log[k];
    EXPECT_EQ(f[5], "saved") << k;
    // The error the results screen would have shown, from the record itself.
    auto check = std::make_unique<analysis::Analyze>();
    check->PercentBase = analysis->PercentBase;
    analysis::PrepareAnalysis(*check, f[2], form->height(), analysis::Params{});
    EXPECT_EQ(std::stod(f[13]), analysis::RunModelAndFitError(*check)) << k;
  }
}

// "# summary: yes": after the last row STOP shows the session's runs until a
// key, which ends the program.
TEST_F(StudyTest, TheSummaryComesAfterTheLastRow) {
  const std::string text = "# summary: yes\ndifficulty,disturbance\n1,1\n1,2\n2,3\n";
  Open(text);
  RunOnce(2);
  Close();
  Open(text);
  ASSERT_TRUE(begun);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  RunOnce(3);
  char second[16];
  std::snprintf(second, sizeof second, "%.2f", analysis->FitErrorPercent);
  form->StartClick();
  RunOnce(4);
  char third[16];
  std::snprintf(third, sizeof third, "%.2f", analysis->FitErrorPercent);
  EXPECT_EQ(Instructions(*form), nullptr);
  form->StartClick();  // STOP after the last row
  EXPECT_FALSE(tk::Application::Instance().Terminated());
  QWidget* summary = form->findChild<QWidget*>("Summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(summary->isVisible());
  EXPECT_EQ(summary->geometry(), form->rect());
  const auto* label = summary->findChild<QLabel*>("SummaryText");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text().toStdString(),
            "Done: P07, 2 runs in this session (1 done before)\n\n"
            "run  record      fit error (%)  frames late\n"
            "  2  P07_02.dat  " + std::string(13 - std::strlen(second), ' ') + second + "            2\n"
            "  3  P07_03.dat  " + std::string(13 - std::strlen(third), ' ') + third + "            2\n"
            "\nPress a key or click to end.");
  QTest::keyClick(summary, Qt::Key_A);
  EXPECT_TRUE(tk::Application::Instance().Terminated());
  EXPECT_EQ(Lines(ReadWholeFile("P07.session.csv")).size(), 5u) << "the summary writes nothing";
}

// A log begun under other columns is not written on: its rows would not
// line up with the new ones.
TEST_F(StudyTest, ALogWithOtherColumnsIsRefusedBeforeAnyRun) {
  Open(kTwoRows);
  RunOnce(3);
  Close();
  const std::string before = ReadWholeFile("P07.session.csv");
  try {
    Open(kTwoRows, RunOrder::kAsWritten);
    ADD_FAILURE() << "begun";
  } catch (const tk::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("P07.session.csv was begun with the columns\n  run,block,"));
    EXPECT_THAT(e.what(), ::testing::EndsWith(
                              "fit_error_percent,order,position,stimuli_sha256,stimuli_height\nFinish it with the "
                              "conditions file and order it was begun with, or move it away."));
  }
  EXPECT_EQ(ReadWholeFile("P07.session.csv"), before);
  EXPECT_FALSE(form) << "no window";

  // And the other way: a plain start finds a log of further columns.
  ::unlink("P07.session.csv");
  ::unlink("P07_01.dat");
  Open(kTwoRows, RunOrder::kAsWritten);
  RunOnce(3);
  Close();
  const std::string extended = ReadWholeFile("P07.session.csv");
  try {
    Open(kTwoRows);
    ADD_FAILURE() << "begun";
  } catch (const tk::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("stimuli_height\nand this session writes\n  run,block,"));
  }
  EXPECT_EQ(ReadWholeFile("P07.session.csv"), extended);
}

// The row fixes the run: on the setup screen nothing a user does to FILE
// NAME, DIFFICULTY, DISTURBANCE NUM or NEW RUN changes what is run or where it
// goes. A name typed there once replaced another run's record and its frame
// log, and the log kept the row's difficulty while the run used another.
TEST_F(StudyTest, TheSetupScreenCannotChangeTheRowsRun) {
  Open(kTwoRows);
  RunOnce(11);
  const std::string first = ReadWholeFile("P07_01.dat"), first_frames = ReadWholeFile("P07_01.frames.csv");
  form->StartClick();  // STOP: run 2's setup screen
  form->show();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  for (QWidget* w : std::initializer_list<QWidget*>{form->DATASETFILE, form->EditDiff, form->EditDist,
                                                    form->RadioButton1})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();

  // Each field edited as a user would: clicked, then typed into (the keys go
  // to whatever holds the focus), its buttons clicked. Run 1's name is typed.
  QWidget* const kFocus = nullptr;
  QTest::mouseClick(form->DATASETFILE, Qt::LeftButton);
  QTest::keyClick(kFocus, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(kFocus, "P07_01");
  QTest::mouseClick(form->EditDiff->Editor(), Qt::LeftButton);
  QTest::keyClick(kFocus, Qt::Key_Down);
  QTest::mouseClick(form->EditDiff->DownButton(), Qt::LeftButton);
  QTest::mouseClick(form->EditDist->Editor(), Qt::LeftButton);
  QTest::keyClick(kFocus, Qt::Key_End);
  QTest::keyClicks(kFocus, "\b\b4");
  QTest::mouseClick(form->EditDist->DownButton(), Qt::LeftButton);
  QTest::mouseClick(form->RadioButton1, Qt::LeftButton);
  ExpectSetupScreen(3, 10, "P07_02", "olvenk \u2014 P07, run 2 of 2");

  RunOnce(-7);
  ASSERT_EQ(state->RunPhase, rpReview);
  EXPECT_TRUE(ReadWholeFile("P07_01.dat") == first) << "run 1's record was replaced";
  EXPECT_TRUE(ReadWholeFile("P07_01.frames.csv") == first_frames) << "run 1's frame log was replaced";
  EXPECT_FALSE(Exists("P07_01.dat~"));
  const std::vector<std::string> second = Lines(ReadWholeFile("P07_02.dat"));
  ASSERT_GE(second.size(), 10806u);
  EXPECT_EQ(second[10804], "2\r");
  EXPECT_EQ(second[10805], "9\r");
  const std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
  ASSERT_EQ(log.size(), 3u);
  const std::vector<std::string> row = Fields(log[2]);
  EXPECT_THAT(std::vector<std::string>(row.begin(), row.begin() + 6),
              ::testing::ElementsAre("2", "main, first", "P07_02.dat", "3", "10", "saved"));
}

// The log says what the run used, read from the program's state once Start
// has fixed it: here the indices changed behind the setup screen's back.
TEST_F(StudyTest, TheLogHoldsWhatTheRunUsed) {
  Open(kTwoRows);
  form->StartClick();
  state->DifficultyIndex = 2;
  state->DisturbanceIndex = 7;
  for (int frame = 0; frame < 3800; ++frame) Idle();
  for (int i = 0; i < 4 && state->RunPhase != rpReview; ++i) Idle();
  ASSERT_EQ(state->RunPhase, rpReview);
  const std::vector<std::string> record = Lines(ReadWholeFile("P07_01.dat"));
  ASSERT_GE(record.size(), 10806u);
  EXPECT_EQ(record[10804], "2\r");
  EXPECT_EQ(record[10805], "7\r");
  const std::vector<std::string> row = Fields(Lines(ReadWholeFile("P07.session.csv"))[1]);
  EXPECT_THAT(std::vector<std::string>(row.begin(), row.begin() + 6),
              ::testing::ElementsAre("1", "practice", "P07_01.dat", "2", "7", "saved"));
}

// The frame log of a run: one row per frame shown, its times from the same
// counter as the timing line, and the figures of that line recomputed from it.
TEST_F(StudyTest, TheFrameLogAgreesWithTheTimingLine) {
  Open("difficulty,disturbance\n2,6\n");
  ASSERT_TRUE(begun);
  form->getmouse(10, 250);  // HandlePos 50, a frame period before the run
  Idle();
  form->StartClick();
  for (int frame = 0; frame < 3800; ++frame) {
    if (frame == 3000) form->getmouse(10, 320);
    if (frame == 700) counter.Jump(180000);  // an 18 ms stall
    Idle();
  }
  for (int i = 0; i < 4; ++i) Idle();
  const std::vector<std::string> lines = Lines(ReadWholeFile("P07_01.frames.csv"));
  ASSERT_EQ(lines.size(), 3802u);
  EXPECT_EQ(lines[0], "# " + state->TimingLine);
  EXPECT_EQ(lines[1], "frame,start_us,period_us,target,cursor,pointer_y,pointer_us");
  size_t late = 0;
  double longest = 0, start_expected = 0;
  for (int k = 0; k < 3800; ++k) {
    const std::vector<std::string> f = Fields(lines[2 + k]);
    ASSERT_EQ(f.size(), 7u) << lines[2 + k];
    ASSERT_EQ(std::stoi(f[0]), k - 200);
    const double start = std::stod(f[1]), period = std::stod(f[2]);
    ASSERT_NEAR(start, start_expected, 0.002) << k;  // each frame starts where the last one ended
    start_expected = start + period;
    if (period > 1e6 / 60 + 1000) ++late;
    longest = std::max(longest, period);
    ASSERT_EQ(std::stoi(f[3]), state->DisturbanceTable[2][6][std::abs(k - 200)]) << k;
    const int cursor = k < 3000 ? 50 : -20;  // the handle of the pointer row, HalfHeight 300
    ASSERT_EQ(std::stoi(f[4]), cursor) << k;
    ASSERT_EQ(std::stoi(f[5]), k < 3000 ? 250 : 320) << k;
    ASSERT_EQ(std::stod(f[6]) < 0, k < 3000) << "the first move came before the run: " << k;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(state->TimingLine, m, std::regex("max ([0-9.]+) ms; ([0-9]+) frames late")));
  EXPECT_EQ(late, std::stoul(m[2].str()));
  EXPECT_EQ(late, 1u);
  char max_ms[32];
  std::snprintf(max_ms, sizeof max_ms, "%.3f", longest / 1000);
  EXPECT_EQ(max_ms, m[1].str());
}

// Closed after the first run, then started again with the same command: the
// first run is skipped as done and the session carries on from the second.
TEST_F(StudyTest, AnInterruptedSessionCarriesOnAtTheFirstRunNotSaved) {
  Open(kTwoRows);
  RunOnce(3);
  form->StartClick();  // on to run 2; then the window is closed
  Close();
  const std::string first = ReadWholeFile("P07_01.dat");
  std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(Fields(log[2]), ::testing::ElementsAre("2", "main, first", "P07_02.dat", "3", "10", "window closed", "",
                                                     ::testing::_, "", "", "", "", "", ""));

  Open(kTwoRows);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begin_messages, "olvenk: run 1 of 2 (P07_01.dat) is done already; skipped\n");
  ExpectSetupScreen(3, 10, "P07_02", "olvenk \u2014 P07, run 2 of 2");
  RunOnce(4);
  form->StartClick();
  EXPECT_TRUE(tk::Application::Instance().Terminated());
  EXPECT_EQ(ReadWholeFile("P07_01.dat"), first);
  EXPECT_FALSE(Exists("P07_01.dat~"));
  log = Lines(ReadWholeFile("P07.session.csv"));
  ASSERT_EQ(log.size(), 5u) << "rows are appended, the header is not repeated";
  EXPECT_THAT(Fields(log[3]), ::testing::ElementsAre("1", "practice", "P07_01.dat", "1", "4", "skipped: already done",
                                                     "", "", "", "", "", "", "", ""));
  EXPECT_EQ(Fields(log[4])[5], "saved");

  // Everything done: nothing to show.
  Close();
  Open(kTwoRows);
  EXPECT_FALSE(begun);
  EXPECT_THAT(begin_messages, ::testing::EndsWith("olvenk: all 2 runs of study.csv for P07 are done\n"));
}

// A disk that fills in the middle of a row: the row is not kept in part, the
// error is reported, and the next row starts on a line of its own.
TEST(SessionLog, ARowThatDoesNotFitIsNotKeptInPart) {
  testutil::ScopedTempCwd cwd;
  SessionLog log("P07.session.csv");
  log.Open();
  SessionRow row;
  row.block = "B1";
  row.record = "P07_1_4.dat";
  row.difficulty = 1;
  row.disturbance = 4;
  row.outcome = "saved";
  row.run = 1;
  log.Append(row);
  const std::string before = ReadWholeFile(log.Path());
  row.run = 2;
  row.outcome = "Cannot write P07_1_5.dat: Disk full. The run was saved to elsewhere instead";
  // Room for nothing, one byte, and up to the middle of the outcome of this
  // row of more than 100 bytes.
  for (const off_t room : {off_t{0}, off_t{1}, off_t{40}, off_t{80}}) {
    SCOPED_TRACE(room);
    EXPECT_EQ(testutil::ErrorWithFileSizeLimit(static_cast<off_t>(before.size()) + room, [&] { log.Append(row); }),
              "Cannot write P07.session.csv: Disk full");
    EXPECT_EQ(ReadWholeFile(log.Path()), before);
  }
  row.run = 3;
  row.outcome = "saved";
  log.Append(row);
  const std::vector<std::string> lines = Lines(ReadWholeFile(log.Path()));
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(Fields(line).size(), 14u) << line;
  EXPECT_EQ(Fields(lines[2])[0], "3");
}

// What --protocol does before the window: a refusal goes to the error box
// with status 1 and writes nothing; the dialog's answer names the records.
TEST(OpenStudy, RefusesBeforeAnythingIsWrittenAndAsksForTheParticipant) {
  testutil::ScopedTempCwd cwd;
  ASSERT_TRUE(testutil::WriteWholeFile("good.csv", "difficulty,disturbance\n1,4\n"));
  ASSERT_TRUE(testutil::WriteWholeFile("bad.csv", "difficulty,disturbance\n1,4\n1,0\n"));
  struct Case {
    const char* file;
    std::optional<std::string> given, typed;  // typed: the dialog's answer (none: cancelled)
    int status;
    int asked;                      // times the dialog came
    std::string box;                // what the error box shows ("" for nothing)
    std::string session_log;        // the log begun ("" for none)
  };
  const Case cases[] = {
      {"bad.csv", "P07", {}, 1, 0, "bad.csv:3: disturbance '0' is not a whole number from 1 to 10.", ""},
      {"good.csv", "P 7", {}, 1, 0, "participant ID 'P 7' is not valid: use 1 to 32 letters, digits, - and _.", ""},
      {"missing.csv", "P07", {}, 1, 0, "Cannot read missing.csv: File not found.", ""},
      {"good.csv", {}, {}, 1, 1, "", ""},
      // A bad file is refused before the dialog would come.
      {"bad.csv", {}, "P08", 1, 0, "bad.csv:3: disturbance '0' is not a whole number from 1 to 10.", ""},
      {"good.csv", {}, "P09", 0, 1, "", "P09.session.csv"},
      {"good.csv", "P10", {}, 0, 0, "", "P10.session.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.given.value_or("(asked)"));
    testing::ErrorRecorder recorder;
    int asked = 0;
    ParticipantDialogHook = [&](const QString& name) {
      ++asked;
      EXPECT_EQ(name.toStdString(), c.file);
      return c.typed;
    };
    Olvenk2 state;
    analysis::Analyze analysis;
    StudyStart start = OpenStudy(c.file, c.given, state, analysis);
    ParticipantDialogHook = nullptr;
    EXPECT_EQ(start.session != nullptr, c.status == 0);
    EXPECT_EQ(start.status, c.status);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(recorder.messages, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    std::vector<std::string> expected_files = {"bad.csv", "good.csv"};
    // A session begun has its lock file too, ".P09.session.lock".
    const std::string lock_file =
        c.session_log.empty() ? "" : "." + c.session_log.substr(0, c.session_log.size() - 4) + ".lock";
    if (!c.session_log.empty()) expected_files.insert(expected_files.end(), {c.session_log, lock_file});
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(testutil::ListDir("."), expected_files);
    if (!c.session_log.empty()) ::unlink(c.session_log.c_str());
    if (!lock_file.empty()) ::unlink(lock_file.c_str());
  }
}

// "# fields:" asks for them in the dialog (the given ID filled in) and writes
// them to every row; --order wins over the file's order; a latin order and an
// ID without a number are refused before anything is written; a cancelled
// dialog runs nothing.
TEST(OpenStudy, FieldsAndOrderComeFromTheStart) {
  testutil::ScopedTempCwd cwd;
  ASSERT_TRUE(testutil::WriteWholeFile(
      "f.csv", "# order: latin\n# fields: age, hand\ndifficulty,disturbance\n1,1\n1,2\n1,3\n1,4\n"));
  struct Case {
    std::optional<std::string> given;
    std::optional<RunOrder> order;
    std::optional<ParticipantAnswers> answers;
    int status;
    std::string box;
  };
  const Case cases[] = {
      {"P1", std::nullopt, ParticipantAnswers{"P1", {"31", "left, mostly"}}, 0, ""},
      {"anna", RunOrder::kRandom, ParticipantAnswers{"anna", {"40", "right"}}, 0, ""},
      {"anna", std::nullopt, ParticipantAnswers{"anna", {"40", "right"}}, 1,
       "participant ID 'anna' ends in no number; the latin order places a participant by it (P07 takes place 7)."},
      {std::nullopt, std::nullopt, std::nullopt, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("(asked)"));
    testing::ErrorRecorder recorder;
    int asked = 0;
    ParticipantFieldsHook = [&](const QString& name, const std::vector<std::string>& fields,
                                const std::optional<std::string>& fixed) {
      ++asked;
      EXPECT_EQ(name.toStdString(), "f.csv");
      EXPECT_EQ(fields, (std::vector<std::string>{"age", "hand"}));
      EXPECT_EQ(fixed, c.given);
      return c.answers;
    };
    Olvenk2 state;
    analysis::Analyze analysis;
    StudyStart start = OpenStudy("f.csv", c.given, state, analysis, c.order);
    ParticipantFieldsHook = nullptr;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(start.status, c.status);
    EXPECT_EQ(recorder.messages, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    if (c.status != 0) {
      EXPECT_EQ(testutil::ListDir("."), std::vector<std::string>{"f.csv"});
      continue;
    }
    ASSERT_NE(start.session, nullptr);
    const std::string log_name = c.answers->id + ".session.csv";
    // Rows skipped as done are logged at once; make two so the log shows them.
    start.session.reset();
    start.lock.reset();
    ::unlink(log_name.c_str());
    const std::string record = record::FormatRecord(std::vector<int32_t>(3600, 5), std::vector<int32_t>(3600, 7),
                                                    std::vector<int32_t>(3600, 2), {"1", "1", "x.dat"});
    for (const char* run : {"_01.dat", "_02.dat", "_03.dat", "_04.dat"})
      ASSERT_TRUE(testutil::WriteWholeFile(c.answers->id + run, record));
    ParticipantFieldsHook = [&](const QString&, const std::vector<std::string>&, const std::optional<std::string>&) {
      return c.answers;
    };
    StudyStart again = OpenStudy("f.csv", c.given, state, analysis, c.order);
    ParticipantFieldsHook = nullptr;
    EXPECT_EQ(again.session, nullptr) << "all done";
    again.lock.reset();
    const std::vector<std::string> log = Lines(ReadWholeFile(log_name));
    ASSERT_EQ(log.size(), 5u);
    EXPECT_THAT(log[0], ::testing::EndsWith(",order,position,stimuli_sha256,stimuli_height,age,hand"));
    std::vector<std::string> runs;
    for (size_t k = 1; k < log.size(); ++k) {
      const std::vector<std::string> f = Fields(log[k]);
      ASSERT_EQ(f.size(), 20u) << log[k];
      EXPECT_EQ(f[14], c.order ? "random" : "latin");
      EXPECT_EQ(f[15], std::to_string(k));
      EXPECT_EQ(f[18], c.answers->values[0]);
      EXPECT_EQ(f[19], c.answers->values[1]);
      runs.push_back(f[0]);
    }
    // Place 1 of the square over four: rows 2, 3, 1, 4.
    if (!c.order) {
      EXPECT_EQ(runs, (std::vector<std::string>{"2", "3", "1", "4"}));
    }
    for (const char* run : {"_01.dat", "_02.dat", "_03.dat", "_04.dat"}) ::unlink((c.answers->id + run).c_str());
    ::unlink(log_name.c_str());
    ::unlink(("." + c.answers->id + ".session.lock").c_str());
  }
}

// A row is done only when a run record has its name. Anything else there
// stops the study before its first run, names the file and leaves it (and
// everything else) as it is; nothing, not even the session log, is begun.
TEST(OpenStudy, AnythingButARunRecordUnderARowsNameStopsTheStudy) {
  const std::string record = record::FormatRecord(std::vector<int32_t>(3600, 5), std::vector<int32_t>(3600, 7),
                                                  std::vector<int32_t>(3600, 2), {"1", "4", "C:\\P07_02.dat"});
  struct Case {
    const char* what;
    std::function<void()> make;  // puts it under run 2's name
    std::string box;             // "" when the study begins
  } cases[] = {
      {"a run record", [&] { ASSERT_TRUE(testutil::WriteWholeFile("P07_02.dat", record)); }, ""},
      {"a folder", [] { ASSERT_EQ(::mkdir("P07_02.dat", 0755), 0); },
       "P07_02.dat (run 2 of 2) is there but is not a file; move it away to run that row."},
      {"a link leading nowhere", [] { ASSERT_EQ(::symlink("gone.dat", "P07_02.dat"), 0); },
       "P07_02.dat (run 2 of 2) is there but is not a file; move it away to run that row."},
      {"an empty file", [] { ASSERT_TRUE(testutil::WriteWholeFile("P07_02.dat", "")); }, "not a run record"},
      {"a half-written record",
       [&] { ASSERT_TRUE(testutil::WriteWholeFile("P07_02.dat", record.substr(0, 5000) + "12x")); },
       "not a run record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScopedTempCwd cwd;
    ASSERT_TRUE(testutil::WriteWholeFile("study.csv", "difficulty,disturbance\n1,4\n3,10\n"));
    c.make();
    testing::ErrorRecorder recorder;
    Olvenk2 state;
    analysis::Analyze analysis;
    StudyStart start = OpenStudy("study.csv", std::string("P07"), state, analysis);
    if (c.box.empty()) {
      EXPECT_NE(start.session, nullptr);
      EXPECT_TRUE(recorder.messages.empty());
      EXPECT_THAT(testutil::ListDir("."),
                  ::testing::ElementsAre(".P07.session.lock", "P07.session.csv", "P07_02.dat", "study.csv"));
      continue;
    }
    EXPECT_EQ(start.session, nullptr);
    EXPECT_EQ(start.status, 1);
    ASSERT_EQ(recorder.messages.size(), 1u);
    if (c.box == "not a run record") {
      EXPECT_THAT(recorder.messages[0],
                  ::testing::StartsWith("P07_02.dat (run 2 of 2) is there but is not a run record ("));
      EXPECT_THAT(recorder.messages[0], ::testing::EndsWith("); move it away to run that row."));
    } else {
      EXPECT_EQ(recorder.messages[0], c.box);
    }
    // The rows are looked at before the session's lock is taken: not even its file is made.
    EXPECT_THAT(testutil::ListDir("."), ::testing::ElementsAre("P07_02.dat", "study.csv"));
  }
}

// Met during the session, at STOP: the error box names it and the program
// ends, the folder left alone.
TEST_F(StudyTest, ANameTakenDuringTheSessionEndsItAtStop) {
  Open(kTwoRows);
  RunOnce(3);
  ASSERT_EQ(::mkdir("P07_02.dat", 0755), 0);
  form->StartClick();  // STOP
  EXPECT_TRUE(tk::Application::Instance().Terminated());
  EXPECT_EQ(recorder.messages, std::vector<std::string>{
                                    "P07_02.dat (run 2 of 2) is there but is not a file; move it away to run that row."});
  struct stat st;
  ASSERT_EQ(::stat("P07_02.dat", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Closed in the middle of a run: nothing is written but the log's row.
TEST_F(StudyTest, AWindowClosedDuringARunLogsWhenTheRunBegan) {
  Open(kTwoRows);
  form->StartClick();
  for (int frame = 0; frame < 50; ++frame) Idle();
  Close();
  EXPECT_FALSE(Exists("P07_01.dat"));
  EXPECT_FALSE(Exists("P07_01.frames.csv"));
  const std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
  ASSERT_EQ(log.size(), 2u);
  const std::vector<std::string> row = Fields(log[1]);
  EXPECT_EQ(row[5], "window closed");
  EXPECT_FALSE(row[6].empty()) << "the start";
  EXPECT_FALSE(row[7].empty()) << "the end";
}

// A run whose record cannot be written is logged with the error, which names
// the rescue file; the session then ends with STOP.
TEST_F(StudyTest, ARunThatCannotBeSavedIsLoggedWithItsError) {
  Open(kTwoRows);
  form->StartClick();
  // The name is taken by a folder once the run is under way.
  ASSERT_EQ(::mkdir("P07_01.dat", 0755), 0);
  for (int frame = 0; frame < 3800; ++frame) Idle();
  for (int i = 0; i < 4; ++i) Idle();
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_THAT(recorder.messages[0], ::testing::StartsWith("Cannot write P07_01.dat: "));
  EXPECT_THAT(recorder.messages[0], ::testing::HasSubstr(". The run was saved to "));
  EXPECT_EQ(state->RunPhase, rpStopped);
  const std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Fields(log[1])[5] + ".", recorder.messages[0]);
  form->StartClick();
  EXPECT_TRUE(tk::Application::Instance().Terminated());
}

// A disk that turns read-only in the middle of a run fails the record and the
// session log alike: the first box the user sees must say where the run is,
// and the log's failure follows it, after that box is closed.
TEST_F(StudyTest, TheBoxThatSaysWhereTheRunIsComesFirst) {
  Open(kTwoRows);
  form->StartClick();
  ASSERT_EQ(::mkdir("P07_01.dat", 0755), 0);
  ASSERT_EQ(::unlink("P07.session.csv"), 0);
  ASSERT_EQ(::mkdir("P07.session.csv", 0755), 0);
  for (int frame = 0; frame < 3800; ++frame) Idle();
  for (int i = 0; i < 4; ++i) Idle();
  QCoreApplication::processEvents();
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_THAT(recorder.messages[0], ::testing::StartsWith("Cannot write P07_01.dat: "));
  EXPECT_THAT(recorder.messages[0], ::testing::HasSubstr(". The run was saved to "));
  EXPECT_EQ(recorder.messages[1], "Cannot write P07.session.csv: is a folder.");
}

// A frame log that cannot be written is reported once; the record is saved,
// the results screen comes, and the session log says what went wrong.
TEST_F(StudyTest, AFrameLogThatCannotBeWrittenLeavesTheRecordAndTheAnalysis) {
  Open(kTwoRows);
  ASSERT_EQ(::mkdir("P07_01.frames.csv", 0755), 0);
  RunOnce(5);
  EXPECT_EQ(state->RunPhase, rpReview);
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_THAT(recorder.messages[0], ::testing::StartsWith("Cannot write P07_01.frames.csv: "));
  const std::vector<std::string> record = Lines(ReadWholeFile("P07_01.dat"));
  ASSERT_EQ(record.size(), 10807u);
  EXPECT_EQ(record[1], "0.000000       5\r");
  const std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Fields(log[1])[5] + ".", "saved; " + recorder.messages[0]);
  EXPECT_THAT(Fields(log[1])[5], ::testing::StartsWith("saved; Cannot write P07_01.frames.csv: "));
}

// A process ID that no process has: a child's, once it has ended.
pid_t GonePid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A save killed between the record's rename and its frame log's leaves the
// record, and perhaps the frame log's hidden temporary file. Resumed, the row
// is done: a whole temporary file of the run, left by a writer that is gone,
// becomes its frame log; anything else is left as it is, and the session log
// and standard error say that the frame log is missing.
TEST_F(StudyTest, AResumeFinishesOrReportsAFrameLogThatAKillCutShort) {
  Open(kTwoRows);
  RunOnce(3);
  Close();
  const std::string frames = ReadWholeFile("P07_01.frames.csv");
  ASSERT_EQ(::unlink("P07_01.frames.csv"), 0);
  ASSERT_EQ(::unlink("P07.session.csv"), 0);
  const std::string gone = ".P07_01.frames.csv.tmp-" + std::to_string(GonePid()) + "-a1B2c3";
  const std::string live = ".P07_01.frames.csv.tmp-" + std::to_string(::getpid()) + "-a1B2c3";
  // Another run's: frame 0 shows another cursor than the record holds.
  std::string other = frames;
  const size_t frame0 = other.find("\n0,") + 1;
  const size_t cursor = [&] {
    size_t at = frame0;
    for (int k = 0; k < 4; ++k) at = other.find(',', at) + 1;
    return at;
  }();
  other.replace(cursor, other.find(',', cursor) - cursor, "12345");
  const std::string half = frames.substr(0, frames.rfind('\n', frames.size() / 2) + 1);
  struct Case {
    const char* what;
    std::string temp, text;  // the temporary file left, if any
    bool finished;
  } cases[] = {
      {"a whole temporary file of a writer gone", gone, frames, true},
      {"nothing", "", "", false},
      {"a temporary file cut off at a line's end", gone, half, false},
      {"a temporary file cut off in a line", gone, frames.substr(0, frames.size() - 5), false},
      {"a temporary file of another run", gone, other, false},
      {"a temporary file whose writer is still there", live, frames, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.temp.empty()) {
      ASSERT_TRUE(testutil::WriteWholeFile(c.temp, c.text));
    }
    Open(kTwoRows);
    ASSERT_TRUE(begun);
    ExpectSetupScreen(3, 10, "P07_02", "olvenk \u2014 P07, run 2 of 2");
    Close();
    const std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
    ASSERT_EQ(log.size(), 3u);
    const std::vector<std::string> row = Fields(log[1]);
    ASSERT_EQ(row.size(), 14u);
    EXPECT_EQ(row[2], "P07_01.dat");
    if (c.finished) {
      EXPECT_EQ(begin_messages, "olvenk: run 1 of 2 (P07_01.dat) is done already; skipped\nolvenk: P07_01.frames.csv "
                                "finished from " + c.temp + ", complete but left unrenamed by a save cut short\n");
      EXPECT_EQ(row[5], "skipped: already done; frame log P07_01.frames.csv finished from a save cut short");
      EXPECT_EQ(ReadWholeFile("P07_01.frames.csv"), frames);
      EXPECT_FALSE(Exists(c.temp));
    } else {
      EXPECT_EQ(begin_messages, "olvenk: run 1 of 2 (P07_01.dat) is done already, but its frame log "
                                "P07_01.frames.csv is missing; skipped\n");
      EXPECT_EQ(row[5], "skipped: already done; frame log P07_01.frames.csv missing");
      EXPECT_FALSE(Exists("P07_01.frames.csv"));
      if (!c.temp.empty()) {
        EXPECT_EQ(ReadWholeFile(c.temp), c.text);
      }
    }
    ::unlink("P07_01.frames.csv");
    if (!c.temp.empty()) ::unlink(c.temp.c_str());
    ASSERT_EQ(::unlink("P07.session.csv"), 0);
  }
}

// The row's end is when the tracking ended, on the counter that timed it,
// however long the save, its error box or anything else took after it.
TEST_F(StudyTest, TheRowsEndIsTheRunsEnd) {
  const std::time_t start = 1767225600;  // 2026-01-01T00:00:00Z
  for (const bool save_fails : {false, true}) {
    SCOPED_TRACE(save_fails ? "the save failed" : "saved");
    Open(kTwoRows);
    ASSERT_TRUE(begun);
    // Start at `start`; every later reading ten minutes on, as an error box
    // left open would make it.
    int readings = 0;
    session->SetWallClock([&] {
      return std::chrono::system_clock::from_time_t(start + (readings++ == 0 ? 0 : 600));
    });
    if (save_fails) {
      ASSERT_EQ(::mkdir("P07_01.dat", 0755), 0);
    }
    RunOnce(2);
    ASSERT_EQ(state->RunPhase, save_fails ? rpStopped : rpReview);
    // How long the tracking took, as the timing line says.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(state->TimingLine, m, std::regex("^tracking: 3800 frames in ([0-9.]+) s;")))
        << state->TimingLine;
    const double tracked = std::stod(m[1].str());
    ASSERT_GT(tracked, 63.0);
    const std::vector<std::string> log = Lines(ReadWholeFile("P07.session.csv"));
    ASSERT_EQ(log.size(), 2u);
    const std::vector<std::string> row = Fields(log[1]);
    EXPECT_EQ(row[5].rfind(save_fails ? "Cannot write P07_01.dat" : "saved", 0), 0u) << row[5];
    EXPECT_EQ(row[6], IsoTime(start));
    EXPECT_EQ(row[7], IsoTime(start + static_cast<std::time_t>(tracked))) << tracked << " s after Start";
    Close();
    ::rmdir("P07_01.dat");
    for (const char* file : {"P07_01.dat", "P07_01.frames.csv", "P07.session.csv"}) ::unlink(file);
  }
}

// Faults of the file and the folder that no participant ID can change are
// refused before the dialog asks for one, and nothing is written.
TEST(OpenStudy, WhatNeedsNoParticipantIsRefusedBeforeTheDialog) {
  const std::string longest(255 - 11, 'n');  // NAME.frames.csv fills a file name
  struct Case {
    const char* what;
    std::string protocol;
    std::function<void()> make;  // puts something in the folder
    std::string box;
  } cases[] = {
      {"two rows of one name", "difficulty,disturbance,name\n1,1,practice\n1,2,practice\n", nullptr,
       "study.csv:3: name 'practice' is used again (first on line 2)."},
      {"two rows alike but for the ID", "difficulty,disturbance,name\n1,1,{participant}_a\n1,2,{participant}_a\n",
       nullptr, "study.csv:3: name '{participant}_a' is used again (first on line 2)."},
      {"the same with a field asked",
       "# fields: age\ndifficulty,disturbance,name\n1,1,{participant}_a\n1,2,{participant}_a\n", nullptr,
       "study.csv:4: name '{participant}_a' is used again (first on line 3)."},
      {"a name too long without the ID", "difficulty,disturbance,name\n1,1," + longest + "x\n", nullptr,
       "study.csv:2: name '" + longest + "x' is too long for a file name."},
      {"a name too long with any ID", "difficulty,disturbance,name\n1,1,{participant}" + longest + "\n", nullptr,
       "study.csv:2: name '{participant}" + longest + "' is too long for a file name."},
      {"a block that puts a / in the name", "block,difficulty,disturbance,name\na/b,1,1,{participant}{block}\n",
       nullptr,
       "study.csv:2: name '{participant}a/b' (block 'a/b') holds a /, \\ or a control character; records are kept "
       "in the working folder."},
      {"a folder under a name without the ID", "difficulty,disturbance,name\n1,1,practice\n1,2,{participant}\n",
       [] { ASSERT_EQ(::mkdir("practice.dat", 0755), 0); },
       "practice.dat (run 1 of 2) is there but is not a file; move it away to run that row."},
      {"a table file that cannot be read", "difficulty,disturbance\n1,1\n",
       [] { ASSERT_TRUE(testutil::WriteWholeFile("Distable", std::string(1000, '\0'))); },
       "TABLE"},
      {"a folder as the table file", "difficulty,disturbance\n1,1\n", [] { ASSERT_EQ(::mkdir("Distable", 0755), 0); },
       "TABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScopedTempCwd cwd;
    ASSERT_TRUE(testutil::WriteWholeFile("study.csv", c.protocol));
    if (c.make) c.make();
    const std::vector<std::string> before = testutil::ListDir(".");
    std::string box = c.box;
    if (box == "TABLE") {
      // What the window says of it without a study.
      testing::ErrorRecorder window_box;
      Olvenk2 plain;
      analysis::Analyze analysis;
      tk::Guard([&] { MakeDisturbances(plain, analysis); });
      ASSERT_EQ(window_box.messages.size(), 1u);
      box = window_box.messages[0];
    }
    testing::ErrorRecorder recorder;
    int asked = 0;
    ParticipantDialogHook = [&](const QString&) {
      ++asked;
      return std::optional<std::string>("P07");
    };
    ParticipantFieldsHook = [&](const QString&, const std::vector<std::string>&, const std::optional<std::string>&) {
      ++asked;
      return std::optional<ParticipantAnswers>(ParticipantAnswers{"P07", {"30"}});
    };
    Olvenk2 state;
    analysis::Analyze analysis;
    StudyStart start = OpenStudy("study.csv", std::nullopt, state, analysis);
    ParticipantDialogHook = nullptr;
    ParticipantFieldsHook = nullptr;
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(start.session, nullptr);
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(recorder.messages, std::vector<std::string>{box});
    EXPECT_EQ(testutil::ListDir("."), before);
  }
}

// A conditions file under a name the session writes beside the records, or
// one that olvenk-fit reads there as a session's file, is refused before
// anything is written, naming the file and why; the same name in another
// folder is no output.
TEST(OpenStudy, AConditionsFileNamedLikeAnOutputIsRefused) {
  const std::string rename = "; rename it, or keep it in another folder than the records.";
  struct Case {
    std::string file;
    std::optional<std::string> given;  // none: the dialog answers P07
    std::string box;                   // "" where the study begins
  } cases[] = {
      {"P07.session.csv", "P07",
       "P07.session.csv: a conditions file named like a session log (NAME.session.csv) beside the records would be "
       "taken for one" + rename},
      {"./P01.session.csv", {},
       "./P01.session.csv: a conditions file named like a session log (NAME.session.csv) beside the records would "
       "be taken for one" + rename},
      {"x.frames.csv", {},
       "x.frames.csv: a conditions file named like a run's frame log (NAME.frames.csv) beside the records would be "
       "taken for one" + rename},
      {"P07_02.frames.csv", "P07",
       "P07_02.frames.csv: a conditions file named like a run's frame log (NAME.frames.csv) beside the records "
       "would be taken for one" + rename},
      {"P07_01.dat", "P07",
       "P07_01.dat: the conditions file has the name of run 1's record, which the session writes" + rename},
      {"P07_02.dat", {},
       "P07_02.dat: the conditions file has the name of run 2's record, which the session writes" + rename},
      {"P07_01.dat~", {},
       "P07_01.dat~: the conditions file has the name of run 1's earlier record, kept when it is replaced, which "
       "the session writes" + rename},
      {"P07_02.frames.csv~", "P07",
       "P07_02.frames.csv~: the conditions file has the name of run 2's earlier frame log, kept when it is "
       "replaced, which the session writes" + rename},
      {"practice.dat", {},
       "practice.dat: the conditions file has the name of run 3's record, which the session writes" + rename},
      {".P07.session.lock", "P07",
       ".P07.session.lock: the conditions file has the name of the participant's session lock, which the session "
       "writes" + rename},
      {"other/P07_01.dat", "P07", ""},
      {"other/P07.session.csv", {}, ""},
      {"P07_01.csv", "P07", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testutil::ScopedTempCwd cwd;
    ASSERT_EQ(::mkdir("other", 0755), 0);
    const std::string text = "difficulty,disturbance,name\n1,1,{participant}_01\n1,2,{participant}_02\n1,3,practice\n";
    ASSERT_TRUE(testutil::WriteWholeFile(c.file, text));
    const std::vector<std::string> before = testutil::ListDir(".");
    testing::ErrorRecorder recorder;
    ParticipantDialogHook = [](const QString&) { return std::optional<std::string>("P07"); };
    Olvenk2 state;
    analysis::Analyze analysis;
    StudyStart start = OpenStudy(c.file, c.given, state, analysis);
    ParticipantDialogHook = nullptr;
    EXPECT_EQ(start.status, c.box.empty() ? 0 : 1);
    EXPECT_EQ(recorder.messages, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    if (c.box.empty()) {
      EXPECT_NE(start.session, nullptr);
      continue;
    }
    EXPECT_EQ(start.session, nullptr);
    EXPECT_EQ(testutil::ListDir("."), before);
    EXPECT_EQ(ReadWholeFile(c.file), text);
  }
}

}  // namespace
}  // namespace olvenk
