// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The record reader against small records built here in the written layout
// and then damaged, one reader rule per case.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/record_reader.h"
#include "app/record_writer.h"
#include "tests/test_util.h"
#include "toolkit/errors.h"

namespace analysis {
namespace {

// The name handed to the loader, which its messages must repeat. File tests also create it,
// relative to the working directory.
constexpr const char* kName = "JUNK.dat";
// The last text of a written record. It is stored data, not a location that gets opened, so it
// need not match where the file really is.
constexpr const char* kPath = "C:\\data\\JUNK.dat";

// Sample values with the widest texts the layout carries, at both time widths.
int32_t HandleAt(int i) {
  // Seven characters, the most that fit after an eight-character time: the reader starts the value
  // at the tenth character, so an eight-character value here would lose its first one.
  if (i == 5) return -999999;
  if (i == 700) return 5;
  return (i * 7919) % 1201 - 600;
}
// For i up to 3599 the product stays at or below 376919671, inside int32_t. Apart from the two
// fixed samples the results run from -400 to 400; sample 0 gives -400, which some damaged records
// below write out by hand.
int32_t TargetAt(int i) {
  if (i == 5) return -17;
  if (i == 700) return 9999999;
  return (i * 104729) % 801 - 400;
}

// "%d.%06d" time right-aligned to 8, then the value right-aligned to 8.
std::string SampleLine(int i, int32_t value) {
  // Whole microseconds keep the time exact. Sample 5 gives 83335 and prints 0.083335; sample 600
  // gives 10000200 and prints 10.000200.
  const int64_t micros = int64_t{i} * 16667;
  char time[32];
  std::snprintf(time, sizeof time, "%lld.%06lld", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  char line[64];
  // The width of 8 is a minimum. From sample 600 on the time has nine characters, so the line
  // grows from 16 to 17 and the value field moves right by one.
  std::snprintf(line, sizeof line, "%8s%8d", time, value);
  return line;
}

// A record as its lines, so that a case can damage it before joining them.
struct Record {
  // One entry per line, without line ends; Bytes adds those. In a full record "Target" is entry
  // 3601, "Real Qc" 7202 and "End" 10803, and sample k of a section sits k + 1 entries after its
  // header.
  std::vector<std::string> lines;

  // The layout the program writes, with `handles`, `targets` and `diffs`
  // value lines in the three sections.
  static Record Written(int handles = kSamples, int targets = kSamples, int diffs = kSamples) {
    // The counts are independent, so a section can be made shorter than the others; the headers
    // and the four closing lines are written even when a count is 0.
    Record r;
    r.lines.push_back("Real Handle");
    for (int i = 0; i < handles; ++i) r.lines.push_back(SampleLine(i, HandleAt(i)));
    r.lines.push_back("Target");
    for (int i = 0; i < targets; ++i) r.lines.push_back(SampleLine(i, TargetAt(i)));
    r.lines.push_back("Real Qc");
    for (int i = 0; i < diffs; ++i) r.lines.push_back(SampleLine(i, TargetAt(i) - HandleAt(i)));
    r.lines.push_back("End");
    r.lines.push_back("1");
    r.lines.push_back("7");
    r.lines.push_back(kPath);
    return r;
  }

  // Returns the first exact match. A miss is reported with ADD_FAILURE because the ASSERT macros
  // cannot be used in a function that returns a value; the 0 returned then only lets the test go
  // on.
  size_t IndexOf(const std::string& line) const {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == line) return i;
    }
    ADD_FAILURE() << "no line " << line;
    return 0;
  }
  // Drops every line from `index` on.
  Record& TruncateAt(size_t index) {
    // The line at index goes too: cutting at the index of "End" leaves the last difference line as
    // the final one.
    lines.resize(index);
    return *this;
  }
  // The damaging methods return the record itself, so calls can be chained on a temporary. The
  // chain has to end in Bytes, or in a copy, within the same expression, because the temporary is
  // gone after it.
  Record& Replace(size_t index, std::string line) {
    lines.at(index) = std::move(line);
    return *this;
  }
  // The new lines go before index and push the old ones back, so an index taken earlier is stale
  // for everything behind that point. An index equal to the line count appends.
  Record& Insert(size_t index, std::vector<std::string> more) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index), more.begin(), more.end());
    return *this;
  }

  // With last_eol false the final line is left open, which lets a case tell a line that merely
  // ends the file from one that is terminated.
  std::string Bytes(const std::string& eol = "\r\n", bool last_eol = true) const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      if (i + 1 < lines.size() || last_eol) out += eol;
    }
    return out;
  }
};

// A fresh Analyze is large; keep it off the stack.
std::unique_ptr<Analyze> Fresh() { return std::make_unique<Analyze>(); }

// Turns a failed load into its message and a completed one into an empty string. The caller keeps
// the Analyze, so it can check what a failed load had already stored.
std::string LoadError(Analyze& a, const std::string& bytes) {
  try {
    LoadRunFromBytes(a, bytes, kName);
  } catch (const tk::Error& e) {
    return e.what();
  }
  return {};
}

// The two counts are separate because a load can stop partway through the targets with every
// handle in place. A failing ASSERT leaves only this helper, not the test that called it.
void ExpectValuesUpTo(const Analyze& a, int handles, int targets) {
  for (int i = 0; i < handles; ++i) ASSERT_EQ(a.PersonHandle[i], HandleAt(i)) << "handle " << i;
  for (int i = 0; i < targets; ++i) ASSERT_EQ(a.TargetTrace[i], TargetAt(i)) << "target " << i;
}

TEST(RecordReaderTest, WrittenRecordReadsBackExactly) {
  const Record r = Record::Written();
  // Three sections of 3600 values, three headers, "End" and three texts make 10800 + 7 lines.
  // These checks pin the builder itself, so that a reader error cannot hide behind a wrongly built
  // record.
  ASSERT_EQ(r.lines.size(), 10807u);
  ASSERT_EQ(r.lines[1], "0.000000    -600");
  ASSERT_EQ(r.lines[6], "0.083335 -999999");
  // Entry 601 is sample 600, the first with a nine-character time.
  ASSERT_EQ(r.lines[601], "10.000200    -356");
  ASSERT_EQ(r.lines[3600], "59.984533     151");

  auto a = Fresh();
  LoadRunFromBytes(*a, r.Bytes(), kName);
  EXPECT_EQ(a->SampleCount, kSamples);
  ExpectValuesUpTo(*a, kSamples, kSamples);
  EXPECT_EQ(a->PersonHandle[5], -999999.0);
  EXPECT_EQ(a->TargetTrace[700], 9999999.0);
  EXPECT_EQ(a->DifficultyText, "1");
  EXPECT_EQ(a->DisturbanceText, "7");
  EXPECT_EQ(a->DataFilePath, kPath);
}

// Each case: a record, the SampleCount it leaves, the error (empty when the
// load completes) and, for a complete load, the three texts.
struct Case {
  const char* label;
  // A function rather than the bytes, so each record is built only when its case runs.
  std::function<std::string()> bytes;
  // Checked after failures as well. INT32_MAX is what remains when the load stops before the
  // handle section is complete; a failure after a full handle section leaves 3600.
  int32_t sample_count;
  std::string error;
  std::vector<std::string> texts;
};

// In the order the check collects them: difficulty, disturbance, data file path.
const std::vector<std::string> kWrittenTexts = {"1", "7", kPath};
const std::vector<std::string> kNoTexts = {"", "", ""};

std::vector<Case> ReaderCases() {
  // Positions in an undamaged record. The cases capture them by value, since they run after this
  // function has returned.
  const size_t target = Record::Written().IndexOf("Target");
  const size_t qc = Record::Written().IndexOf("Real Qc");
  const size_t end = Record::Written().IndexOf("End");
  return {
      {"LF only", [] { return Record::Written().Bytes("\n"); }, kSamples, "", kWrittenTexts},
      {"no line end after the path",
       [] { return Record::Written().Bytes("\r\n", false); }, kSamples, "", kWrittenTexts},
      {"lines before the header skipped",
       [] {
         // Near misses and the other section names stand before the real header. None of them may
         // start a section, so the values must still come out complete.
         return Record::Written()
             .Insert(0, {"", "real handle", "Real Handle ", "Target", "End", "garbage \x01\xff"})
             .Bytes();
       },
       kSamples, "", kWrittenTexts},
      {"header differing in case", [] { return Record::Written().Replace(0, "real handle").Bytes(); },
       INT32_MAX, "JUNK.dat has no \"Real Handle\" line", {}},
      {"header with a trailing blank",
       [] { return Record::Written().Replace(0, "Real Handle ").Bytes(); }, INT32_MAX,
       "JUNK.dat has no \"Real Handle\" line", {}},
      {"empty file", [] { return std::string(); }, INT32_MAX, "JUNK.dat has no \"Real Handle\" line",
       {}},
      {"sections 3600, 3599, 3600", [] { return Record::Written(kSamples, kSamples - 1).Bytes(); },
       kSamples - 1, "", kWrittenTexts},
      {"third section shortest", [] { return Record::Written(kSamples, kSamples, 12).Bytes("\n"); },
       12, "", kWrittenTexts},
      {"terminator straight after a header", [] { return Record::Written(kSamples, 0).Bytes(); }, 0,
       "", kWrittenTexts},
      {"ends after the 3600th difference line",
       [=] { return Record::Written().TruncateAt(end).Bytes(); }, kSamples - 1, "", kNoTexts},
      {"ends inside the last difference line",
       [=] { return Record::Written().TruncateAt(end).Bytes("\r\n", false); }, kSamples - 1, "",
       kNoTexts},
      {"3601st difference line is the last line",
       [=] {
         return Record::Written().TruncateAt(end).Insert(end, {SampleLine(3600, 1)}).Bytes();
       },
       kSamples, "", kNoTexts},
      {"a single text line after End",
       [=] { return Record::Written().TruncateAt(end + 2).Bytes(); }, kSamples, "", {"1", "", ""}},
      {"texts taken whole, later lines ignored",
       [=] {
         // The replacements come first, while the indexes still hold; end + 4 is then the end of
         // the list. With CR LF line ends the second text is followed by two CRs, of which only
         // the one next to the LF belongs to the line end.
         return Record::Written()
             .Replace(end + 1, " 1 ")
             .Replace(end + 2, "7\r")
             .Insert(end + 4, {"more", "Real Handle"})
             .Bytes();
       },
       kSamples, "", {" 1 ", "7\r", kPath}},
      {"the abc line", [] { return Record::Written().Replace(2, "0.016667     abc").Bytes(); },
       INT32_MAX, "'    abc' is not a valid integer value", {}},
      {"trailing blank after a value",
       [] { return Record::Written().Replace(2, "0.016667      12 ").Bytes(); }, INT32_MAX,
       "'     12 ' is not a valid integer value", {}},
      {"extra leading blanks convert",
       [=] {
         // The 30 blanks make the line far longer than the written layout, yet the value is still
         // the -400 of target sample 0, so the comparison with the written values holds.
         return Record::Written().Replace(target + 1, "0.000000" + std::string(30, ' ') + "-400").Bytes();
       },
       kSamples, "", kWrittenTexts},
      {"empty line inside a section", [=] { return Record::Written().Replace(target + 9, "").Bytes(); },
       kSamples, "'' is not a valid integer value", {}},
      {"value line shorter than ten characters",
       [=] { return Record::Written().Replace(qc + 3, "0.033334 ").Bytes(); }, kSamples,
       "'' is not a valid integer value", {}},
      {"unused third section still converted",
       [=] { return Record::Written().Replace(qc + 3, "0.033334      1x").Bytes(); }, kSamples,
       "'     1x' is not a valid integer value", {}},
      {"terminator with a trailing blank is a value line",
       [=] { return Record::Written().Replace(target, "Target ").Bytes(); }, INT32_MAX,
       "'' is not a valid integer value", {}},
      {"CR without LF belongs to the line",
       [=] { return Record::Written().Replace(qc, "Real Qc\r").Bytes(); }, kSamples,
       "'' is not a valid integer value", {}},
      {"CR alone ends no line", [] { return Record::Written().Bytes("\r"); }, INT32_MAX,
       "JUNK.dat has no \"Real Handle\" line", {}},
      {"section ends at the end of the file, the next reads an empty line",
       [=] { return Record::Written().TruncateAt(target).Bytes(); }, kSamples - 1,
       "'' is not a valid integer value", {}},
      {"header as the last line", [] { return std::string("Real Handle"); }, INT32_MAX,
       "'' is not a valid integer value", {}},
      {"3601 target lines refused",
       [=] { return Record::Written().Insert(qc, {SampleLine(3600, 1)}).Bytes(); }, kSamples,
       "JUNK.dat: section \"Target\" has more than 3600 values", {}},
      {"3601 handle lines refused",
       [=] { return Record::Written().Insert(target, {SampleLine(3600, 1)}).Bytes("\n"); },
       INT32_MAX, "JUNK.dat: section \"Real Handle\" has more than 3600 values", {}},
      {"3601 difference lines refused",
       [=] { return Record::Written().Insert(end, {SampleLine(3600, 1)}).Bytes(); }, kSamples,
       "JUNK.dat: section \"Real Qc\" has more than 3600 values", {}},
  };
}

TEST(RecordReaderTest, ReaderRules) {
  for (const Case& c : ReaderCases()) {
    SCOPED_TRACE(c.label);
    auto a = Fresh();
    // A marker that tells texts left alone from texts overwritten with empty ones, as happens in a
    // completed load of a file that ends before them.
    a->DifficultyText = "before";
    const std::string error = LoadError(*a, c.bytes());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(a->SampleCount, c.sample_count);
    if (c.error.empty()) {
      // The count is that of the shortest section, so both traces must be filled at least that
      // far.
      ExpectValuesUpTo(*a, c.sample_count, c.sample_count);
      EXPECT_EQ((std::vector<std::string>{a->DifficultyText, a->DisturbanceText, a->DataFilePath}),
                c.texts);
    } else {
      EXPECT_EQ(a->DifficultyText, "before");  // a failed load leaves the texts alone
    }
  }
}

TEST(RecordReaderTest, ConversionErrorKeepsWhatWasStored) {
  const size_t target = Record::Written().IndexOf("Target");
  auto a = Fresh();
  // Record values are integers, so -1.5 can only be an element the load never wrote.
  a->TargetTrace.fill(-1.5);
  // Entry target + 101 is target sample 100, so samples 0 to 99 are converted before the error and
  // sample 100 keeps its fill.
  const std::string bytes = Record::Written().Replace(target + 101, "0.000000     abc").Bytes();
  EXPECT_EQ(LoadError(*a, bytes), "'    abc' is not a valid integer value");
  ExpectValuesUpTo(*a, kSamples, 100);
  EXPECT_EQ(a->TargetTrace[100], -1.5);
  EXPECT_EQ(a->SampleCount, kSamples);  // lowered by the handle section only
}

TEST(RecordReaderTest, OversizedSectionStoresNothingPastTheLastSample) {
  const size_t qc = Record::Written().IndexOf("Real Qc");
  auto a = Fresh();
  a->ModelTrace.fill(-1.5);  // the array after TargetTrace
  Record r = Record::Written();
  // Each insertion moves "Real Qc" back by one, and the index grows with it, so the 50 extra lines
  // land just before that header in rising order.
  for (int i = kSamples; i < kSamples + 50; ++i) r.Insert(qc + (i - kSamples), {SampleLine(i, 77)});
  EXPECT_EQ(LoadError(*a, r.Bytes()), "JUNK.dat: section \"Target\" has more than 3600 values");
  ExpectValuesUpTo(*a, kSamples, kSamples);
  for (double v : a->ModelTrace) ASSERT_EQ(v, -1.5);
}

// The first line of a section is converted before the end of the file is
// looked at; every later one only when more characters follow it.
TEST(RecordReaderTest, FirstValueLineIsConvertedEvenAsTheLastLine) {
  // The expected error belongs to the next section, which finds nothing left and converts an empty
  // line. By then the handle 12 is stored and counted, whatever the line end.
  for (const char* eol : {"", "\r\n", "\n"}) {
    SCOPED_TRACE(testing::Message() << "line end size " << std::string(eol).size());
    auto a = Fresh();
    const std::string bytes = std::string("Real Handle\r\n0.000000      12") + eol;
    EXPECT_EQ(LoadError(*a, bytes), "'' is not a valid integer value");
    EXPECT_EQ(a->PersonHandle[0], 12.0);
    EXPECT_EQ(a->SampleCount, 1);
  }
}

TEST(RecordReaderTest, IntegerNotations) {
  struct Notation {
    // Starts at the tenth character, where the reader takes the value, so the text reaches the
    // conversion unchanged.
    const char* rest;  // what follows the 9 characters of the time field
    bool ok;
    int32_t value;
  } cases[] = {
      {"      12", true, 12},       {"+5", true, 5},
      {"-0", true, 0},              {"0000012", true, 12},
      {"-2147483648", true, INT32_MIN}, {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},     {"-2147483649", false, 0},
      {"$1F", false, 0},            {"0x1F", false, 0},
      {"1e3", false, 0},            {"1.0", false, 0},
      {"\t12", false, 0},           {"   ", false, 0},
      {"- 5", false, 0},            {"++5", false, 0},
      {"1 2", false, 0},            {"\r12", false, 0},
  };
  for (const auto& n : cases) {
    SCOPED_TRACE(n.rest);
    auto a = Fresh();
    // Entry 1 is handle sample 0. The LF line ends leave a CR in the notation as an ordinary
    // character of the line.
    const std::string bytes =
        Record::Written().Replace(1, std::string("0.000000 ") + n.rest).Bytes("\n");
    const std::string error = LoadError(*a, bytes);
    if (n.ok) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(a->PersonHandle[0], n.value);
    } else {
      // Control characters show as escapes (\x09 for the tab).
      EXPECT_EQ(error, "'" + tk::QuoteText(n.rest) + "' is not a valid integer value");
    }
  }
}

// A fresh working directory for the file cases.
class RecordFileTest : public testing::Test {
 protected:
  // Returns nothing because ASSERT_TRUE needs a void function. A failed write therefore ends only
  // this helper, and the test carries on.
  static void WriteFile(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(testutil::WriteWholeFile(name, bytes)) << name;
  }

  // The test framework builds a new fixture object for each test, so files left by one test are
  // not seen by the next.
  testutil::ScopedTempCwd cwd_;
};

TEST_F(RecordFileTest, ReadsBackWhatSaveRunWrote) {
  auto s = std::make_unique<olvenk::Olvenk2>();
  // These indexes choose the table row that is filled below, and they come back from the file as
  // the texts "1" and "7".
  s->DifficultyIndex = 1;
  s->DisturbanceIndex = 7;
  s->DataFileName = kName;
  for (int i = 0; i < kSamples; ++i) {
    s->HandleRecord[i] = HandleAt(i);
    s->DisturbanceTable[1][7][i] = TargetAt(i);
  }
  // SaveRun gets its own Analyze. Reading into a second one ensures that the values compared came
  // through the file.
  auto written = Fresh();
  olvenk::SaveRun(*s, *written);

  auto a = Fresh();
  LoadRun(*a, kName);
  EXPECT_EQ(a->SampleCount, kSamples);
  ExpectValuesUpTo(*a, kSamples, kSamples);
  EXPECT_EQ(a->DifficultyText, "1");
  EXPECT_EQ(a->DisturbanceText, "7");
  // The saved path joins the working directory and the name with a backslash, even though the
  // directory part is a native path.
  EXPECT_EQ(a->DataFilePath, cwd_.Path() + "\\" + kName);
}

TEST_F(RecordFileTest, LoadsFromDiskAsFromMemory) {
  // The target section is three lines short, so the count is 3597 while the handle trace still
  // holds 3600 values. The whole arrays are compared, including what lies past the count.
  const Record r = Record::Written(kSamples, kSamples - 3);
  WriteFile(kName, r.Bytes());
  auto from_disk = Fresh();
  auto from_memory = Fresh();
  LoadRun(*from_disk, kName);
  LoadRunFromBytes(*from_memory, r.Bytes(), kName);
  EXPECT_EQ(from_disk->SampleCount, kSamples - 3);
  EXPECT_EQ(from_disk->PersonHandle, from_memory->PersonHandle);
  EXPECT_EQ(from_disk->TargetTrace, from_memory->TargetTrace);
  EXPECT_EQ(from_disk->DataFilePath, kPath);
}

struct OpenFailure {
  std::string name;
  int code;
  std::string message;
};

// Only EInOutError is caught, so an error of another type leaves the helper and fails the test as
// well.
void ExpectOpenFailure(const OpenFailure& f) {
  auto a = Fresh();
  try {
    LoadRun(*a, f.name);
    ADD_FAILURE() << "loaded " << f.name;
  } catch (const tk::EInOutError& e) {
    EXPECT_EQ(e.Code(), f.code);
    EXPECT_EQ(e.what(), f.message);
  }
}

TEST_F(RecordFileTest, FilesThatCannotBeOpenedRaiseWithTheirName) {
  // 304 characters exceed the 255 bytes that common Linux file systems allow for one name, so this
  // fails for its length and not for being absent.
  const std::string long_name = std::string(300, 'a') + ".dat";
  ASSERT_EQ(mkdir("Folder.dat", 0755), 0);
  // A plain file used as a folder in "plain/JUNK.dat"; that path must be reported like a missing
  // file.
  WriteFile("plain", "x");
  const OpenFailure cases[] = {
      {kName, tk::kIoFileNotFound, "Cannot open JUNK.dat: File not found"},
      {"", tk::kIoFileNotFound, "Cannot open : File not found"},
      {"plain/JUNK.dat", tk::kIoFileNotFound, "Cannot open plain/JUNK.dat: File not found"},
      {long_name, tk::kIoInvalidFilename, "Cannot open " + long_name + ": Invalid filename"},
      {"Folder.dat", tk::kIoAccessDenied, "Cannot open Folder.dat: is a folder"},
  };
  for (const auto& f : cases) {
    SCOPED_TRACE(f.name);
    ExpectOpenFailure(f);
  }
}

// Root reads every file, so the unreadable case runs as nobody in a child.
TEST_F(RecordFileTest, UnreadableFileIsAccessDenied) {
  // Changing to another user needs root, so the test is skipped for anyone else.
  SKIP_UNLESS_ROOT();
  WriteFile(kName, Record::Written().Bytes());
  // Done after the write, and removes every permission bit, so the owner has no read access
  // either.
  ASSERT_EQ(chmod(kName, 0), 0);
  const std::string error = testutil::ErrorAsNobody([] {
    Analyze a;
    LoadRun(a, kName);
  });
  EXPECT_EQ(error, "Cannot open JUNK.dat: File access denied");
}

// A record is about 200 kB: a file beyond 16 MiB is refused with its size,
// before it is read.
TEST_F(RecordFileTest, AFileLargerThan16MiBIsRefusedUnread) {
  // 16777216 bytes. The limit is inclusive: a file of exactly this size loads, and one byte more
  // is refused.
  constexpr off_t kLimit = 16 << 20;
  const std::string record = Record::Written().Bytes();
  struct Case {
    off_t size;
    const char* refusal;  // nullptr: read as a record
  };
  for (const Case c : {Case{kLimit, nullptr}, Case{kLimit + 1, "16777217 bytes"}, Case{off_t{1} << 40, "1099511627776 bytes"}}) {
    SCOPED_TRACE(c.size);
    // The record, then zeros (a sparse file) out to the size: read whole it
    // is a good record whose texts end in the zeros.
    WriteFile(kName, record);
    // Extending with truncate allocates no data blocks on a file system with sparse files, so the
    // case of 2^40 bytes takes almost no disk space.
    ASSERT_EQ(truncate(kName, c.size), 0);
    auto a = Fresh();
    try {
      LoadRun(*a, kName);
      EXPECT_EQ(c.refusal, nullptr) << "loaded";
      EXPECT_EQ(a->SampleCount, kSamples);
    } catch (const tk::Error& e) {
      // Must be an ASSERT: the message below is built from refusal, and adding a null pointer to a
      // string is undefined.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), std::string("Cannot read JUNK.dat: the file is larger than 16 MiB (") +
                                           c.refusal + "), too large for a run record of about 200 kB");
      // A load that fails while parsing leaves INT32_MAX or a lowered count, so the 0 of a new
      // Analyze shows that parsing had not begun.
      EXPECT_EQ(a->SampleCount, 0);  // nothing was taken from it
    }
  }

}

// A FIFO is no record: one with no writer held the reader in its open, out of
// reach of a signal's handler, and one that is fed has no size to check.
TEST_F(RecordFileTest, AFifoIsRefusedWithoutWaitingForIt) {
  ASSERT_EQ(mkfifo("pipe.dat", 0600), 0);
  const std::string refusal = "Cannot open pipe.dat: is a FIFO";
  // In a child that an alarm ends, so that an open that waits fails the test.
  const auto alarm_in_5s = [] {
    ::alarm(5);
    return true;
  };
  // The temporary Analyze lives until the end of the full expression, which covers the whole
  // LoadRun call.
  const auto load = [] { LoadRun(*Fresh(), "pipe.dat"); };
  // A blocking open of a FIFO for reading waits until a writer appears. Should that happen,
  // SIGALRM ends the child after five seconds and the expected message is missing.
  EXPECT_EQ(testutil::detail::ErrorInChild(alarm_in_5s, load), refusal) << "no writer";

  // A pipe that never ends, fed from a child.
  const pid_t writer = fork();
  // Also protects the kill at the end: with a failed fork it would get -1, which signals every
  // process the user may reach.
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // This open waits in turn for a reader, so the child may stay here for as long as the loader
    // refuses the pipe without opening it.
    const int fd = open("pipe.dat", O_WRONLY);
    const std::string chunk = Record::Written().Bytes();
    while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // Leaves without running destructors or exit handlers, so the child neither continues the test
    // nor tears down the fixture it shares by copy with the parent.
    _exit(0);
  }
  EXPECT_EQ(testutil::detail::ErrorInChild(alarm_in_5s, load), refusal) << "fed";
  // Loaded once more in this process, because the child runs above give back only a text: here the
  // exception type and the untouched count can be checked.
  auto a = Fresh();
  EXPECT_THROW(LoadRun(*a, "pipe.dat"), tk::EInOutError);
  EXPECT_EQ(a->SampleCount, 0);
  // The writer may still be blocked in its open and would then never end by itself; waitpid
  // afterwards removes the dead child.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

// Reading /proc/self/mem at offset 0 fails with EIO: a real read failure.
TEST_F(RecordFileTest, ReadFailureIsItsInputOutputError) {
  auto a = Fresh();
  try {
    // The open succeeds and only the read fails, hence "Cannot read" in place of "Cannot open".
    // The code is the plain errno value, EIO, which is the 5 in the message.
    LoadRun(*a, "/proc/self/mem");
    ADD_FAILURE() << "loaded /proc/self/mem";
  } catch (const tk::EInOutError& e) {
    EXPECT_EQ(e.Code(), EIO);
    EXPECT_STREQ(e.what(), "Cannot read /proc/self/mem: Input/output error (I/O error 5)");
  }
}

}  // namespace
}  // namespace analysis
