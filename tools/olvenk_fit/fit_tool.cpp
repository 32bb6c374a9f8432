#include "tools/olvenk_fit/fit_tool.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "toolkit/canvas.h"
#include "toolkit/errors.h"
#include "toolkit/fileio.h"
#include "tools/olvenk_fit/fit_search.h"

namespace fit {

const char* const kUsage =
    "usage: olvenk-fit [--gain G] [--delay D] [--leak L] [--ref R] [--auto | --fit-all] [--trace] "
    "[--png FILE] [--jobs N] RECORD...";
const char* const kRowHeader = "record,samples,difficulty,disturbance,gain,delay,leak,reference,fit_error_percent";
const char* const kTraceHeader = "sample,person,target,model,model_minus_person";

namespace {

const char* const kHelp =
    "Analyses stored run records (.dat) with the control model and prints one CSV row per record.\n"
    "\n"
    "  --gain G     gain*10 of the model, 0..200 (default 20)\n"
    "  --delay D    delay in samples, 0..16 (default 8)\n"
    "  --leak L     leak*100, 0..100 (default 20)\n"
    "  --ref R      reference*10, -100..100 (default 0)\n"
    "  --auto       search the gain as the Auto button does, from G\n"
    "  --fit-all    fit gain, delay, leak and reference together\n"
    "  --trace      print the samples (person, target, model) instead of the row; one RECORD\n"
    "  --png FILE   also save the results screen (1280 x 720) as a PNG; one RECORD\n"
    "  --jobs N     records analysed in parallel (default: the number of cores)\n"
    "  --help       this text\n"
    "  --version    print the version and exit\n";

struct IntOption {
  const char* name;
  int32_t Options::*field;
  int32_t min, max;
};

constexpr IntOption kIntOptions[] = {
    {"--gain", &Options::gain, 0, 200},
    {"--delay", &Options::delay, 0, 16},
    {"--leak", &Options::leak, 0, 100},
    {"--ref", &Options::ref, -100, 100},
};

int64_t ParseWhole(const std::string& name, const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || end != last)
    throw UsageError("'" + text + "' is not a whole number for " + name);
  return value;
}

int32_t ParseRanged(const std::string& name, const std::string& text, int64_t min, int64_t max) {
  const int64_t value = ParseWhole(name, text);
  if (value < min || value > max)
    throw UsageError(name + " " + text + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
  return static_cast<int32_t>(value);
}

void AppendShortest(std::string& s, double value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  s.append(buf, end);
}

std::string RowText(const analysis::Analyze& a, const std::string& record) {
  std::string s = CsvField(record);
  s += ',';
  s += std::to_string(a.SampleCount);
  s += ',';
  s += CsvField(a.DifficultyText);
  s += ',';
  s += CsvField(a.DisturbanceText);
  s += ',';
  AppendShortest(s, a.Gain);
  s += ',';
  s += std::to_string(a.Delay);
  s += ',';
  AppendShortest(s, a.Leak);
  s += ',';
  s += std::to_string(a.Reference);
  s += ',';
  AppendShortest(s, a.FitErrorPercent);
  s += '\n';
  return s;
}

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

void WritePng(analysis::Analyze& a, const std::string& file) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    throw tk::Error("drawing the results needs a QGuiApplication");
  tk::Canvas canvas(kCanvasWidth, kCanvasHeight);
  analysis::DrawResults(a, canvas);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!canvas.Image().save(&buffer, "PNG")) throw tk::Error("Cannot encode " + file + " as PNG");
  // Atomic, so that a failed write leaves an earlier picture intact.
  tk::WriteFileAtomic(file, bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  const unsigned cores = std::thread::hardware_concurrency();
  o.jobs = cores > 0 ? cores : 1;

  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      o.records.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
      return args[++i];
    };
    auto flag = [&](bool& field) {
      if (inline_value) throw UsageError("option " + name + " takes no value");
      field = true;
    };

    const IntOption* int_option = nullptr;
    for (const IntOption& io : kIntOptions)
      if (name == io.name) int_option = &io;
    if (int_option) {
      o.*(int_option->field) = ParseRanged(name, value(), int_option->min, int_option->max);
    } else if (name == "--jobs") {
      o.jobs = static_cast<unsigned>(ParseRanged(name, value(), 1, 4096));
    } else if (name == "--png") {
      o.png = value();
      if (o.png.empty()) throw UsageError("option --png needs a file name");
    } else if (name == "--auto") {
      flag(o.auto_gain);
    } else if (name == "--fit-all") {
      flag(o.fit_all);
    } else if (name == "--trace") {
      flag(o.trace);
    } else if (name == "--help") {
      flag(o.help);
    } else {
      throw UsageError("unknown option " + name);
    }
  }

  if (o.help) return o;
  if (o.auto_gain && o.fit_all) throw UsageError("--auto and --fit-all exclude each other");
  if (o.records.empty()) throw UsageError("no RECORD given");
  if (!o.png.empty() && o.records.size() != 1) throw UsageError("--png takes exactly one RECORD");
  if (o.trace && o.records.size() != 1) throw UsageError("--trace takes exactly one RECORD");
  return o;
}

std::string ShortestDouble(double value) {
  std::string s;
  AppendShortest(s, value);
  return s;
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string s = "\"";
  for (char c : text) {
    if (c == '"') s += '"';
    s += c;
  }
  s += '"';
  return s;
}

std::string AnalyseRecord(analysis::Analyze& a, const Options& options, const std::string& record,
                          unsigned fit_threads) {
  // The window's first model and redraw, with the spin values given.
  analysis::PrepareAnalysis(a, record, kCanvasHeight, {options.gain, options.delay, options.leak, options.ref});
  a.PercentBase = kPercentBase;
  analysis::RunModel(a);
  analysis::UpdateFitError(a);

  if (options.auto_gain) {
    RunAuto(a, options.gain);
  } else if (options.fit_all) {
    FitPoint auto_point;
    {
      auto pressed = std::make_unique<analysis::Analyze>(a);
      RunAuto(*pressed, options.gain);
      auto_point = {pressed->Gain, pressed->Delay, pressed->Leak, pressed->Reference, pressed->FitErrorPercent};
    }
    const FitPoint best = FitAll(a, auto_point, fit_threads);
    a.Gain = best.gain;
    a.Delay = best.delay;
    a.Leak = best.leak;
    a.Reference = best.reference;
    analysis::RunModel(a);
    analysis::UpdateFitError(a);
  }

  if (!options.png.empty()) WritePng(a, options.png);
  return options.trace ? TraceText(a) : RowText(a, record);
}

namespace {

struct Outcome {
  std::string text;
  std::string error;
  bool failed = false;
  bool done = false;
};

Outcome Analyse(const Options& options, const std::string& record, unsigned fit_threads) {
  Outcome o;
  try {
    auto a = std::make_unique<analysis::Analyze>();
    o.text = AnalyseRecord(*a, options, record, fit_threads);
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

int RunFitTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = ParseOptions(args);
  } catch (const UsageError& e) {
    err << "olvenk-fit: " << e.what() << '\n' << kUsage << '\n';
    return 2;
  }
  if (options.help) {
    out << kUsage << "\n\n" << kHelp;
    return 0;
  }

  // Drawing text needs a GUI application; without a display, draw offscreen.
  std::unique_ptr<QGuiApplication> app;
  static int app_argc = 1;
  static char app_name[] = "olvenk-fit";
  static char* app_argv[] = {app_name, nullptr};
  if (!options.png.empty() && !QCoreApplication::instance()) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QGuiApplication>(app_argc, app_argv);
  }

  out << (options.trace ? kTraceHeader : kRowHeader) << '\n';

  const size_t n = options.records.size();
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(options.jobs, n));
  // Cores the records leave idle go to the fit inside each record.
  const unsigned fit_threads = std::max(1u, options.jobs / workers);

  std::vector<Outcome> outcomes(n);
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  if (workers > 1) {
    for (unsigned t = 0; t < workers; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next++) < n;) {
          Outcome o = Analyse(options, options.records[i], fit_threads);
          {
            std::lock_guard lock(mutex);
            outcomes[i] = std::move(o);
          }
          ready.notify_all();
        }
      });
  }

  // Rows appear in the order the records were given, each as soon as it and
  // all before it are done.
  bool any_failed = false;
  for (size_t i = 0; i < n; ++i) {
    Outcome o;
    if (workers > 1) {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return outcomes[i].done; });
      o = std::move(outcomes[i]);
    } else {
      o = Analyse(options, options.records[i], fit_threads);
    }
    if (o.failed) {
      any_failed = true;
      err << "olvenk-fit: " << options.records[i] << ": " << o.error << '\n';
    } else {
      out << o.text;
    }
    out.flush();
  }
  for (auto& t : pool) t.join();
  return any_failed ? 1 : 0;
}

}  // namespace fit
