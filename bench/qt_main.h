// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The main of the benchmarks that need a Qt application (widgets, and fonts
// for text) but no display.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

namespace bench {

// Whether an argument Google Benchmark does not know stops the program
// (exit status 1, named on standard error) or is passed over.
enum class UnknownArguments { kPassOver, kRefuse };

// Runs the benchmarks chosen by the arguments under a QApplication on the
// offscreen platform, unless QT_QPA_PLATFORM names another.
inline int RunUnderQt(int argc, char** argv, UnknownArguments unknown) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (unknown == UnknownArguments::kRefuse && benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
