// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Conditions files: what a good one gives, and what is wrong with a bad one.
#include "app/protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace olvenk {
namespace {

struct Row {
  int line, run, difficulty, disturbance;
  std::string name, block;
};

// A file's text beside the rows it must give; `what` only labels a failure through SCOPED_TRACE.
struct Good {
  const char* what;
  std::string text;
  std::vector<Row> rows;  // names for participant P07
};

// Each text goes through both steps a session needs: ParseProtocol reads the rows, then
// AssignParticipant fills in the names, which are compared as they stand for P07.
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
  // The row count is asserted before the rows are compared, because the inner loop indexes p.rows
  // by the expected size and would read past the end if rows were lost.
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

// The run number is padded to two digits but never cut: run 9 gives x_09 and run 100 gives x_100.
TEST(Protocol, ARunNumberPastNinetyNineHasAllItsDigits) {
  std::string text = "difficulty,disturbance\n";
  for (int i = 0; i < 100; ++i) text += "1,1\n";
  Protocol p = ParseProtocol("long.csv", text);
  AssignParticipant(p, "x");
  EXPECT_EQ(p.rows[8].name, "x_09");
  EXPECT_EQ(p.rows[99].name, "x_100");
  // SessionTitle takes the row's index, counted from 0, and shows it counted from 1: index 99
  // reads as run 100.
  EXPECT_EQ(SessionTitle(p, 99), "olvenk \u2014 x, run 100 of 100");
}

// A refused input and the exact message it must give. The last test of the file puts a path in
// `text` instead of a file's content.
struct Bad {
  std::string text;
  std::string message;
};

// The whole message is compared, including the line it blames, so rewording an error or moving the
// check that finds it has to be matched here.
TEST(Protocol, BadFilesAreRefusedWithTheLineAndWhatIsWrong) {
  const std::string longest(255 - 11, 'n');  // NAME.frames.csv fills a file name
  // A fault in a row names that row's line, a repeated name the later of its two lines, and an
  // unclosed quote the line where it opens, not the end of the file. The NUL case gives its length
  // because a string built from a bare literal would stop at the NUL: 23 bytes of header, 4 of
  // '1,1' and the NUL itself make 28.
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
  // Both steps stand inside the try, since some faults show only once the ID is known:
  // '{participant}' and 'P07' are different texts until P07 is filled in. ADD_FAILURE does not end
  // the test, so the remaining cases still run.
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
  // The name has 244 characters, and '.frames.csv' adds 11 to make 255. The case with one more x,
  // above, is refused.
  EXPECT_NO_THROW(AssignParticipant(p, "P07"));
}

// The texts go into the session log and the study's table, where a
// spreadsheet would run a cell starting with =, +, -, @ (or a tab or CR
// before one) as a formula.
TEST(Protocol, TextsThatASpreadsheetWouldRunAreRefused) {
  // The values of the second row's block and name columns. They are pasted into the file
  // unescaped, so a value with a comma, quote, tab or CR in it brings its own quotes.
  struct Case {
    std::string block, name;  // as the file holds them
    std::string message;      // "" when taken
  };
  // A minus passes when a digit follows, so '-5' and '-1{run}' are taken, while '-', '-cmd' and
  // '-{run}' are not. The last would become '-02' for this row, but the name is judged, and quoted
  // in the message, as the file writes it. A tab or CR in front is refused by itself and shown as
  // \x09 or \x0d.
  const Case cases[] = {
      {"\"=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"", "r{run}",
       "s.csv:3: block '=HYPERLINK(\"http://x\",\"y\")' starts with '=', which a spreadsheet would take as a formula"},
      {"+1+2", "r{run}", "s.csv:3: block '+1+2' starts with '+', which a spreadsheet would take as a formula"},
      {"@SUM(A1)", "r{run}", "s.csv:3: block '@SUM(A1)' starts with '@', which a spreadsheet would take as a formula"},
      {"-cmd", "r{run}", "s.csv:3: block '-cmd' starts with '-', which a spreadsheet would take as a formula"},
      {"-", "r{run}", "s.csv:3: block '-' starts with '-', which a spreadsheet would take as a formula"},
      {"\"\t=1\"", "r{run}",
       "s.csv:3: block '\\x09=1' starts with '\\x09', which a spreadsheet would take as a formula"},
      {"\"\r=1\"", "r{run}",
       "s.csv:3: block '\\x0d=1' starts with '\\x0d', which a spreadsheet would take as a formula"},
      {"b", "=1+{run}", "s.csv:3: name '=1+{run}' starts with '=', which a spreadsheet would take as a formula"},
      {"b", "@{run}", "s.csv:3: name '@{run}' starts with '@', which a spreadsheet would take as a formula"},
      {"b", "+{run}", "s.csv:3: name '+{run}' starts with '+', which a spreadsheet would take as a formula"},
      {"b", "-{run}", "s.csv:3: name '-{run}' starts with '-', which a spreadsheet would take as a formula"},
      // A number and a sign further on are text to a spreadsheet; the blanks
      // around an unquoted field are dropped first, so they hide nothing.
      {"-5", "-1{run}", ""},
      {"a=b", "x+{run}", ""},
      {"", "r{run}", ""},
      {" =1", "r{run}", "s.csv:3: block '=1' starts with '=', which a spreadsheet would take as a formula"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block + " / " + c.name);
    const std::string text = "difficulty,disturbance,block,name\n1,1,plain,first\n1,2," + c.block + "," + c.name + "\n";
    try {
      Protocol p = ParseProtocol("s.csv", text);
      AssignParticipant(p, "P07");
      // Reached only when nothing was thrown, so a case that expects a message fails here. One
      // that should be taken but throws fails in the catch, where the text differs from "".
      EXPECT_EQ(c.message, "") << "accepted";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The participant ID fills cells as well; a negative number is harmless.
  struct Id {
    const char* id;
    // Null for an ID that must be accepted.
    const char* message;
  };
  for (const Id c : {Id{"-P07", "participant ID '-P07' starts with '-', which a spreadsheet would take as a formula"},
                     Id{"-_", "participant ID '-_' starts with '-', which a spreadsheet would take as a formula"},
                     Id{"-", "participant ID '-' starts with '-', which a spreadsheet would take as a formula"},
                     Id{"=1", "participant ID '=1' starts with '=', which a spreadsheet would take as a formula"},
                     Id{"P=1", "participant ID 'P=1' is not valid: use 1 to 32 letters, digits, - and _"},
                     Id{"-07", nullptr}, Id{"P-07", nullptr}}) {
    SCOPED_TRACE(c.id);
    // The yes-or-no check and the throwing one must agree on each ID; CheckParticipantId adds the
    // reason. An ID made of allowed characters, such as '-P07', can still be refused for how it
    // starts, and 'P=1' fails on its characters although its start is harmless.
    EXPECT_EQ(IsValidParticipantId(c.id), c.message == nullptr);
    try {
      CheckParticipantId(c.id);
      EXPECT_EQ(c.message, nullptr) << "accepted";
    } catch (const ProtocolError& e) {
      // A throw for an ID that should pass ends the test here and prints what was thrown.
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Protocol, ParticipantIds) {
  // The last ID has 32 characters, the most allowed.
  for (const char* good : {"P07", "a", "x-y_Z9", "12345678901234567890123456789012"}) {
    EXPECT_TRUE(IsValidParticipantId(good)) << good;
  }
  // The long one has 33 characters. The accented letter is refused as well: only ASCII letters
  // count.
  for (const char* bad : {"", "P 07", "p/07", "p.07", "123456789012345678901234567890123", "é"}) {
    EXPECT_FALSE(IsValidParticipantId(bad)) << bad;
  }
  // AssignParticipant checks the ID itself, so a caller that skipped CheckParticipantId still gets
  // the error instead of names built from a bad ID.
  Protocol p = ParseProtocol("s.csv", "difficulty,disturbance\n1,1\n");
  try {
    AssignParticipant(p, "P 07");
    ADD_FAILURE() << "accepted";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(), "participant ID 'P 07' is not valid: use 1 to 32 letters, digits, - and _");
  }
}

// A file's settings lines and the columns they let through.
TEST(Protocol, SettingsAboveTheHeader) {
  // The settings tolerate trailing commas, CR LF and a missing blank after the #, and the names
  // listed in '# columns:' are trimmed.
  Protocol p = ParseProtocol("s.csv",
                             "# order: latin,,,\r\n#columns: speed , hand\n"
                             "hand,difficulty,disturbance,speed\nleft,1,2,\"3, fast\"\nright,2,3,\n");
  EXPECT_TRUE(p.has_settings);
  EXPECT_EQ(p.order, RunOrder::kLatin);
  EXPECT_EQ(p.extra_columns, (std::vector<std::string>{"speed", "hand"}));
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[0].line, 4) << "lines count the settings";
  // Extra values follow the order of '# columns:', not that of the header: the header has hand
  // before speed, yet speed comes first here. An empty value stays as "" in the next row, so the
  // positions still match extra_columns.
  EXPECT_EQ(p.rows[0].extra, (std::vector<std::string>{"3, fast", "left"}));
  EXPECT_EQ(p.rows[1].extra, (std::vector<std::string>{"", "right"}));
  EXPECT_EQ(ParseProtocol("s.csv", "# fields: age , hand\ndifficulty,disturbance\n1,1\n").fields,
            (std::vector<std::string>{"age", "hand"}));
  // A file counts as extended as soon as it has a settings line, even one that asks for the order
  // it would have anyway.
  EXPECT_FALSE(ParseProtocol("s.csv", "difficulty,disturbance\n1,1\n").Extended());
  EXPECT_TRUE(ParseProtocol("s.csv", "# order: as-written\ndifficulty,disturbance\n1,1\n").Extended());

  // A fault in a setting is reported on the setting's own line. One that shows only against the
  // header, such as a listed column that is not there, is reported on the header's line, which is
  // 2 after one setting. The list of allowed columns in the message also grows once a file has
  // settings.
  const Bad cases[] = {
      {"# order random\ndifficulty,disturbance\n1,1\n",
       "s.csv:1: setting '# order random' is not '# key: value' (the keys are order, columns, summary, fields)"},
      {"# order: shuffled\ndifficulty,disturbance\n1,1\n",
       "s.csv:1: order 'shuffled' is not as-written, random or latin"},
      {"# order: random\n# order: latin\ndifficulty,disturbance\n1,1\n",
       "s.csv:2: setting 'order' twice (first on line 1)"},
      {"# seed: 4\ndifficulty,disturbance\n1,1\n", "s.csv:1: unknown setting 'seed' (the keys are order, columns, summary, fields)"},
      {"# columns: a,,b\ndifficulty,disturbance,a,b\n1,1,x,y\n", "s.csv:1: '# columns:' has an empty name"},
      {"# columns: speed\ndifficulty,disturbance\n1,1\n", "s.csv:2: '# columns:' names 'speed', not in the header"},
      {"# columns: block\ndifficulty,disturbance,block\n1,1,a\n",
       "s.csv:2: '# columns:' names 'block', a column of its own"},
      {"# columns: speed\ndifficulty,disturbance,speed,sped\n1,1,2,2\n",
       "s.csv:2: unknown column 'sped' (the columns are difficulty, disturbance, name, block, instructions, "
       "results, and those of '# columns:')"},
      {"# order: random\n", "s.csv:2: no header row (the file is empty)"},
      {"# order: random\ndifficulty,disturbance\n0,1\n", "s.csv:3: difficulty '0' is not a whole number from 1 to 3"},
      {"difficulty,disturbance,results\n1,1,yes\n1,1,No\n", "s.csv:3: results 'No' is not yes or no"},
      {"# summary: maybe\ndifficulty,disturbance\n1,1\n", "s.csv:1: summary 'maybe' is not yes or no"},
      {"# fields: age, hand, age\ndifficulty,disturbance\n1,1\n",
       "s.csv:1: '# fields:' names 'age' twice, or as a column and a field"},
      {"# columns: hand\n# fields: hand\ndifficulty,disturbance,hand\n1,1,l\n",
       "s.csv:2: '# fields:' names 'hand' twice, or as a column and a field"},
      {"# fields: outcome\ndifficulty,disturbance\n1,1\n",
       "s.csv:1: '# fields:' names 'outcome', a column of the session log"},
      {"# fields: block\ndifficulty,disturbance\n1,1\n",
       "s.csv:1: '# fields:' names 'block', a column of the session log"},
      {"# columns: order\ndifficulty,disturbance,order\n1,1,2\n",
       "s.csv:1: '# columns:' names 'order', a column of the session log"},
      // Copied into the session log's cells, so no formulas.
      {"# columns: hand\ndifficulty,disturbance,hand\n1,1,=1+1\n",
       "s.csv:3: hand '=1+1' starts with '=', which a spreadsheet would take as a formula"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // No participant is assigned here, so each of these faults has to be found by ParseProtocol
      // alone.
      ParseProtocol("s.csv", c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// In the first row {block} gives 'warm up', {difficulty} 2, {disturbance} 10 and {run} 01. An
// empty block adds nothing, so the second row's name is the ID alone.
TEST(Protocol, NamesTakeTheRowsValues) {
  Protocol p = ParseProtocol("s.csv",
                             "block,difficulty,disturbance,name\n"
                             "warm up,2,10,{participant}-{block}-d{difficulty}-t{disturbance}-{run}\n"
                             ",1,1,{block}{participant}\n");
  AssignParticipant(p, "P07");
  EXPECT_EQ(p.rows[0].name, "P07-warm up-d2-t10-01");
  EXPECT_EQ(p.rows[1].name, "P07");

  for (const char* block : {"a/b", "a\\\\b", "\"a\tb\""}) {
    SCOPED_TRACE(block);
    // The slash, backslashes and tab are legal in a block, so parsing has to succeed; it stands
    // outside EXPECT_THROW, and a throw here would fail the test. Only filling the block into a
    // name makes them a fault.
    Protocol bad = ParseProtocol("s.csv", std::string("block,difficulty,disturbance,name\n") + block +
                                              ",1,1,{participant}_{block}\n");
    EXPECT_THROW(AssignParticipant(bad, "P07"), ProtocolError);
  }
  Protocol bad = ParseProtocol("s.csv", "block,difficulty,disturbance,name\na/b,1,1,x{block}\n");
  try {
    AssignParticipant(bad, "P07");
    ADD_FAILURE() << "accepted";
  } catch (const ProtocolError& e) {
    // The message gives the filled-in name and the block it came from, since the name column
    // itself holds no slash.
    EXPECT_STREQ(e.what(),
                 "s.csv:2: name 'xa/b' (block 'a/b') holds a /, \\ or a control character; records are kept in "
                 "the working folder");
  }
  // The name column is not empty, but an empty block leaves nothing of it, and that is refused
  // only once the name is filled in.
  Protocol empty = ParseProtocol("s.csv", "block,difficulty,disturbance,name\n,1,1,{block}\n");
  EXPECT_THROW(AssignParticipant(empty, "P07"), ProtocolError);
}

// Before the participant is known only what no ID can mend is refused:
// names that may or may not meet, depending on the ID, pass, and the names
// known already come back.
TEST(Protocol, NamesCheckedBeforeTheParticipant) {
  const std::string longest(255 - 11, 'n');  // NAME.frames.csv fills a file name
  struct Case {
    std::string rows;  // the name column's values
    // What CheckNamesBeforeParticipant returns, one entry per row: the finished name, or "" where
    // it still depends on the ID. In the last case 243 characters and an ID of one make the 244
    // that fit.
    std::vector<std::string> names;
  } cases[] = {
      {"{participant}\nP07\n", {"", "P07"}},  // meet only for P07
      {"a{participant}\n{participant}a\n", {"", ""}},  // meet only for an ID of a's
      {"{participant}_{run}\n{participant}_{block}\n", {"", ""}},
      {"{block}_x\n{run}\n", {"B_x", "02"}},
      {"{participant}" + longest.substr(1) + "\n", {""}},  // fits with a one-character ID
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // Puts 'B,1,1,' before each name to make whole rows. Each name in `rows` must end with a line
    // break: without one, find gives npos, eol + 1 wraps round to 0 and the loop starts over
    // without end.
    Protocol p = ParseProtocol("s.csv", "block,difficulty,disturbance,name\n" + [&] {
      std::string rows;
      for (size_t at = 0; at < c.rows.size();) {
        const size_t eol = c.rows.find('\n', at);
        rows += "B,1,1," + c.rows.substr(at, eol - at) + "\n";
        at = eol + 1;
      }
      return rows;
    }());
    EXPECT_EQ(CheckNamesBeforeParticipant(p), c.names);
  }
}

// FNV-1a XORs a byte in before it multiplies. Swapping the two steps gives FNV-1, which has other
// values for 'a' and 'foobar'.
TEST(RunOrder, Fnv1aGivesTheKnownValues) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// Over its places the square is balanced: each item first equally often and
// each ordered pair of items adjacent equally often (once for even n, twice
// over the 2n places of odd n), every row a permutation.
TEST(RunOrder, TheWilliamsSquareIsBalanced) {
  for (size_t n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    // Even n needs n places and odd n twice as many. For n = 4, four rows of three neighbouring
    // pairs make 12, each of the 4 * 3 ordered pairs once; for n = 3, six rows of two make 12,
    // each of the 3 * 2 pairs twice.
    const size_t places = n % 2 == 0 ? n : 2 * n;
    const int each = n % 2 == 0 ? 1 : 2;
    std::map<size_t, int> first;
    std::map<std::pair<size_t, size_t>, int> adjacent;
    for (uint64_t place = 0; place < places; ++place) {
      const std::vector<size_t> row = WilliamsRow(n, place);
      // With the check below, this makes the row a permutation: n different values, none above n -
      // 1. The first ASSERT also keeps row[0] and row[k] within bounds.
      ASSERT_EQ(std::set<size_t>(row.begin(), row.end()).size(), n);
      ASSERT_LT(*std::max_element(row.begin(), row.end()), n);
      EXPECT_EQ(WilliamsRow(n, place + places), row) << "places repeat";
      ++first[row[0]];
      for (size_t k = 1; k < n; ++k) ++adjacent[{row[k - 1], row[k]}];
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(first[i], each) << i;
    // A pair that never occurs has no entry in the map, so the loop over the counts would miss it;
    // the number of entries shows that none is lacking. For n = 1 there are no pairs and both
    // sides are 0.
    EXPECT_EQ(adjacent.size(), n * (n - 1));
    for (const auto& [pair, count] : adjacent) EXPECT_EQ(count, each) << pair.first << "," << pair.second;
  }
}

// Rows of eight, in three blocks: practice, A, then B.
std::string ThreeBlocks() {
  // Runs 1 and 2 are practice, 3 to 10 are A and 11 to 14 are B. The order tests rely on these
  // bounds and on run r standing on line r + 1.
  std::string text = "block,difficulty,disturbance\npractice,1,1\npractice,1,2\n";
  for (int i = 1; i <= 8; ++i) text += "A,1," + std::to_string(i) + "\n";
  for (int i = 1; i <= 4; ++i) text += "B,2," + std::to_string(i) + "\n";
  return text;
}

// A row keeps the run number it was written with when the rows are reordered, so this list shows
// which written row now stands at each place.
std::vector<int> Runs(const Protocol& p) {
  std::vector<int> runs;
  for (const ProtocolRow& row : p.rows) runs.push_back(row.run);
  return runs;
}

// The participant must be assigned before the order is applied: ApplyOrder is given no ID, though
// the order it makes depends on it.
Protocol Ordered(const std::string& id, RunOrder order) {
  Protocol p = ParseProtocol("s.csv", ThreeBlocks());
  AssignParticipant(p, id);
  ApplyOrder(p, order);
  return p;
}

// The same ID must give the same order each time, and P08 another than P07. The fixed list also
// shows the blocks kept apart: 1 and 2 come first, 3 to 10 fill the next eight places and 11 to 14
// the last four.
TEST(RunOrder, RandomIsTheIdsOwnAndStaysInItsBlocks) {
  const std::vector<int> p07 = Runs(Ordered("P07", RunOrder::kRandom));
  EXPECT_EQ(Runs(Ordered("P07", RunOrder::kRandom)), p07);
  EXPECT_NE(Runs(Ordered("P08", RunOrder::kRandom)), p07);
  // A resumed session finds its rows by this order on any build: it must
  // never change with a library or a compiler. (Worked out apart from this
  // code, with the mt19937_64 of the C++ standard written in Python.)
  EXPECT_EQ(p07, (std::vector<int>{1, 2, 9, 3, 4, 5, 6, 10, 7, 8, 13, 12, 11, 14}));
  // Blocks keep their place, rows their values and names.
  const Protocol p = Ordered("P07", RunOrder::kRandom);
  // i is the place after shuffling and row.run the place in the file. The block must fit the
  // first, the line and the name the second, so a row moves as a whole and is not renamed for its
  // new place.
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const ProtocolRow& row = p.rows[i];
    EXPECT_EQ(row.block, i < 2 ? "practice" : i < 10 ? "A" : "B") << i;
    EXPECT_EQ(row.line, row.run + 1);
    EXPECT_EQ(row.name, "P07_" + std::string(row.run < 10 ? "0" : "") + std::to_string(row.run));
  }
  EXPECT_EQ(Runs(Ordered("P07", RunOrder::kAsWritten)),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(RunOrder, LatinPlacesTheIdByItsNumber) {
  // Each block takes its own square's row: the 2-row practice, 8-row A, 4-row B.
  const struct {
    const char* id;
    // The number the ID ends in: 's-03' and 'P0003' both give 3, and '7a10' gives 10, not 7. Of a
    // longer number the last 18 digits count, which fit in 64 bits; the 21 digits of the last case
    // lose their leading 123.
    uint64_t place;
  } cases[] = {{"P3", 3}, {"s-03", 3}, {"P0003", 3}, {"x11", 11}, {"7a10", 10},
               {"P123456789012345678901", 456789012345678901ull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<int> want;
    // The first run and the number of rows of each block. WilliamsRow counts from 0 within a
    // block, so adding the first run turns its values into run numbers.
    for (const auto& [first_run, n] : {std::pair{1, 2}, std::pair{3, 8}, std::pair{11, 4}}) {
      for (size_t k : WilliamsRow(n, c.place)) want.push_back(first_run + static_cast<int>(k));
    }
    EXPECT_EQ(Runs(Ordered(c.id, RunOrder::kLatin)), want);
  }
  // Place 1 of four: 1, 2, 0, 3.
  const std::vector<int> p1 = Runs(Ordered("P1", RunOrder::kLatin));
  // Skipping the 2 practice and 8 A rows leaves block B, where 1, 2, 0, 3 added to run 11 give 12,
  // 13, 11, 14.
  EXPECT_EQ(std::vector<int>(p1.begin() + 10, p1.end()), (std::vector<int>{12, 13, 11, 14}));
  // 'anna' is a valid ID, so AssignParticipant takes it; only the latin order, which needs a
  // number, refuses it.
  Protocol p = ParseProtocol("s.csv", ThreeBlocks());
  AssignParticipant(p, "anna");
  try {
    ApplyOrder(p, RunOrder::kLatin);
    ADD_FAILURE() << "accepted";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(),
                 "participant ID 'anna' ends in no number; the latin order places a participant by it (P07 takes "
                 "place 7)");
  }
}

// Reads the example from the source tree, so an edit to that file which changes its number of runs
// or these names and values has to be matched here.
TEST(Protocol, TheExampleRuns) {
  Protocol p = LoadProtocol(OLVENK_SOURCE_DIR "/examples/conditions.csv");
  AssignParticipant(p, "P07");
  ASSERT_EQ(p.rows.size(), 12u);
  EXPECT_EQ(p.rows[0].name, "P07_practice_01");
  EXPECT_EQ(p.rows[0].block, "practice");
  EXPECT_EQ(p.rows[11].name, "P07_12");
  EXPECT_EQ(p.rows[11].disturbance, 5);
}

TEST(Protocol, TheDesignExampleRuns) {
  Protocol p = LoadProtocol(OLVENK_SOURCE_DIR "/examples/study-design.csv");
  AssignParticipant(p, "P07");
  // The order is optional, and an empty one does not equal kRandom, so this assertion also guards
  // the *p.order below.
  ASSERT_EQ(p.order, RunOrder::kRandom);
  ApplyOrder(p, *p.order);
  ASSERT_EQ(p.rows.size(), 12u);
  EXPECT_EQ(p.rows[0].block, "practice");
  EXPECT_EQ(p.rows[11].block, "B");
  EXPECT_TRUE(p.rows[0].show_results);
  EXPECT_FALSE(p.rows[2].show_results);
  // Which row comes third depends on the shuffle, so only the start of its name is compared.
  EXPECT_EQ(p.rows[2].name.substr(0, 6), "P07_A_");
  for (const ProtocolRow& row : p.rows) EXPECT_FALSE(row.instructions.empty()) << row.run;
  EXPECT_EQ(p.extra_columns, std::vector<std::string>{"condition"});
}

TEST(Protocol, TheFileItselfMustBeASmallReadableTextFile) {
  // The files below are written and loaded by relative name, so the temporary folder must be in
  // place before the first of them.
  testutil::ScopedTempCwd cwd;
  ASSERT_TRUE(testutil::WriteWholeFile("ok.csv", "difficulty,disturbance\n2,3\n"));
  EXPECT_EQ(LoadProtocol("ok.csv").rows.at(0).disturbance, 3);

  // Exactly 1 MiB is taken; one byte more is not.
  std::string text = "difficulty,disturbance\n1,1\n";
  // Line breaks fill the text up to the limit exactly. Blank lines are not runs, so the file still
  // gives one row.
  text += std::string(kMaxProtocolBytes - text.size(), '\n');
  ASSERT_TRUE(testutil::WriteWholeFile("big.csv", text));
  EXPECT_EQ(LoadProtocol("big.csv").rows.size(), 1u);
  ASSERT_TRUE(testutil::WriteWholeFile("big.csv", text + "\n"));
  ASSERT_EQ(::mkdir("folder.csv", 0755), 0);
  // A FIFO no one writes to once held the program before any window.
  ASSERT_EQ(::mkfifo("pipe.csv", 0600), 0);
  // Here `text` is the path to load. The device is one the system already has; the other paths are
  // relative to the temporary folder, and nothing creates missing.csv.
  const Bad cases[] = {
      {"big.csv", "big.csv: over 1 MiB, too large for a conditions file"},
      {"missing.csv", "Cannot read missing.csv: File not found"},
      {"folder.csv", "folder.csv: a folder, not a conditions file"},
      {"pipe.csv", "pipe.csv: a FIFO, not a conditions file"},
      {"/dev/null", "/dev/null: a device, not a conditions file"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    // In a child with an alarm, so that an open that waits fails the case
    // instead of holding the test.
    const auto alarm_in_5s = [] {
      ::alarm(5);
      return true;
    };
    // SIGALRM ends a process that does not handle it, so a load still waiting after 5 seconds
    // stops the child only, and the comparison below then fails for want of the message.
    const std::string error = testutil::detail::ErrorInChild(alarm_in_5s, [&] { LoadProtocol(c.text); });
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace olvenk
