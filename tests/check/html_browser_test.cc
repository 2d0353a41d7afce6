// journcheck's page as a browser shows it: Debian's headless Chromium loads
// the page from disk, and the DOM it built is held against the JSON report
// of the same run (sections, their order, the figures), the hostile names,
// the chart and a screenshot; the Windows build under Wine writes the same
// page for the same archives. The folder holds one archive of each case:
// intact, damaged, not an archive, not checked (a pipe), unfinished, stale,
// with gaps, a hostile device name and file name, a name that is not UTF-8,
// and an unfinished first readout without its archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "tests/readout/readout-test-util.h"

namespace trv {
namespace {

using namespace trv::testing;
using json = nlohmann::json;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string Doc(int number) { return Format("EJ0/DOC/%08d.XML", number); }

const char kChromium[] = "/usr/bin/chromium";
const char kHostileName[] = "<script>alert(1)</script> & &amp; \"Kasa\" 'Łódź'";
const char kHostileFile[] = "<img src=x onerror=alert(1)>&amp;.zip";
const char kNotUtf8File[] = "kasa-\xff\xfe.zip";

// Days since 1970-01-01 of today's local date.
int64_t Today() {
  Civil c = TimePoint::Now().ToCivil();
  return DaysFromCivil(c.year, c.month, c.day);
}

// Noon of a day, local time.
int64_t NoonOf(int64_t day) {
  int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(day, &y, &m, &d);
  return TimePoint::FromCivil(y, m, d, 12, 0, 0, 0, Zone::Local()).Unix();
}

// The documents a day `back` days before the newest one gets in the
// sample with a chart: none on every seventh day, else one to three.
int DocumentsOn(int back) { return back % 7 == 5 ? 0 : 1 + back % 3; }
constexpr int kSampleDays = 105;  // more than the chart's 90

SampleDeviceOptions Device(const std::string& uniq, int documents, int64_t base_time) {
  SampleDeviceOptions o;
  o.uniq = uniq;
  o.documents = documents;
  o.doc_size_min = 100;
  o.doc_size_max = 300;
  o.base_time = base_time;
  return o;
}

// One readout into the folder of automatically named archives.
void Readout(const TestDevice& device, const std::string& folder, const std::string& name) {
  ReadoutParams p = Params(device, "");
  p.ArchivesFolder = folder;
  p.DeviceName = name;
  RunResult r = RunReadout(p);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << r.out;
}

// Headless Chromium on a page file, with a profile of its own; bounded,
// since a browser that waits for something must not hold the suite.
ProcessResult Browser(const std::vector<std::string>& what, const std::string& page) {
  TempDir profile;
  std::vector<std::string> argv = {"/usr/bin/timeout",
                                   "120",
                                   kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path()};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back("file://" + page);
  ProcessResult r;
  Status s = RunProcess(argv, "", "", &r);
  if (!s.ok()) r.err = s.message();
  return r;
}

// The page's figures as tests/check/page_dom.py reads them.
json Dom(const std::string& html_file) {
  ProcessResult r;
  Status s =
      RunProcess({"/usr/bin/python3", std::string(TRV_SOURCE_DIR) + "/tests/check/page_dom.py", html_file}, "", "", &r);
  EXPECT_TRUE(s.ok() && r.exit_code == 0) << s.message() << r.err;
  return json::parse(r.out.empty() ? "{}" : r.out);
}

// The JSON report, its \udcXX escapes read as the text the page shows (the
// parser refuses unpaired surrogates).
json Report(const std::string& path) {
  std::string text = ReadFileBytes(path);
  for (size_t at = text.find("\\udc"); at != std::string::npos; at = text.find("\\udc", at + 2)) {
    text.insert(at, "\\");
  }
  return json::parse(text);
}

// A figure as the page shows it, without the blanks that group its digits.
std::string Figure(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\xc2\xa0") == 0) {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A text as a page shows it: runs of blanks as one, none at the ends.
std::string Shown(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += ch;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The one text of a key in a scope of the page ("" when absent).
std::string One(const json& scope, const std::string& key) {
  if (!scope.contains(key) || scope[key].empty()) return "";
  return Figure(scope[key][0].get<std::string>());
}

// The page's order of need for an archive of the JSON report.
int Rank(const json& a) {
  if (a["stan"] == "uszkodzone") return 0;
  if (a["stan"] == "niesprawdzone") return 1;
  if (a["stan"] == "nieukończony odczyt") return 2;
  if (a["nieaktualne"] == true) return 3;
  if (a["dziennik"].is_object() && a["dziennik"]["brakujace"] != 0) return 4;
  return 5;
}

// The width and height a PNG file gives in its header; 0 when it is none.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// The folder of cases, checked once for the tests of this file.
class PageInBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string folder = dir_->File("archiwa");
    ASSERT_TRUE(Env::Default()->CreateDir(folder).ok());
    int64_t now = TimePoint::Now().Unix();
    int64_t newest = Today() - 1;

    // Intact and current, with a chart: documents over more days than the
    // chart holds, none on some days.
    int documents = 0;
    for (int back = 0; back < kSampleDays; ++back) documents += DocumentsOn(back);
    {
      TestDevice d(Device("ABC 00000001", documents, now));
      int n = 0;
      for (int back = kSampleDays - 1; back >= 0; --back) {
        for (int k = 0; k < DocumentsOn(back); ++k) {
          ++n;
          d.Write(Doc(n), d.Read(Doc(n)), NoonOf(newest - back) + k * 60);
        }
      }
      Readout(d, folder, "Kasa 1");
    }
    // With gaps in the numbering.
    {
      TestDevice d(Device("ABC 00000002", 20, now - 3 * 3600));
      for (int n : {5, 6, 7}) d.Remove(Doc(n));
      Readout(d, folder, "Kasa 2");
    }
    // Stale: its clock stood years back.
    {
      TestDevice d(Device("ABC 00000003", 20, 1500000000));
      Readout(d, folder, "Drukarka 1");
    }
    // A hostile device name.
    {
      TestDevice d(Device("ABC 00000007", 20, now - 3 * 3600));
      Readout(d, folder, kHostileName);
    }
    // Unfinished: a readout killed while appending left its record.
    {
      TestDevice d(Device("ABC 00000004", 20, now - 3 * 3600));
      Readout(d, folder, "Kasa 4");
      LeaveKilledAppend(folder + "/ABC_00000004__.zip", 3000);
    }
    // Damaged: bytes flipped inside a document's data.
    std::string bytes = ReadFileBytes(folder + "/ABC_00000002__.zip");
    size_t doc = bytes.find("1/EJ0/DOC/00000002.XML");
    ASSERT_NE(doc, std::string::npos);
    for (size_t i = doc + 40; i < doc + 48; ++i) bytes[i] ^= 0x55;
    WriteFileBytes(folder + "/uszkodzone.zip", bytes);
    // Not an archive at all.
    WriteFileBytes(folder + "/notatki.zip", "To nie jest archiwum, tylko notatki.\n");
    // An unfinished first readout of an archive that is not there.
    LeaveKilledFirstReadout(folder + "/ABC_00000009__.zip");

    // The folder of archives both builds can name, for the Windows build.
    std::string portable = dir_->File("porownanie");
    ASSERT_TRUE(Env::Default()->CreateDir(portable).ok());
    for (const char* name : {"ABC_00000001__.zip", "ABC_00000002__.zip", "ABC_00000003__.zip", "ABC_00000007__.zip",
                             "uszkodzone.zip", "notatki.zip", "ABC_00000009__.zip.nowy"}) {
      WriteFileBytes(portable + "/" + name, ReadFileBytes(folder + "/" + name));
    }

    // Names only Linux holds: a hostile file name, one that is not UTF-8,
    // and a pipe named like an archive.
    std::string hostile_bytes = ReadFileBytes(folder + "/ABC_00000007__.zip");
    WriteFileBytes(folder + "/" + kHostileFile, hostile_bytes);
    WriteFileBytes(folder + "/" + kNotUtf8File, ReadFileBytes(folder + "/ABC_00000001__.zip"));
    ASSERT_EQ(mkfifo((folder + "/potok.zip").c_str(), 0666), 0);

    ProcessResult r = RunProgram(
        "journcheck", {"-katalog", "archiwa", "-maxwiek", "30", "-json", "raport.json", "-html", "strona.html"},
        dir_->path());
    run_ = new ProcessResult(r);
  }
  static void TearDownTestSuite() {
    delete run_;
    delete dir_;
  }
  static bool HaveChromium() {
    if (FileExists(kChromium)) return true;
    // CI installs it with the other dependencies: there the test must run.
    const char* ci = std::getenv("CI");
    EXPECT_FALSE(ci != nullptr && *ci != '\0') << "CI runs without " << kChromium << ": scripts/install-deps.sh";
    return false;
  }

  static TempDir* dir_;
  static ProcessResult* run_;
};

TempDir* PageInBrowser::dir_ = nullptr;
ProcessResult* PageInBrowser::run_ = nullptr;

TEST_F(PageInBrowser, TheDomAsTheBrowserBuiltItShowsEveryArchiveInOrderOfNeedWithTheReportsFigures) {
  if (!HaveChromium()) GTEST_SKIP() << "no " << kChromium;
  ASSERT_EQ(run_->exit_code, 1) << run_->out << run_->err;
  std::string page = dir_->File("strona.html");
  ProcessResult dom = Browser({"--dump-dom"}, page);
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  ASSERT_TRUE(Contains(dom.out, "<section class=\"archiwum")) << dom.out.substr(0, 2000);
  std::string dumped = dir_->File("dom.html");
  WriteFileBytes(dumped, dom.out);
  json p = Dom(dumped);
  json report = Report(dir_->File("raport.json"));

  // Nothing is fetched from anywhere and nothing runs.
  for (const json& ref : p["odnosniki"]) EXPECT_EQ(ref.get<std::string>().substr(0, 1), "#") << ref;
  EXPECT_TRUE(p["zdarzenia"].empty()) << p["zdarzenia"];
  for (const char* tag : {"script", "img", "link", "iframe", "object", "embed"}) {
    EXPECT_FALSE(p["elementy"].contains(tag)) << tag;
  }
  std::string raw = ReadFileBytes(page);
  EXPECT_FALSE(Contains(raw, "http:") || Contains(raw, "https:") || Contains(raw, "url(") || Contains(raw, "@import"));

  // The summary and the folder's problems.
  const json& top = p["strona"];
  const json& sum = report["podsumowanie"];
  for (const char* key :
       {"archiwa", "nienaruszone", "uszkodzone", "zLukami", "nieaktualne", "niesprawdzone", "nieukonczone"}) {
    std::string shown = One(top, key);
    EXPECT_EQ(shown.substr(0, shown.find_first_not_of("0123456789")), sum[key].dump()) << key << ": " << shown;
  }
  EXPECT_EQ(One(top, "katalog"), "archiwa");
  ASSERT_EQ(top["pozostalosc"].size(), 1u) << top;
  EXPECT_TRUE(Contains(top["pozostalosc"][0], "ABC_00000009__.zip.nowy: NIEDOKOŃCZONY ODCZYT - pierwszy odczyt"));

  // One section per archive, in the order of need, each with the report's
  // figures.
  const json& archives = report["archiwa"];
  ASSERT_EQ(p["archiwa"].size(), archives.size());
  ASSERT_EQ(archives.size(), 10u);
  std::vector<json> expected(archives.begin(), archives.end());
  std::stable_sort(expected.begin(), expected.end(), [](const json& a, const json& b) { return Rank(a) < Rank(b); });
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& a = expected[i];
    const json& s = p["archiwa"][i];
    const json& f = s["pola"];
    std::string file = a["plik"];
    SCOPED_TRACE(file);
    EXPECT_EQ(s["id"], "a" + std::to_string(i + 1));
    EXPECT_EQ(One(f, "plik"), file);
    std::map<std::string, std::string> words = {{"nienaruszone", "nienaruszone"},
                                                {"uszkodzone", "USZKODZONE"},
                                                {"niesprawdzone", "NIESPRAWDZONE"},
                                                {"nieukończony odczyt", "NIEDOKOŃCZONY ODCZYT"}};
    EXPECT_EQ(s["stan"], words[a["stan"].get<std::string>()]);
    if (a["stan"] == "niesprawdzone") {
      EXPECT_TRUE(Contains(p["tekst"], a["powod"].get<std::string>()));
      continue;
    }
    EXPECT_EQ(One(f, "nazwa"), Shown(a["nazwa"]));
    EXPECT_EQ(One(f, "unikatowy"), Shown(a["unikatowy"]));
    for (const char* key : {"dokumenty", "plikiPamieciFiskalnej", "wpisy"})
      EXPECT_EQ(One(f, key), a[key].dump()) << key;
    std::string reclaim = One(f, "doZwolnienia");
    EXPECT_EQ(reclaim.substr(0, reclaim.find(' ')), a["doZwolnienia"].dump());
    EXPECT_EQ(f.value("uszkodzenie", json::array()), a["uszkodzenia"]);
    if (a["wpisyUszkodzone"] != 0) {
      EXPECT_EQ(One(f, "wpisyUszkodzone"), a["wpisyUszkodzone"].dump());
    }
    const json& j = a["dziennik"];
    if (!j.is_object()) {
      EXPECT_FALSE(f.contains("dziennik.brakujace"));
      continue;
    }
    EXPECT_EQ(One(f, "dziennik.brakujace"), j["brakujace"].dump());
    if (!j["najnowszy"].is_null()) {
      std::string rfc = j["najnowszy"];
      EXPECT_EQ(One(f, "dziennik.najnowszy"), rfc.substr(0, 10) + " " + rfc.substr(11, 8));
      EXPECT_EQ(One(f, "dziennik.wiekDni"), j["wiekDni"].dump());
    }
    ASSERT_EQ(s["woluminy"].size(), j["woluminy"].size());
    for (size_t v = 0; v < j["woluminy"].size(); ++v) {
      const json& want = j["woluminy"][v];
      const json& shown = s["woluminy"][v];
      EXPECT_EQ(shown["wolumin"], want["wolumin"].dump());
      EXPECT_EQ(shown.value("pierwszy", "null"), want["pierwszy"].dump());
      EXPECT_EQ(shown.value("ostatni", "null"), want["ostatni"].dump());
      EXPECT_EQ(Figure(shown["dokumenty"]), want["dokumenty"].dump());
      EXPECT_EQ(Figure(shown["brakujace"]), want["brakujace"].dump());
      std::string listed;
      for (const json& n : want["brakujacePierwsze"]) listed += (listed.empty() ? "" : ", ") + n.dump();
      EXPECT_EQ(shown["brakujacePierwsze"].get<std::string>().substr(0, listed.size()), listed);
    }
  }

  // The table of cases, by file: the page's status and the marks beside it.
  struct Case {
    std::string file;
    std::string stan;                // the section's status word
    std::string klasa;               // the class of its colour
    std::vector<std::string> words;  // shown in its section
  };
  const std::vector<Case> cases = {
      {"archiwa/ABC_00000001__.zip", "nienaruszone", "ok", {"nienaruszone"}},
      {"archiwa/uszkodzone.zip",
       "USZKODZONE",
       "zle",
       {"uszkodzone wpisy: 1 (1/EJ0/DOC/00000002.XML)", "LUKI W NUMERACJI"}},
      {"archiwa/notatki.zip", "USZKODZONE", "zle", {"katalog centralny nieczytelny"}},
      {"archiwa/potok.zip", "NIESPRAWDZONE", "nie", {"to nie jest zwykły plik"}},
      {"archiwa/ABC_00000004__.zip", "NIEDOKOŃCZONY ODCZYT", "odczyt", {"plik odzyskiwania"}},
      {"archiwa/ABC_00000003__.zip", "nienaruszone", "stare", {"NIEAKTUALNE", "dopuszczalny wiek w dniach: 30"}},
      {"archiwa/ABC_00000002__.zip", "nienaruszone", "luki", {"LUKI W NUMERACJI", "5, 6, 7"}},
      {std::string("archiwa/") + kHostileFile, "nienaruszone", "ok", {kHostileName, "nazwa pliku inna"}},
      {"archiwa/kasa-\\udcff\\udcfe.zip", "nienaruszone", "ok", {"Kasa 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto it = std::find_if(p["archiwa"].begin(), p["archiwa"].end(),
                           [&](const json& s) { return One(s["pola"], "plik") == c.file; });
    ASSERT_NE(it, p["archiwa"].end());
    EXPECT_EQ((*it)["stan"], c.stan);
    EXPECT_EQ((*it)["klasa"], "archiwum " + c.klasa);
    size_t at = dom.out.find("id=\"" + (*it)["id"].get<std::string>() + "\"");
    std::string section = dom.out.substr(at, dom.out.find("</section>", at) - at);
    for (const std::string& w : c.words) {
      std::string escaped;
      for (char ch : w) {
        escaped += ch == '&'   ? std::string("&amp;")
                   : ch == '<' ? std::string("&lt;")
                   : ch == '>' ? std::string("&gt;")
                               : std::string(1, ch);
      }
      EXPECT_TRUE(Contains(section, escaped)) << w << "\n" << section;
    }
  }

  // The damaged entries by name.
  auto damaged = std::find_if(p["archiwa"].begin(), p["archiwa"].end(),
                              [](const json& s) { return One(s["pola"], "plik") == "archiwa/uszkodzone.zip"; });
  ASSERT_NE(damaged, p["archiwa"].end());
  EXPECT_EQ((*damaged)["pola"]["uszkodzonyWpis"], json::array({"1/EJ0/DOC/00000002.XML"}));

  // The hostile names show as typed, in the section and the overview.
  std::string text = p["tekst"];
  size_t shown = 0;
  for (size_t at = text.find(kHostileName); at != std::string::npos; at = text.find(kHostileName, at + 1)) ++shown;
  EXPECT_EQ(shown, 6u) << "two archives, each in its heading, its device's row and the overview";
  EXPECT_TRUE(Contains(text, std::string("archiwa/") + kHostileFile));

  // The chart of the intact archive: the last 90 days up to its newest
  // document, and the days of them without one.
  auto chart_of = [&](const std::string& file) {
    for (const json& s : p["archiwa"]) {
      if (One(s["pola"], "plik") == file) return s["wykres"];
    }
    return json();
  };
  json chart = chart_of("archiwa/ABC_00000001__.zip");
  ASSERT_TRUE(chart.is_object());
  int total = 0, empty = 0;
  for (int back = 0; back < 90; ++back) {
    total += DocumentsOn(back);
    empty += DocumentsOn(back) == 0 ? 1 : 0;
  }
  EXPECT_EQ(chart["dni"], 90);
  EXPECT_EQ(chart["slupki"], 90 - empty);
  EXPECT_EQ(chart["braki"], empty);
  std::string title = chart["tytul"];
  EXPECT_TRUE(
      Contains(Figure(title), "razem " + std::to_string(total) + ", dni bez dokumentów: " + std::to_string(empty)))
      << title;
  // A period of one day: a single bar, nothing marked missing.
  json short_chart = chart_of("archiwa/ABC_00000002__.zip");
  ASSERT_TRUE(short_chart.is_object());
  EXPECT_EQ(short_chart["dni"], 1);
  EXPECT_EQ(short_chart["slupki"], 1);
  EXPECT_EQ(short_chart["braki"], 0);
  EXPECT_TRUE(chart_of("archiwa/notatki.zip").is_null());
}

TEST_F(PageInBrowser, AScreenshotHasTheWindowsWidthAndThePagePrintsOnA4) {
  if (!HaveChromium()) GTEST_SKIP() << "no " << kChromium;
  std::string png = dir_->File("strona.png");
  ProcessResult r =
      Browser({"--screenshot=" + png, "--window-size=1024,2400", "--force-device-scale-factor=1", "--hide-scrollbars"},
              dir_->File("strona.html"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string bytes = ReadFileBytes(png);
  std::pair<uint32_t, uint32_t> size = PngSize(bytes);
  EXPECT_GT(bytes.size(), 10000u);
  EXPECT_EQ(size.first, 1024u);
  EXPECT_EQ(size.second, 2400u);
  const char* keep = std::getenv("TRV_KEEP_SCREENSHOT");
  if (keep != nullptr && *keep != '\0') WriteFileBytes(keep, bytes);

  // Printed, every sheet is A4 (210 x 297 mm: 595 x 842 points), not the
  // browser's own default.
  std::string pdf = dir_->File("strona.pdf");
  r = Browser({"--print-to-pdf=" + pdf, "--no-pdf-header-footer"}, dir_->File("strona.html"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string printed = ReadFileBytes(pdf);
  size_t sheets = 0;
  for (size_t at = printed.find("/MediaBox ["); at != std::string::npos; at = printed.find("/MediaBox [", at + 1)) {
    std::string box = printed.substr(at + 11, printed.find(']', at) - at - 11);
    double x0 = 0, y0 = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "%lf %lf %lf %lf", &x0, &y0, &w, &h), 4) << box;
    EXPECT_NEAR(w, 595.3, 1.0) << box;
    EXPECT_NEAR(h, 841.9, 1.0) << box;
    ++sheets;
  }
  EXPECT_GT(sheets, 2u) << "ten archives on more than two sheets";
}

// The Windows build, run under Wine on copies of the archives both can
// name, writes the same page as the native build, but for the time of the
// check and the separator in the paths.
TEST_F(PageInBrowser, TheWindowsBuildWritesTheSamePage) {
  std::string exe = std::string(TRV_SOURCE_DIR) + "/build-win/bin/journcheck.exe";
  if (!FileExists(exe)) GTEST_SKIP() << "no Windows build at " << exe;
  std::vector<std::string> args = {"-katalog", "porownanie", "-maxwiek", "30", "-html"};
  args.push_back("linux.html");
  ProcessResult native = RunProgram("journcheck", args, dir_->path());
  args.back() = "windows.html";
  std::vector<std::string> argv = {std::string(TRV_SOURCE_DIR) + "/scripts/wine-run.sh", exe};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult wine;
  ASSERT_TRUE(RunProcess(argv, dir_->path(), "", &wine).ok());
  EXPECT_EQ(native.exit_code, 1) << native.out;
  EXPECT_EQ(wine.exit_code, native.exit_code) << wine.out << wine.err;
  auto comparable = [](std::string page) {
    size_t at = page.find("<p class=\"czas\">");
    if (at != std::string::npos) page.erase(at, page.find('\n', at) - at);
    for (size_t s = page.find("porownanie\\"); s != std::string::npos; s = page.find("porownanie\\", s)) {
      page[s + 10] = '/';
    }
    return page;
  };
  std::string linux_page = ReadFileBytes(dir_->File("linux.html"));
  std::string windows_page = ReadFileBytes(dir_->File("windows.html"));
  ASSERT_TRUE(Contains(linux_page, "<section class=\"archiwum")) << linux_page.substr(0, 500);
  EXPECT_TRUE(Contains(windows_page, "<p class=\"czas\">Sprawdzono: <time datetime=\""));
  std::string a = comparable(linux_page), b = comparable(windows_page);
  if (a != b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    size_t from = i > 200 ? i - 200 : 0;
    ADD_FAILURE() << "the pages differ at byte " << i << ":\nLinux:   " << a.substr(from, 400)
                  << "\nWindows: " << b.substr(from, 400);
  }
}

}  // namespace
}  // namespace trv
