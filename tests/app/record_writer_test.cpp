// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "app/frame_log.h"
#include "app/record_writer.h"
#include "tests/test_util.h"
#include "toolkit/errors.h"

namespace {

using ::testing::ElementsAre;
using testutil::ListDir;
using testutil::ReadWholeFile;
using testutil::ScopedTempCwd;
using testutil::WriteWholeFile;

// Rescue files go to a folder of the test's own, never the user's data folder.
class ScopedDataHome {
 public:
  ScopedDataHome() {
    char tmpl[] = "/tmp/olvenk-data-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::chmod(path_.c_str(), 0777);  // a child running as nobody may use it too
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) old_ = old;
    had_old_ = old != nullptr;
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (had_old_) {
      ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Unsaved() const { return path_ + "/olvenk/unsaved"; }

 private:
  std::string path_, old_;
  bool had_old_ = false;
};

// "… The run was saved to FOLDER/NAME-YYYYMMDD-HHMMSS.dat instead", with the
// time as it was around the save (and -2, -3, ... after it when that name
// was taken).
::testing::Matcher<std::string> SavedTo(const std::string& error, const std::string& folder, const std::string& name) {
  return ::testing::MatchesRegex(error + "\\. The run was saved to " + folder + "/" + name +
                                 "-20[0-9]{6}-[0-9]{6}(-[0-9]+)?\\.dat instead");
}

int32_t HandleAt(int i) { return (i * 37) % 801 - 400; }
int32_t TargetAt(int i) { return (i * 13) % 481 - 240; }

// A finished run: difficulty 1, disturbance 7, with the handle values of the
// format's examples at samples 0, 1, 599, 600 and 3599.
struct FinishedRun {
  std::unique_ptr<olvenk::Olvenk2> s = std::make_unique<olvenk::Olvenk2>();
  std::unique_ptr<analysis::Analyze> a = std::make_unique<analysis::Analyze>();
  FinishedRun() {
    s->DifficultyIndex = 1;
    s->DisturbanceIndex = 7;
    s->DataFileName = "JUNK.dat";
    for (int i = 0; i < 3600; ++i) {
      s->HandleRecord[i] = HandleAt(i);
      s->DisturbanceTable[1][7][i] = TargetAt(i);
      s->DisturbanceTable[1][6][i] = 999;  // a neighbour that must not be written
    }
    s->HandleRecord[0] = 12;
    s->HandleRecord[1] = -37;
    s->HandleRecord[599] = 105;
    s->HandleRecord[600] = -3;
    s->HandleRecord[3599] = 0;
  }
};

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

TEST(SaveRun, WritesTheRecordFormatByteForByte) {
  ScopedTempCwd cwd;
  FinishedRun run;
  olvenk::SaveRun(*run.s, *run.a);
  const std::string path = Cwd() + "\\JUNK.dat";
  EXPECT_EQ(run.a->DifficultyText, "1");
  EXPECT_EQ(run.a->DisturbanceText, "7");
  EXPECT_EQ(run.a->DataFilePath, path);

  const std::string text = ReadWholeFile("JUNK.dat");
  EXPECT_EQ(text.size(), 203443 + path.size());
  const std::vector<std::string> lines = SplitCrLf(text);
  ASSERT_EQ(lines.size(), 10807u);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }

  // The format's examples.
  EXPECT_EQ(lines[0], "Real Handle");
  EXPECT_EQ(lines[1], "0.000000      12");
  EXPECT_EQ(lines[1 + 1], "0.016667     -37");
  EXPECT_EQ(lines[1 + 599], "9.983533     105");
  EXPECT_EQ(lines[1 + 600], "10.000200      -3");
  EXPECT_EQ(lines[1 + 3599], "59.984533       0");
  EXPECT_EQ(lines[3601], "Target");
  EXPECT_EQ(lines[7202], "Real Qc");
  EXPECT_EQ(lines[10803], "End");
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()), ElementsAre("1", "7", path));

  // Every sample line: the exact time as i * 16667 millionths, then the value
  // right-aligned in 8 characters; the third section is target - handle.
  for (int section = 0; section < 3; ++section) {
    for (int i = 0; i < 3600; ++i) {
      const std::string& line = lines[1 + section * 3601 + i];
      const int micros = i * 16667;
      std::string time = std::to_string(micros / 1000000) + "." + std::to_string(1000000 + micros % 1000000).substr(1);
      const int32_t handle = run.s->HandleRecord[i];
      const int32_t value = section == 0 ? handle : section == 1 ? TargetAt(i) : TargetAt(i) - handle;
      const std::string v = std::to_string(value);
      const std::string expected = time + std::string(8 - v.size(), ' ') + v;
      ASSERT_EQ(line, expected) << "section " << section << " sample " << i;
      ASSERT_EQ(line.size(), i < 600 ? 16u : 17u);
    }
  }
}

TEST(SaveRun, ReplacesAnEarlierRecordAndWritesIntoASubdirectory) {
  ScopedTempCwd cwd;
  const std::string earlier = "an earlier, longer record than anything\r\n";
  ASSERT_TRUE(WriteWholeFile("JUNK.dat", earlier));
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  FinishedRun run;
  olvenk::SaveRun(*run.s, *run.a);
  const std::string first = ReadWholeFile("JUNK.dat");
  EXPECT_EQ(first.substr(0, 13), "Real Handle\r\n");

  run.s->DataFileName = "sub/run 2.dat";
  olvenk::SaveRun(*run.s, *run.a);
  EXPECT_EQ(run.a->DataFilePath, Cwd() + "\\sub/run 2.dat");  // joined as they stand
  const std::string second = ReadWholeFile("sub/run 2.dat");
  // Only the path line differs.
  const std::string first_path = Cwd() + "\\JUNK.dat\r\n";
  const std::string second_path = run.a->DataFilePath + "\r\n";
  ASSERT_EQ(second.size(), first.size() - first_path.size() + second_path.size());
  EXPECT_EQ(second.substr(0, second.size() - second_path.size()), first.substr(0, first.size() - first_path.size()));
  EXPECT_EQ(second.substr(second.size() - second_path.size()), second_path);
  // The record it replaced is kept beside it.
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat", "JUNK.dat~", "sub"));
  EXPECT_EQ(ReadWholeFile("JUNK.dat~"), earlier);
  EXPECT_THAT(ListDir("sub"), ElementsAre("run 2.dat"));
}

// One generation: a third run keeps the second, and the new record keeps the
// permission bits of the one it replaced.
TEST(SaveRun, KeepsOneEarlierGenerationWithItsPermissions) {
  ScopedTempCwd cwd;
  ASSERT_TRUE(WriteWholeFile("JUNK.dat", "first"));
  ASSERT_TRUE(WriteWholeFile("JUNK.dat~", "older still"));
  ASSERT_EQ(::chmod("JUNK.dat", 0640), 0);
  FinishedRun run;
  olvenk::SaveRun(*run.s, *run.a);
  const std::string second = ReadWholeFile("JUNK.dat");
  EXPECT_EQ(ReadWholeFile("JUNK.dat~"), "first");
  struct stat st;
  ASSERT_EQ(::stat("JUNK.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  run.s->HandleRecord[5] = 77;
  olvenk::SaveRun(*run.s, *run.a);
  EXPECT_EQ(ReadWholeFile("JUNK.dat~"), second);
  EXPECT_NE(ReadWholeFile("JUNK.dat"), second);
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat", "JUNK.dat~"));
}

TEST(SaveRun, AtTheRootThePathHasTwoSeparators) {
  SKIP_UNLESS_ROOT();
  // Run as nobody, who cannot write in "/": the texts are set all the same
  // and nothing is created there.
  ScopedDataHome data;
  const int status = testutil::RunAsNobody([&]() -> int {
    if (::chdir("/") != 0) return 2;
    FinishedRun run;
    try {
      olvenk::SaveRun(*run.s, *run.a);
      return 3;
    } catch (const tk::EInOutError& e) {
      if (!::testing::Value(std::string(e.what()),
                            SavedTo("Cannot write JUNK.dat: File access denied", data.Unsaved(), "JUNK")))
        return 4;
    }
    return run.a->DataFilePath == "/\\JUNK.dat" ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
  EXPECT_NE(::access("/JUNK.dat", F_OK), 0);
}

// Every failed write keeps an earlier record of the name byte for byte and
// leaves no temporary file; the texts are set before the write is tried.
TEST(SaveRun, AFailedWriteKeepsTheEarlierRecord) {
  ScopedTempCwd cwd;
  ScopedDataHome data;
  const std::string earlier = "Real Handle\r\nearlier record\r\n";
  ASSERT_TRUE(WriteWholeFile("JUNK.dat", earlier));

  // The size limit holds for the rescue file too: then the run is lost, and
  // the message says so.
  EXPECT_THAT(testutil::ErrorWithFileSizeLimit(50000, [] {
                FinishedRun run;
                olvenk::SaveRun(*run.s, *run.a);
              }),
              ::testing::MatchesRegex("Cannot write JUNK\\.dat: Disk full\\. The run could not be saved elsewhere "
                                      "either \\(Cannot write " + data.Unsaved() +
                                      "/JUNK-[0-9]{8}-[0-9]{6}\\.dat: Disk full\\) and is lost"));
  EXPECT_EQ(ReadWholeFile("JUNK.dat"), earlier);
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat"));
  EXPECT_THAT(ListDir(data.Unsaved()), ElementsAre());  // no empty rescue file stays behind

  struct Case {
    std::string name;
    std::string message;
  };
  for (const Case& c : {Case{std::string(256, 'j') + ".dat", "Invalid filename"},
                        Case{"missing/JUNK.dat", "File not found"}}) {
    SCOPED_TRACE(c.name);
    FinishedRun run;
    run.s->DataFileName = c.name;
    try {
      olvenk::SaveRun(*run.s, *run.a);
      ADD_FAILURE() << "no error";
    } catch (const tk::EInOutError& e) {
      // The rescue file takes the name without folder, cut to 200 bytes.
      const std::string rescued = c.name.size() > 200 ? std::string(200, 'j') : "JUNK";
      EXPECT_THAT(std::string(e.what()), SavedTo("Cannot write " + c.name + ": " + c.message, data.Unsaved(), rescued));
    }
    EXPECT_EQ(run.a->DataFilePath, Cwd() + "\\" + c.name);
    EXPECT_EQ(run.a->DifficultyText, "1");
  }
  EXPECT_EQ(ReadWholeFile("JUNK.dat"), earlier);
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat"));
}

// Runs of one name that cannot be saved within the same second each get a
// rescue file of their own, none written over another.
TEST(SaveRun, RescuesInTheSameSecondKeepEveryRun) {
  ScopedTempCwd cwd;
  ScopedDataHome data;
  for (int attempt = 0; attempt < 5; ++attempt) {  // a second may turn between saves
    std::filesystem::remove_all(data.Unsaved());
    const std::time_t started = std::time(nullptr);
    std::vector<std::string> paths, records;
    std::string frame_log;  // the same for every run
    for (int32_t n = 0; n < 3; ++n) {
      FinishedRun run;
      run.s->DataFileName = "missing/P3.dat";
      run.s->HandleRecord[0] = n;  // each run's record its own
      try {
        olvenk::SaveRun(*run.s, *run.a);
        ADD_FAILURE() << "no error";
      } catch (const tk::EInOutError& e) {
        const std::string message = e.what();
        ASSERT_THAT(message, SavedTo("Cannot write missing/P3.dat: File not found", data.Unsaved(), "P3"));
        const std::size_t at = message.find(" saved to ") + 10;
        paths.push_back(message.substr(at, message.rfind(" instead") - at));
      }
      records.push_back(olvenk::FormatRunRecord(*run.s, *run.a));
      frame_log = olvenk::FormatFrameLog(*run.s);
    }
    if (std::time(nullptr) != started) continue;
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(ListDir(data.Unsaved()).size(), 6u);  // three records and their frame logs
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_TRUE(ReadWholeFile(paths[i]) == records[i]) << paths[i] << " does not hold run " << i;
      EXPECT_EQ(ReadWholeFile(paths[i].substr(0, paths[i].size() - 4) + ".frames.csv"), frame_log) << paths[i];
    }
    return;
  }
  FAIL() << "no three saves within one second in five tries";
}

// A record kept as NAME.dat~ keeps its frame log as NAME.frames.csv~, so that
// the new run's log does not replace it; when the new record cannot be
// written, both go back under their names.
TEST(SaveRun, AKeptRecordKeepsItsFrameLog) {
  ScopedTempCwd cwd;
  ScopedDataHome data;
  const std::string earlier = "Real Handle\r\nearlier record\r\n", earlier_frames = "frame,start_us\n-200,0.000\n";
  ASSERT_TRUE(WriteWholeFile("JUNK.dat", earlier));
  ASSERT_TRUE(WriteWholeFile("JUNK.frames.csv", earlier_frames));
  EXPECT_THAT(testutil::ErrorWithFileSizeLimit(50000,
                                               [] {
                                                 FinishedRun run;
                                                 olvenk::SaveRun(*run.s, *run.a);
                                               }),
              ::testing::StartsWith("Cannot write JUNK.dat: Disk full."));
  EXPECT_EQ(ReadWholeFile("JUNK.dat"), earlier);
  EXPECT_EQ(ReadWholeFile("JUNK.frames.csv"), earlier_frames);
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat", "JUNK.frames.csv"));

  FinishedRun run;
  olvenk::SaveRun(*run.s, *run.a);
  EXPECT_EQ(ReadWholeFile("JUNK.dat~"), earlier);
  EXPECT_EQ(ReadWholeFile("JUNK.frames.csv~"), earlier_frames);
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat", "JUNK.dat~", "JUNK.frames.csv~"));
  olvenk::SaveFrameLog(*run.s);
  EXPECT_EQ(ReadWholeFile("JUNK.frames.csv"), olvenk::FormatFrameLog(*run.s));
  EXPECT_EQ(ReadWholeFile("JUNK.frames.csv~"), earlier_frames);
}

TEST(SaveRun, AWriteWithoutTheRightKeepsTheEarlierRecord) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  const std::string earlier = "Real Handle\r\nearlier record\r\n";
  ASSERT_TRUE(WriteWholeFile("JUNK.dat", earlier));
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0755), 0);
  const std::string dir = cwd.Path();
  ScopedDataHome data;
  EXPECT_THAT(testutil::ErrorAsNobody([&] {
              FinishedRun run;
              run.a->DifficultyText = "old";
              try {
                olvenk::SaveRun(*run.s, *run.a);
              } catch (const tk::EInOutError&) {
                if (run.a->DifficultyText != "1" || run.a->DisturbanceText != "7" ||
                    run.a->DataFilePath != dir + "\\JUNK.dat")
                  throw std::runtime_error("texts not set");
                throw;
              }
            }),
              SavedTo("Cannot write JUNK.dat: File access denied", data.Unsaved(), "JUNK"));
  EXPECT_EQ(ReadWholeFile("JUNK.dat"), earlier);
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat"));
}

// A writable record in a folder that may not be written could only be
// rewritten in place, which would destroy it: the new run goes to the rescue
// file instead, byte for byte what the record would have held.
TEST(SaveRun, ARecordThatCannotBeKeptIsNotOverwritten) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  const std::string earlier = "Real Handle\r\nearlier record\r\n";
  ASSERT_TRUE(WriteWholeFile("JUNK.dat", earlier));
  ASSERT_EQ(::chmod("JUNK.dat", 0666), 0);
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0755), 0);
  ScopedDataHome data;
  EXPECT_THAT(testutil::ErrorAsNobody([] {
                FinishedRun run;
                olvenk::SaveRun(*run.s, *run.a);
              }),
              SavedTo("Cannot write JUNK.dat: the earlier record cannot be kept as JUNK.dat~ \\(File access "
                      "denied\\)",
                      data.Unsaved(), "JUNK"));
  EXPECT_EQ(ReadWholeFile("JUNK.dat"), earlier);
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat"));
  const std::vector<std::string> rescued = ListDir(data.Unsaved());
  ASSERT_EQ(rescued.size(), 2u);  // the record and its frame log
  FinishedRun run;
  EXPECT_EQ(ReadWholeFile(data.Unsaved() + "/" + rescued[0]), olvenk::FormatRunRecord(*run.s, *run.a));
  EXPECT_EQ(rescued[1], rescued[0].substr(0, rescued[0].size() - 4) + ".frames.csv");
}

// A link named like the record (or its frame log) is replaced by the file:
// where it leads, nothing is written, moved or copied, since in a shared
// folder another user may have planted it.
TEST(SaveRun, ReplacesALinkNamedLikeTheRecordAndLeavesWhatItLeadsTo) {
  ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("runs", 0755), 0);
  ASSERT_TRUE(WriteWholeFile("runs/JUNK.dat", "earlier"));
  ASSERT_TRUE(WriteWholeFile("runs/frames", "earlier frames"));
  ASSERT_EQ(::symlink("runs/JUNK.dat", "JUNK.dat"), 0);
  ASSERT_EQ(::symlink("runs/frames", "JUNK.frames.csv"), 0);
  FinishedRun run;
  olvenk::SaveRun(*run.s, *run.a);
  olvenk::SaveFrameLog(*run.s);
  EXPECT_EQ(ReadWholeFile("JUNK.dat").substr(0, 13), "Real Handle\r\n");
  EXPECT_EQ(run.a->DataFilePath, Cwd() + "\\JUNK.dat");  // the name as typed
  for (const char* name : {"JUNK.dat", "JUNK.frames.csv"}) {
    struct stat st;
    ASSERT_EQ(::lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(ReadWholeFile("JUNK.frames.csv"), olvenk::FormatFrameLog(*run.s));
  EXPECT_THAT(ListDir("runs"), ElementsAre("JUNK.dat", "frames"));
  EXPECT_EQ(ReadWholeFile("runs/JUNK.dat"), "earlier");
  EXPECT_EQ(ReadWholeFile("runs/frames"), "earlier frames");
  EXPECT_THAT(ListDir("."), ElementsAre("JUNK.dat", "JUNK.frames.csv", "runs"));
}

}  // namespace
