// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "analysis/analyze.h"
#include "app/disturbances.h"
#include "tests/test_util.h"
#include "toolkit/errors.h"

namespace {

using ::testing::ElementsAre;
using testutil::ListDir;
using testutil::ReadWholeFile;
using testutil::ScopedTempCwd;
using testutil::WriteWholeFile;

// Fresh program state (both are too large for the stack).
struct State {
  // The tests below count on a fresh state holding a PercentBase of 0 and a zero in the table's
  // first entry, so leftovers of a failed load would show.
  std::unique_ptr<olvenk::Olvenk2> s = std::make_unique<olvenk::Olvenk2>();
  std::unique_ptr<analysis::Analyze> a = std::make_unique<analysis::Analyze>();
  // The half height has to be in place before a build, because the build scales its paths by it:
  // 300 gives paths from -240 to 240.
  explicit State(int32_t half_height = 300) { s->HalfHeight = half_height; }
};

// A reproducible uniform [0, 1) source.
std::function<double()> SeededRandom(uint64_t seed) {
  // std::function copies its callable, so the generator is held by shared pointer: copies of the
  // source then advance one common sequence instead of each replaying it.
  auto gen = std::make_shared<std::mt19937_64>(seed);
  // Dropping 11 of the 64 bits leaves 53, which a double holds exactly; times 2^-53 the largest
  // result is 1 - 2^-53, so 1 is not reached.
  return [gen] { return static_cast<double>((*gen)() >> 11) * 0x1.0p-53; };
}

int32_t LittleEndianAt(const std::string& bytes, size_t offset) {
  // The step through unsigned char stops a byte of 0x80 or more from being sign-extended into the
  // higher bytes. The caller must make sure that offset + 3 lies inside the string.
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])); };
  return static_cast<int32_t>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
}

// Byte position of an entry in the file, with k running fastest, then j, then i. Offset(1, 3,
// 1799) is (13 * 3600 + 1799) * 4 = 194396, and the last entry starts at 431996.
size_t Offset(int i, int j, int k) { return static_cast<size_t>(((i * 10 + j) * 3600 + k) * 4); }

// The table file image of a recognisable table with negative values.
std::string PatternFile() {
  std::string bytes(olvenk::kTableBytes, '\0');
  for (int n = 0; n < 108000; ++n) {
    // The product wraps modulo 2^32, and since the multiplier is odd, no two entries are equal, so
    // a swapped index cannot go unnoticed. Entry 0 becomes 0x80000000, the lowest int32_t.
    const uint32_t v = static_cast<uint32_t>(n * 2654435761u) ^ 0x80000000u;
    for (int b = 0; b < 4; ++b) bytes[n * 4 + b] = static_cast<char>(v >> (8 * b));
  }
  return bytes;
}

// Counts the differences so that a wrong table gives one failure instead of up to 108000. Bytes
// beyond the table are ignored, which lets callers pass longer files.
void ExpectTableEqualsFile(const olvenk::Olvenk2& s, const std::string& bytes) {
  // Keeps the reads below inside the string. A failure here leaves this helper but not the test
  // that called it.
  ASSERT_GE(bytes.size(), static_cast<size_t>(olvenk::kTableBytes));
  int mismatches = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 10; ++j)
      for (int k = 0; k < 3600; ++k)
        if (s.DisturbanceTable[i][j][k] != LittleEndianAt(bytes, Offset(i, j, k))) ++mismatches;
  EXPECT_EQ(mismatches, 0);
}

TEST(BuildDisturbances, EveryTableSpansExactlyEightyPercentOfTheHalfHeight) {
  struct Case {
    int32_t half_height;
    int32_t r;
  };
  // The expected extremes are 0.8 times the half height, rounded to nearest: 301 gives 240.8 and
  // so 241, 7 gives 5.6 and so 6, and 1 gives 0.8 and so 1.
  for (const Case c : {Case{300, 240}, Case{301, 241}, Case{540, 432}, Case{1, 1}, Case{7, 6}}) {
    SCOPED_TRACE(c.half_height);
    State st(c.half_height);
    olvenk::BuildDisturbances(*st.s, *st.a, SeededRandom(1234 + c.half_height));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 10; ++j) {
        const auto& t = st.s->DisturbanceTable[i][j];
        EXPECT_EQ(*std::min_element(t.begin(), t.end()), -c.r) << i << "/" << j;
        EXPECT_EQ(*std::max_element(t.begin(), t.end()), c.r) << i << "/" << j;
      }
  }
}

// A reference build written out here from the same random sequence, every
// expression in long double and each state rounded to double as it is stored.
// Extended and plain double arithmetic disagree on a few dozen of the 108000
// scaled values, so this pins the precision down as well as the algorithm.
TEST(BuildDisturbances, MatchesAnExtendedPrecisionReference) {
  const uint64_t seed = 77;
  const int32_t half_height = 300;  // one where double and extended differ often
  State st(half_height);
  olvenk::BuildDisturbances(*st.s, *st.a, SeededRandom(seed));

  // A second source with the same seed replays the draws of the build, so this loop must take one
  // number per sample in the same i, j, k order.
  auto random = SeededRandom(seed);
  const long double divisor[3] = {60, 30, 15};
  int mismatches = 0;
  long double last_range = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 10; ++j) {
      const long double c = divisor[i];
      // The filter states start from 0 for each path; carrying them over from the path before
      // would shift all that follows.
      double s1 = 0, s2 = 0, s3 = 0;
      int32_t raw[3600];
      int32_t lo = 0, hi = 0;
      for (int k = 0; k < 3600; ++k) {
        const long double r = random();
        // Three smoothing stages in a row, each moving by 1/c of its distance to the stage before,
        // which has already been updated for this sample. The input lies between -1500 and 1500.
        s1 = static_cast<double>(s1 + ((r - 0.5L) * 3000 - s1) / c);
        s2 = static_cast<double>(s2 + ((long double)s1 - s2) / c);
        s3 = static_cast<double>(s3 + ((long double)s2 - s3) / c);
        raw[k] = static_cast<int32_t>(std::nearbyint(s3));
        lo = std::min(lo, raw[k]);
        hi = std::max(hi, raw[k]);
      }
      // Even the strongest first input, 1500 with divisor 15, passes the stages as 100, 6.67 and
      // 0.44, which rounds to 0. Starting lo and hi at 0 therefore adds no value that the path
      // lacks.
      EXPECT_EQ(raw[0], 0);
      // Also keeps the division by the range below away from zero, since a failed assertion ends
      // the test.
      ASSERT_GT(hi - lo, 20) << "a flat path";
      last_range = hi - lo;
      for (int k = 0; k < 3600; ++k) {
        // Maps lo to -1 and hi to 1. With lo -100 and hi 300, a raw 0 gives (100 / 400 - 0.5) * 2
        // = -0.5, and at half height 300 the wanted value is -120.
        const double q = static_cast<double>(((static_cast<long double>(raw[k]) - lo) / last_range - 0.5L) * 2);
        const auto want = static_cast<int32_t>(std::nearbyintl(0.8L * q * static_cast<long double>(half_height)));
        if (st.s->DisturbanceTable[i][j][k] != want) ++mismatches;
      }
    }
  EXPECT_EQ(mismatches, 0);
  // PercentBase is that of the last table, [2][9].
  EXPECT_EQ(st.a->PercentBase, static_cast<double>(last_range * 0.8L));
  // 400 is what a loaded table reports, so a build must be seen to set its own figure.
  EXPECT_NE(st.a->PercentBase, 400.0);
}

TEST(BuildDisturbances, IsReproducibleAndFollowsItsRandomSource) {
  State a, b, c;
  olvenk::BuildDisturbances(*a.s, *a.a, SeededRandom(5));
  olvenk::BuildDisturbances(*b.s, *b.a, SeededRandom(5));
  olvenk::BuildDisturbances(*c.s, *c.a, SeededRandom(6));
  EXPECT_TRUE(a.s->DisturbanceTable == b.s->DisturbanceTable);
  EXPECT_EQ(a.a->PercentBase, b.a->PercentBase);
  EXPECT_FALSE(a.s->DisturbanceTable == c.s->DisturbanceTable);

  // Thirty different paths, and the smaller the divisor the faster the path:
  // the mean step of difficulty 2 (divisor 15) well above that of 0 (60).
  double mean_step[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 10; ++j) {
      const auto& t = a.s->DisturbanceTable[i][j];
      // Ten paths of 3599 steps are divided by 36000, a hair under the true mean; the factor is
      // the same for the three difficulties, so their ratios are not affected.
      for (int k = 1; k < 3600; ++k) mean_step[i] += std::abs(t[k] - t[k - 1]) / 36000.0;
      for (int jj = 0; jj < j; ++jj) EXPECT_FALSE(t == a.s->DisturbanceTable[i][jj]) << i << "/" << j << "/" << jj;
    }
  // The paths share one span, -240 to 240, so a larger mean step means a faster path and not a
  // taller one.
  EXPECT_GT(mean_step[1], 1.5 * mean_step[0]);
  EXPECT_GT(mean_step[2], 1.5 * mean_step[1]);
}

TEST(BuildDisturbances, AFlatTableIsAnInvalidOperationAndChangesNothing) {
  State st;
  // Marker values other than 0 tell an untouched state from one that was cleared or partly written
  // before the error.
  st.s->DisturbanceTable[0][0][5] = 17;
  st.a->PercentBase = 3.0;
  // Inputs of 0.5 keep every filter state at exactly 0.
  try {
    olvenk::BuildDisturbances(*st.s, *st.a, [] { return 0.5; });
    // FAIL returns from the test, so the checks after the handler run just when the error was
    // thrown.
    FAIL() << "no error";
  } catch (const tk::EMathError& e) {
    EXPECT_STREQ(e.what(), "Invalid floating point operation");
  }
  EXPECT_EQ(st.s->DisturbanceTable[0][0][5], 17);
  EXPECT_EQ(st.a->PercentBase, 3.0);
}

TEST(MakeDisturbances, BuildsAndStoresAMissingTable) {
  ScopedTempCwd cwd;
  State st;
  // A fixed random source: the build is the one BuildDisturbances makes of it.
  EXPECT_TRUE(olvenk::MakeDisturbances(*st.s, *st.a, SeededRandom(2024))) << "built";
  State reference;
  olvenk::BuildDisturbances(*reference.s, *reference.a, SeededRandom(2024));
  EXPECT_TRUE(st.s->DisturbanceTable == reference.s->DisturbanceTable);
  EXPECT_EQ(st.a->PercentBase, reference.a->PercentBase);
  EXPECT_NE(st.a->PercentBase, 400.0);

  EXPECT_THAT(ListDir("."), ElementsAre("Distable"));
  const std::string bytes = ReadWholeFile("Distable");
  ASSERT_EQ(bytes.size(), 432000u);
  ExpectTableEqualsFile(*st.s, bytes);
  for (auto [i, j, k] : {std::array{0, 0, 0}, std::array{0, 0, 1}, std::array{1, 3, 1799}, std::array{2, 9, 3599}})
    EXPECT_EQ(LittleEndianAt(bytes, Offset(i, j, k)), st.s->DisturbanceTable[i][j][k]);
  const auto& last = st.s->DisturbanceTable[2][9];
  EXPECT_EQ(*std::min_element(last.begin(), last.end()), -240);
  EXPECT_EQ(*std::max_element(last.begin(), last.end()), 240);

  // A second start in the same directory loads what the first stored.
  State again(100);
  // A build at half height 100 would span -80 to 80, so the equal table below proves that the file
  // was used.
  EXPECT_FALSE(olvenk::MakeDisturbances(*again.s, *again.a)) << "loaded";
  EXPECT_TRUE(again.s->DisturbanceTable == st.s->DisturbanceTable);  // the scale of the build stays
  EXPECT_EQ(again.a->PercentBase, 400.0);

  // Removing the file gives a new set of paths, seeded from the time of day.
  ASSERT_EQ(::unlink("Distable"), 0);
  State fresh;
  olvenk::MakeDisturbances(*fresh.s, *fresh.a);
  EXPECT_FALSE(fresh.s->DisturbanceTable == st.s->DisturbanceTable);
  // Without this removal the next call would load the table of `fresh` and the last comparison
  // would fail.
  ASSERT_EQ(::unlink("Distable"), 0);
  State later;
  olvenk::MakeDisturbances(*later.s, *later.a);
  EXPECT_FALSE(later.s->DisturbanceTable == fresh.s->DisturbanceTable);
}

TEST(MakeDisturbances, LoadsAPresentTableAndLeavesTheFileAlone) {
  ScopedTempCwd cwd;
  // A file longer than the table is accepted and its tail ignored.
  for (const size_t extra : {size_t{0}, size_t{1}, size_t{4096}}) {
    SCOPED_TRACE(extra);
    const std::string bytes = PatternFile() + std::string(extra, '\x7f');
    ASSERT_TRUE(WriteWholeFile("Distable", bytes));
    ASSERT_EQ(::chmod("Distable", 0444), 0);  // read-only is enough
    // Taken after the write and the chmod, so that a later difference can come from the load
    // alone.
    struct stat before;
    ASSERT_EQ(::stat("Distable", &before), 0);
    State st;
    EXPECT_FALSE(olvenk::MakeDisturbances(*st.s, *st.a)) << "loaded";
    EXPECT_EQ(st.a->PercentBase, 400.0);
    ExpectTableEqualsFile(*st.s, bytes);
    EXPECT_EQ(st.s->DisturbanceTable[0][0][0], static_cast<int32_t>(0x80000000u));
    EXPECT_EQ(ReadWholeFile("Distable"), bytes);
    struct stat after;
    ASSERT_EQ(::stat("Distable", &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The times would reveal a rewrite in place; the inode reveals a new file moved over the old
    // one, even with equal contents.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_THAT(ListDir("."), ElementsAre("Distable"));
    ASSERT_EQ(::unlink("Distable"), 0);
  }
}

// A table file that cannot be used is reported and never replaced: earlier
// records refer to the paths it holds.
TEST(MakeDisturbances, AnUnusableTableFileIsAnErrorAndStays) {
  ScopedTempCwd cwd;
  // An empty file, a single entry, and a table one byte short.
  for (const size_t size : {size_t{0}, size_t{4}, size_t{431999}}) {
    SCOPED_TRACE(size);
    const std::string bytes = PatternFile().substr(0, size);
    ASSERT_TRUE(WriteWholeFile("Distable", bytes));
    State st;
    try {
      olvenk::MakeDisturbances(*st.s, *st.a);
      // ADD_FAILURE does not return, so the remaining checks and sizes still run.
      ADD_FAILURE() << "no error";
    } catch (const tk::EInOutError& e) {
      EXPECT_EQ(e.Code(), tk::kIoReadBeyondEnd);
      EXPECT_STREQ(e.what(), "Cannot read Distable: Read beyond end of file");
    }
    EXPECT_EQ(st.a->PercentBase, 0.0);
    // The four-byte file holds a complete first entry, 0x80000000, so a zero here shows that a
    // short read leaves the table alone.
    EXPECT_EQ(st.s->DisturbanceTable[0][0][0], 0);
    EXPECT_EQ(ReadWholeFile("Distable"), bytes);
    EXPECT_THAT(ListDir("."), ElementsAre("Distable"));
  }
  ASSERT_EQ(::unlink("Distable"), 0);

  ASSERT_EQ(::mkdir("Distable", 0755), 0);
  {
    State st;
    try {
      olvenk::MakeDisturbances(*st.s, *st.a);
      ADD_FAILURE() << "no error";
    } catch (const tk::EInOutError& e) {
      EXPECT_STREQ(e.what(), "Cannot read Distable: is a folder");
    }
  }
  EXPECT_THAT(ListDir("."), ElementsAre("Distable"));
  EXPECT_THAT(ListDir("Distable"), ElementsAre());
}

TEST(MakeDisturbances, AnUnreadableTableFileIsAccessDenied) {
  // Root passes over permission bits, so the refusal has to be provoked as another user, and
  // switching to one takes root.
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  const std::string bytes = PatternFile();
  ASSERT_TRUE(WriteWholeFile("Distable", bytes));
  ASSERT_EQ(::chmod("Distable", 0200), 0);  // present but unreadable
  EXPECT_EQ(testutil::ErrorAsNobody([] {
              State st;
              olvenk::MakeDisturbances(*st.s, *st.a);
            }),
            "Cannot read Distable: File access denied");
  EXPECT_EQ(ReadWholeFile("Distable"), bytes);
  EXPECT_THAT(ListDir("."), ElementsAre("Distable"));

  // The read-only file of the first start loads for another user too.
  ASSERT_EQ(::chmod("Distable", 0444), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([] {
              State st;
              olvenk::MakeDisturbances(*st.s, *st.a);
              // A failed check is thrown as an exception so that it comes back as text and differs
              // from the empty string expected for success.
              if (st.a->PercentBase != 400.0 || st.s->DisturbanceTable[2][9][3599] != LittleEndianAt(PatternFile(), Offset(2, 9, 3599)))
                throw std::runtime_error("not loaded");
            }),
            "");
}

TEST(MakeDisturbances, AShortStoreIsDiskFullAndLeavesNoFileBehind) {
  ScopedTempCwd cwd;
  // The limit of 100000 bytes lies below the 432000 of a table, so the store breaks off partway.
  EXPECT_EQ(testutil::ErrorWithFileSizeLimit(100000, [] {
              State st;
              olvenk::MakeDisturbances(*st.s, *st.a);
            }),
            "Cannot write Distable: Disk full");
  // A partial file left here would make the next start fail with a read beyond the end instead of
  // building again.
  EXPECT_THAT(ListDir("."), ElementsAre());
}

TEST(MakeDisturbances, AStoreWithoutTheRightIsAccessDenied) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  // Others may enter and list the folder but not create files in it, so the missing table is
  // noticed and built, and the refusal comes at the store.
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0755), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([] {
              State st;
              olvenk::MakeDisturbances(*st.s, *st.a);
            }),
            "Cannot write Distable: File access denied");
  EXPECT_THAT(ListDir("."), ElementsAre());
}

}  // namespace
