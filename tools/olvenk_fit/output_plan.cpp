// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/output_plan.h"

#include <filesystem>
#include <stdexcept>

#include "tools/olvenk_fit/report.h"
#include "tools/olvenk_fit/study_report.h"

namespace fit {

// Turns a run's options into an ordered list of outputs and carries out everything done with it.
// The constructor only works out paths and touches no file; Check hands the whole list to
// CheckOutputs, PrepareFolder makes and locks the report folder, and the writes look their entry
// up again through Find. Nothing here enforces that order, so the caller has to check and prepare
// before the first write.
OutputPlan::OutputPlan(const Options& options) : report_(options.report) {
  const std::filesystem::path dir(report_);
  auto in_report = [&](OutputKind kind, Writer writer, const std::string& name, size_t record = 0) {
    const std::string path = (dir / name).string();
    outputs_.push_back({kind, writer, path, tk::Links::kReplace, path, record});
  };
  if (!options.png.empty())
    outputs_.push_back({OutputKind::kPng, Writer::kRecord, options.png, tk::Links::kFollow, "--png " + options.png});
  if (!report_.empty()) {
    in_report(OutputKind::kReportCsv, Writer::kReport, kReportCsv);
    in_report(OutputKind::kReportPage, Writer::kReport, kReportIndex);
    if (options.study) in_report(OutputKind::kStudyPage, Writer::kReport, kStudyPage);
    const std::vector<std::string> names = PictureNames(options.records);
    for (size_t i = 0; i < names.size(); ++i) {
      // Taken before in_report appends, so it is the index the picture is about to get: with --png
      // and --study, entries 0 to 3 are the PNG, the CSV and the two pages, and record 0's picture
      // is 4.
      pictures_.push_back(outputs_.size());
      in_report(OutputKind::kPicture, Writer::kRecord, names[i], i);
    }
  }
  // study.csv goes beside the report, or into the working folder without one.
  if (options.study) {
    const std::string path = report_.empty() ? std::string(kStudyCsv) : (dir / kStudyCsv).string();
    outputs_.push_back({OutputKind::kStudyCsv, Writer::kStudy, path, tk::Links::kReplace, path});
  }
}

void OutputPlan::Check(const std::vector<std::string>& records) const {
  std::vector<Output> outputs;
  for (const PlannedOutput& o : outputs_) outputs.push_back({o.path, o.links == tk::Links::kFollow, o.what});
  CheckOutputs(outputs, records);
}

void OutputPlan::PrepareFolder() {
  if (report_.empty()) return;
  // The folder comes first, because the lock is taken on a file inside it.
  MakeReportFolder(report_);
  lock_ = std::make_unique<FolderLock>(report_);
}

std::string OutputPlan::PicturePath(size_t record) const {
  return record < pictures_.size() ? outputs_[pictures_[record]].path : std::string();
}

const PlannedOutput& OutputPlan::Find(OutputKind kind, size_t record) const {
  // A picture past the last record falls through to the throw, as does any kind the options did
  // not ask for.
  if (kind == OutputKind::kPicture && record < pictures_.size()) return outputs_[pictures_[record]];
  if (kind != OutputKind::kPicture)
    for (const PlannedOutput& o : outputs_)
      if (o.kind == kind) return o;
  throw std::logic_error("an output that the run's plan does not have");
}

void OutputPlan::Write(OutputKind kind, std::string_view bytes) const {
  const PlannedOutput& o = Find(kind, 0);
  tk::WriteFileAtomic(o.path, bytes.data(), bytes.size(), o.links);
}

void OutputPlan::WritePicture(size_t record, std::string_view bytes) const {
  const PlannedOutput& o = Find(OutputKind::kPicture, record);
  tk::WriteFileAtomic(o.path, bytes.data(), bytes.size(), o.links);
}

}  // namespace fit
