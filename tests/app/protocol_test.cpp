// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Conditions files: what a good one gives, and what is wrong with a bad one.
#include "app/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace olvenk {
namespace {

struct Row {
  int line, run, difficulty, disturbance;
  std::string name, block;
};

struct Good {
  const char* what;
  std::string text;
  std::vector<Row> rows;  // names for participant P07
};

TEST(Protocol, GoodFilesGiveTheirRows) {
  const Good cases[] = {
      {"required columns only; default names", "difficulty,disturbance\n1,5\n3,10\n",
       {{2, 1, 1, 5, "P07_01", ""}, {3, 2, 3, 10, "P07_02", ""}}},
      {"any column order, CR LF, blanks around fields, a blank last line",
       "block , name,disturbance,difficulty\r\n practice ,{participant}-warmup-{run}, 1 , 2 \r\n\r\n",
       {{2, 1, 2, 1, "P07-warmup-01", "practice"}}},
      {"a byte-order mark and quoted fields with a comma, a quote and a line break",
       "\xEF\xBB\xBF" "difficulty,disturbance,block,name\n1,2,\"A, \"\"easy\"\"\nfirst\",run{run}\n",
       {{2, 1, 1, 2, "run01", "A, \"easy\"\nfirst"}}},
      {"a fixed name, a + sign, blank lines between rows", "name,difficulty,disturbance\nfixed,+1,7\n\nother,1,7\n",
       {{2, 1, 1, 7, "fixed", ""}, {4, 2, 1, 7, "other", ""}}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.what);
    Protocol p = ParseProtocol("study.csv", c.text);
    AssignParticipant(p, "P07");
    ASSERT_EQ(p.rows.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const ProtocolRow& got = p.rows[i];
      const Row& want = c.rows[i];
      EXPECT_EQ(got.line, want.line) << i;
      EXPECT_EQ(got.run, want.run) << i;
      EXPECT_EQ(got.difficulty, want.difficulty) << i;
      EXPECT_EQ(got.disturbance, want.disturbance) << i;
      EXPECT_EQ(got.name, want.name) << i;
      EXPECT_EQ(got.block, want.block) << i;
    }
  }
}

TEST(Protocol, ARunNumberPastNinetyNineHasAllItsDigits) {
  std::string text = "difficulty,disturbance\n";
  for (int i = 0; i < 100; ++i) text += "1,1\n";
  Protocol p = ParseProtocol("long.csv", text);
  AssignParticipant(p, "x");
  EXPECT_EQ(p.rows[8].name, "x_09");
  EXPECT_EQ(p.rows[99].name, "x_100");
  EXPECT_EQ(SessionTitle(p, 99), "olvenk \u2014 x, run 100 of 100");
}

struct Bad {
  std::string text;
  std::string message;
};

TEST(Protocol, BadFilesAreRefusedWithTheLineAndWhatIsWrong) {
  const std::string longest(255 - 11, 'n');  // NAME.frames.csv fills a file name
  const Bad cases[] = {
      {"", "s.csv:1: no header row (the file is empty)"},
      {"\n\n", "s.csv:1: no header row (the file is empty)"},
      {"difficulty,disturbance\n", "s.csv:1: no runs after the header row"},
      {"difficulty\n1\n", "s.csv:1: missing column 'disturbance'"},
      {"disturbance,name\n1,a\n", "s.csv:1: missing column 'difficulty'"},
      {"difficulty,disturbance,speed\n1,1,3\n",
       "s.csv:1: unknown column 'speed' (the columns are difficulty, disturbance, name, block)"},
      {"difficulty,disturbance,\n1,1,\n",
       "s.csv:1: unknown column '' (the columns are difficulty, disturbance, name, block)"},
      {"difficulty,disturbance,difficulty\n1,1,1\n", "s.csv:1: column 'difficulty' twice"},
      {"difficulty,disturbance\n1,1\n1\n", "s.csv:3: 1 fields where the header has 2"},
      {"difficulty,disturbance\n1,1,\n", "s.csv:2: 3 fields where the header has 2"},
      {"difficulty,disturbance\n0,1\n", "s.csv:2: difficulty '0' is not a whole number from 1 to 3"},
      {"difficulty,disturbance\n4,1\n", "s.csv:2: difficulty '4' is not a whole number from 1 to 3"},
      {"difficulty,disturbance\n,1\n", "s.csv:2: difficulty '' is not a whole number from 1 to 3"},
      {"difficulty,disturbance\n1.5,1\n", "s.csv:2: difficulty '1.5' is not a whole number from 1 to 3"},
      {"difficulty,disturbance\n1,11\n", "s.csv:2: disturbance '11' is not a whole number from 1 to 10"},
      {"difficulty,disturbance\n1,-1\n", "s.csv:2: disturbance '-1' is not a whole number from 1 to 10"},
      {"difficulty,disturbance\n1,99999999999\n",
       "s.csv:2: disturbance '99999999999' is not a whole number from 1 to 10"},
      {"difficulty,disturbance,name\n1,1,a\n1,1,\n", "s.csv:3: empty name"},
      {"difficulty,disturbance,name\n1,1,\"\"\n", "s.csv:2: empty name"},
      {"difficulty,disturbance,name\n1,1,../x\n",
       "s.csv:2: name '../x' holds a / or \\; records are kept in the working folder"},
      {"difficulty,disturbance,name\n1,1,a\\b\n",
       "s.csv:2: name 'a\\b' holds a / or \\; records are kept in the working folder"},
      {"difficulty,disturbance,name\n1,1,\"a\tb\"\n", "s.csv:2: name 'a\\x09b' holds a control character"},
      {"difficulty,disturbance,name\n1,1,{partcipant}_{run}\n",
       "s.csv:2: name '{partcipant}_{run}' has the unknown field {partcipant} (known: {participant}, {run})"},
      {"difficulty,disturbance,name\n1,1," + longest + "x\n",
       "s.csv:2: name '" + longest + "x' is too long for a file name"},
      {"difficulty,disturbance,name\n1,1,a\n2,2,b\n3,3,a\n", "s.csv:4: name 'a' is used again (first on line 2)"},
      {"difficulty,disturbance,name\n1,1,{participant}\n2,2,P07\n",
       "s.csv:3: name 'P07' is used again (first on line 2)"},
      {"difficulty,disturbance,block\n1,1,\"open\n2,2,x\n", "s.csv:2: a quoted field that is never closed"},
      {"difficulty,disturbance,block\n1,1,\"a\"b\n", "s.csv:2: text after a closing quote"},
      {std::string("difficulty,disturbance\n1,1\n\0\n", 28), "s.csv:3: not a text file (a NUL byte)"},
      {"difficulty,disturbance\n1,1\n\xff\xfe\n", "s.csv:3: not a text file (not UTF-8)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Protocol p = ParseProtocol("s.csv", c.text);
      AssignParticipant(p, "P07");
      ADD_FAILURE() << "accepted";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The longest name that still fits is taken.
  Protocol p = ParseProtocol("s.csv", "difficulty,disturbance,name\n1,1," + longest + "\n");
  EXPECT_NO_THROW(AssignParticipant(p, "P07"));
}

TEST(Protocol, ParticipantIds) {
  for (const char* good : {"P07", "a", "x-y_Z9", "12345678901234567890123456789012"}) {
    EXPECT_TRUE(IsValidParticipantId(good)) << good;
  }
  for (const char* bad : {"", "P 07", "p/07", "p.07", "123456789012345678901234567890123", "é"}) {
    EXPECT_FALSE(IsValidParticipantId(bad)) << bad;
  }
  Protocol p = ParseProtocol("s.csv", "difficulty,disturbance\n1,1\n");
  try {
    AssignParticipant(p, "P 07");
    ADD_FAILURE() << "accepted";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(), "participant ID 'P 07' is not valid: use 1 to 32 letters, digits, - and _");
  }
}

TEST(Protocol, TheExampleRuns) {
  Protocol p = LoadProtocol(OLVENK_SOURCE_DIR "/examples/conditions.csv");
  AssignParticipant(p, "P07");
  ASSERT_EQ(p.rows.size(), 12u);
  EXPECT_EQ(p.rows[0].name, "P07_practice_01");
  EXPECT_EQ(p.rows[0].block, "practice");
  EXPECT_EQ(p.rows[11].name, "P07_12");
  EXPECT_EQ(p.rows[11].disturbance, 5);
}

TEST(Protocol, TheFileItselfMustBeASmallReadableTextFile) {
  testutil::ScopedTempCwd cwd;
  ASSERT_TRUE(testutil::WriteWholeFile("ok.csv", "difficulty,disturbance\n2,3\n"));
  EXPECT_EQ(LoadProtocol("ok.csv").rows.at(0).disturbance, 3);

  // Exactly 1 MiB is taken; one byte more is not.
  std::string text = "difficulty,disturbance\n1,1\n";
  text += std::string(kMaxProtocolBytes - text.size(), '\n');
  ASSERT_TRUE(testutil::WriteWholeFile("big.csv", text));
  EXPECT_EQ(LoadProtocol("big.csv").rows.size(), 1u);
  ASSERT_TRUE(testutil::WriteWholeFile("big.csv", text + "\n"));
  ASSERT_EQ(::mkdir("folder.csv", 0755), 0);
  const Bad cases[] = {
      {"big.csv", "big.csv: over 1 MiB, too large for a conditions file"},
      {"missing.csv", "Cannot read missing.csv: File not found"},
      {"folder.csv", "folder.csv: a folder, not a conditions file"},
  };
  for (const Bad& c : cases) {
    try {
      LoadProtocol(c.text);
      ADD_FAILURE() << c.text << " accepted";
    } catch (const tk::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace olvenk
