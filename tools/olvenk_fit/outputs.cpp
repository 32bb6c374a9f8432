// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "analysis/record_format.h"
#include "toolkit/errors.h"
#include "toolkit/fileio.h"
#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/options.h"
#include "tools/olvenk_fit/page_frame.h"
#include "tools/olvenk_fit/report.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_report.h"

namespace fit {

namespace {

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
// The pages' titles (report.cpp, study_report.cpp), which their first lines carry.
constexpr const char* kReportTitle = "olvenk-fit report";
constexpr const char* kStudyTitle = "olvenk-fit study";

struct Identity {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const Identity&) const = default;
};

bool IdentityOf(const std::string& path, bool follow, Identity& id, struct stat& st) {
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

bool HasHandleLine(std::string_view bytes) {
  const std::string_view header = record::kHandleSection;
  for (size_t at = bytes.find(header); at != std::string_view::npos; at = bytes.find(header, at + 1)) {
    if (at > 0 && bytes[at - 1] != '\n') continue;
    const size_t end = at + header.size();
    // The line ends there: at the end of the file, LF, or CR LF.
    if (end == bytes.size() || bytes[end] == '\n' || (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n'))
      return true;
  }
  return false;
}

// Up to `limit` bytes from the start of a regular file; empty for anything
// that cannot be read.
std::string ReadStart(const std::string& path, size_t limit) {
  // Non-blocking, so that a FIFO in the way cannot hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  std::string bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes.resize(std::min(limit, static_cast<size_t>(st.st_size)));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return bytes;
}

bool StartsAsOwn(const std::string& path, const std::vector<std::string>& starts) {
  size_t longest = 0;
  for (const std::string& s : starts) longest = std::max(longest, s.size());
  const std::string bytes = ReadStart(path, longest);
  for (const std::string& s : starts)
    if (std::string_view(bytes).starts_with(s)) return true;
  return false;
}

// A page's fixed first lines, to its title.
std::string PageStart(const char* title) {
  const ReportHeading none;
  const std::string page = HtmlPage({title, "", "", none, ""}, "");
  return page.substr(0, page.find("</title>\n") + 9);
}

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

}  // namespace

bool ReadsAsRunRecord(const std::string& path) {
  // As far as the reader would go: it refuses anything larger unread.
  return HasHandleLine(ReadStart(path, static_cast<size_t>(record::kMaxRecordBytes)));
}

void CheckOutputs(const std::vector<Output>& outputs, const std::vector<std::string>& records) {
  // A record is the file its name leads to, and the name itself when that
  // is a link: replacing either loses what the user gave.
  // Sorted, so that a report of many records (a picture each) is checked
  // in n log n.
  std::vector<std::pair<Identity, size_t>> inputs;
  for (size_t i = 0; i < records.size(); ++i) {
    Identity id;
    struct stat st;
    if (IdentityOf(records[i], true, id, st)) inputs.push_back({id, i});
    if (IdentityOf(records[i], false, id, st)) inputs.push_back({id, i});
  }
  std::sort(inputs.begin(), inputs.end());
  for (const Output& o : outputs) {
    Identity id;
    struct stat st;
    // What writing the output replaces; nothing there, nothing to lose.
    if (!IdentityOf(o.path, o.follows_links, id, st)) continue;
    // The first record of that file, as the command line gives them.
    const auto at = std::lower_bound(inputs.begin(), inputs.end(), std::make_pair(id, size_t{0}));
    if (at != inputs.end() && at->first == id)
      throw UsageError(o.what + " would replace the record " + records[at->second] + " given on the command line");
    if (S_ISREG(st.st_mode) && ReadsAsRunRecord(o.path))
      throw UsageError(o.what + " would replace " + o.path + ", which holds a run record");
    if (o.own_starts.empty()) continue;
    // A link the write replaces loses nothing: where it leads stays as it was.
    if (S_ISLNK(st.st_mode)) continue;
    const std::string advice = "; move it or " + o.elsewhere;
    if (S_ISDIR(st.st_mode)) throw UsageError(o.path + " is a folder" + advice);
    if (!S_ISREG(st.st_mode)) throw UsageError(o.path + " exists and is not a regular file" + advice);
    // An empty file holds nothing to lose; the tool's own are never empty.
    if (st.st_size == 0) continue;
    if (!StartsAsOwn(o.path, o.own_starts))
      throw UsageError(o.path + " exists and was not written by olvenk-fit" + advice);
  }
}

FolderLock::FolderLock(const std::string& dir) : fd_(-1) {
  const std::string file = (std::filesystem::path(dir) / kLockFile).string();
  // Never through a link: the lock file is the folder's own.
  const tk::LockResult lock = tk::LockExclusive(file, O_RDWR, false);
  if (lock.outcome == tk::LockOutcome::kInUse) {
    ::close(lock.fd);
    throw tk::Error("Report folder " + dir + " is in use by another olvenk-fit run");
  }
  if (lock.outcome != tk::LockOutcome::kHeld)
    tk::RaiseErrno(lock.error, "Cannot lock report folder " + dir + " with " + file + ": ");
  fd_ = lock.fd;
  // The folder is this run's now: what a run killed in mid-write left goes.
  tk::RemoveStaleTemporaries(dir);
}

// The file stays: were it removed, a run that opened it just before could
// lock the removed file while another creates and locks a new one.
FolderLock::~FolderLock() { ::close(fd_); }

OutputPlan::OutputPlan(const Options& options) : report_(options.report) {
  const std::filesystem::path dir(report_);
  auto in_report = [&](OutputKind kind, const std::string& name, size_t record = 0) {
    const std::string path = (dir / name).string();
    outputs_.push_back({kind, path, tk::Links::kReplace, path, record});
  };
  // How the file the tool writes under each name starts.
  // --png's file is one the user named for the picture, and is not checked.
  own_starts_[OutputKind::kPng] = {};
  own_starts_[OutputKind::kPicture] = {std::string(kPngSignature, 8)};
  own_starts_[OutputKind::kReportCsv] = {RowHeaderLine(false) + "\n", RowHeaderLine(true) + "\n",
                                         RowHeaderLine(false, true) + "\n"};
  own_starts_[OutputKind::kReportPage] = {PageStart(kReportTitle)};
  own_starts_[OutputKind::kStudyPage] = {PageStart(kStudyTitle)};
  own_starts_[OutputKind::kStudyCsv] = {std::string(kStudyHeader) + "\n"};
  if (!options.png.empty())
    outputs_.push_back({OutputKind::kPng, options.png, tk::Links::kFollow, "--png " + options.png});
  if (!report_.empty()) {
    in_report(OutputKind::kReportCsv, kReportCsv);
    in_report(OutputKind::kReportPage, kReportIndex);
    if (options.study) in_report(OutputKind::kStudyPage, kStudyPage);
    const std::vector<std::string> names = PictureNames(options.records);
    for (size_t i = 0; i < names.size(); ++i) {
      pictures_.push_back(outputs_.size());
      in_report(OutputKind::kPicture, names[i], i);
    }
  }
  // study.csv goes beside the report, or into the working folder without one.
  if (options.study) {
    const std::string path = report_.empty() ? std::string(kStudyCsv) : (dir / kStudyCsv).string();
    outputs_.push_back({OutputKind::kStudyCsv, path, tk::Links::kReplace, path});
  }
}

void OutputPlan::Check(const std::vector<std::string>& records) const {
  std::vector<Output> outputs;
  for (const PlannedOutput& o : outputs_) {
    const std::string elsewhere = report_.empty() ? "run olvenk-fit in another folder" : "choose another --report folder";
    outputs.push_back({o.path, o.links == tk::Links::kFollow, o.what, own_starts_.at(o.kind), elsewhere});
  }
  CheckOutputs(outputs, records);
}

void OutputPlan::PrepareFolder() {
  if (report_.empty()) return;
  MakeReportFolder(report_);
  lock_ = std::make_unique<FolderLock>(report_);
}

std::string OutputPlan::PicturePath(size_t record) const {
  return record < pictures_.size() ? outputs_[pictures_[record]].path : std::string();
}

const PlannedOutput& OutputPlan::Find(OutputKind kind, size_t record) const {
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

void OutputPlan::Write(OutputKind kind, const tk::StreamWriter& writer) const {
  const PlannedOutput& o = Find(kind, 0);
  tk::WriteFileAtomic(o.path, writer, o.links);
}

void OutputPlan::WritePicture(size_t record, std::string_view bytes) const {
  const PlannedOutput& o = Find(OutputKind::kPicture, record);
  tk::WriteFileAtomic(o.path, bytes.data(), bytes.size(), o.links);
}

void RequestStop(int signal) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal);
}

int StopSignal() { return g_stop_signal.load(); }

}  // namespace fit
