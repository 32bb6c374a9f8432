// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Program entry: one maximized window, one run, one analysis; with
// --protocol, a study's runs one after another in that window.
#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "app/olvenk2.h"
#include "app/olvenk_form.h"
#include "app/record_writer.h"
#include "app/session.h"
#include "olvenk_version.h"
#include "toolkit/application.h"
#include "toolkit/canvas.h"
#include "toolkit/clock.h"
#include "toolkit/command_line.h"
#include "toolkit/fileio.h"
#include "toolkit/scheduling.h"

namespace {
// The program's state lives as long as the program; the table alone is
// 432000 bytes, so keep it off the stack.
olvenk::Olvenk2 Olvenk2;
analysis::Analyze Analyze;

struct Options {
  std::optional<std::string> protocol;
  std::optional<std::string> participant;
  std::optional<std::string> order;
};

// The program's own options. --version and --help answer at once, wherever
// they stand; a value option given twice is refused.
std::vector<tk::CommandOption> OptionTable(Options& o, const std::string& usage) {
  auto once = [](std::optional<std::string>& slot, const char* name) {
    return [&slot, name](const std::string& value) {
      if (slot) throw tk::UsageError(std::string(name) + " given twice");
      slot = value;
    };
  };
  return {
      {"--protocol", "FILE", "", tk::InUsage::kOptional, once(o.protocol, "--protocol")},
      {"--participant", "ID", "", tk::InUsage::kWithin, once(o.participant, "--participant")},
      {"--order", "ORDER", "", tk::InUsage::kBeside, once(o.order, "--order")},
      {"--version", "", "", tk::InUsage::kAlternative,
       [](const std::string&) {
         std::printf("olvenk %s\n", olvenk::kVersion);
         std::exit(0);
       }},
      {"--help", "", "", tk::InUsage::kAlternative,
       [usage](const std::string&) {
         std::printf("%s", usage.c_str());
         std::exit(0);
       }},
  };
}

// Reads the program's own options; everything else is left to Qt, as a
// plain start always has. Exits on --version, --help and a bad use of them.
Options ReadOptions(int argc, char** argv) {
  Options o;
  Options unused;
  const std::string usage = tk::UsageLine("olvenk", OptionTable(unused, ""), "") + "\n";
  auto bad = [&usage](const std::string& why) {
    std::fprintf(stderr, "olvenk: %s\n%s", why.c_str(), usage.c_str());
    std::exit(2);
  };
  try {
    tk::ParseCommandLine(OptionTable(o, usage), std::vector<std::string>(argv + 1, argv + argc), tk::Unknown::kLeave);
  } catch (const tk::UsageError& e) {
    bad(e.what());
  }
  if (o.participant && !o.protocol) bad("--participant needs --protocol");
  if (o.order && !o.protocol) bad("--order needs --protocol");
  if (o.order && !olvenk::ParseRunOrder(*o.order)) bad("--order '" + *o.order + "' is not as-written, random or latin");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts, so that they work without a display.
  const Options options = ReadOptions(argc, argv);
  std::signal(SIGXFSZ, SIG_IGN);  // past a file-size limit a write fails: "Disk full"
  // What a run killed in the middle of a save left behind. A study clears the
  // working folder once its session has begun, since a done row's frame log
  // may be finished from what a killed save left there.
  for (const std::string& folder : {std::string("."), olvenk::RescueFolder()})
    if (folder != "." || !options.protocol) tk::RemoveStaleTemporaries(folder);
  // Said once before the first run, not found out from its timing line.
  if (const std::string why = tk::RunPriority::WhyNoRealTime(tk::SystemScheduling()); !why.empty()) {
    std::fprintf(stderr, "olvenk: runs will get no real-time scheduling: %s (see olvenk(1), DIAGNOSTICS)\n", why.c_str());
  }
  tk::AvoidDisplayRoundTrips();
  QApplication qt(argc, argv);
  // The task list finds the menu entry, and with it the icon, by this name.
  QGuiApplication::setDesktopFileName("olvenk");
  QApplication::setWindowIcon(olvenk::ProgramIcon());
  tk::Application& app = tk::Application::Instance();
  app.SetTitle("olvenk");

  // A study is checked whole before anything is shown or written.
  std::unique_ptr<olvenk::SessionLock> session_lock;  // released after the session's last log row
  std::unique_ptr<olvenk::StudySession> study;
  if (options.protocol) {
    const auto order = options.order ? olvenk::ParseRunOrder(*options.order) : std::nullopt;
    olvenk::StudyStart start = olvenk::OpenStudy(*options.protocol, options.participant, Olvenk2, Analyze, order);
    // A refused start leaves them for the start that runs the session.
    if (start.status == 0) tk::RemoveStaleTemporaries(".");
    if (!start.session) return start.status;
    session_lock = std::move(start.lock);
    study = std::move(start.session);
  }

  tk::SteadyCounter counter;
  olvenk::TOlvenkForm form(Olvenk2, Analyze, counter);
  if (study) form.setWindowTitle(QString::fromStdString(study->FirstTitle()));
  app.SetMainWindow(&form);  // closing it ends the program, start-up included
  form.ShowMaximizedAndSettle();
  // Closed (or destroyed) while it settled: nothing more is drawn or written.
  if (!app.Terminated()) {
    tk::Guard([&] { form.Createtrack(); });
    if (study) study->Attach(form);
  }
  app.Run();
  if (study) study->Finish();
  return 0;
}
