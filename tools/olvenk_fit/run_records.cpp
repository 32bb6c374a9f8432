// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/run_records.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <set>

#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/predict.h"
#include "tools/olvenk_fit/progress.h"
#include "tools/olvenk_fit/worker_pool.h"
#include "toolkit/errors.h"

namespace fit {

namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<RecordPlan> PlanRecords(const Options& options) {
  const ParticipantRule rule(options.participant);
  std::vector<RecordPlan> plans(options.records.size());
  const std::set<std::string> excluded(options.exclude_blocks.begin(), options.exclude_blocks.end());
  if (options.study || !excluded.empty()) {
    const std::vector<RunDesign> designs = RecordDesigns(options.records, rule);
    for (size_t i = 0; i < plans.size(); ++i) {
      plans[i].design = designs[i];
      plans[i].excluded = excluded.count(designs[i].block) > 0;
      plans[i].replaced = options.study && designs[i].replaced;
    }
  }
  std::vector<FitsRow> rows;
  const FitsRow* named = nullptr;
  if (!options.predict.empty()) {
    rows = ReadFitsCsv(options.predict);
    if (!excluded.empty()) {
      auto block_of = [&](const FitsRow& r) {
        if (r.block) return *r.block;
        const std::optional<SessionLogs::Entry> logged = rule.Logged(r.record);
        return logged ? logged->block : std::string();
      };
      std::vector<FitsRow> kept;
      for (FitsRow& r : rows) {
        if (!excluded.count(block_of(r))) {
          kept.push_back(std::move(r));
          continue;
        }
        if (!options.from.empty() && (r.record == options.from || RunName(r.record) == RunName(options.from)))
          throw tk::Error("--from " + options.from + ": its row of " + options.predict + " (line " +
                          std::to_string(r.line) + ") is of block " + block_of(r) +
                          ", which --exclude-block leaves out");
      }
      if (kept.empty()) throw tk::Error(options.predict + " has no row outside the blocks --exclude-block leaves out");
      rows = std::move(kept);
    }
    if (!options.from.empty())
      named = &RowNamed(rows, options.from, options.predict);
    else
      CheckRecordsDistinct(options.records);
  }
  for (size_t i = 0; i < plans.size(); ++i) {
    const std::string& record = options.records[i];
    RecordPlan& plan = plans[i];
    if (options.study && !rule.Of(record)) {
      plan.error = "no participant in the name (read as " + rule.Describe() + ")";
      continue;
    }
    if (options.predict.empty()) continue;
    if (plan.excluded) {
      plan.no_earlier_run = true;
      plan.params_from = kBlockExcluded;
      continue;
    }
    try {
      const FitsRow& row = named ? *named : PreviousRun(rows, record, rule, options.predict);
      plan.borrowed = row.params;
      plan.params_from = row.source;
    } catch (const NoEarlierRun&) {
      plan.no_earlier_run = true;
      plan.params_from = kNoEarlierRun;
    } catch (const std::exception& e) {
      plan.error = e.what();
    }
  }
  return plans;
}

bool RowsWithDesign(const Options& options, const std::vector<RecordPlan>& plans) {
  return options.study && std::any_of(plans.begin(), plans.end(), [](const RecordPlan& p) { return p.design.logged; });
}

RunRows AnalyseRecords(const Options& options, const std::vector<RecordPlan>& plans, const OutputPlan& outputs,
                       std::ostream& out, std::ostream& err) {
  const size_t n = options.records.size();
  RunRows rows;
  // The header goes out before the bar is first drawn, so that on a shared
  // terminal it has a line of its own.
  const bool design = RowsWithDesign(options, plans);
  rows.design = design;
  rows.csv =
      (options.trace ? std::string(kTraceHeader) : RowHeaderLine(!options.predict.empty(), design)) + "\n";
  out << rows.csv << std::flush;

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
  // With a progress bar even one worker runs beside this thread, which keeps
  // the bar's clock going during a long record.
  const bool threaded = workers > 1 || progress;
  std::vector<Outcome> outcomes(n);
  OrderedPool pool(
      n, threaded ? workers : 0,
      [&](size_t i) { outcomes[i] = AnalyseInRun(options, i, plans[i], outputs, fit_threads); },
      [] { return StopSignal() != 0; });

  // Rows appear in the order the records were given, each as soon as it and
  // all before it are done.
  const ParticipantRule rule(options.participant);
  const bool rows_on_terminal = &out == &std::cout && ::isatty(STDOUT_FILENO);
  bool stopping = false;
  auto tell_stopping = [&] {
    if (stopping) return;
    stopping = true;
    if (progress) progress->Erase();
    err << "olvenk-fit: interrupted; finishing the records in progress\n" << std::flush;
  };
  auto show_progress = [&](size_t finished) {
    if (progress && !stopping) progress->Update(finished);
  };
  for (size_t i = 0; i < n; ++i) {
    const OrderedPool::Waited waited = pool.Wait(i, show_progress, tell_stopping);
    if (threaded) show_progress(waited.finished);
    if (!waited.done) {
      // Never begun: the run was stopped before it.
      tell_stopping();
      if (!options.report.empty()) {
        ReportEntry e;
        e.record = options.records[i];
        e.error = "not analysed: the run was interrupted";
        rows.entries.push_back(std::move(e));
      }
      continue;
    }
    Outcome o = std::move(outcomes[i]);
    ++rows.analysed;
    // The bar makes way for a message, and for a row on the same terminal.
    if (progress && (o.failed || !o.picture_error.empty() || rows_on_terminal)) progress->Erase();
    if (o.failed) {
      rows.any_failed = true;
      err << "olvenk-fit: " << options.records[i] << ": " << o.error << '\n';
    } else {
      if (design) {
        // The design needs every record of the list, so it joins the row here.
        const std::vector<std::string> more = DesignFields(plans[i].design);
        o.fields.insert(o.fields.end(), more.begin(), more.end());
        o.text = CsvLine(o.fields);
      }
      out << o.text;
      rows.csv += o.text;
      if (!o.picture_error.empty()) {
        rows.any_failed = true;
        err << "olvenk-fit: " << options.records[i] << ": " << o.picture_error << '\n';
      }
      // A run both of an excluded block and replaced is counted once, under its block.
      const bool left_out = plans[i].excluded || plans[i].replaced;
      if (o.analysis && !left_out) {
        rows.studied.push_back({options.records[i], *rule.Of(options.records[i]), std::move(o.analysis)});
        rows.studied_blocks.push_back(plans[i].design.block);
      }
      if (plans[i].excluded)
        ++rows.excluded;
      else if (plans[i].replaced)
        ++rows.replaced;
      if (!plans[i].design.stimuli_sha256.empty() && !left_out)
        rows.stimuli.emplace(plans[i].design.stimuli_sha256, options.records[i]);
    }
    out.flush();
    show_progress(pool.Finished());
    if (!options.report.empty()) {
      ReportEntry e;
      e.record = options.records[i];
      if (o.failed) {
        e.error = o.error;
      } else {
        // A picture that could not be written is not linked, and a row
        // without a model has no results screen to show.
        if (o.picture_error.empty() && !plans[i].no_earlier_run)
          e.picture = std::filesystem::path(outputs.PicturePath(i)).filename().string();
        e.fields = std::move(o.fields);
        e.gain = o.gain;
        e.delay = o.delay;
      }
      rows.entries.push_back(std::move(e));
    }
  }
  pool.Join();
  if (progress) progress->Erase();
  return rows;
}

}  // namespace fit
