// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the run record: three sections of 3600 sample lines and the
// description, CR LF text (formatted by analysis/record_format.h).
#include "app/record_writer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "analysis/record_format.h"
#include "app/frame_log.h"
#include "toolkit/errors.h"
#include "toolkit/fileio.h"

namespace olvenk {

namespace {

std::string WorkingDirectory(const std::string& record_name) {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) tk::RaiseErrno(errno, "Cannot write " + record_name + ": ");
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

std::string FormatRunRecord(const Olvenk2& s, analysis::Analyze& a) {
  // The texts come first so that they hold even when the file cannot be written.
  a.DifficultyText = std::to_string(s.DifficultyIndex);
  a.DisturbanceText = std::to_string(s.DisturbanceIndex);
  a.DataFilePath = WorkingDirectory(s.DataFileName) + "\\" + s.DataFileName;
  if (s.DifficultyIndex < 0 || s.DifficultyIndex >= kDifficulties || s.DisturbanceIndex < 0 ||
      s.DisturbanceIndex >= kDisturbances)
    throw tk::Error("No disturbance table " + a.DifficultyText + "/" + a.DisturbanceText);

  const auto& target = s.DisturbanceTable[s.DifficultyIndex][s.DisturbanceIndex];
  std::array<int32_t, kSamples> difference;
  for (int i = 0; i < kSamples; ++i) {
    // Wraps like the 32-bit difference it is, without signed overflow.
    difference[i] = static_cast<int32_t>(static_cast<uint32_t>(target[i]) - static_cast<uint32_t>(s.HandleRecord[i]));
  }
  return record::FormatRecord(s.HandleRecord, target, difference, {a.DifficultyText, a.DisturbanceText, a.DataFilePath});
}

std::string RescueFolder() {
  // A relative XDG_DATA_HOME is to be ignored, as the base-directory rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && home[0] ? home : "";
    if (h.empty()) {
      if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    base = h + "/.local/share";
  }
  return base + "/olvenk/unsaved";
}

std::string RescuePath(const std::string& data_file_name, std::time_t when) {
  std::string name = data_file_name;
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".dat") == 0) name.resize(name.size() - 4);
  // Room for the time and the frame log's suffix within a file name's 255 bytes.
  if (name.size() > 200) name.resize(200);
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return RescueFolder() + "/" + name + "-" + stamp + ".dat";
}

namespace {

// Creates every missing folder of path, private to the user.
void MakeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) tk::RaiseErrno(errno, "Cannot create " + part + ": ");
    if (at == std::string::npos) break;
  }
}

// Claims a rescue file no other run holds: RescuePath's name, or that name
// with -2, -3, ... before ".dat" once it is taken (runs of one name rescued
// within one second). Created empty and exclusively, so that two writers can
// never both take one name; the caller writes it or removes it.
std::string ClaimRescueFile(const std::string& data_file_name, std::time_t when) {
  const std::string first = RescuePath(data_file_name, when);
  const std::string stem = first.substr(0, first.size() - 4);
  for (int n = 1;; ++n) {
    const std::string path = n == 1 ? first : stem + "-" + std::to_string(n) + ".dat";
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || n == 9999) tk::RaiseErrno(errno, "Cannot write " + path + ": ");
  }
}

// An existing record moved aside as NAME.dat~ before the new one is written.
struct KeptRecord {
  std::string target;  // the file the name leads to
  std::string backup;  // target + "~"
  bool moved = false;  // renamed (rather than copied): put it back on failure
  struct stat st {};
  std::string frames;  // its frame log, renamed to frames + "~" with it; empty for none
};

// The frame log belongs to the record it sits beside: a record kept as
// NAME.dat~ keeps its NAME.frames.csv as NAME.frames.csv~, or the new run's
// log would replace it. Empty when there is none to keep (or it stays put).
std::string KeepFrameLog(const std::string& name) {
  const std::string frames = FrameLogName(name);
  struct stat st;
  if (::lstat(frames.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return ::rename(frames.c_str(), (frames + "~").c_str()) == 0 ? frames : std::string();
}

// A typo in a name must not cost an earlier run: the record about to be
// replaced becomes NAME.dat~ (one generation). A rename copies nothing and
// cannot fail half-way; where the folder refuses it (a shared folder with
// the sticky bit, a file of another user), a copy of it is made instead, and
// where neither is possible the new record is not written over it.
KeptRecord KeepPrevious(const std::string& name) {
  KeptRecord kept;
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return kept;  // nothing to keep (or the write reports why)
  kept.target = name;
  // A link is replaced itself, and what it leads to is never moved, read or
  // written: in a shared folder another user may have planted it.
  if (!S_ISREG(st.st_mode)) return KeptRecord{};
  // A record that may not be written is not replaced at all; the writer says so.
  if (::faccessat(AT_FDCWD, kept.target.c_str(), W_OK, AT_EACCESS) != 0) return KeptRecord{};
  kept.st = st;
  kept.backup = kept.target + "~";
  if (::rename(kept.target.c_str(), kept.backup.c_str()) == 0) {
    kept.moved = true;
    kept.frames = KeepFrameLog(name);
    return kept;
  }
  const int rename_err = errno;
  try {
    std::vector<char> bytes(static_cast<size_t>(st.st_size));
    tk::ReadExact(kept.target, bytes.data(), bytes.size());
    tk::WriteFileAtomic(kept.backup, bytes.data(), bytes.size());
  } catch (const tk::Error&) {
    // Writing in place would destroy the earlier record: refuse, and let the
    // rescue file take the new one.
    throw tk::EInOutError(tk::IoCodeFromErrno(rename_err),
                          "Cannot write " + name + ": the earlier record cannot be kept as " + name + "~ (" +
                              tk::IoMessageForErrno(rename_err) + ")");
  }
  return kept;
}

void WriteRecord(const std::string& name, const std::string& bytes) {
  const KeptRecord kept = KeepPrevious(name);
  try {
    tk::WriteFileAtomic(name, bytes.data(), bytes.size());
  } catch (...) {
    // The old record and its frame log go back under their names; the older
    // "~" files are gone.
    if (kept.moved) ::rename(kept.backup.c_str(), kept.target.c_str());
    if (!kept.frames.empty()) ::rename((kept.frames + "~").c_str(), kept.frames.c_str());
    throw;
  }
  if (kept.moved) {
    // The new file stands where the old one stood: give it the old one's
    // owner and permissions where the process may (never set-ID bits).
    if (::chown(kept.target.c_str(), kept.st.st_uid, kept.st.st_gid) != 0) {
      // Only root may give a file away; an ordinary user's file stays theirs.
    }
    ::chmod(kept.target.c_str(), kept.st.st_mode & 0777);
  }
}

}  // namespace

void SaveRun(const Olvenk2& s, analysis::Analyze& a) {
  const std::string bytes = FormatRunRecord(s, a);
  try {
    WriteRecord(s.DataFileName, bytes);
  } catch (const tk::Error& e) {
    // The participant's minute must not vanish with the error box.
    const int code = dynamic_cast<const tk::EInOutError*>(&e) ? static_cast<const tk::EInOutError&>(e).Code() : 0;
    std::string message = e.what();
    std::string rescue;
    try {
      MakeFolders(RescueFolder());
      rescue = ClaimRescueFile(s.DataFileName, std::time(nullptr));
      tk::WriteFileAtomic(rescue, bytes.data(), bytes.size());
      message += ". The run was saved to " + rescue + " instead";
      try {
        const std::string frames = FormatFrameLog(s);
        tk::WriteFileAtomic(FrameLogName(rescue), frames.data(), frames.size());
      } catch (const tk::Error&) {
        // The record is what matters; its frame log is a bonus here.
      }
    } catch (const tk::Error& r) {
      if (!rescue.empty()) ::unlink(rescue.c_str());  // the claimed name, still empty
      message += ". The run could not be saved elsewhere either (" + std::string(r.what()) + ") and is lost";
    }
    throw tk::EInOutError(code, message);
  }
}

}  // namespace olvenk
