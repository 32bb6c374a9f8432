// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// olvenk-fit: batch analysis of stored run records.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "olvenk_version.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/outputs.h"

namespace {

void Stop(int signal) { fit::RequestStop(signal); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);  // past a file-size limit a write fails: "Disk full"
  // Ctrl-C, SIGTERM and SIGHUP stop the run between records, so that no
  // temporary file is left and the report stays whole; the exit status is
  // still 128 + the signal, as a shell expects of an interrupted command.
  struct sigaction stop {};
  stop.sa_handler = Stop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // A closed terminal stops it the same way, unless nohup asked to ignore it.
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &stop, nullptr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // --version may stand anywhere among the options; it is answered before
  // they are checked.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--version") {
      std::cout << "olvenk-fit " << olvenk::kVersion << '\n';
      return 0;
    }
  }
  return fit::RunFitTool(args, std::cout, std::cerr);
}
