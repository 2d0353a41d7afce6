// journall as a program (natively, and journall.exe under Wine) with the
// real journfetch as its children against device emulators on loopback,
// and with a scripted stand-in for journfetch where a device's timing or a
// crash is the point: every device read, then nothing new; one device
// failing while the others run; refusals before any device is contacted;
// a single entry read as journfetch alone reads it; one device in two
// entries; a slow device overtaken, a crash, the bound on children at once;
// the summary in the log and in Graylog.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "common/archive-lock.h"
#include "common/json-writer.h"
#include "tests/fleet/fleet-test-util.h"
#include "tests/readout/readout-test-util.h"
#include "tests/support/gelf-receive.h"

namespace trv {
namespace {

using testing::FleetDevice;
using testing::Lines;
using testing::ReadArchive;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::TestDevice;
using testing::UdpEntry;
using testing::WriteFileBytes;

namespace fs = std::filesystem;

// A folder whose name has a space and Polish letters, as a shop's may.
std::string PolishFolder(const TempDir& dir, const std::string& name) {
  std::string path = dir.File(name + " Łódź żółć");
  EXPECT_TRUE(Env::Default()->CreateDir(path).ok());
  return path;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder + Env::Default()->PathSeparator() + name;
}

// One entry of "devices": its JSON object's members, already written.
using Entry = std::pair<std::string, std::string>;

// Writes a configuration file; `globals` are members before "devices".
void WriteConfig(const std::string& path, const std::string& globals, const std::vector<Entry>& entries) {
  std::string text = "{" + globals + (globals.empty() ? "" : ", ") + "\"devices\": {";
  for (size_t i = 0; i < entries.size(); ++i) {
    text += (i ? ", " : "") + JsonQuote(entries[i].first) + ": {" + entries[i].second + "}";
  }
  WriteFileBytes(path, text + "}}");
}

// The lines journall printed for `entry` while its child ran, the name cut off.
std::vector<std::string> ChildLines(const std::string& out, const std::string& entry) {
  std::vector<std::string> got;
  for (const std::string& line : Lines(out)) {
    if (line == "Wyniki odczytów:") break;
    if (line.rfind(entry + ": ", 0) == 0) got.push_back(line.substr(entry.size() + 2));
  }
  return got;
}

// The summary's line of `entry`, "" when there is none.
std::string SummaryOf(const std::string& out, const std::string& entry) {
  std::vector<std::string> lines = Lines(out);
  auto head = std::find(lines.begin(), lines.end(), "Wyniki odczytów:");
  for (auto it = head; it != lines.end(); ++it) {
    if (it->rfind("  " + entry + ": ", 0) == 0) return it->substr(2);
  }
  return "";
}

// The summary line's time replaced by "T".
std::string NoTime(const std::string& line) {
  return std::regex_replace(line, std::regex("czas:? [0-9]+,[0-9] s"), "czas T");
}

std::vector<std::string> ReadoutLines(const std::string& entry, const std::string& archive, int files, bool created) {
  return {"Użyto konfiguracji: " + entry,
          "Odczytuję listę plików z urządzenia",
          (created ? "Utworzono plik archiwum: " : "Odczytuję zawartość pliku archiwum: ") + archive,
          "Wyznaczanie zestawu plików do pobrania",
          "Plików do pobrania: " + std::to_string(created ? files : 0) +
              ", Plików do pominięcia: " + std::to_string(created ? 0 : files),
          created ? "Pobieranie plików" : "Zakończono poprawnie"};
}

// Device files of a sample device with 15 documents: what its first
// readout fetches.
constexpr int kFiles = 21;

TEST(JournallTest, ReadsEveryDeviceInTheFilesOrderThenFindsNothingNew) {
  TestDevice a(FleetDevice("ABC 00000001", 1)), b(FleetDevice("ABC 00000002", 2)), c(FleetDevice("ABC 00000003", 3));
  TempDir dir;
  std::string folder = PolishFolder(dir, "Archiwa"), conf = Join(PolishFolder(dir, "Konfiguracja"), "konf.json");
  std::string log = dir.File("journall.log");
  // The file's order is not the names' order.
  const std::vector<std::string> names = {"Kasa1", "Drukarka Łódź", "Kasa 2"};
  WriteConfig(conf, "\"katalog\": " + JsonQuote(folder) + ", \"logplik\": " + JsonQuote(log),
              {{names[0], UdpEntry(a.port())}, {names[1], UdpEntry(b.port())}, {names[2], UdpEntry(c.port())}});
  const std::vector<std::string> archives = {Join(folder, "ABC_00000001__.zip"), Join(folder, "ABC_00000002__.zip"),
                                             Join(folder, "ABC_00000003__.zip")};

  ProcessResult r = testing::RunProgram("journall", {"-plikkonfig", conf});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Redirected, the output holds whole lines only, each child's with its
  // entry's name in front, exactly as journfetch prints them.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> want = ReadoutLines(names[i], archives[i], kFiles, true);
    want.push_back("Zakończono poprawnie");
    EXPECT_EQ(ChildLines(r.out, names[i]), want) << r.out;
  }
  std::vector<std::string> lines = Lines(r.out);
  auto head = std::find(lines.begin(), lines.end(), "Wyniki odczytów:");
  ASSERT_EQ(lines.end() - head, 5) << r.out;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(NoTime(head[1 + i]), "  " + names[i] + ": pobrano plików: 21; archiwum: " + archives[i] + "; czas T");
  }
  EXPECT_EQ(NoTime(head[4]),
            "Podsumowanie: urządzeń 3, z nowymi plikami 3, bez nowych plików 0, z błędem 0, przerwanych 0, "
            "nieuruchomionych 0, pobranych plików 63, czas T");
  for (const std::string& archive : archives) {
    testing::Archive got = ReadArchive(archive);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.entries.size(), size_t{kFiles} + 2);
  }
  // The summary is in the log too, with each device's number from its archive.
  std::string logged = ReadFileBytes(log);
  EXPECT_NE(logged.find("entry=Kasa1 error= exitCode=0 files=21"), std::string::npos) << logged;
  EXPECT_NE(logged.find("result=pobrano seconds="), std::string::npos) << logged;
  EXPECT_NE(logged.find("uniq=\"ABC 00000002  \""), std::string::npos) << logged;
  EXPECT_NE(logged.find("msg=\"Podsumowanie: urządzeń 3, z nowymi plikami 3,"), std::string::npos) << logged;

  r = testing::RunProgram("journall", {"-plikkonfig", conf, "-naraz", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ChildLines(r.out, names[i]), ReadoutLines(names[i], archives[i], kFiles, false)) << r.out;
    EXPECT_EQ(NoTime(SummaryOf(r.out, names[i])),
              names[i] + ": bez nowych plików; archiwum: " + archives[i] + "; czas T");
  }
}

TEST(JournallTest, ADeviceThatFailsLeavesTheOthersToRun) {
  TestDevice good(FleetDevice("ABC 00000001", 1)), held(FleetDevice("ABC 00000002", 2));
  TempDir dir;
  std::string conf = dir.File("konf.json");
  std::string good_zip = dir.File("dobra.zip"), held_zip = dir.File("zajeta.zip");
  WriteConfig(conf, "",
              {{"Dobra", UdpEntry(good.port(), good_zip)},
               {"Zla", "\"rodzaj\": \"XX\", \"archiwum\": " + JsonQuote(dir.File("zla.zip"))},
               {"Zajeta", UdpEntry(held.port(), held_zip)}});
  ASSERT_EQ(testing::RunProgram("journall", {"-plikkonfig", conf, "-konfiguracje", "Zajeta"}).exit_code, 0);
  std::string before = ReadFileBytes(held_zip);
  // Another run holds the archive of one device.
  std::unique_ptr<File> lock;
  bool in_use = false;
  ASSERT_TRUE(OpenLocked(Env::Default(), held_zip, OpenMode::kRead, &lock, &in_use).ok());
  ASSERT_FALSE(in_use);

  ProcessResult r = testing::RunProgram("journall", {"-plikkonfig", conf});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(NoTime(SummaryOf(r.out, "Dobra")), "Dobra: pobrano plików: 21; archiwum: " + good_zip + "; czas T")
      << r.out;
  EXPECT_EQ(NoTime(SummaryOf(r.out, "Zla")), "Zla: BŁĄD: Niewłaściwy rodzaj połączenia z urządzeniem: XX; archiwum: " +
                                                 dir.File("zla.zip") + "; czas T");
  EXPECT_EQ(NoTime(SummaryOf(r.out, "Zajeta")),
            "Zajeta: BŁĄD: " + ArchiveInUseText(held_zip) + "; archiwum: " + held_zip + "; czas T");
  EXPECT_NE(r.out.find("Podsumowanie: urządzeń 3, z nowymi plikami 1, bez nowych plików 0, z błędem 2, "),
            std::string::npos);
  EXPECT_TRUE(ReadArchive(good_zip).ok);
  EXPECT_TRUE(ReadFileBytes(held_zip) == before);
  EXPECT_FALSE(testing::FileExists(dir.File("zla.zip")));
}

TEST(JournallTest, RefusesBeforeAnyDeviceIsContacted) {
  // Every entry names this socket; nothing may reach it.
  std::unique_ptr<UdpSocket> quiet;
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &quiet).ok());
  std::string address = quiet->LocalAddress();
  uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  TempDir dir;
  std::string conf = dir.File("konf.json"), same = dir.File("jedno.zip");
  const std::string fine = "\"katalog\": " + JsonQuote(dir.path());
  const std::string both_one = "Wpisy A i B pliku konfiguracyjnego wskazują ten sam plik archiwum " + same +
                               "; każde urządzenie musi mieć własne archiwum. Nie odczytano żadnego urządzenia.";
  const struct {
    std::string what;
    std::string config;  // "" writes none
    std::vector<std::string> args;
    int code;
    std::string line;  // the first line printed
  } kCases[] = {
      {"no -plikkonfig",
       "",
       {},
       2,
       "Należy podać plik konfiguracyjny opcją -plikkonfig (journall odczytuje urządzenia z jego \"devices\")"},
      {"a file that does not exist",
       "",
       {"-plikkonfig", dir.File("brak.json")},
       2,
       "Nie można odczytać danych z pliku konfiguracyjnego: nie znaleziono pliku " + dir.File("brak.json")},
      {"a file that is no JSON",
       "{\"devices\": ",
       {"-plikkonfig", conf},
       2,
       "Nie można odczytać danych z pliku konfiguracyjnego: niepoprawny JSON"},
      {"empty devices",
       "{" + fine + ", \"devices\": {}}",
       {"-plikkonfig", conf},
       2,
       "Plik konfiguracyjny " + conf + " nie ma żadnego wpisu urządzenia w \"devices\""},
      {"no devices",
       "{" + fine + "}",
       {"-plikkonfig", conf},
       2,
       "Plik konfiguracyjny " + conf + " nie ma żadnego wpisu urządzenia w \"devices\""},
      {"names the file lacks",
       "",
       {"-plikkonfig", conf, "-konfiguracje", "A,brak,Brak"},
       2,
       "Nie znaleziono w pliku konfiguracyjnym wpisów: brak, Brak (-konfiguracje; wielkość liter ma znaczenie)"},
      {"an empty name",
       "",
       {"-plikkonfig", conf, "-konfiguracje", "A,,B"},
       2,
       "Niewłaściwa lista wpisów -konfiguracje -> A,,B : pusta nazwa wpisu (nazwy rozdziela się pojedynczymi "
       "przecinkami)"},
      {"-naraz 0",
       "",
       {"-plikkonfig", conf, "-naraz", "0"},
       2,
       "Niewłaściwa liczba jednoczesnych odczytów -naraz -> 0 dopuszczalne: od 1 do 32"},
      {"-naraz 33",
       "",
       {"-plikkonfig", conf, "-naraz", "33"},
       2,
       "Niewłaściwa liczba jednoczesnych odczytów -naraz -> 33 dopuszczalne: od 1 do 32"},
      {"an argument that is no option",
       "",
       {"-plikkonfig", conf, "konf.json"},
       2,
       "Nieoczekiwany argument: konf.json (journall przyjmuje tylko opcje; plik konfiguracyjny podaje się opcją "
       "-plikkonfig)"},
      {"a bad level",
       "",
       {"-plikkonfig", conf, "-poziomlogu", "GŁOŚNO"},
       2,
       "Niewłaściwy poziom informacji diagnostycznych -> GŁOŚNO dopuszczalne: ERROR,WARN,INFO,DEBUG,TRACE"},
      {"two entries naming one archive", "", {"-plikkonfig", conf}, 1, both_one},
      {"two entries naming one archive, the second among those named",
       "",
       {"-plikkonfig", conf, "-konfiguracje", "B,A"},
       1,
       both_one},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!c.config.empty()) {
      WriteFileBytes(conf, c.config);
    } else {
      // "A" and "B" name one archive file, spelt two ways.
      WriteConfig(conf, "",
                  {{"A", UdpEntry(port, same)},
                   {"B", UdpEntry(port, dir.path() + Env::Default()->PathSeparator() + "." +
                                            Env::Default()->PathSeparator() + "jedno.zip")},
                   {"C", UdpEntry(port, dir.File("inne.zip"))}});
    }
    ProcessResult r = testing::RunProgram("journall", c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    // One line: the refusal (a decoder's error text only begins as given).
    EXPECT_EQ(r.out.substr(0, c.line.size()), c.line) << r.out;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_FALSE(testing::FileExists(same));
  }
  uint8_t buf[2000];
  size_t n = 0;
  std::string from;
  EXPECT_TRUE(quiet->ReceiveFrom(buf, sizeof buf, &n, &from, std::chrono::milliseconds(10)).IsTimeout())
      << "a device was contacted";
}

TEST(JournallTest, ASingleEntryIsReadAsJournfetchAloneReadsIt) {
  // Two entries for one device, each with its own archive: one read by
  // journfetch alone, the other through journall.
  TestDevice dev(FleetDevice("ABC 00000001", 1));
  TempDir dir;
  std::string conf = dir.File("konf.json"), alone = dir.File("sam.zip"), through = dir.File("przez.zip");
  WriteConfig(conf, "", {{"Sam", UdpEntry(dev.port(), alone)}, {"Przez", UdpEntry(dev.port(), through)}});
  ProcessResult single = testing::RunProgram("journfetch", {"-plikkonfig", conf, "-konfiguracja", "Sam"});
  ASSERT_EQ(single.exit_code, 0) << single.out;
  ProcessResult all = testing::RunProgram("journall", {"-plikkonfig", conf, "-konfiguracje", "Przez"});
  ASSERT_EQ(all.exit_code, 0) << all.out << all.err;
  // journfetch's whole lines, its progress lines left out.
  std::string whole;
  for (const std::string& line : Lines(single.out)) {
    std::string last = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    whole += std::regex_replace(last, std::regex("Sam|sam\\.zip"), "X") + "\n";
  }
  std::string through_lines;
  for (const std::string& line : ChildLines(all.out, "Przez")) {
    through_lines += std::regex_replace(line, std::regex("Przez|przez\\.zip"), "X") + "\n";
  }
  EXPECT_EQ(through_lines, whole);
  // The same archive, byte for byte.
  EXPECT_TRUE(ReadFileBytes(alone) == ReadFileBytes(through));
  EXPECT_EQ(ReadArchive(through).entries.size(), size_t{kFiles} + 2);
}

TEST(JournallTest, OneDeviceInTwoEntriesIsServedByTheArchivesLock) {
  // Replies held back, so that the first readout still holds the archive
  // when the second comes to it.
  TestDevice dev(FleetDevice("ABC 00000001", 1, 60), testing::SlowReplies(3));
  TempDir dir;
  std::string conf = dir.File("konf.json");
  WriteConfig(conf, "\"katalog\": " + JsonQuote(dir.path()),
              {{"Kasa1", UdpEntry(dev.port())}, {"Kasa1 jeszcze raz", UdpEntry(dev.port())}});
  std::string archive = dir.File("ABC_00000001__.zip");
  ProcessResult r = testing::RunProgram("journall", {"-plikkonfig", conf});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  std::string first = NoTime(SummaryOf(r.out, "Kasa1")), second = NoTime(SummaryOf(r.out, "Kasa1 jeszcze raz"));
  // Which of the two came first is the race's; the other says whose archive it met.
  if (first.find("BŁĄD") != std::string::npos) std::swap(first, second);
  EXPECT_EQ(first.substr(first.find(": ") + 2), "pobrano plików: 66; archiwum: " + archive + "; czas T") << r.out;
  EXPECT_EQ(second.substr(second.find(": ") + 2),
            "BŁĄD: " + ArchiveInUseText(archive) + " (to samo archiwum odczytywał w tym uruchomieniu wpis " +
                (second.rfind("Kasa1 jeszcze raz", 0) == 0 ? "Kasa1" : "Kasa1 jeszcze raz") +
                ": to samo urządzenie jest w dwóch wpisach pliku konfiguracyjnego); archiwum: " + archive + "; czas T")
      << r.out;
  EXPECT_TRUE(ReadArchive(archive).ok);
}

// journall copied into a folder of its own beside the scripted stand-in
// for journfetch (tests/platform/child-helper.cc), and a configuration
// whose entries run `<entry>.script`.
class ScriptedRun {
 public:
  ScriptedRun()
      : programs_(PolishFolder(dir_, "Program")), config_(Join(PolishFolder(dir_, "Konfiguracja"), "k.json")) {
    std::string exe = testing::OnWindows() ? ".exe" : "";
    auto copy = [](const std::string& from, const std::string& to) {
      fs::copy_file(testing::U8(from), testing::U8(to), fs::copy_options::overwrite_existing);
      fs::permissions(testing::U8(to), fs::perms::owner_all, fs::perm_options::add);
    };
    copy(testing::ProgramPath("journall"), Join(programs_, "journall" + exe));
    copy(testing::ProgramPath("child_helper"), Join(programs_, "journfetch" + exe));
  }
  void Add(const std::string& entry, const std::string& script) {
    entries_.push_back({entry, "\"rodzaj\": \"IP\""});
    WriteFileBytes(Join(Folder(), entry + ".script"), script);
  }
  ProcessResult Run(const std::vector<std::string>& more = {}) {
    WriteConfig(config_, "", entries_);
    std::vector<std::string> argv = {Join(programs_, std::string("journall") + (testing::OnWindows() ? ".exe" : "")),
                                     "-plikkonfig", config_};
    argv.insert(argv.end(), more.begin(), more.end());
    ProcessResult r;
    Status s = RunProcess(argv, "", "", &r);
    if (!s.ok()) r.err = s.message();
    return r;
  }
  std::string Folder() const { return config_.substr(0, config_.size() - std::string("k.json").size() - 1); }
  std::string Notes() const { return ReadFileBytes(Join(Folder(), "notes.txt")); }

 private:
  TempDir dir_;
  std::string programs_, config_;
  std::vector<Entry> entries_;
};

TEST(JournallTest, ASlowDeviceIsOvertakenAndACrashTakesOnlyItsOwnDevice) {
  ScriptedRun run;
  // A device that does not answer: its readout waits out its budget, then fails.
  run.Add("Cicha",
          "out Odczytuję listę plików z urządzenia\nsleep 3000\n"
          "out Błąd wykonania:  Przeszukiwanie katalogu nie powiodło się: FMEM, błąd 11\nexit 1\n");
  for (std::string name : {"Szybka1", "Szybka2"}) {
    run.Add(name,
            "out Odczytuję listę plików z urządzenia\nraw Odnaleziono: 5       \\r\n"
            "out Plików do pobrania: 2, Plików do pominięcia: 3\nout Zakończono poprawnie\n");
  }
  run.Add("Awaria", "out Odczytuję listę plików z urządzenia\nerr time=\"...\" level=debug msg=biblioteka\ncrash\n");
  run.Add("Gadatliwa", "big 200000\nexit 1\n");
  ProcessResult r = run.Run();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The quick ones end while the slow one still waits.
  size_t slow_end = r.out.find("Cicha: Błąd wykonania:");
  EXPECT_LT(r.out.find("Szybka1: Zakończono poprawnie"), slow_end);
  EXPECT_LT(r.out.find("Szybka2: Zakończono poprawnie"), slow_end);
  EXPECT_EQ(NoTime(SummaryOf(r.out, "Cicha")),
            "Cicha: BŁĄD: Przeszukiwanie katalogu nie powiodło się: FMEM, błąd 11; archiwum: nieustalone; czas T");
  EXPECT_EQ(NoTime(SummaryOf(r.out, "Szybka2")), "Szybka2: pobrano plików: 2; archiwum: nieustalone; czas T");
  std::string crash = SummaryOf(r.out, "Awaria");
  EXPECT_EQ(crash.rfind("Awaria: BŁĄD: program journfetch zakończył działanie awaryjnie (kod wyjścia ", 0), 0u)
      << crash;
  // (Wine's debugger prints its own report of the crash on the child's
  // output: a last line of its own there.)
  EXPECT_NE(
      crash.find(testing::OnWindows() ? "; ostatni wypisany wiersz: "
                                      : "; ostatni wypisany wiersz: Odczytuję listę plików z urządzenia; archiwum"),
      std::string::npos)
      << crash;
  EXPECT_NE(r.err.find("Awaria: time=\"...\" level=debug msg=biblioteka\n"), std::string::npos) << r.err;
  // A line without end is cut into whole pieces, each with its entry.
  std::vector<std::string> chatty = ChildLines(r.out, "Gadatliwa");
  ASSERT_EQ(chatty.size(), 4u);
  size_t total = 0;
  for (const std::string& piece : chatty) total += piece.size();
  EXPECT_EQ(total, 200000u);
  EXPECT_NE(r.out.find("Podsumowanie: urządzeń 5, z nowymi plikami 2, bez nowych plików 0, z błędem 3, "),
            std::string::npos);
}

TEST(JournallTest, NoMoreChildrenRunAtOnceThanAllowed) {
  // Each child lasts long enough that the next ones start before it ends
  // (under Wine a start takes some 300 ms).
  for (int at_once : {1, 3}) {
    SCOPED_TRACE(at_once);
    ScriptedRun run;
    std::vector<std::string> names;
    for (int i = 1; i <= 4; ++i) {
      names.push_back("Kasa" + std::to_string(i));
      run.Add(names.back(), "note +" + names.back() + "\nsleep 800\nnote -" + names.back() +
                                "\nout Plików do pobrania: 0, Plików do pominięcia: 1\n");
    }
    ProcessResult r = run.Run({"-naraz", std::to_string(at_once), "-poziomlogu", "INFO"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    int now = 0, most = 0;
    for (const std::string& note : Lines(run.Notes())) {
      now += note[0] == '+' ? 1 : -1;
      most = std::max(most, now);
    }
    EXPECT_EQ(most, at_once) << run.Notes();
    // Started in the file's order.
    std::vector<std::string> started;
    for (const std::string& line : Lines(r.err)) {
      if (line.find("msg=\"Uruchomiono odczyt urządzenia\"") == std::string::npos) continue;
      size_t at = line.find(" entry=") + 7;
      started.push_back(line.substr(at, line.find(' ', at) - at));
    }
    EXPECT_EQ(started, names);
  }
}

TEST(JournallTest, TheSummaryGoesToGraylogOneMessagePerDevice) {
  TestDevice dev(FleetDevice("ABC 00000001", 1));
  std::unique_ptr<UdpSocket> graylog;
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &graylog).ok());
  std::string address = graylog->LocalAddress();
  TempDir dir;
  std::string conf = dir.File("konf.json");
  WriteConfig(conf, "\"graylog\": \"localhost:" + address.substr(address.rfind(':') + 1) + "\"",
              {{"Dobra", UdpEntry(dev.port(), dir.File("a.zip"))}, {"Zla", "\"rodzaj\": \"XX\""}});
  ProcessResult r = testing::RunProgram("journall", {"-plikkonfig", conf});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The children send their own log; journall's messages are the last three.
  std::vector<std::string> ours;
  for (;;) {
    uint8_t buf[65536];
    size_t n = 0;
    std::string from;
    if (!graylog->ReceiveFrom(buf, sizeof buf, &n, &from, std::chrono::milliseconds(500)).ok()) break;
    std::string json = testing::Gunzip(std::string(reinterpret_cast<char*>(buf), n));
    if (json.find("\"_trelvo\":\"journall\"") != std::string::npos) ours.push_back(json);
  }
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_NE(ours[0].find("\"short_message\":\"Dobra: pobrano plików: 21; archiwum: "), std::string::npos) << ours[0];
  for (const char* field : {"\"_entry\":\"Dobra\"", "\"_files\":21", "\"_result\":\"pobrano\"",
                            "\"_seconds\":", "\"_uniq\":\"ABC 00000001  \"", "\"_exitCode\":0", "\"level\":6"}) {
    EXPECT_NE(ours[0].find(field), std::string::npos) << field << " in " << ours[0];
  }
  for (const char* field : {"\"_entry\":\"Zla\"", "\"_result\":\"błąd\"", "\"_exitCode\":1", "\"level\":3",
                            "\"_error\":\"Niewłaściwy rodzaj połączenia z urządzeniem: XX\""}) {
    EXPECT_NE(ours[1].find(field), std::string::npos) << field << " in " << ours[1];
  }
  for (const char* field : {"\"short_message\":\"Podsumowanie: urządzeń 2,", "\"_devices\":2", "\"_failed\":1",
                            "\"_withNewFiles\":1", "\"_files\":21", "\"_notStarted\":0"}) {
    EXPECT_NE(ours[2].find(field), std::string::npos) << field << " in " << ours[2];
  }
}

}  // namespace
}  // namespace trv
