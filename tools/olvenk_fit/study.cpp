// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/study.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "analysis/model.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/measures.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/study_conditions.h"
#include "tools/olvenk_fit/study_heldout.h"

namespace fit {

namespace {

using Ext = long double;

// Both stay empty for no values; a single value gives a mean but no standard deviation, which
// callers pass on as an empty field instead of a 0.
struct MeanSd {
  std::optional<double> mean, sd;
};

// The mean, and the sample standard deviation (n - 1) from two values on.
MeanSd MeanAndSd(const std::vector<double>& x) {
  MeanSd m;
  if (x.empty()) return m;
  // The sums are kept in Ext and narrowed to double once at the end, so that rounding does not
  // build up in double over a long list.
  Ext sum = 0;
  for (double v : x) sum += v;
  const Ext mean = sum / static_cast<Ext>(x.size());
  m.mean = static_cast<double>(mean);
  if (x.size() < 2) return m;
  Ext ss = 0;
  for (double v : x) ss += (v - mean) * (v - mean);
  // For 2, 4 and 6 the mean is 4 and the squares add up to 8, so the result is sqrt(8 / 2) = 2.
  m.sd = static_cast<double>(std::sqrt(ss / static_cast<Ext>(x.size() - 1)));
  return m;
}

// The median is dereferenced unchecked, so `values` must not be empty. Runs of 10 and 11 have the
// median 10.5 and give 10; runs of 11 and 12 have 11.5 and give 12.
int32_t RoundedMedian(const std::vector<double>& values) {
  // nearbyint rounds ties to even in the default rounding mode.
  return static_cast<int32_t>(std::nearbyint(*Median(values)));
}

// Runs job(0..n-1) on `threads` threads; the first exception is rethrown.
template <typename Job>
void ParallelFor(size_t n, unsigned threads, const Job& job) {
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex mutex;
  auto work = [&] {
    try {
      // Each index is claimed by one atomic increment, so no two threads run the same job and a
      // slow job does not hold up the others. The counter may end above n, since each thread steps
      // it once more to find that nothing is left.
      for (size_t i; (i = next++) < n;) job(i);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!error) error = std::current_exception();
      // Moving the counter to the end keeps the threads from claiming more jobs after a failure;
      // jobs already begun still run to their end.
      next = n;
    }
  };
  // The calling thread works too, so it needs one helper fewer: 8 threads and 3 jobs give 2
  // helpers. With no jobs nothing is subtracted, which keeps the unsigned count from wrapping;
  // with jobs, `threads` must be at least 1 for the same reason.
  const unsigned helpers = static_cast<unsigned>(std::min<size_t>(threads, n)) - (n > 0 ? 1 : 0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < helpers; ++t) pool.emplace_back(work);
  work();
  // The helpers hold references to this function's locals, so they are joined before the exception
  // may leave it.
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

// A missing value becomes an empty field, which a reader can tell from a measured 0.
std::string Field(const std::optional<double>& v) { return v ? ShortestDouble(*v) : ""; }

}  // namespace

// The columns must stay in the order in which the row lambda of StudyText writes them.
const char* const kStudyHeader = "measure,parameter,participant,record,params_from,value";

// Each parameter gets its own median, so the result may be a set that no run had: gains 1, 2, 3
// with leaks 3, 1, 2 give gain 2 and leak 2. `runs` must not be empty; RunStudy keeps to that by
// leaving out participants with a single run.
analysis::Params MedianParams(const std::vector<analysis::Params>& runs) {
  std::vector<double> g, d, l, r;
  for (const analysis::Params& p : runs) {
    g.push_back(p.gain);
    d.push_back(p.delay);
    l.push_back(p.leak);
    r.push_back(p.reference);
  }
  return {*Median(g), RoundedMedian(d), *Median(l), RoundedMedian(r)};
}

size_t WholeWins(double wins) {
  // Shares are 1/t for t up to the participants; their sum's rounding is a
  // few ulps, far below the 1e-9 allowed.
  if (!(wins > 0)) return 0;
  // A sum of 2.9999999999 counts as 3, while 2.5 counts as 2.
  return static_cast<size_t>(std::floor(wins + 1e-9));
}

namespace {

// The missing r's bits: a quiet NaN with a payload; an r computed from a
// NaN would carry the default payload or the input's.
constexpr uint64_t kNoR = 0x7ff8'0000'6e6f'0072ULL;

}  // namespace

// Drops what the matrix held; until Set is called a cell reads as error 0 without an r.
void PairMatrix::Assign(size_t n) {
  n_ = n;
  cells_.assign(n * n, Cell{0, std::bit_cast<double>(kNoR)});
}

Simulation PairMatrix::At(size_t i, size_t j) const {
  const Cell& c = cells_[i * n_ + j];
  Simulation s;
  s.error = c.error;
  // The bits are compared because a NaN is unequal to itself under ==. Another NaN, as a computed
  // r might be, is therefore still returned as a value.
  if (std::bit_cast<uint64_t>(c.r) != kNoR) s.r = c.r;
  return s;
}

// Writes one cell and nothing else, so threads may set different cells of the matrix at the same
// time without a lock.
void PairMatrix::Set(size_t i, size_t j, const Simulation& s) {
  cells_[i * n_ + j] = {s.error, s.r ? *s.r : std::bit_cast<double>(kNoR)};
}

// The parameters must be in `a` before the model runs, and the model must have run before its
// trace is compared with the person's. `a` is left changed, so callers pass a copy of their own
// and may reuse it for the next parameter set.
Simulation Simulate(analysis::Analyze& a, const analysis::Params& p) {
  analysis::SetParams(a, p);
  Simulation s;
  s.error = analysis::RunModelAndFitError(a);
  // The clamp keeps the comparison inside the traces, and a negative count becomes 0. The check
  // for n > 0 below then keeps n - 1 from wrapping around.
  const size_t n = static_cast<size_t>(std::clamp(a.SampleCount, 0, analysis::kSamples));
  // As model_person_r: the last sample is never computed by the model.
  if (n > 0) s.r = PearsonR(a.ModelTrace.data(), a.PersonHandle.data(), n - 1);
  return s;
}

// Groups the records by participant and orders their runs, takes each participant's median model,
// simulates the records in parallel, and then sums up on the calling thread. The summaries read
// what the parallel part wrote, so they must come after it. `heldout` is not set here.
Study RunStudy(std::vector<StudyRecord> input, unsigned threads) {
  Study study;
  SessionLogs logs;
  // Participants in natural order of their names, runs in natural order of
  // theirs (the command line's order among equal names).
  std::map<std::string, std::vector<size_t>, decltype(&RunNameLess)> by_participant(&RunNameLess);
  for (size_t i = 0; i < input.size(); ++i) by_participant[input[i].participant].push_back(i);
  for (auto& [id, runs] : by_participant) {
    // A single run has no other run to predict, and would leave nothing for the median of the
    // other runs that its own model needs below.
    if (runs.size() < 2) {
      study.left_out.push_back(id);
      continue;
    }
    std::vector<RunKey> keys;
    for (size_t i : runs) {
      const std::optional<SessionLogs::Entry> logged = logs.Of(input[i].record);
      // A run number is missing when there is no session log entry or the entry has none; the key
      // then has just the run name to go by.
      keys.push_back({logged ? logged->run : std::nullopt, RunName(input[i].record)});
    }
    ParticipantStudy p;
    p.id = id;
    // RunOrder gives positions within `runs`, not within `input`, hence the step through runs[at].
    for (size_t at : RunOrder(keys)) {
      // The size before the push is the index the record is about to get, so this line must stay
      // ahead of the next one. A participant's records end up side by side in study.records.
      p.runs.push_back(study.records.size());
      study.records.push_back(std::move(input[runs[at]]));
    }
    study.participants.push_back(std::move(p));
  }

  const size_t k = study.participants.size();
  std::vector<size_t> participant_of(study.records.size());
  for (size_t q = 0; q < k; ++q) {
    ParticipantStudy& p = study.participants[q];
    std::vector<analysis::Params> params;
    for (size_t i : p.runs) {
      participant_of[i] = q;
      params.push_back(ParamsOf(*study.records[i].analysis));
    }
    // This median over all runs stands for the participant when other people's records are
    // simulated. Their own records get a median without the record itself, made in the parallel
    // part.
    p.model = MedianParams(params);
    p.matrix.Assign(p.runs.size());
  }
  const bool specific = k >= 2;
  if (specific) {
    // The rows are created before the threads start, so that each job fills its own row and the
    // vector is never resized under them.
    study.specificity.resize(study.records.size());
    for (size_t q = 0; q < k; ++q)
      for (size_t i : study.participants[q].runs) study.specificity[i] = {i, q, {}, false, {}, {}};
  }

  // One record at a time: copied once, then simulated with every parameter
  // set it meets, a column of its participant's matrix and one model of
  // each participant.
  ParallelFor(study.records.size(), threads, [&](size_t j) {
    // The loaded analysis is shared and const, and Simulate changes what it is given, so each job
    // works on a copy.
    auto scratch = std::make_unique<analysis::Analyze>(*study.records[j].analysis);
    const size_t q = participant_of[j];
    ParticipantStudy& p = study.participants[q];
    // The place of record j among its participant's runs is its column. Jobs of the same
    // participant share the matrix but write different columns.
    const size_t col = static_cast<size_t>(std::find(p.runs.begin(), p.runs.end(), j) - p.runs.begin());
    // The row is the run that lends the parameters, the column the run that is simulated. For runs
    // 3, 4 and 5, the job of record 4 fills column 1 with the parameters of 3, 4 and 5 in turn.
    for (size_t row = 0; row < p.runs.size(); ++row)
      p.matrix.Set(row, col, Simulate(*scratch, ParamsOf(*study.records[p.runs[row]].analysis)));
    if (!specific) return;
    SpecificityRow& s = study.specificity[j];
    s.errors.resize(k);
    analysis::Params model_of_own;
    for (size_t other = 0; other < k; ++other) {
      analysis::Params model = study.participants[other].model;
      // A record must not be judged by a model that its own parameters helped to make. With runs
      // 3, 4 and 5, record 4 is simulated with the median of runs 3 and 5.
      if (other == q) {
        std::vector<analysis::Params> rest;
        for (size_t i : p.runs)
          if (i != j) rest.push_back(ParamsOf(*study.records[i].analysis));
        model = MedianParams(rest);
        model_of_own = model;
      }
      s.errors[other] = Simulate(*scratch, model).error;
    }
    Ext ratios = 0;
    s.own_best = true;
    size_t tied = 1;  // the errors level with the own one, itself included
    bool any_differs = false;
    for (size_t other = 0; other < k; ++other) {
      if (other == q) continue;
      // The comparison is strict, so a tie with another participant clears the flag, although it
      // still earns a share in `win`.
      s.own_best = s.own_best && s.errors[q] < s.errors[other];
      tied += s.errors[other] == s.errors[q];
      // Compares the parameters, not the errors: different models that happen to give equal errors
      // are a tie, while equal models leave `win` empty.
      any_differs = any_differs || !(study.participants[other].model == model_of_own);
      ratios += static_cast<Ext>(s.errors[other]) / s.errors[q];
    }
    // Level at the lowest error: a share of the win, as a draw among them.
    const bool lowest = std::all_of(s.errors.begin(), s.errors.end(), [&](double e) { return !(e < s.errors[q]); });
    // With an own error of 5 and others of 5 and 7, two are level at the lowest and the win is
    // 0.5. With an own error of 6 against the same others it is 0.
    if (any_differs) s.win = lowest ? 1.0 / static_cast<double>(tied) : 0.0;
    // An own error of 4 against 6 and 10 gives (1.5 + 2.5) / 2 = 2, so above 1 the others' models
    // fit worse on average. For an own error of 0 the sum of quotients is thrown away here.
    if (s.errors[q] > 0) s.ratio = static_cast<double>(ratios / static_cast<Ext>(k - 1));
  });

  // The values are pooled over the participants, not averaged by participant, so one with more
  // runs weighs more: 3 runs give up to 6 pairs, 2 runs up to 2.
  std::vector<double> all_r;
  for (ParticipantStudy& p : study.participants) {
    std::vector<double> r;
    // Both directions of a pair count, since run i predicting run j is another simulation than j
    // predicting i. The diagonal is skipped because there a run meets its own parameters.
    for (size_t i = 0; i < p.runs.size(); ++i)
      for (size_t j = 0; j < p.runs.size(); ++j)
        if (const std::optional<double> rij = p.matrix.At(i, j).r; i != j && rij) r.push_back(*rij);
    const MeanSd m = MeanAndSd(r);
    p.r_mean = m.mean;
    p.r_sd = m.sd;
    all_r.insert(all_r.end(), r.begin(), r.end());
  }
  const MeanSd all = MeanAndSd(all_r);
  study.r_mean = all.mean;
  study.r_sd = all.sd;
  study.pairs = all_r.size();

  if (specific) {
    std::vector<double> ratios;
    Ext wins = 0;
    for (const SpecificityRow& s : study.specificity) {
      study.own_best += s.own_best;
      if (s.win) {
        wins += *s.win;
        // Records without a win count neither as won nor as lost, so they do not pull the share
        // down.
        ++study.compared;
      }
      if (s.ratio) ratios.push_back(*s.ratio);
    }
    study.wins = static_cast<double>(wins);
    if (study.compared > 0) study.share = static_cast<double>(wins / static_cast<Ext>(study.compared));
    study.ratio = MeanAndSd(ratios).mean;
    study.ratio_median = Median(ratios);
    study.ratio_geomean = GeometricMean(ratios);
    if (study.compared > 0) {
      study.whole_wins = WholeWins(study.wins);
      // Chance is one in k, the record's own participant being one of k models. With 4
      // participants, 7.5 wins of 10 records are tested as 7 or more of 10 at 0.25.
      study.share_p = BinomialUpperTail(study.whole_wins, study.compared, 1.0 / static_cast<double>(k));
    }
  }

  for (ParticipantStudy& p : study.participants)
    for (size_t param = 0; param < kStudyParameters.size(); ++param) {
      std::vector<double> values;
      for (size_t i : p.runs) values.push_back(analysis::ValuesOf(ParamsOf(*study.records[i].analysis))[param]);
      p.run_sd[param] = MeanAndSd(values).sd;
    }

  if (k > 0) {
    // The consistency table needs as many runs from each participant, so the smallest number sets
    // its width. With 3 and 5 runs, the first 3 of each in run order are used and the other 2 are
    // left out.
    study.consistency_runs = study.participants[0].runs.size();
    for (const ParticipantStudy& p : study.participants)
      study.consistency_runs = std::min(study.consistency_runs, p.runs.size());
    for (size_t param = 0; param < kStudyParameters.size(); ++param) {
      std::vector<std::vector<double>> table;
      for (const ParticipantStudy& p : study.participants) {
        // One row a participant and one column a run, so a column holds the runs that come at the
        // same place in each participant's order.
        std::vector<double> row;
        for (size_t run = 0; run < study.consistency_runs; ++run) {
          row.push_back(analysis::ValuesOf(ParamsOf(*study.records[p.runs[run]].analysis))[param]);
        }
        table.push_back(std::move(row));
      }
      study.consistency[param] = ConsistencyOf(table);
    }
  }
  return study;
}

namespace {

// study.csv's text, each piece of it given to put(std::string_view); `later`
// is the last rows, made once.
template <typename Put>
void StudyText(const Study& study, const std::string& later, const Put& put) {
  put(std::string(kStudyHeader) + "\n");
  // One buffer serves all the rows, so `put` must use or copy its piece before it returns; the
  // next row overwrites it.
  std::string line;
  // The measure and the value are written as they are, while the four fields between them go
  // through CsvField, since names and paths may hold a comma or a quote.
  auto row = [&](const char* measure, const std::string& parameter, const std::string& participant,
                 const std::string& record, const std::string& from, const std::string& value) {
    line = measure;
    line += ',';
    line += CsvField(parameter);
    line += ',';
    line += CsvField(participant);
    line += ',';
    line += CsvField(record);
    line += ',';
    line += CsvField(from);
    line += ',';
    line += value;
    line += '\n';
    put(line);
  };
  for (const ParticipantStudy& p : study.participants) {
    for (size_t i = 0; i < p.runs.size(); ++i)
      for (size_t j = 0; j < p.runs.size(); ++j) {
        // `from` lends the parameters and goes to params_from; `to` is the simulated run and goes
        // to the record column. Swapping them would transpose the matrix in the file.
        const std::string& from = study.records[p.runs[i]].record;
        const std::string& to = study.records[p.runs[j]].record;
        const Simulation sim = p.matrix.At(i, j);
        row("prediction_error_percent", "", p.id, to, from, ShortestDouble(sim.error));
        row("prediction_r", "", p.id, to, from, Field(sim.r));
      }
    row("prediction_r_mean", "", p.id, "", "", Field(p.r_mean));
    row("prediction_r_sd", "", p.id, "", "", Field(p.r_sd));
  }
  // An empty participant field marks the values over all participants, under the same measure
  // names as the rows of each one.
  if (!study.participants.empty()) {
    row("prediction_r_mean", "", "", "", "", Field(study.r_mean));
    row("prediction_r_sd", "", "", "", "", Field(study.r_sd));
  }

  for (const SpecificityRow& r : study.specificity) {
    const std::string& record = study.records[r.record].record;
    const std::string& id = study.participants[r.participant].id;
    for (size_t q = 0; q < r.errors.size(); ++q)
      row("specificity_error_percent", "", id, record, study.participants[q].id, ShortestDouble(r.errors[q]));
    // Writes the share of the win, not the own_best flag, so a tie of two shows as 0.5 and a
    // record with nothing to tell apart as an empty field.
    row("specificity_own_best", "", id, record, "", Field(r.win));
    row("specificity_error_ratio", "", id, record, "", Field(r.ratio));
  }
  if (!study.specificity.empty()) {
    row("specificity_share", "", "", "", "", Field(study.share));
    row("specificity_chance", "", "", "", "", ShortestDouble(1.0 / static_cast<double>(study.participants.size())));
    row("specificity_error_ratio", "", "", "", "", Field(study.ratio));
  }

  if (!study.participants.empty()) {
    for (size_t param = 0; param < kStudyParameters.size(); ++param) {
      row("cronbach_alpha", kStudyParameters[param], "", "", "", Field(study.consistency[param].alpha));
      row("icc_3_1", kStudyParameters[param], "", "", "", Field(study.consistency[param].icc));
    }
    row("consistency_runs", "", "", "", "", std::to_string(study.consistency_runs));
    row("consistency_participants", "", "", "", "", std::to_string(study.participants.size()));
  }

  // Rows added later come after all of the above, so that a reader of the
  // earlier rows by position still finds them.
  auto lower = [](const std::optional<Interval>& i) { return i ? ShortestDouble(i->lower) : ""; };
  auto upper = [](const std::optional<Interval>& i) { return i ? ShortestDouble(i->upper) : ""; };
  if (!study.participants.empty()) {
    for (size_t param = 0; param < kStudyParameters.size(); ++param) {
      const Consistency& c = study.consistency[param];
      row("cronbach_alpha_ci_lower", kStudyParameters[param], "", "", "", lower(c.alpha_ci));
      row("cronbach_alpha_ci_upper", kStudyParameters[param], "", "", "", upper(c.alpha_ci));
      row("icc_3_1_ci_lower", kStudyParameters[param], "", "", "", lower(c.icc_ci));
      row("icc_3_1_ci_upper", kStudyParameters[param], "", "", "", upper(c.icc_ci));
    }
  }
  if (!study.specificity.empty()) {
    // Without a test the field is empty, so that it is not read as a test that counted 0 wins.
    row("specificity_binomial_wins", "", "", "", "", study.share_p ? std::to_string(study.whole_wins) : "");
    row("specificity_binomial_p", "", "", "", "", Field(study.share_p));
    row("specificity_error_ratio_median", "", "", "", "", Field(study.ratio_median));
    row("specificity_error_ratio_geomean", "", "", "", "", Field(study.ratio_geomean));
  }
  for (const ParticipantStudy& p : study.participants)
    for (size_t param = 0; param < kStudyParameters.size(); ++param)
      row("parameter_run_sd", kStudyParameters[param], p.id, "", "", Field(p.run_sd[param]));
  put(later);
}

}  // namespace

namespace {

// The rows after all the others: the conditions, and the held-out rows,
// which only --train-block asks for, the last, so that a study with them
// starts as the study without.
std::string LaterRows(const Study& study) {
  return ConditionsCsv(StudyConditions(study)) + (study.heldout ? HeldOutCsv(*study.heldout) : std::string());
}

}  // namespace

// Only the later rows and one line at a time are held in memory, so the file's size does not
// matter here.
void WriteStudyCsv(const Study& study, tk::WriteSink& sink) {
  StudyText(study, LaterRows(study), [&](std::string_view piece) { sink.Write(piece); });
}

std::string StudyCsv(const Study& study) {
  // A big study's text is mostly its pairs, and a string that grows by
  // doubling holds its old copy while it moves: the text is measured first,
  // then made at its exact size.
  const std::string later = LaterRows(study);
  // The first pass only adds up lengths and the second appends. Both must produce the same text,
  // so they share one `later` and the study must not change between them.
  size_t size = 0;
  StudyText(study, later, [&](std::string_view piece) { size += piece.size(); });
  std::string s;
  s.reserve(size);
  StudyText(study, later, [&](std::string_view piece) { s += piece; });
  return s;
}

std::string StudySummary(const Study& study) {
  // The digits are significant ones, not decimals: 0.123456 prints as 0.1235 with the default 4. A
  // missing value prints as a dash.
  auto num = [](const std::optional<double>& v, int digits = 4) {
    if (!v) return std::string("-");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*g", digits, *v);
    return std::string(buf);
  };
  const std::string lead = "olvenk-fit: study: ";
  std::string s;
  if (study.participants.empty()) {
    s += lead + "no participant has two analysed runs; nothing to compare\n";
    // Held-out results are kept apart from the comparison of runs, so their lines are added even
    // when there is nothing to compare.
    if (study.heldout) s += HeldOutSummary(*study.heldout);
    return s;
  }
  const size_t k = study.participants.size();
  s += lead + std::to_string(k) + (k == 1 ? " participant, " : " participants, ") +
       std::to_string(study.records.size()) + " runs";
  if (!study.left_out.empty()) {
    s += "; left out with one run:";
    for (const std::string& id : study.left_out) s += " " + id;
  }
  s += "\n";
  s += lead + "prediction from another run: r mean " + num(study.r_mean) + ", SD " + num(study.r_sd, 2) + " (" +
       std::to_string(study.pairs) + " pairs)\n";
  if (!study.specificity.empty()) {
    const std::string chance = num(1.0 / static_cast<double>(study.participants.size()), 3);
    // Cannot wrap, since `compared` counts some of the rows of `specificity`.
    const size_t alike = study.specificity.size() - study.compared;
    // With nothing compared there is no share to print, so the line says why and gives the chance
    // alone.
    if (study.compared == 0) {
      s += lead + "specificity: undefined, every record's models have the same parameters (chance " + chance + ")\n";
    } else {
      // A tie shares the win: the count may have a fraction.
      s += lead + "specificity: " + num(study.wins) + " of " + std::to_string(study.compared) +
           " records best simulated by their own participant's model (share " + num(study.share, 3) +
           ", chance " + chance + "); error other/own " + num(study.ratio, 3);
      if (alike > 0) s += "; " + std::to_string(alike) + " more whose models have the same parameters";
      s += "\n";
    }
  } else {
    s += lead + "specificity: needs two participants\n";
  }
  s += lead + "consistency over " + std::to_string(study.consistency_runs) + " runs:";
  for (size_t param = 0; param < kStudyParameters.size(); ++param)
    s += std::string(param ? ";" : "") + " " + kStudyParameters[param] + " alpha " +
         num(study.consistency[param].alpha, 3) + " ICC " + num(study.consistency[param].icc, 3);
  s += "\n";
  // Left out when no record was compared. The whole wins printed here may be fewer than the wins
  // above, where ties keep their fraction.
  if (study.share_p)
    s += lead + "specificity against chance: p = " + num(study.share_p, 3) + " (one-sided binomial, " +
         std::to_string(study.whole_wins) + " whole wins of " + std::to_string(study.compared) + " records)\n";
  if (study.heldout) s += HeldOutSummary(*study.heldout);
  return s;
}

}  // namespace fit
