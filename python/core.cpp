// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// olvenk._core: the analysis and the batch tool's rows for Python. Every
// result comes from the same functions the program and olvenk-fit call, in
// the same order, so that the numbers are theirs to the last bit; the
// package's __init__.py adds the keyword interface and the DataFrames.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "analysis/parameters.h"
#include "analysis/record_format.h"
#include "analysis/record_reader.h"
#include "app/protocol.h"
#include "toolkit/errors.h"
#include "toolkit/fileio.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/measures.h"
#include "tools/olvenk_fit/options.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/predict.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_measures.h"

namespace py = pybind11;

namespace {

using analysis::Params;

std::string Shortest(double v) { return fit::ShortestDouble(v); }

// A value outside the parameter table's range is refused, named as the
// Python keyword names it (the table's CSV column).
void CheckParams(const Params& p) {
  const std::array<double, 4> values = analysis::ValuesOf(p);
  for (size_t i = 0; i < values.size(); ++i) {
    const analysis::param::Parameter& t = analysis::param::kAll[i];
    if (!(values[i] >= t.min && values[i] <= t.max))
      throw std::invalid_argument(std::string(t.column) + " " + Shortest(values[i]) + " is out of range " +
                                  std::to_string(t.min) + ".." + std::to_string(t.max));
  }
}

// The spin edits hold whole numbers: a start point must be one.
fit::Options OptionsOf(const Params& start) {
  CheckParams(start);
  for (const auto& [name, v] : {std::pair{"gain", start.gain}, std::pair{"leak", start.leak}})
    if (v != std::floor(v))
      throw std::invalid_argument(std::string("start ") + name + " " + Shortest(v) +
                                  " is not a whole number (the start is a spin edit's value)");
  fit::Options o;
  o.params = start;
  return o;
}

// A loaded record: the reader's arrays and texts, and the analysis state the
// model starts from, shared by every call on it.
struct Record {
  std::shared_ptr<const analysis::Analyze> loaded;
  std::string name;  // as given
  std::vector<int32_t> handle, target, difference;
};

// The reader keeps no differences; read them after it accepted the record,
// by its line rules, so that the three arrays are the file's.
std::vector<int32_t> Differences(std::string_view bytes, int32_t count) {
  std::vector<int32_t> values;
  size_t pos = 0;
  auto line = [&] {
    const size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    const size_t start = pos;
    pos = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (lf != std::string_view::npos && end > start && bytes[end - 1] == '\r') --end;
    return bytes.substr(start, end - start);
  };
  while (pos < bytes.size() && line() != record::kHandleSection) {
  }
  while (pos < bytes.size() && line() != record::kDifferenceSection) {
  }
  while (pos < bytes.size() && static_cast<int32_t>(values.size()) < count) {
    const std::string_view l = line();
    values.push_back(tk::StrToInt(std::string(l.substr(std::min<size_t>(l.size(), record::kTimeFieldSkip)))));
  }
  return values;
}

Record ReadRecord(const std::string& path) {
  auto a = std::make_shared<analysis::Analyze>();
  Record r;
  {
    py::gil_scoped_release release;
    // One read for both: the arrays and the differences are of the same bytes.
    const std::string bytes = tk::ReadWholeFile(path, record::kMaxRecordBytes, [&](const std::string& size) {
      // The reader refuses it in its own words; only a file that shrank
      // in between gets here past it.
      analysis::LoadRun(*a, path);
      throw tk::Error("Cannot read " + path + ": " + size + ", too large for a run record");
    });
    analysis::LoadRunFromBytes(*a, bytes, path);
    a->PercentBase = fit::kPercentBase;
    // An empty record reads; only the analyses refuse it (HasSamples).
    if (a->SampleCount > 0) analysis::SetUpModel(*a, fit::kCanvasHeight, {});
    const int32_t n = a->SampleCount;
    r.handle.resize(n);
    r.target.resize(n);
    for (int32_t i = 0; i < n; ++i) {
      r.handle[i] = static_cast<int32_t>(a->PersonHandle[i]);
      r.target[i] = static_cast<int32_t>(a->TargetTrace[i]);
    }
    r.difference = Differences(bytes, n);
  }
  r.loaded = std::move(a);
  r.name = path;
  return r;
}

// A record made of arrays: the samples as the reader would have stored them.
std::shared_ptr<analysis::Analyze> FromArrays(py::array_t<double, py::array::c_style | py::array::forcecast> person,
                                              py::array_t<double, py::array::c_style | py::array::forcecast> target) {
  if (person.ndim() != 1 || target.ndim() != 1) throw std::invalid_argument("person and target must be 1-D arrays");
  const py::ssize_t n = person.shape(0);
  if (target.shape(0) != n)
    throw std::invalid_argument("person has " + std::to_string(n) + " samples and target " +
                                std::to_string(target.shape(0)) + "; they must be as long");
  if (n < 1 || n > analysis::kSamples)
    throw std::invalid_argument("person and target have " + std::to_string(n) + " samples; a record has 1 to " +
                                std::to_string(analysis::kSamples));
  // A record holds whole pixels; a NaN or an infinity is no sample.
  for (const auto* arg : {&person, &target})
    for (py::ssize_t i = 0; i < n; ++i)
      if (!std::isfinite(arg->data()[i]))
        throw std::invalid_argument(std::string(arg == &person ? "person" : "target") + " sample " +
                                    std::to_string(i) + " is " + Shortest(arg->data()[i]) + ", not a number of pixels");
  auto a = std::make_shared<analysis::Analyze>();
  std::copy_n(person.data(), n, a->PersonHandle.begin());
  std::copy_n(target.data(), n, a->TargetTrace.begin());
  a->SampleCount = static_cast<int32_t>(n);
  a->PercentBase = fit::kPercentBase;
  analysis::SetUpModel(*a, fit::kCanvasHeight, {});
  return a;
}

// A numpy array the caller cannot write through.
template <typename T>
void MakeReadOnly(py::array_t<T>& a) {
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

py::array_t<double> ArrayOf(const analysis::Trace& t, int32_t n) {
  py::array_t<double> out(n);
  std::copy_n(t.begin(), n, out.mutable_data());
  MakeReadOnly(out);
  return out;
}

// PrepareAnalysis's refusal, with the record's name.
const analysis::Analyze& HasSamples(const Record& r) {
  if (r.loaded->SampleCount <= 0)
    throw tk::Error((r.name.empty() ? std::string("The record") : r.name) +
                    " holds no samples, so there is nothing to analyse");
  return *r.loaded;
}

// The model at `p` on a copy of the loaded record, as --trace runs it: the
// model, then the error pair shift of the first redraw.
std::unique_ptr<analysis::Analyze> Simulated(const Record& r, const Params& p) {
  CheckParams(p);
  auto a = std::make_unique<analysis::Analyze>(HasSamples(r));
  analysis::SetParams(*a, p);
  analysis::RunModel(*a);
  analysis::UpdateFitError(*a);
  return a;
}

// simulate() is called in loops, so it runs on a scratch analysis of its
// thread rather than a fresh copy of the record's 170 kB: the run reads the
// two traces, the count, the parameters and the step, and, of the arrays it
// writes, the last entries it never computes, which a fresh copy holds at 0.
// RunModelAndFitError is RunModel and the fit error in one pass, same bits.
struct Scratch {
  analysis::Analyze a;
  std::weak_ptr<const analysis::Analyze> holds;  // the record its traces are
};

analysis::Analyze& ScratchFor(const Record& r) {
  thread_local std::unique_ptr<Scratch> scratch;
  if (!scratch) scratch = std::make_unique<Scratch>();
  const analysis::Analyze& loaded = HasSamples(r);
  analysis::Analyze& a = scratch->a;
  if (scratch->holds.lock() != r.loaded) {
    const int32_t n = loaded.SampleCount;
    std::copy_n(loaded.PersonHandle.begin(), n, a.PersonHandle.begin());
    std::copy_n(loaded.TargetTrace.begin(), n, a.TargetTrace.begin());
    a.SampleCount = n;
    a.StepTime = loaded.StepTime;
    a.CenterY = loaded.CenterY;
    a.PercentBase = loaded.PercentBase;
    scratch->holds = r.loaded;
  }
  a.ModelTrace[a.SampleCount - 1] = 0;
  a.ModelMinusPerson[a.SampleCount - 1] = 0;
  return a;
}

py::tuple SimulateOn(const Record& r, const Params& p) {
  CheckParams(p);
  double error = 0;
  analysis::Analyze* a = nullptr;
  {
    py::gil_scoped_release release;
    a = &ScratchFor(r);
    analysis::SetParams(*a, p);
    error = analysis::RunModelAndFitError(*a);
  }
  // The scratch is this thread's own, so it is still as the run left it.
  return py::make_tuple(ArrayOf(a->ModelTrace, a->SampleCount), ArrayOf(a->ModelMinusPerson, a->SampleCount),
                        error);
}

// The pair's time in C++ alone, on the same scratch as simulate(): what a
// call adds to it is the Python side's cost. The error is returned so that
// the loop is not taken out.
std::pair<double, double> PairSeconds(const Record& r, const Params& p, int repeats) {
  CheckParams(p);
  py::gil_scoped_release release;
  analysis::Analyze& a = ScratchFor(r);
  analysis::SetParams(a, p);
  const auto start = std::chrono::steady_clock::now();
  double error = 0;
  for (int i = 0; i < repeats; ++i) error = analysis::RunModelAndFitError(a);
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(end - start).count() / std::max(1, repeats), error};
}

enum class Mode { kPlain, kAuto, kFitAll };

Mode ModeOf(const std::string& mode) {
  if (mode == "plain") return Mode::kPlain;
  if (mode == "auto") return Mode::kAuto;
  if (mode == "fit-all") return Mode::kFitAll;
  throw std::invalid_argument("mode '" + mode + "' is not one of 'plain', 'auto', 'fit-all'");
}

fit::Options ModeOptions(Mode mode, const Params& start) {
  fit::Options o = OptionsOf(start);
  o.auto_gain = mode == Mode::kAuto;
  o.fit_all = mode == Mode::kFitAll;
  return o;
}

// RunAnalysis of the batch tool on a record already loaded: its first model
// and redraw at the start values, then the mode's search.
void Analyse(analysis::Analyze& a, const fit::Options& o, unsigned threads) {
  analysis::SetUpModel(a, fit::kCanvasHeight, o.params);
  a.PercentBase = fit::kPercentBase;
  analysis::RunModel(a);
  analysis::UpdateFitError(a);
  if (o.auto_gain) {
    analysis::RunAuto(a, static_cast<int32_t>(o.params.gain));
  } else if (o.fit_all) {
    analysis::ApplyFit(a, analysis::FitFromSpins(a, o.params, threads));
    analysis::RunModel(a);
    analysis::UpdateFitError(a);
  }
}

// The row's fields of a record analysed in `o`'s mode.
std::vector<std::string> RowOf(const Record& r, const fit::Options& o, unsigned threads) {
  if (threads < 1) throw std::invalid_argument("threads must be at least 1");
  std::vector<std::string> fields;
  {
    py::gil_scoped_release release;
    analysis::Analyze a = HasSamples(r);
    Analyse(a, o, threads);
    fields = fit::RowFields(a, r.name, o);
  }
  return fields;
}

// Fields as bytes: a record's texts need not be UTF-8; the package decodes
// them as Python decodes file names.
py::list BytesList(const std::vector<std::string>& fields) {
  py::list l;
  for (const std::string& f : fields) l.append(py::bytes(f));
  return l;
}

// What a record's failure was, for the Python exception it becomes.
enum class Failure { kNone, kFile, kValue, kMath, kOther };

Failure FailureOf(const std::exception& e) {
  if (dynamic_cast<const tk::EInOutError*>(&e)) return Failure::kFile;
  if (dynamic_cast<const tk::EMathError*>(&e)) return Failure::kMath;
  if (dynamic_cast<const tk::Error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e)) return Failure::kValue;
  return Failure::kOther;
}

struct RowOutcome {
  std::vector<std::string> fields;
  Failure failure = Failure::kNone;
  std::string error;
};

// The batch tool's --fit-all (or plain, or --auto) over many records: each
// row from AnalyseRecord, the tool's own, with its split of the jobs between
// records and the fit inside one. The workers run without the GIL; this
// thread takes it back only to report progress and to look for an interrupt.
py::list FitRows(const std::vector<std::string>& paths, const std::string& mode_name, const Params& start,
                 unsigned jobs, const std::function<void(size_t, size_t)>& progress) {
  const fit::Options options = ModeOptions(ModeOf(mode_name), start);
  if (jobs < 1) throw std::invalid_argument("jobs must be at least 1");
  const size_t n = paths.size();
  std::vector<RowOutcome> outcomes(n);
  if (n > 0) {
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(jobs, n));
    const unsigned fit_threads = std::max(1u, jobs / workers);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    size_t finished = 0;
    auto work = [&] {
      for (size_t i; !stop && (i = next++) < n;) {
        RowOutcome o;
        try {
          analysis::Analyze a;
          const std::string text = fit::AnalyseRecord(a, options, paths[i], fit_threads);
          const std::vector<std::vector<std::string>> rows = fit::ParseCsv(text);
          o.fields = rows.at(0);
        } catch (const std::exception& e) {
          o.failure = FailureOf(e);
          o.error = e.what();
        } catch (...) {
          o.failure = Failure::kOther;
          o.error = "unknown error";
        }
        {
          std::lock_guard lock(mutex);
          outcomes[i] = std::move(o);
          ++finished;
        }
        changed.notify_all();
      }
    };
    std::vector<std::thread> pool;
    size_t reported = 0;
    // A Python exception from the callback or an interrupt: the workers
    // finish the records they hold, begin no more, and it is raised.
    std::optional<py::error_already_set> raised;
    {
      py::gil_scoped_release release;
      for (unsigned t = 0; t < workers; ++t) pool.emplace_back(work);
      std::unique_lock lock(mutex);
      while (reported < n) {
        changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished != reported; });
        const size_t now = finished;
        lock.unlock();
        {
          py::gil_scoped_acquire acquire;
          try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (progress && now != reported) progress(now, n);
          } catch (py::error_already_set& e) {
            raised.emplace(std::move(e));
          }
        }
        lock.lock();
        reported = now;
        if (raised) break;
      }
      stop = true;
      lock.unlock();
      for (auto& t : pool) t.join();
    }
    if (raised) throw std::move(*raised);
  }
  py::list rows;
  for (RowOutcome& o : outcomes) {
    if (o.failure == Failure::kNone)
      rows.append(BytesList(o.fields));
    else
      rows.append(py::make_tuple(static_cast<int>(o.failure), o.error));
  }
  return rows;
}

py::dict MeasuresOf(const analysis::Analyze& a) {
  const fit::Measures m = fit::ComputeMeasures(a);
  const size_t n = static_cast<size_t>(std::clamp(a.SampleCount, 0, analysis::kSamples));
  const fit::StandardErrors se = fit::GainLeakStandardErrors(a);
  py::dict d;
  d["tracking_rms_px"] = m.tracking_rms_px;
  d["tracking_rms_percent"] = m.tracking_rms_percent;
  d["model_person_r"] = m.model_person_r;
  d["lag_ms"] = m.lag_ms;
  d["stability"] = fit::Stability(a.TargetTrace.data(), a.PersonHandle.data(), n);
  d["gain_se"] = se.gain;
  d["leak_se"] = se.leak;
  d["fit_error_percent"] = a.FitErrorPercent;
  return d;
}

// study.csv's text for records with their rows' parameters, as --study
// makes it: each record loaded and simulated with its row's parameters.
std::string StudyText(const std::vector<std::string>& records, const std::vector<Params>& params,
                      const std::string& participant, unsigned threads) {
  if (records.size() != params.size()) throw std::invalid_argument("one parameter set per record");
  if (threads < 1) throw std::invalid_argument("jobs must be at least 1");
  py::gil_scoped_release release;
  const fit::ParticipantRule rule(participant);
  std::vector<fit::StudyRecord> studied;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::optional<std::string> who = rule.Of(records[i]);
    if (!who) throw tk::Error(records[i] + ": no participant in the name (read as " + rule.Describe() + ")");
    CheckParams(params[i]);
    // As --predict runs a record with a row's parameters.
    auto a = std::make_shared<analysis::Analyze>();
    analysis::PrepareAnalysis(*a, records[i], fit::kCanvasHeight, {});
    a->PercentBase = fit::kPercentBase;
    analysis::RunModel(*a);
    analysis::UpdateFitError(*a);
    analysis::SetParams(*a, params[i]);
    analysis::RunModel(*a);
    analysis::UpdateFitError(*a);
    studied.push_back({records[i], *who, std::move(a)});
  }
  return fit::StudyCsv(fit::RunStudy(std::move(studied), threads));
}

template <typename T>
py::array_t<T> ReadOnly(const std::vector<T>& v, py::handle owner) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()), v.data(), owner);
  MakeReadOnly(a);
  return a;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The olvenk analysis: records, the model, the fits and the batch tool's rows.";

  static py::exception<tk::EMathError> math_error(m, "MathError", PyExc_FloatingPointError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tk::EInOutError& e) {
      // The message is the program's; the code is its I/O code, not errno.
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const tk::EMathError& e) {
      PyErr_SetString(math_error.ptr(), e.what());
    } catch (const tk::Error& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const fit::UsageError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  py::list table;
  for (const analysis::param::Parameter& p : analysis::param::kAll)
    table.append(py::make_tuple(p.column, p.meaning, p.min, p.max, p.initial));
  m.attr("PARAMETERS") = table;
  m.attr("SAMPLES") = analysis::kSamples;
  m.attr("ROW_HEADER") = fit::kRowHeader;
  m.attr("TRACE_HEADER") = fit::kTraceHeader;
  m.attr("STUDY_HEADER") = fit::kStudyHeader;

  py::class_<Params>(m, "CoreParams")
      .def(py::init([](double gain, int32_t delay, double leak, int32_t reference) {
             Params p{gain, delay, leak, reference};
             CheckParams(p);
             return p;
           }),
           py::arg("gain"), py::arg("delay"), py::arg("leak"), py::arg("reference"))
      .def_readonly("gain", &Params::gain)
      .def_readonly("delay", &Params::delay)
      .def_readonly("leak", &Params::leak)
      .def_readonly("reference", &Params::reference);

  py::class_<Record>(m, "CoreRecord")
      .def_property_readonly("handle", [](py::object self) { return ReadOnly(self.cast<Record&>().handle, self); })
      .def_property_readonly("target", [](py::object self) { return ReadOnly(self.cast<Record&>().target, self); })
      .def_property_readonly("difference",
                             [](py::object self) { return ReadOnly(self.cast<Record&>().difference, self); })
      .def_property_readonly("difficulty", [](const Record& r) { return py::bytes(r.loaded->DifficultyText); })
      .def_property_readonly("disturbance", [](const Record& r) { return py::bytes(r.loaded->DisturbanceText); })
      .def_property_readonly("path_text", [](const Record& r) { return py::bytes(r.loaded->DataFilePath); })
      .def_property_readonly("name", [](const Record& r) { return r.name; })
      .def_property_readonly("samples", [](const Record& r) { return r.loaded->SampleCount; });

  m.def("read_record", &ReadRecord, py::arg("path"));
  m.def("record_from_arrays", [](py::array_t<double, py::array::c_style | py::array::forcecast> person,
                                 py::array_t<double, py::array::c_style | py::array::forcecast> target) {
    Record r;
    r.loaded = FromArrays(person, target);
    r.name = "";
    const int32_t n = r.loaded->SampleCount;
    // Whole-number samples read back as the reader would store them; the
    // int32 views are only kept for whole numbers in range.
    for (int32_t i = 0; i < n; ++i) {
      const double h = r.loaded->PersonHandle[i], t = r.loaded->TargetTrace[i];
      if (h != std::floor(h) || t != std::floor(t) || std::fabs(h) > INT32_MAX || std::fabs(t) > INT32_MAX) {
        r.handle.clear();
        r.target.clear();
        break;
      }
      r.handle.push_back(static_cast<int32_t>(h));
      r.target.push_back(static_cast<int32_t>(t));
    }
    for (int32_t i = 0; i < static_cast<int32_t>(r.handle.size()); ++i)
      r.difference.push_back(r.target[i] - r.handle[i]);
    return r;
  });
  m.def("simulate", &SimulateOn);
  m.def("_pair_seconds", &PairSeconds, py::arg("record"), py::arg("params"), py::arg("repeats"));
  m.def("row", [](const Record& r, const std::string& mode, const Params& start, unsigned threads) {
    return BytesList(RowOf(r, ModeOptions(ModeOf(mode), start), threads));
  });
  m.def("measures", [](const Record& r, const Params& p) {
    std::unique_ptr<analysis::Analyze> a;
    {
      py::gil_scoped_release release;
      a = Simulated(r, p);
    }
    return MeasuresOf(*a);
  });
  m.def("fit_rows", &FitRows, py::arg("paths"), py::arg("mode"), py::arg("start"), py::arg("jobs"),
        py::arg("progress"));
  m.def(
      "study_csv",
      [](const std::vector<std::string>& records, const std::vector<Params>& params, const std::string& participant,
         unsigned jobs) { return py::bytes(StudyText(records, params, participant, jobs)); },
      py::arg("records"), py::arg("params"), py::arg("participant"), py::arg("jobs"));
  m.def(
      "read_protocol",
      [](const std::string& path, std::optional<std::string> participant) {
        olvenk::Protocol protocol = olvenk::LoadProtocol(path);
        if (participant) olvenk::AssignParticipant(protocol, *participant);
        py::list rows;
        for (const olvenk::ProtocolRow& r : protocol.rows)
          rows.append(py::make_tuple(r.line, r.run, r.difficulty, r.disturbance, py::bytes(r.name_pattern),
                                     py::bytes(r.name), py::bytes(r.block)));
        return rows;
      },
      py::arg("path"), py::arg("participant"));
  // The tool's default, from its own parser (which wants a record).
  m.def("default_jobs", [] { return fit::ParseOptions({"record.dat"}).jobs; });
}
