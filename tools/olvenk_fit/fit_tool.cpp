// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/fit_tool.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <ostream>

#include "analysis/fit_engine.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "analysis/results.h"
#include "toolkit/canvas.h"
#include "toolkit/errors.h"
#include "tools/olvenk_fit/outputs.h"
#include "tools/olvenk_fit/predict.h"
#include "tools/olvenk_fit/run_end.h"
#include "tools/olvenk_fit/run_records.h"

namespace fit {

const std::string kRowHeader = RowHeaderLine(false);
const char* const kTraceHeader = "sample,person,target,model,model_minus_person";

namespace {

std::string TraceText(const analysis::Analyze& a) {
  std::string s;
  s.reserve(static_cast<size_t>(a.SampleCount) * 64);
  for (int32_t i = 0; i < a.SampleCount; ++i) {
    s += std::to_string(i);
    for (const analysis::Trace* t : {&a.PersonHandle, &a.TargetTrace, &a.ModelTrace, &a.ModelMinusPerson}) {
      s += ',';
      s += ShortestDouble((*t)[i]);
    }
    s += '\n';
  }
  return s;
}

// The results screen as PNG bytes; `file` names it in the message.
std::string EncodePng(analysis::Analyze& a, const std::string& file) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    throw tk::Error("drawing the results needs a QGuiApplication");
  tk::Canvas canvas(kCanvasWidth, kCanvasHeight);
  analysis::DrawResults(a, canvas);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // The screen has a handful of colours, so a palette image is exact, and
  // it encodes three times as fast as the 32-bit one (a report writes many).
  const QImage palette = canvas.Image().convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
  if (!palette.save(&buffer, "PNG")) throw tk::Error("Cannot encode " + file + " as PNG");
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Analyses one record as the options say, leaving the analysis in `a`, and
// writes --png's picture (atomically, so that a failed write leaves an
// earlier picture intact).
void RunAnalysis(analysis::Analyze& a, const Options& options, const std::string& record, unsigned fit_threads,
                 const analysis::Params* borrowed, const OutputPlan& outputs) {
  // The window's first model and redraw, with the spin values given.
  analysis::PrepareAnalysis(a, record, kCanvasHeight, options.params);
  a.PercentBase = kPercentBase;
  analysis::RunModel(a);
  analysis::UpdateFitError(a);

  if (borrowed) {
    analysis::SetParams(a, *borrowed);
    analysis::RunModel(a);
    analysis::UpdateFitError(a);
  } else if (options.auto_gain) {
    analysis::RunAuto(a, static_cast<int32_t>(options.params.gain));
  } else if (options.fit_all) {
    analysis::ApplyFit(a, analysis::FitFromSpins(a, options.params, fit_threads));
    analysis::RunModel(a);
    analysis::UpdateFitError(a);
  }

  if (!options.png.empty()) outputs.Write(OutputKind::kPng, EncodePng(a, options.png));
}

std::string LocalDate() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// Drawing text needs a GUI application; without a display, draw offscreen.
std::unique_ptr<QGuiApplication> StartQt(const Options& options) {
  static int app_argc = 1;
  static char app_name[] = "olvenk-fit";
  static char* app_argv[] = {app_name, nullptr};
  if ((options.png.empty() && options.report.empty()) || QCoreApplication::instance()) return nullptr;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt's own notes (XDG_RUNTIME_DIR unset under cron, su or a container)
  // would read as errors of the batch run; the tool reports its failures
  // itself. Only a fatal one, after which Qt ends the process, is shown.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) std::fprintf(stderr, "olvenk-fit: %s\n", message.toLocal8Bit().constData());
  });
  return std::make_unique<QGuiApplication>(app_argc, app_argv);
}

int Refused(std::ostream& err, const std::exception& e) {
  err << "olvenk-fit: " << e.what() << '\n' << kUsage << '\n';
  return 2;
}

int Failed(std::ostream& err, const std::exception& e, int status = 1) {
  err << "olvenk-fit: " << e.what() << '\n';
  return status;
}

}  // namespace

std::string AnalyseRecord(analysis::Analyze& a, const Options& options, const std::string& record, unsigned fit_threads,
                          const analysis::Params* borrowed) {
  RunAnalysis(a, options, record, fit_threads, borrowed, OutputPlan(options));
  return options.trace ? TraceText(a) : CsvLine(RowFields(a, record, options));
}

Outcome AnalyseInRun(const Options& options, size_t i, const RecordPlan& plan, const OutputPlan& outputs,
                     unsigned fit_threads) {
  const std::string& record = options.records[i];
  Outcome o;
  try {
    if (!plan.error.empty()) throw tk::Error(plan.error);
    auto a = std::make_shared<analysis::Analyze>();
    RunAnalysis(*a, options, record, fit_threads, plan.borrowed ? &*plan.borrowed : nullptr, outputs);
    if (options.trace) {
      o.text = TraceText(*a);
    } else {
      const bool predicted = plan.borrowed || plan.no_earlier_run;
      o.fields = RowFields(*a, record, options, predicted ? std::optional<std::string>(plan.params_from) : std::nullopt);
      if (plan.no_earlier_run) BlankModelFields(o.fields);
      o.text = CsvLine(o.fields);
    }
    o.gain = a->Gain;
    o.delay = a->Delay;
    if (const std::string picture = plan.no_earlier_run ? "" : outputs.PicturePath(i); !picture.empty()) {
      try {
        // The report's own file: a link of that name is replaced, never followed.
        outputs.WritePicture(i, EncodePng(*a, picture));
      } catch (const std::exception& e) {
        o.picture_error = e.what();
      }
    }
    if (options.study) o.analysis = std::move(a);
  } catch (const std::exception& e) {
    o.failed = true;
    o.error = e.what();
  } catch (...) {
    o.failed = true;
    o.error = "unknown error";
  }
  return o;
}

int RunFitTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = ParseOptions(args);
  } catch (const UsageError& e) {
    return Refused(err, e);
  } catch (const std::bad_alloc&) {
    // A huge list of records (a folder, --files-from) that the memory limit
    // has no room for: a message and status 1, as for any failed run.
    err << "olvenk-fit: out of memory reading the options and the list of records (std::bad_alloc)\n";
    return 1;
  } catch (const std::exception& e) {
    return Failed(err, e);
  }
  if (options.help) {
    out << kUsage << "\n\n" << HelpText();
    return 0;
  }
  const std::string date = LocalDate();
  std::vector<RecordPlan> plans;
  try {
    plans = PlanRecords(options);
  } catch (const std::exception& e) {
    return Failed(err, e);
  }
  OutputPlan outputs(options);
  // No output may replace a record: refused before the folder is made.
  try {
    outputs.Check(options.records);
  } catch (const UsageError& e) {
    return Refused(err, e);
  }
  try {
    outputs.PrepareFolder();
  } catch (const std::exception& e) {
    return Failed(err, e);
  }
  const std::unique_ptr<QGuiApplication> app = StartQt(options);

  RunRows rows = AnalyseRecords(options, plans, outputs, out, err);
  // A failed study leaves the rows and the report to be written.
  StudyOutcome study;
  try {
    if (options.study) study = MakeStudy(options, date, rows, outputs, err);
  } catch (const std::exception& e) {
    return Failed(err, e);
  }
  try {
    if (!options.report.empty()) WriteReport(options, date, rows, study.html, outputs);
  } catch (const std::exception& e) {
    return Failed(err, e, StopSignal() != 0 ? 128 + StopSignal() : 1);
  }
  if (const int signal = StopSignal(); signal != 0) {
    err << "olvenk-fit: interrupted: " << rows.analysed << " of " << options.records.size() << " records analysed\n";
    return 128 + signal;
  }
  return rows.any_failed || study.failed ? 1 : 0;
}

}  // namespace fit
