// journcheck as a scheduled monitor of an archives folder: a folder without
// archives fails, a copy under another name is intact with a remark, a
// folder that lists a name twice is reported, the figures of the line, the
// cmd.exe path trap refused before anything is read, and the texts of the
// JSON report written so that file names read back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "check/check-report.h"
#include "check/journcheck.h"
#include "common/logger.h"
#include "tests/readout/readout-test-util.h"
#include "tests/support/gelf-receive.h"

namespace trv {
namespace {

using namespace trv::testing;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The line journcheck printed for an archive.
std::string LineOf(const std::string& out, const std::string& path) {
  size_t at = out.find(path + ": ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// "2023-11-14 22:20:20", as the line shows a time.
std::string Shown(const TimePoint& t) {
  std::string s = t.ClockText();
  s[s.find('T')] = ' ';
  return s;
}

// One readout of a device whose fiscal-memory files and one document carry
// no time (the device lists them at the Unix epoch), into a folder of
// automatically named archives.
class JournCheckMonitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_ = new TestDevice();
    for (const std::string& f : device_->Files()) {
      if (f.rfind("FMEM/", 0) == 0 || f == kTimeless) device_->Write(f, device_->Read(f), 0);
    }
    dir_ = new TempDir();
    ReadoutParams p = Params(*device_, "");
    p.ArchivesFolder = dir_->path();
    RunResult r = RunReadout(p);
    ASSERT_TRUE(r.status.ok()) << r.status.message() << r.out;
    std::vector<std::string> names;
    ASSERT_TRUE(Env::Default()->ListDir(dir_->path(), &names).ok());
    ASSERT_EQ(names.size(), 1u);
    name_ = new std::string(names[0]);
  }
  static void TearDownTestSuite() {
    delete name_;
    delete dir_;
    delete device_;
  }

  static constexpr const char* kTimeless = "EJ0/DOC/00000004.XML";
  static TestDevice* device_;
  static TempDir* dir_;
  static std::string* name_;  // the automatic file name
};

TestDevice* JournCheckMonitor::device_ = nullptr;
TempDir* JournCheckMonitor::dir_ = nullptr;
std::string* JournCheckMonitor::name_ = nullptr;

TEST_F(JournCheckMonitor, TheLineCountsDocumentsAndFiscalMemoryAndLeavesTimelessFilesOutOfThePeriod) {
  std::string archive = dir_->File(*name_);
  Archive a = ReadArchive(archive);
  ASSERT_TRUE(a.ok) << a.error;
  int64_t documents = 0, fiscal = 0;
  std::vector<TimePoint> times;
  bool timeless_seen = false;
  for (const Entry& e : a.entries) {
    if (e.name.rfind("FMEM/", 0) == 0) ++fiscal;
    if (e.name.rfind("1/EJ0/DOC/", 0) != 0) continue;
    ++documents;
    if (e.name == "1/EJ0/" + std::string(kTimeless).substr(4)) {
      timeless_seen = true;
      // The device's Unix epoch, as the clock of the readout's zone showed it.
      EXPECT_LT(std::abs(e.modified.Unix()), 86400) << "the device listed it without a time";
      continue;
    }
    times.push_back(e.modified);
  }
  ASSERT_TRUE(timeless_seen);
  ASSERT_GT(fiscal, 0);
  ASSERT_LT(documents + fiscal + 2, static_cast<int64_t>(a.entries.size())) << "firmware and descriptor are neither";
  auto [oldest, newest] = std::minmax_element(times.begin(), times.end(),
                                              [](const TimePoint& x, const TimePoint& y) { return x.Before(y); });

  ProcessResult r = RunProgram("journcheck", {"-katalog", dir_->path()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The journal's own figures follow.
  std::string line = LineOf(r.out, archive);
  std::string figures = archive + ": nienaruszone - wpisów: " + std::to_string(a.entries.size()) +
                        ", dokumentów: " + std::to_string(documents) +
                        ", plików pamięci fiskalnej: " + std::to_string(fiscal) + ", woluminów: 1 (1), dokumenty z okresu " +
                        Shown(*oldest) + " - " + Shown(*newest) +
                        ", starszych kopii: 0, miejsca do zwolnienia przez journrezip: 0 B; dziennik: ";
  EXPECT_EQ(line.substr(0, figures.size()), figures) << r.out;
}

TEST_F(JournCheckMonitor, CopiesUnderOtherNamesAreIntactWithARemark) {
  TempDir t;
  std::string original = ReadFileBytes(dir_->File(*name_));
  std::string automatic = t.File(*name_);
  WriteFileBytes(automatic, original);
  // Explorer's copy, and a repack saved beside the others.
  std::string stem = name_->substr(0, name_->size() - 4);
  std::string explorer = t.File(stem + " - kopia.zip");
  std::string repack = t.File("kasa1-zwarta.zip");
  WriteFileBytes(explorer, original);
  ProcessResult rz = RunProgram("journrezip", {automatic, repack});
  ASSERT_EQ(rz.exit_code, 0) << rz.out << rz.err;

  ProcessResult r = RunProgram("journcheck", {"-katalog", t.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string remark = "; uwaga: nazwa pliku inna niż nazwa automatyczna " + *name_ +
                             " (odczyt z opcją -katalog nie dopisuje do tego pliku)";
  for (const std::string& copy : {explorer, repack}) {
    std::string line = LineOf(r.out, copy);
    EXPECT_TRUE(Contains(line, ": nienaruszone - wpisów: ")) << r.out;
    EXPECT_TRUE(line.size() > remark.size() && line.compare(line.size() - remark.size(), remark.size(), remark) == 0)
        << line;
  }
  EXPECT_TRUE(Contains(LineOf(r.out, automatic), ": nienaruszone - ")) << r.out;
  EXPECT_FALSE(Contains(LineOf(r.out, automatic), "uwaga")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Podsumowanie: archiwów 3, nienaruszonych 3, uszkodzonych 0, niesprawdzonych 0\n"));
  // Named on the command line, outside -katalog, no name is expected.
  r = RunProgram("journcheck", {explorer});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(Contains(r.out, "uwaga")) << r.out;
}

TEST(JournCheckFolder, AFolderWithoutArchivesIsAFailure) {
  TempDir t;
  std::string json = t.File("raport.json");
  // What a wrong folder may hold: other files, a folder named like an
  // archive, a recovery record.
  WriteFileBytes(t.File("notatki.txt"), "x");
  WriteFileBytes(t.File("kasa.zip.odzysk"), "x");
  ASSERT_TRUE(Env::Default()->CreateDir(t.File("stare.zip")).ok());
  for (bool with_json : {false, true}) {
    std::vector<std::string> args = {"-katalog", t.path()};
    if (with_json) args.insert(args.end(), {"-json", json});
    ProcessResult r = RunProgram("journcheck", args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The stray record gets its own line: its archive is not there.
    EXPECT_EQ(r.out, t.File("kasa.zip.odzysk") + ": NIEDOKOŃCZONY ODCZYT - plik odzyskiwania archiwum " +
                         t.File("kasa.zip") +
                         ", którego nie ma w katalogu; następny odczyt tego archiwum tylko go usunie\n"
                         "W katalogu archiwów " + t.path() +
                         " nie ma żadnego archiwum (pliku *.zip)\n"
                         "Podsumowanie: archiwów 0, nienaruszonych 0, uszkodzonych 0, niesprawdzonych 0\n");
    EXPECT_TRUE(Contains(r.err, "level=error")) << r.err;
  }
  const std::string problem = "W katalogu archiwów " + t.path() + " nie ma żadnego archiwum (pliku *.zip)";
  auto j = nlohmann::json::parse(ReadFileBytes(json));
  EXPECT_EQ(j["problemy"], nlohmann::json::array({problem}));
  EXPECT_EQ(j["podsumowanie"]["archiwa"], 0);

  // Graylog hears of it as an error before the summary.
  std::unique_ptr<UdpSocket> server;
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &server).ok());
  ProcessResult r = RunProgram("journcheck", {"-graylog", server->LocalAddress(), "-katalog", t.path()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto first = nlohmann::json::parse(Gunzip(ReceiveMessage(server.get()).compressed));
  EXPECT_EQ(first["short_message"], problem);
  EXPECT_EQ(first["level"], 3);
  auto second = nlohmann::json::parse(Gunzip(ReceiveMessage(server.get()).compressed));
  EXPECT_EQ(second["_archives"], 0);
}

// The cmd.exe trap: "C:\Archiwa\Kasy\" hands \" on as a quote and the
// rest of the line lands in the path. Refused before anything is read or
// written, with the hint journfetch and journrezip give.
TEST(JournCheckFolder, APathWithAQuoteIsRefusedWithAHint) {
  auto refusal = [](const std::string& what, const std::string& value, const std::string& meant) {
    return "Ścieżka w " + what + " zawiera znak \", który nie może wystąpić w nazwie pliku: " + value +
           " - ścieżka w cudzysłowie kończy się ukośnikiem \\, a wiersz poleceń Windows czyta \\\" jako znak "
           "cudzysłowu i dołącza do ścieżki dalsze parametry. Usuń końcowy ukośnik (\"" +
           meant + "\") albo go podwój (\"" + meant + "\\\\\")\n";
  };
  struct Case {
    std::vector<std::string> args;  // as the C runtime splits the line
    std::string out;
  };
  const std::vector<Case> cases = {
      // journcheck -katalog "C:\Archiwa\Kasy\" -json C:\raport.json
      {{"-katalog", "C:\\Archiwa\\Kasy\" -json C:\\raport.json"},
       refusal("opcji -katalog", "C:\\Archiwa\\Kasy\" -json C:\\raport.json", "C:\\Archiwa\\Kasy")},
      {{"-json", "C:\\Raporty\\\" -katalog C:\\Archiwa"},
       refusal("opcji -json", "C:\\Raporty\\\" -katalog C:\\Archiwa", "C:\\Raporty")},
      {{"-html", "C:\\Archiwa\\Kasy\\\" -katalog C:\\Archiwa"},
       refusal("opcji -html", "C:\\Archiwa\\Kasy\\\" -katalog C:\\Archiwa", "C:\\Archiwa\\Kasy")},
      {{"-logplik", "C:\\Logi\\\" C:\\a.zip"}, refusal("opcji -logplik", "C:\\Logi\\\" C:\\a.zip", "C:\\Logi")},
      {{"C:\\Archiwa\\\""}, refusal("nazwie archiwum", "C:\\Archiwa\\\"", "C:\\Archiwa")},
      {{"-odzyskaj", "C:\\a.zip", "D:\\Nowe\\\""}, refusal("nazwie archiwum docelowego", "D:\\Nowe\\\"", "D:\\Nowe")},
  };
  TempDir t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProcessResult r = RunProgram("journcheck", c.args, t.path());
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> names;
    ASSERT_TRUE(Env::Default()->ListDir(t.path(), &names).ok());
    EXPECT_TRUE(names.empty());
  }
  if (!OnWindows()) return;
  // The line as the Task Scheduler hands it over, started from System32.
  ProcessResult r;
  ASSERT_TRUE(
      RunCommandLine("\"" + ProgramPath("journcheck") + "\" -katalog \"C:\\Archiwa\\Kasy\\\" -json C:\\raport.json",
                     "C:\\windows\\system32", "", &r)
          .ok());
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, cases[0].out);
}

// A file system (a network share, a damaged folder) that lists one name
// twice: the archive is checked once and the folder's fault reported.
class RepeatingListing : public CaptureEnv {
 public:
  using CaptureEnv::CaptureEnv;
  Status ListDir(const std::string& dir, std::vector<std::string>* names) override {
    Status s = CaptureEnv::ListDir(dir, names);
    std::vector<std::string> again = *names;
    names->insert(names->end(), again.begin(), again.end());
    return s;
  }
};

class JournCheckInProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    Logger::Get().SetOutputForTest(nullptr);
    Logger::Get().ClearHooksForTest();
    Logger::Get().SetLevel(Level::kInfo);
  }
};

TEST_F(JournCheckInProcess, AFolderListingANameTwiceIsReported) {
  TestDevice device;
  TempDir t;
  RunResult readout = RunReadout(Params(device, t.File("a.zip")));
  ASSERT_TRUE(readout.status.ok()) << readout.status.message();
  WriteFileBytes(t.File("inny.txt"), "x");
  RepeatingListing env;
  int code;
  {
    ScopedDefaultEnv use(&env);
    code = check::mainWrapped({"journcheck", "-katalog", t.path()});
  }
  std::string out = env.out();
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_TRUE(Contains(LineOf(out, t.File("a.zip")), ": nienaruszone - ")) << out;
  EXPECT_TRUE(Contains(out, "Katalog archiwów " + t.path() +
                                " podaje nazwę a.zip 2 razy (błąd systemu plików lub udziału sieciowego); archiwum "
                                "sprawdzono raz\n"
                                "Podsumowanie: archiwów 1, nienaruszonych 1, uszkodzonych 0, niesprawdzonych 0\n"))
      << out;
  EXPECT_FALSE(Contains(out, "inny.txt")) << "only archives' names are looked at";
}

// Every text of the report is JSON whose bytes are UTF-8; a byte that is
// not valid UTF-8 comes back from its \udcXX escape.
TEST(JournCheckReport, TextsThatAreNotUtf8AreEscapedSoThatTheyReadBack) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"C:\\Archiwa\\kasa.zip", "\"C:\\\\Archiwa\\\\kasa.zip\""},
      {"Łódź <1> & \"2\"", "\"Łódź \\u003c1\\u003e \\u0026 \\\"2\\\"\""},
      {"kasa-\xff\xfe.zip", "\"kasa-\\udcff\\udcfe.zip\""},
      // A cut character, a surrogate in UTF-8 form, an overlong form.
      {"a\xc5", "\"a\\udcc5\""},
      {"\xed\xb3\xbf", "\"\\udced\\udcb3\\udcbf\""},
      {"\xc0\xaf/", "\"\\udcc0\\udcaf/\""},
      // A name holding the escape's own text stays apart from it.
      {"\\udcff", "\"\\\\udcff\""},
      {"\xc5\x82\x80\xc5\x82", "\"ł\\udc80ł\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check::ReportJsonString(c.text), c.json) << c.text;
  }
}

}  // namespace
}  // namespace trv
