// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the record reader: any bytes either load completely or
// raise one of the program's own errors. Anything else (another exception, a
// sanitizer report, an out-of-range subscript under _GLIBCXX_ASSERTIONS)
// crashes the run.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "analysis/analyze.h"
#include "analysis/record_reader.h"
#include "toolkit/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = std::make_unique<analysis::Analyze>();
  // The arrays the reader must never touch; a stray write shows up here.
  a->ModelTrace.fill(-0.5);
  a->ModelMinusPerson.fill(-0.5);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool complete = false;
  try {
    analysis::LoadRunFromBytes(*a, bytes, "FUZZ.dat");
    complete = true;
  } catch (const tk::Error&) {
  }
  if (complete && (a->SampleCount < 0 || a->SampleCount > analysis::kSamples)) std::abort();
  for (int i = 0; i < analysis::kSamples; ++i) {
    if (a->ModelTrace[i] != -0.5 || a->ModelMinusPerson[i] != -0.5) std::abort();
  }
  return 0;
}
