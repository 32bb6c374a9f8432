// The report of a folder of records: its files, its page, and what happens
// to a folder that holds an earlier report or cannot be written.
#include "tools/olvenk_fit/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace fittest;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ListDir;
using testutil::ReadWholeFile;

TEST(ReportNames, EveryRecordGetsItsOwnPicture) {
  const std::vector<std::string> records = {"a/p01.dat", "b/p01.dat", "p01.DAT", "P01.dat", "p01-2.dat",
                                            "notes.txt", "dir/",      "q.dat",   "/x/.dat", "a/p01.dat"};
  const std::vector<std::string> want = {"p01.png",     "p01-2.png",  "p01-3.png", "P01-4.png", "p01-2-2.png",
                                         "notes.txt.png", "record.png", "q.png",   ".dat.png",  "p01-5.png"};
  EXPECT_EQ(fit::PictureNames(records), want);
}

TEST(ReportText, ExternalTextIsEscaped) {
  EXPECT_EQ(fit::HtmlEscape("<a href=\"x\">R&D's</a>"), "&lt;a href=&quot;x&quot;&gt;R&amp;D&#39;s&lt;/a&gt;");
  EXPECT_EQ(fit::UrlEscape("p 1#?%&\"<é.png"), "p%201%23%3F%25%26%22%3C%C3%A9.png");
  EXPECT_EQ(fit::UrlEscape("Az09-._~"), "Az09-._~");
  struct Case {
    const char* field;
    const char* shown;
  };
  for (const Case c : {Case{"5.767607280757803", "5.76761"}, Case{"45.3125", "45.3125"}, Case{"3600", "3600"},
                       Case{"-0.123456789", "-0.123457"}, Case{"", ""}, Case{"a,b", "a,b"}})
    EXPECT_EQ(fit::ShortNumber(c.field), c.shown);
}

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "";
  const size_t b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

QImage Png(const std::string& file) { return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32); }

class ReportTest : public FitToolTest {
 protected:
  void SetUp() override {
    FitToolTest::SetUp();
    fs::create_directories("a");
    fs::create_directories("b");
    const auto t1 = Disturbance(600, 1), t2 = Disturbance(400, 2), t3 = Disturbance(200, 3);
    WriteRecord("a/p01.dat", Follower(t1, 8, 1), t1);
    WriteRecord("b/p01.dat", Follower(t2, 12, 2), t2);
    WriteRecord("short.dat", Follower(t3, 3, 3), t3);
  }
};

TEST_F(ReportTest, WritesTheRowsAPicturePerRecordAndThePage) {
  fs::create_directories("out");
  testutil::WriteWholeFile("out/notes.txt", "mine");
  const Result r =
      RunTool({"--auto", "--jobs", "3", "--report", "out/new", "a/p01.dat", "missing.dat", "b/p01.dat", "short.dat"});
  EXPECT_EQ(r.code, 1) << "a record failed";
  EXPECT_EQ(r.err, "olvenk-fit: missing.dat: Cannot open missing.dat: File not found\n");
  EXPECT_EQ(ReadWholeFile("out/new/fits.csv"), r.out);
  EXPECT_EQ(Lines(r.out).size(), 4u);
  EXPECT_EQ(ListDir("out/new"), (std::vector<std::string>{".olvenk-fit.lock", "fits.csv", "index.html", "p01-2.png", "p01.png", "short.png"}));
  EXPECT_EQ(ListDir("out"), (std::vector<std::string>{"new", "notes.txt"}));

  // Each picture is the record's results screen as --png draws it.
  for (const auto& [record, picture] : {std::pair{"a/p01.dat", "p01.png"}, {"b/p01.dat", "p01-2.png"}}) {
    ASSERT_EQ(RunTool({"--auto", "--png", "one.png", record}).code, 0);
    const QImage got = Png(std::string("out/new/") + picture);
    ASSERT_EQ(got.size(), QSize(1280, 720)) << picture;
    EXPECT_EQ(got, Png("one.png")) << picture;
  }

  const std::string html = ReadWholeFile("out/new/index.html");
  EXPECT_THAT(html, HasSubstr("Mode: <b id=\"mode\">--auto, from --gain 20 --delay 8 --leak 20 --ref 0</b>"));
  EXPECT_THAT(html, HasSubstr("Records: <b id=\"count\">4</b> (3 analysed, 1 failed)"));
  const std::string rows = Between(html, "<tbody id=\"rows\">", "</tbody>");
  EXPECT_EQ(Count(rows, "<tr>"), 3u);
  EXPECT_THAT(rows, HasSubstr("<a href=\"p01.png\">a/p01.dat</a>"));
  EXPECT_THAT(rows, HasSubstr("<a href=\"p01-2.png\">b/p01.dat</a>"));
  EXPECT_THAT(rows, HasSubstr("<a href=\"short.png\">short.dat</a>"));
  EXPECT_THAT(rows, Not(HasSubstr("missing")));
  const std::string failed = Between(html, "<tbody id=\"failed\">", "</tbody>");
  EXPECT_THAT(failed, HasSubstr("<td>missing.dat</td>"));
  EXPECT_THAT(failed, HasSubstr("failed: Cannot open missing.dat: File not found"));
  // The fields of a row, in the CSV's order, the exact text in the sort key.
  const auto csv = CsvFields(Lines(r.out)[3]);
  std::string cells;
  for (size_t i = 1; i < csv.size(); ++i) cells += "data-v=\"" + csv[i] + "\"";
  std::string short_row = Between(rows, "short.dat</a></td>", "</tr>");
  std::string keys;
  for (size_t at = short_row.find("data-v=\""); at != std::string::npos; at = short_row.find("data-v=\"", at + 1))
    keys += short_row.substr(at, short_row.find('"', at + 8) + 1 - at);
  EXPECT_EQ(keys, cells);
  EXPECT_EQ(Count(html, "<circle "), 3u) << "one point per analysed record";

  // Self-contained: nothing is fetched from anywhere.
  for (const char* outside : {"http:", "https:", "src=", "@import", "url(", "<link rel=\"stylesheet"})
    EXPECT_THAT(html, Not(HasSubstr(outside)));
  EXPECT_EQ(ReadWholeFile("out/notes.txt"), "mine");
}

TEST_F(ReportTest, ALaterReportReplacesItsOwnFilesAndLeavesTheRest) {
  ASSERT_EQ(RunTool({"--report", "out", "a/p01.dat", "short.dat"}).code, 0);
  testutil::WriteWholeFile("out/notes.txt", "mine");
  const std::string old_picture = ReadWholeFile("out/p01.png");
  const std::string old_short = ReadWholeFile("out/short.png");

  const Result r = RunTool({"--gain", "90", "--report", "out", "short.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ListDir("out"), (std::vector<std::string>{".olvenk-fit.lock", "fits.csv", "index.html", "notes.txt", "p01.png", "short.png"}))
      << "no temporary file is left";
  EXPECT_EQ(ReadWholeFile("out/fits.csv"), r.out);
  EXPECT_EQ(ReadWholeFile("out/p01.png"), old_picture) << "a picture of another record is left alone";
  EXPECT_NE(ReadWholeFile("out/short.png"), old_short) << "the record's picture is redrawn at gain 90";
  EXPECT_EQ(ReadWholeFile("out/notes.txt"), "mine");
  const std::string html = ReadWholeFile("out/index.html");
  EXPECT_THAT(html, HasSubstr("Records: <b id=\"count\">1</b> (1 analysed, 0 failed)"));
  EXPECT_THAT(html, Not(HasSubstr("p01")));
}

TEST_F(ReportTest, RecordNamesAndMessagesCannotInjectMarkup) {
  const auto t = Disturbance(100);
  const std::string evil = "<i>x&y\"'.dat";
  WriteRecord(evil, Follower(t, 2, 5), t);
  const std::string missing = "<script>alert(1)</script>.dat";
  const Result r = RunTool({"--report", "out", evil, missing});
  EXPECT_EQ(r.code, 1);
  const std::string html = ReadWholeFile("out/index.html");
  EXPECT_THAT(html, HasSubstr("<a href=\"%3Ci%3Ex%26y%22%27.png\">&lt;i&gt;x&amp;y&quot;&#39;.dat</a>"));
  EXPECT_THAT(html, HasSubstr("<title>&lt;i&gt;x&amp;y&quot;&#39;.dat: gain 20, delay 8</title>"));
  EXPECT_THAT(html, HasSubstr("Cannot open &lt;script&gt;alert(1)&lt;/script&gt;.dat: File not found"));
  EXPECT_THAT(html, Not(HasSubstr("<i>")));
  EXPECT_EQ(Count(html, "<script"), 1u) << "only the page's own script";
  EXPECT_TRUE(fs::exists("out/<i>x&y\"'.png"));
}

TEST_F(ReportTest, AFolderThatCannotBeUsedStopsTheRunBeforeAnyAnalysis) {
  testutil::WriteWholeFile("taken", "a file");
  Result r = RunTool({"--report", "taken", "short.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "olvenk-fit: Cannot create report folder taken: a file of that name is in the way\n");
  r = RunTool({"--report", "taken/sub", "short.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: Cannot create report folder taken/sub: "));
  EXPECT_EQ(ReadWholeFile("taken"), "a file");

  SKIP_UNLESS_ROOT();
  fs::permissions(".", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::create_directory("ro");
  fs::permissions("ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Root ignores permissions: the refused folders are tried as nobody.
  struct Case {
    const char* folder;
    const char* message;
  };
  for (const Case c : {Case{"ro", "olvenk-fit: Cannot write to report folder ro: File access denied\n"},
                       Case{"ro/sub", "olvenk-fit: Cannot create report folder ro/sub: File access denied\n"}}) {
    const int status = testutil::RunAsNobody([&] {
      const Result nr = RunTool({"--report", c.folder, "short.dat"});
      return nr.code == 1 && nr.out.empty() && nr.err == c.message ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.folder;
  }
  EXPECT_EQ(ListDir("ro"), std::vector<std::string>{});
}

// The real executable under a file-size limit, with SIGXFSZ at its default
// as a shell would leave it: every file too big to write fails cleanly and
// an earlier report stays whole.
TEST_F(ReportTest, AShortWriteKeepsTheEarlierReport) {
  ASSERT_EQ(RunTool({"--report", "out", "short.dat"}).code, 0);
  const std::string old_index = ReadWholeFile("out/index.html");
  const std::string old_picture = ReadWholeFile("out/short.png");
  ASSERT_GT(old_index.size(), 2000u);
  ASSERT_GT(old_picture.size(), 2000u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit rl {2000, 2000};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(124);
    const int fd = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    const std::string exe = OLVENK_BINARY_DIR "/olvenk-fit";
    ::execl(exe.c_str(), exe.c_str(), "--gain", "70", "--report", "out", "short.dat", nullptr);
    _exit(125);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = ReadWholeFile("err.txt");
  EXPECT_THAT(err, HasSubstr("olvenk-fit: short.dat: Cannot write out/short.png: Disk full\n"));
  EXPECT_THAT(err, HasSubstr("olvenk-fit: Cannot write out/index.html: Disk full\n"));
  EXPECT_EQ(ReadWholeFile("out/index.html"), old_index);
  EXPECT_EQ(ReadWholeFile("out/short.png"), old_picture);
  EXPECT_EQ(ListDir("out"), (std::vector<std::string>{".olvenk-fit.lock", "fits.csv", "index.html", "short.png"}));
}

}  // namespace
