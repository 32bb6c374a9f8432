// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/fit_tool.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "analysis/fit_engine.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "analysis/results.h"
#include "toolkit/canvas.h"
#include "toolkit/errors.h"
#include "toolkit/fileio.h"
#include "tools/olvenk_fit/measures.h"
#include "tools/olvenk_fit/outputs.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/predict.h"
#include "tools/olvenk_fit/progress.h"
#include "tools/olvenk_fit/report.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_measures.h"
#include "tools/olvenk_fit/study_report.h"

namespace fit {

const char* const kRowHeader =
    "record,samples,difficulty,disturbance,gain,delay,leak,reference,fit_error_percent,"
    "tracking_rms_px,tracking_rms_percent,model_person_r,lag_ms,at_limit,stability,gain_se,leak_se";
const char* const kParamsFromColumn = "params_from";
const char* const kTraceHeader = "sample,person,target,model,model_minus_person";

namespace {

void AppendShortest(std::string& s, double value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  s.append(buf, end);
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string s;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) s += ',';
    s += CsvField(fields[i]);
  }
  s += '\n';
  return s;
}

// A measure's field: empty where it is undefined.
std::string MeasureField(const std::optional<double>& value) { return value ? ShortestDouble(*value) : ""; }

std::string TraceText(const analysis::Analyze& a) {
  std::string s;
  s.reserve(static_cast<size_t>(a.SampleCount) * 64);
  for (int32_t i = 0; i < a.SampleCount; ++i) {
    s += std::to_string(i);
    for (const analysis::Trace* t : {&a.PersonHandle, &a.TargetTrace, &a.ModelTrace, &a.ModelMinusPerson}) {
      s += ',';
      AppendShortest(s, (*t)[i]);
    }
    s += '\n';
  }
  return s;
}

// Analyses one record as the options say, leaving the analysis in `a`.
void RunAnalysis(analysis::Analyze& a, const Options& options, const std::string& record, unsigned fit_threads,
                 const analysis::Params* borrowed);

void WritePng(analysis::Analyze& a, const std::string& file, tk::Links links = tk::Links::kFollow) {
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
  // Atomic, so that a failed write leaves an earlier picture intact.
  tk::WriteFileAtomic(file, bytes.constData(), static_cast<size_t>(bytes.size()), links);
}

}  // namespace

std::string ShortestDouble(double value) {
  std::string s;
  AppendShortest(s, value);
  return s;
}

std::string CsvField(const std::string& text) {
  // A NUL, which many readers take for the end of the text, becomes U+FFFD.
  const bool quoted = text.find_first_of(",\"\r\n") != std::string::npos;
  if (!quoted && text.find('\0') == std::string::npos) return text;
  std::string s = quoted ? "\"" : "";
  for (char c : text) {
    if (c == '\0') {
      s += "\xEF\xBF\xBD";
      continue;
    }
    if (c == '"') s += '"';
    s += c;
  }
  if (quoted) s += '"';
  return s;
}

std::string AtLimit(const analysis::Analyze& a, const Options& o) {
  std::string names;
  auto add = [&](bool at, const char* name) {
    if (!at) return;
    if (!names.empty()) names += ' ';
    names += name;
  };
  // Only what was searched can end on its range's edge. Auto's gain may end
  // beyond 0, which the row keeps; that is at the edge as well.
  if (o.auto_gain || o.fit_all) add(a.Gain <= 0 || a.Gain >= analysis::kFitMaxGain, "gain");
  if (o.fit_all) {
    add(a.Delay <= 0 || a.Delay >= analysis::kFitMaxDelay, "delay");
    add(a.Leak <= 0 || a.Leak >= analysis::kFitMaxLeak, "leak");
    add(a.Reference <= -analysis::kFitMaxRef || a.Reference >= analysis::kFitMaxRef, "reference");
  }
  return names;
}

std::vector<std::string> RowFields(const analysis::Analyze& a, const std::string& record, const Options& options) {
  const Measures m = ComputeMeasures(a);
  const size_t n = static_cast<size_t>(std::clamp(a.SampleCount, 0, analysis::kSamples));
  const StandardErrors se = options.fit_all ? GainLeakStandardErrors(a) : StandardErrors{};
  return {record,
          std::to_string(a.SampleCount),
          a.DifficultyText,
          a.DisturbanceText,
          ShortestDouble(a.Gain),
          std::to_string(a.Delay),
          ShortestDouble(a.Leak),
          std::to_string(a.Reference),
          ShortestDouble(a.FitErrorPercent),
          MeasureField(m.tracking_rms_px),
          MeasureField(m.tracking_rms_percent),
          MeasureField(m.model_person_r),
          MeasureField(m.lag_ms),
          AtLimit(a, options),
          MeasureField(Stability(a.TargetTrace.data(), a.PersonHandle.data(), n)),
          MeasureField(se.gain),
          MeasureField(se.leak)};
}

std::string AnalyseRecord(analysis::Analyze& a, const Options& options, const std::string& record, unsigned fit_threads,
                          const analysis::Params* borrowed) {
  RunAnalysis(a, options, record, fit_threads, borrowed);
  return options.trace ? TraceText(a) : CsvLine(RowFields(a, record, options));
}

namespace {

void RunAnalysis(analysis::Analyze& a, const Options& options, const std::string& record, unsigned fit_threads,
                 const analysis::Params* borrowed) {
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

  if (!options.png.empty()) WritePng(a, options.png);
}

struct Outcome {
  std::string text;
  std::string error;
  std::string picture_error;  // the row stands; only its picture failed
  std::vector<std::string> fields;
  double gain = 0;
  int32_t delay = 0;
  bool failed = false;
  bool done = false;
  std::shared_ptr<const analysis::Analyze> analysis;  // kept for the study
};

// What is known of a record before it is analysed.
struct Plan {
  std::string error;  // it is refused with this message, unanalysed
  std::optional<analysis::Params> borrowed;
  std::string params_from;
};

// picture: where the report wants the record's picture; empty for none.
Outcome Analyse(const Options& options, const std::string& record, const std::string& picture,
                unsigned fit_threads, const Plan& plan) {
  Outcome o;
  try {
    if (!plan.error.empty()) throw tk::Error(plan.error);
    auto a = std::make_shared<analysis::Analyze>();
    RunAnalysis(*a, options, record, fit_threads, plan.borrowed ? &*plan.borrowed : nullptr);
    if (options.trace) {
      o.text = TraceText(*a);
    } else {
      o.fields = RowFields(*a, record, options);
      if (plan.borrowed) o.fields.push_back(plan.params_from);
      o.text = CsvLine(o.fields);
    }
    o.gain = a->Gain;
    o.delay = a->Delay;
    if (!picture.empty()) {
      try {
        // The report's own file: a link of that name is replaced, never followed.
        WritePng(*a, picture, tk::Links::kReplace);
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
  o.done = true;
  return o;
}

}  // namespace

namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string LocalDate() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

std::string RowHeader(const Options& options) {
  if (options.trace) return kTraceHeader;
  return options.predict.empty() ? std::string(kRowHeader) : std::string(kRowHeader) + "," + kParamsFromColumn;
}

std::vector<std::string> HeaderColumns(const Options& options) {
  std::vector<std::string> columns(1);
  const std::string header = RowHeader(options);
  for (const char* c = header.c_str(); *c; ++c) {
    if (*c == ',')
      columns.emplace_back();
    else
      columns.back() += *c;
  }
  return columns;
}

// The CSV, then the page that links the pictures the workers wrote (and
// the study page, when there is one).
void WriteReport(const Options& options, const std::string& date, const std::string& csv,
                 const std::vector<ReportEntry>& entries, const std::string& study_html) {
  const std::filesystem::path dir(options.report);
  tk::WriteFileAtomic((dir / kReportCsv).string(), csv.data(), csv.size(), tk::Links::kReplace);
  if (!study_html.empty())
    tk::WriteFileAtomic((dir / kStudyPage).string(), study_html.data(), study_html.size(), tk::Links::kReplace);
  ReportHeading heading{date, ModeText(options), {}, {}};
  heading.searched = options.fit_all ? Searched::kAll : options.auto_gain ? Searched::kGain : Searched::kNothing;
  if (!study_html.empty()) heading.study_page = kStudyPage;
  const std::string html = ReportHtml(heading, HeaderColumns(options), entries);
  tk::WriteFileAtomic((dir / kReportIndex).string(), html.data(), html.size(), tk::Links::kReplace);
}

// study.csv goes beside the report, or into the working folder without one.
std::string StudyCsvPath(const Options& options) {
  return options.report.empty() ? std::string(kStudyCsv) : (std::filesystem::path(options.report) / kStudyCsv).string();
}

// Each record's parameters under --predict, or why it has none; with
// --study, the records whose names carry no participant.
std::vector<Plan> PlanRecords(const Options& options) {
  const ParticipantRule rule(options.participant);
  std::vector<Plan> plans(options.records.size());
  std::vector<FitsRow> rows;
  const FitsRow* named = nullptr;
  if (!options.predict.empty()) {
    rows = ReadFitsCsv(options.predict);
    if (!options.from.empty()) named = &RowNamed(rows, options.from, options.predict);
  }
  for (size_t i = 0; i < plans.size(); ++i) {
    const std::string& record = options.records[i];
    Plan& plan = plans[i];
    if (options.study && !rule.Of(record)) {
      plan.error = "no participant in the name (read as " + rule.Describe() + ")";
      continue;
    }
    if (options.predict.empty()) continue;
    try {
      const FitsRow& row = named ? *named : PreviousRun(rows, record, rule, options.predict);
      plan.borrowed = row.params;
      plan.params_from = row.record;
    } catch (const std::exception& e) {
      plan.error = e.what();
    }
  }
  return plans;
}

}  // namespace

int RunFitTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = ParseOptions(args);
  } catch (const UsageError& e) {
    err << "olvenk-fit: " << e.what() << '\n' << kUsage << '\n';
    return 2;
  }
  if (options.help) {
    out << kUsage << "\n\n" << HelpText();
    return 0;
  }
  const std::string date = LocalDate();

  const size_t n = options.records.size();
  std::vector<Plan> plans;
  try {
    plans = PlanRecords(options);
  } catch (const std::exception& e) {
    err << "olvenk-fit: " << e.what() << '\n';
    return 1;
  }
  std::vector<std::string> pictures(n);
  if (!options.report.empty()) {
    const std::vector<std::string> names = PictureNames(options.records);
    for (size_t i = 0; i < n; ++i) pictures[i] = (std::filesystem::path(options.report) / names[i]).string();
  }
  // No output may replace a record: refused before the folder is made.
  try {
    std::vector<Output> outputs;
    if (!options.png.empty()) outputs.push_back({options.png, true, "--png " + options.png});
    if (!options.report.empty()) {
      for (const char* file : {kReportCsv, kReportIndex}) {
        const std::string path = (std::filesystem::path(options.report) / file).string();
        outputs.push_back({path, false, path});
      }
      if (options.study) {
        const std::string path = (std::filesystem::path(options.report) / kStudyPage).string();
        outputs.push_back({path, false, path});
      }
      for (const std::string& picture : pictures) outputs.push_back({picture, false, picture});
    }
    if (options.study) outputs.push_back({StudyCsvPath(options), false, StudyCsvPath(options)});
    CheckOutputs(outputs, options.records);
  } catch (const UsageError& e) {
    err << "olvenk-fit: " << e.what() << '\n' << kUsage << '\n';
    return 2;
  }
  std::unique_ptr<FolderLock> folder_lock;
  if (!options.report.empty()) {
    try {
      MakeReportFolder(options.report);
      folder_lock = std::make_unique<FolderLock>(options.report);
    } catch (const std::exception& e) {
      err << "olvenk-fit: " << e.what() << '\n';
      return 1;
    }
  }

  // Drawing text needs a GUI application; without a display, draw offscreen.
  std::unique_ptr<QGuiApplication> app;
  static int app_argc = 1;
  static char app_name[] = "olvenk-fit";
  static char* app_argv[] = {app_name, nullptr};
  if ((!options.png.empty() || !options.report.empty()) && !QCoreApplication::instance()) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt's own notes (XDG_RUNTIME_DIR unset under cron, su or a container)
    // would read as errors of the batch run; the tool reports its failures
    // itself. Only a fatal one, after which Qt ends the process, is shown.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
      if (type == QtFatalMsg) std::fprintf(stderr, "olvenk-fit: %s\n", message.toLocal8Bit().constData());
    });
    app = std::make_unique<QGuiApplication>(app_argc, app_argv);
  }

  // The header goes out before the bar is first drawn, so that on a shared
  // terminal it has a line of its own.
  const std::string header = RowHeader(options) + "\n";
  std::string csv = header;
  out << header << std::flush;

  // Progress only on the process's own standard error, and only when a
  // person watches it there.
  std::unique_ptr<ProgressBar> progress;
  if (n > 1 && &err == &std::cerr && ::isatty(STDERR_FILENO)) {
    progress = std::make_unique<ProgressBar>([&err](std::string_view text) { err << text << std::flush; },
                                             SteadySeconds, n, TerminalColumns(STDERR_FILENO));
    progress->Update(0);
  }

  const unsigned workers = static_cast<unsigned>(std::min<size_t>(options.jobs, n));
  // Cores the records leave idle go to the fit inside each record.
  const unsigned fit_threads = std::max(1u, options.jobs / workers);

  std::vector<Outcome> outcomes(n);
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<size_t> next{0};
  size_t finished = 0;  // records done in any order, under the mutex
  std::vector<std::thread> pool;
  // With a progress bar even one worker runs beside this thread, which keeps
  // the bar's clock going during a long record.
  const bool threaded = workers > 1 || progress;
  if (threaded) {
    for (unsigned t = 0; t < workers; ++t)
      pool.emplace_back([&] {
        // After a stop request no new record is begun.
        for (size_t i; StopSignal() == 0 && (i = next++) < n;) {
          Outcome o = Analyse(options, options.records[i], pictures[i], fit_threads, plans[i]);
          {
            std::lock_guard lock(mutex);
            outcomes[i] = std::move(o);
            ++finished;
          }
          ready.notify_all();
        }
      });
  }

  // Rows appear in the order the records were given, each as soon as it and
  // all before it are done.
  bool any_failed = false;
  std::vector<ReportEntry> entries;
  std::vector<StudyRecord> studied;
  const ParticipantRule rule(options.participant);
  const bool rows_on_terminal = &out == &std::cout && ::isatty(STDOUT_FILENO);
  auto finished_count = [&] {
    std::lock_guard lock(mutex);
    return finished;
  };
  bool stopping = false;
  size_t analysed = 0;
  auto tell_stopping = [&] {
    if (stopping) return;
    stopping = true;
    if (progress) progress->Erase();
    err << "olvenk-fit: interrupted; finishing the records in progress\n" << std::flush;
  };
  for (size_t i = 0; i < n; ++i) {
    Outcome o;
    if (threaded) {
      std::unique_lock lock(mutex);
      while (!stopping && !ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return outcomes[i].done; })) {
        if (StopSignal() != 0) {
          // Wait for the workers, then take whatever they finished.
          tell_stopping();
          lock.unlock();
          for (auto& t : pool) t.join();
          pool.clear();
          lock.lock();
          break;
        }
        if (progress) progress->Update(finished);
      }
      o = std::move(outcomes[i]);
      if (progress && !stopping) progress->Update(finished);
    } else if (StopSignal() == 0) {
      o = Analyse(options, options.records[i], pictures[i], fit_threads, plans[i]);
    }
    if (!o.done) {
      // Never begun: the run was stopped before it.
      tell_stopping();
      if (!options.report.empty()) {
        ReportEntry e;
        e.record = options.records[i];
        e.error = "not analysed: the run was interrupted";
        entries.push_back(std::move(e));
      }
      continue;
    }
    ++analysed;
    // The bar makes way for a message, and for a row on the same terminal.
    if (progress && (o.failed || !o.picture_error.empty() || rows_on_terminal)) progress->Erase();
    if (o.failed) {
      any_failed = true;
      err << "olvenk-fit: " << options.records[i] << ": " << o.error << '\n';
    } else {
      out << o.text;
      csv += o.text;
      if (!o.picture_error.empty()) {
        any_failed = true;
        err << "olvenk-fit: " << options.records[i] << ": " << o.picture_error << '\n';
      }
      if (o.analysis) studied.push_back({options.records[i], *rule.Of(options.records[i]), std::move(o.analysis)});
    }
    out.flush();
    if (progress && !stopping) progress->Update(finished_count());
    if (!options.report.empty()) {
      ReportEntry e;
      e.record = options.records[i];
      if (o.failed) {
        e.error = o.error;
      } else {
        // A picture that could not be written is not linked.
        if (o.picture_error.empty()) e.picture = std::filesystem::path(pictures[i]).filename().string();
        e.fields = std::move(o.fields);
        e.gain = o.gain;
        e.delay = o.delay;
      }
      entries.push_back(std::move(e));
    }
  }
  for (auto& t : pool) t.join();
  if (progress) progress->Erase();

  // The study needs every row; it goes beside the report, or into the
  // working folder without one.
  std::string study_html;
  if (options.study && StopSignal() != 0) {
    // A study of the records that happened to finish would mislead.
    err << "olvenk-fit: study: not made, the run was interrupted\n";
  } else if (options.study) {
    try {
      const Study study = RunStudy(std::move(studied), options.jobs);
      const std::string text = StudyCsv(study);
      err << StudySummary(study);
      tk::WriteFileAtomic(StudyCsvPath(options), text.data(), text.size(), tk::Links::kReplace);
      if (!options.report.empty()) study_html = StudyHtml({date, ModeText(options), {}, {}}, study);
    } catch (const std::exception& e) {
      err << "olvenk-fit: " << e.what() << '\n';
      return 1;
    }
  }

  if (!options.report.empty()) {
    try {
      WriteReport(options, date, csv, entries, study_html);
    } catch (const std::exception& e) {
      err << "olvenk-fit: " << e.what() << '\n';
      return StopSignal() != 0 ? 128 + StopSignal() : 1;
    }
  }
  if (const int signal = StopSignal(); signal != 0) {
    err << "olvenk-fit: interrupted: " << analysed << " of " << n << " records analysed\n";
    return 128 + signal;
  }
  return any_failed ? 1 : 0;
}

}  // namespace fit
