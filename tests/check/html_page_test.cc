// journcheck's page as a file: written under a temporary name and renamed
// into place, a page that cannot be written failing the run with a line, an
// empty folder's page, the escaping of texts taken from files, and the
// documents per day that the chart draws, counted in one pass. The programs
// run as they are (journcheck.exe under Wine in the Windows build).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "check/day-counts.h"
#include "check/html-report.h"
#include "tests/readout/readout-test-util.h"

namespace trv {
namespace {

using namespace trv::testing;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  EXPECT_TRUE(Env::Default()->ListDir(folder, &names).ok());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HtmlText, TextsFromFilesShowAsTypedAndBytesOutsideUtf8AsTheJsonWritesThem) {
  const struct {
    std::string text, html;
  } cases[] = {
      {"Kasa 1 – Łódź", "Kasa 1 – Łódź"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"&amp; \"a\" 'b'", "&amp;amp; &quot;a&quot; &#39;b&#39;"},
      {"kasa-\xff\xfe.zip", "kasa-<span class=\"bajt\">\\udcff</span><span class=\"bajt\">\\udcfe</span>.zip"},
      // A cut character, an overlong form, a surrogate in UTF-8 form.
      {"a\xc5", "a<span class=\"bajt\">\\udcc5</span>"},
      {"\xc0\xaf", "<span class=\"bajt\">\\udcc0</span><span class=\"bajt\">\\udcaf</span>"},
      {"\xed\xb3\xbf",
       "<span class=\"bajt\">\\udced</span><span class=\"bajt\">\\udcb3</span><span "
       "class=\"bajt\">\\udcbf</span>"},
      // Control characters, a line feed among them, as JSON escapes them.
      {std::string("a\nb\x01\x7f", 5),
       "a<span class=\"bajt\">\\u000a</span>b<span class=\"bajt\">\\u0001</span><span "
       "class=\"bajt\">\\u007f</span>"},
      {std::string("\0", 1), "<span class=\"bajt\">\\u0000</span>"},
  };
  for (const auto& c : cases) EXPECT_EQ(check::HtmlText(c.text), c.html) << c.text;
}

// Documents on days in any order, held against a count of every day: the
// window keeps the last 90 days up to the newest, exactly.
TEST(DayCounts, TheWindowHoldsTheLastNinetyDaysUpToTheNewestWhateverTheOrder) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 50; ++round) {
    check::DayCounts counts;
    std::map<int64_t, uint32_t> all;
    int64_t base = 19000 + static_cast<int64_t>(random() % 1000) - 500;
    int n = 1 + static_cast<int>(random() % 400);
    for (int i = 0; i < n; ++i) {
      // Mostly ascending, as a readout's entries are, with jumps back and
      // far ahead.
      int64_t day = base + static_cast<int64_t>(random() % (round % 2 ? 400 : 60)) - (i % 17 == 0 ? 200 : 0);
      counts.Add(day);
      ++all[day];
    }
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.last_day(), all.rbegin()->first);
    EXPECT_EQ(counts.first_day(), all.begin()->first);
    for (int i = 0; i < check::kChartDays; ++i) {
      int64_t day = counts.window_start() + i;
      EXPECT_EQ(counts.at(i), all.count(day) ? all[day] : 0u) << "round " << round << ", day " << day;
    }
  }
  check::DayCounts none;
  EXPECT_TRUE(none.empty());
}

// An archive of one readout, checked with the page in several ways.
class HtmlPageFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_ = new TestDevice();
    dir_ = new TempDir();
    RunResult r = RunReadout(Params(*device_, dir_->File("kasa.zip")));
    ASSERT_TRUE(r.status.ok()) << r.status.message();
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete device_;
  }
  static TestDevice* device_;
  static TempDir* dir_;
};

TestDevice* HtmlPageFile::device_ = nullptr;
TempDir* HtmlPageFile::dir_ = nullptr;

TEST_F(HtmlPageFile, ThePageReplacesTheLastOneAndAKilledRunsTemporaryFileIsRemoved) {
  TempDir out;
  std::string page = out.File("strona.html"), json = out.File("raport.json");
  // What a scheduled run killed while writing left, and the last run's page.
  std::string killed = out.File("strona.html.0badf00d.tmp");
  WriteFileBytes(killed, "<!DOCTYPE html>urwane");
  WriteFileBytes(page, "poprzednia strona");
  ProcessResult r = RunProgram("journcheck", {"-html", page, "-json", json, dir_->File("kasa.zip")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string html = ReadFileBytes(page);
  EXPECT_EQ(html.substr(0, 15), "<!DOCTYPE html>");
  EXPECT_EQ(html.substr(html.size() - 8), "</html>\n");
  EXPECT_TRUE(Contains(html, "Wszystkie archiwa są nienaruszone.")) << html.substr(0, 3000);
  EXPECT_TRUE(Contains(html, "<td data-klucz=\"plik\">" + check::HtmlText(dir_->File("kasa.zip")) + "</td>"));
  EXPECT_EQ(Names(out.path()), std::vector<std::string>({"raport.json", "strona.html"}));
}

TEST_F(HtmlPageFile, APageThatCannotBeWrittenFailsTheRunWithALineAndTheJsonIsStillWritten) {
  TempDir out;
  ASSERT_TRUE(Env::Default()->CreateDir(out.File("folder.html")).ok());
  std::string json = out.File("raport.json");
  struct Case {
    const char* label;
    std::string page;
  } cases[] = {
      {"a folder that does not exist", out.File("brak") + Env::Default()->PathSeparator() + "strona.html"},
      {"a folder in the page's place", out.File("folder.html")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessResult r = RunProgram("journcheck", {"-json", json, "-html", c.page, dir_->File("kasa.zip")});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, ": nienaruszone - ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Nie można zapisać raportu HTML -> " + c.page + " : ")) << r.out;
    EXPECT_TRUE(FileExists(json));
    EXPECT_EQ(Names(out.path()), std::vector<std::string>({"folder.html", "raport.json"}));
  }
  // The same run without the page is a success: -html changes no other exit code.
  ProcessResult r = RunProgram("journcheck", {"-json", json, dir_->File("kasa.zip")});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(HtmlPageFolder, AnEmptyFolderFailsAsBeforeAndItsPageSaysSo) {
  TempDir t, out;
  std::string page = out.File("strona.html");
  ProcessResult r = RunProgram("journcheck", {"-katalog", t.path(), "-html", page});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "nie ma żadnego archiwum (pliku *.zip)\nPodsumowanie: archiwów 0,")) << r.out;
  std::string html = ReadFileBytes(page);
  EXPECT_TRUE(Contains(html, "<li data-klucz=\"problem\">W katalogu archiwów " + check::HtmlText(t.path()) +
                                 " nie ma żadnego archiwum (pliku *.zip)</li>"))
      << html;
  EXPECT_TRUE(Contains(html, "Nie sprawdzono żadnego archiwum.")) << html;
  EXPECT_TRUE(Contains(html, "<li data-klucz=\"archiwa\"><b>0</b>archiwów</li>")) << html;
  EXPECT_TRUE(Contains(html, "Wymaga uwagi")) << html;
  EXPECT_FALSE(Contains(html, "<section class=\"archiwum")) << html;

  // A folder that cannot be read: the page says that rather than keep the
  // news of an earlier run.
  std::string missing = t.File("nie-ma");
  r = RunProgram("journcheck", {"-katalog", missing, "-html", page});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "Nie można odczytać katalogu archiwów -> " + missing + " : ")) << r.out;
  html = ReadFileBytes(page);
  EXPECT_TRUE(Contains(html, "<li data-klucz=\"problem\">Nie można odczytać katalogu archiwów -&gt; " +
                                 check::HtmlText(missing) + " : "))
      << html;
}

}  // namespace
}  // namespace trv
