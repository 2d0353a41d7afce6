// Each device's outcome from its child's end, the summary's lines and
// fields, and the device number read from an archive.
#include <gtest/gtest.h>

#include "common/archive-lock.h"
#include "fleet/fleet-report.h"
#include "tests/support/test-util.h"
#include "zip/writer.h"

namespace trv::fleet {
namespace {

// Builds a started child's end from its printed output. The text goes through the same
// LineSplitter and ChildProgress as live output, and millis of 12345 appears as "12,3 s" in every
// line.
ChildEnd Ended(const std::string& printed, int64_t code, bool interrupted = false) {
  ChildEnd end;
  end.started = true;
  end.exit_code = code;
  end.interrupted = interrupted;
  end.millis = 12345;
  LineSplitter s;
  auto sink = [&](std::string_view text, LineSplitter::Kind kind) { end.progress.Note(text, kind); };
  s.Feed(printed, sink);
  s.Finish(sink);
  return end;
}

// A full successful readout: a new archive /a/K.zip and 46 files to fetch.
const std::string kRead =
    "Użyto konfiguracji: K\nOdczytuję listę plików z urządzenia\nUtworzono plik archiwum: /a/K.zip\n"
    "Wyznaczanie zestawu plików do pobrania\nPlików do pobrania: 46, Plików do pominięcia: 0\nPobieranie plików\n"
    "Zakończono poprawnie\n";

// One case for each kind of child end, pairing the expected result with the exact report line.
TEST(FleetReportTest, EachEndGivesItsLine) {
  ChildEnd not_started;
  ChildEnd no_program;
  no_program.started = true;
  no_program.start_error = "brak pliku";
  const struct {
    ChildEnd end;
    DeviceResult result;
    std::string line;
  } kCases[] = {
      {Ended(kRead, 0), DeviceResult::kFetched, "K: pobrano plików: 46; archiwum: /a/K.zip; czas: 12,3 s"},
      {Ended("Odczytuję zawartość pliku archiwum: /a/K.zip\nPlików do pobrania: 0, Plików do pominięcia: 21\n"
             "Zakończono poprawnie\n",
             0),
       DeviceResult::kNothingNew, "K: bez nowych plików; archiwum: /a/K.zip; czas: 12,3 s"},
      {Ended("Odczytuję listę plików z urządzenia\n"
             "Błąd wykonania:  Przeszukiwanie katalogu nie powiodło się: FMEM, błąd 11\n",
             1),
       DeviceResult::kFailed,
       "K: BŁĄD: Przeszukiwanie katalogu nie powiodło się: FMEM, błąd 11; archiwum: /konf/K.zip; czas: 12,3 s"},
      {Ended("Użyto konfiguracji: K\nNiewłaściwy rodzaj połączenia z urządzeniem: XX\n", 1), DeviceResult::kFailed,
       "K: BŁĄD: Niewłaściwy rodzaj połączenia z urządzeniem: XX; archiwum: /konf/K.zip; czas: 12,3 s"},
      {Ended("Odczytuję listę plików z urządzenia\n", 139), DeviceResult::kFailed,
       "K: BŁĄD: program journfetch zakończył działanie awaryjnie (kod wyjścia 139); ostatni wypisany wiersz: "
       "Odczytuję listę plików z urządzenia; archiwum: /konf/K.zip; czas: 12,3 s"},
      {Ended("", 0xC0000005), DeviceResult::kFailed,
       "K: BŁĄD: program journfetch zakończył działanie awaryjnie (kod wyjścia 0xC0000005); archiwum: /konf/K.zip; "
       "czas: 12,3 s"},
      {Ended("Odczytuję zawartość pliku archiwum: /a/K.zip\nNaciśnięto Ctrl-C, proszę czekać ....\n"
             "Błąd wykonania:  Przerwano na życzenie użytkownika\n",
             1, true),
       DeviceResult::kInterrupted, "K: PRZERWANO (Ctrl-C); archiwum: /a/K.zip; czas: 12,3 s"},
      // Ended by the interruption before its own handler was in place.
      {Ended("", 130, true), DeviceResult::kInterrupted, "K: PRZERWANO (Ctrl-C); archiwum: /konf/K.zip; czas: 12,3 s"},
      // A failure of its own while the run was being interrupted stays one.
      {Ended("Błąd wykonania:  Nie można połączyć się z urządzeniem\n", 1, true), DeviceResult::kFailed,
       "K: BŁĄD: Nie można połączyć się z urządzeniem; archiwum: /konf/K.zip; czas: 12,3 s"},
      {not_started, DeviceResult::kNotStarted, "K: NIE URUCHOMIONO (przerwano Ctrl-C)"},
      {no_program, DeviceResult::kFailed,
       "K: BŁĄD: nie można uruchomić programu journfetch: brak pliku; archiwum: /konf/K.zip; czas: 0,0 s"},
  };
  for (const auto& c : kCases) {
    // "/konf/K.zip" is the archive given for the entry. The cases show it in the line whenever the
    // child printed no archive path, while kFetched and kNothingNew show the /a/K.zip the child
    // printed.
    DeviceOutcome o = JudgeDevice("K", c.end, "/konf/K.zip");
    EXPECT_EQ(o.result, c.result) << c.line;
    EXPECT_EQ(DeviceLine(o), c.line);
  }
}

TEST(FleetReportTest, TheSummaryCountsEveryDevice) {
  std::vector<DeviceOutcome> outcomes = {
      JudgeDevice("A", Ended(kRead, 0), ""),
      JudgeDevice("B", Ended(kRead, 0), ""),
      JudgeDevice("C", Ended("Plików do pobrania: 0, Plików do pominięcia: 9\nZakończono poprawnie\n", 0), ""),
      JudgeDevice("D", Ended("Błąd wykonania:  x\n", 1), ""),
      JudgeDevice("E", ChildEnd(), ""),
  };
  // 61949 ms prints as "61,9 s" in the line and as seconds=62 in the fields. files=92 is the 46
  // fetched by A plus the 46 fetched by B.
  FleetSummary s = Summarize(outcomes, 61949);
  EXPECT_EQ(SummaryLine(s),
            "Podsumowanie: urządzeń 5, z nowymi plikami 2, bez nowych plików 1, z błędem 1, przerwanych 0, "
            "nieuruchomionych 1, pobranych plików 92, czas 61,9 s");
  LogEntry e;
  e.fields = SummaryFields(s);
  std::string fields;
  for (const LogField& f : e.fields) fields += f.key + "=" + f.ValueText() + " ";
  EXPECT_EQ(fields,
            "devices=5 withNewFiles=2 nothingNew=1 failed=1 interrupted=0 notStarted=1 files=92 seconds=62 "
            "millis=61949 ");
  fields.clear();
  for (const LogField& f : DeviceFields(outcomes[3])) fields += f.key + "=" + f.ValueText() + " ";
  // D's error field is the text after "Błąd wykonania:", and its seconds=12 comes from Ended's
  // 12345 ms.
  EXPECT_EQ(fields, "entry=D uniq= result=błąd files=0 seconds=12 millis=12345 archive= exitCode=1 error=x ");
}

// A lock failure on an archive that another entry of the same run read gets that entry's name
// added. A lock held from outside the run keeps the plain lock text.
TEST(FleetReportTest, AnArchiveLockedByAnotherEntryOfTheRunNamesIt) {
  std::string locked = "Błąd wykonania:  " + ArchiveInUseText("/a/K.zip") + "\n";
  std::vector<DeviceOutcome> outcomes = {
      JudgeDevice("Kasa1", Ended(kRead, 0), ""),
      JudgeDevice("Kasa1-kopia", Ended(locked, 1), ""),
      JudgeDevice("Inna", Ended("Błąd wykonania:  " + ArchiveInUseText("/b/L.zip") + "\n", 1), ""),
  };
  // Runs after every outcome is judged, because it matches each lock failure's path against the
  // archives of the other outcomes in the list.
  NoteSharedArchives(&outcomes);
  EXPECT_EQ(DeviceLine(outcomes[1]),
            "Kasa1-kopia: BŁĄD: " + ArchiveInUseText("/a/K.zip") +
                " (to samo archiwum odczytywał w tym uruchomieniu wpis Kasa1: to samo urządzenie jest w dwóch "
                "wpisach pliku konfiguracyjnego); archiwum: /a/K.zip; czas: 12,3 s");
  // Held by a run outside this one: the lock's own text.
  EXPECT_EQ(DeviceLine(outcomes[2]),
            "Inna: BŁĄD: " + ArchiveInUseText("/b/L.zip") + "; archiwum: /b/L.zip; czas: 12,3 s");
}

// A zip with two "device.json" entries: ArchiveUniq must take the uniq from the last one and keep
// its trailing spaces.
TEST(FleetReportTest, TheDeviceNumberComesFromTheArchivesLastDeviceJson) {
  testing::TempDir dir;
  std::string path = dir.File("a.zip");
  {
    std::string bytes;
    zip::StringSink sink(&bytes);
    std::unique_ptr<zip::Writer> w = zip::NewWriter(&sink);
    auto add = [&](const std::string& name, const std::string& data) {
      auto h = std::make_shared<zip::FileHeader>();
      h->Name = name;
      h->Method = zip::kDeflate;
      Result<std::shared_ptr<zip::Sink>> e = w->CreateHeader(h);
      ASSERT_TRUE(e.ok());
      ASSERT_TRUE((*e)->Write(data.data(), data.size()).ok());
    };
    add("device.json", "{\"uniq\": \"OLD 1\"}");
    add("1/EJ0/DOC/1.XML", "<doc/>");
    add("device.json", "{\"comm\": null, \"uniq\": \"ABC 12345678  \", \"name\": \"Kasa\"}");
    ASSERT_TRUE(w->Close().ok());
    testing::WriteFileBytes(path, bytes);
  }
  EXPECT_EQ(ArchiveUniq(path), "ABC 12345678  ");
  // A missing file and a file that is not a zip both give an empty uniq, not an error.
  EXPECT_EQ(ArchiveUniq(dir.File("brak.zip")), "");
  testing::WriteFileBytes(dir.File("nie.zip"), "to nie jest archiwum");
  EXPECT_EQ(ArchiveUniq(dir.File("nie.zip")), "");
}

}  // namespace
}  // namespace trv::fleet
