// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Program entry: one maximized window, one run, one analysis.
#include <QApplication>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "analysis/analyze.h"
#include "app/olvenk2.h"
#include "app/olvenk_form.h"
#include "olvenk_version.h"
#include "toolkit/application.h"
#include "toolkit/canvas.h"
#include "toolkit/clock.h"

namespace {
// The program's state lives as long as the program; the table alone is
// 432000 bytes, so keep it off the stack.
olvenk::Olvenk2 Olvenk2;
analysis::Analyze Analyze;
}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts, so it works without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("olvenk %s\n", olvenk::kVersion);
      return 0;
    }
  }
  std::signal(SIGXFSZ, SIG_IGN);  // past a file-size limit a write fails: "Disk full"
  tk::AvoidDisplayRoundTrips();
  QApplication qt(argc, argv);
  // The task list finds the menu entry, and with it the icon, by this name.
  QGuiApplication::setDesktopFileName("olvenk");
  QApplication::setWindowIcon(olvenk::ProgramIcon());
  tk::Application& app = tk::Application::Instance();
  app.SetTitle("olvenk");
  tk::SteadyCounter counter;
  olvenk::TOlvenkForm form(Olvenk2, Analyze, counter);
  app.SetMainWindow(&form);  // closing it ends the program, start-up included
  form.ShowMaximizedAndSettle();
  // Closed (or destroyed) while it settled: nothing more is drawn or written.
  if (!app.Terminated()) tk::Guard([&] { form.Createtrack(); });
  app.Run();
  return 0;
}
