// journcheck's account of the journal in each archive: the numbering per
// volume with its gaps, the newest document and its age, -maxwiek, and
// what reaches the monitors (the line, -json, GELF). The archives are the
// agent's own, read out of emulated devices; journcheck runs as a program
// (journcheck.exe under Wine in the Windows build), and in-process where
// its clock is set by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <nlohmann/json.hpp>

#include "check/journal-check.h"
#include "check/journcheck.h"
#include "common/logger.h"
#include "emulator/sample-device.h"
#include "tests/readout/readout-test-util.h"
#include "tests/support/gelf-receive.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace {

using namespace trv::testing;
using json = nlohmann::json;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The line journcheck printed for an archive.
std::string LineOf(const std::string& out, const std::string& path) {
  // Finds the first place where the path is followed by ": ", so the result starts at the path
  // itself rather than at the start of its line. An empty string means journcheck never reported
  // that archive, and the later Contains checks then fail while showing the empty line.
  size_t at = out.find(path + ": ");
  if (at == std::string::npos) return "";
  // If no line feed follows, find gives npos and npos minus at still covers the rest of the
  // output, so a last line without a newline is kept whole.
  return out.substr(at, out.find('\n', at) - at);
}

// The archive's object of a JSON report.
json ArchiveJson(const std::string& report_path, const std::string& archive) {
  // Parses the whole report again on each call and picks the first object in "archiwa" whose
  // "plik" equals the path exactly.
  json j = json::parse(ReadFileBytes(report_path));
  for (const json& a : j["archiwa"]) {
    if (a["plik"] == archive) return a;
  }
  // A null json rather than an object, so the callers' is_object() assertion catches an archive
  // missing from the report.
  return json();
}

// "2023-11-14 23:00:20": a device time as the machine's local clock shows it.
std::string LocalText(int64_t unix_seconds) {
  std::string s = TimePoint::FromUnix(unix_seconds, 0, Zone::Local()).ClockText();
  // ClockText separates date and time with 'T'. journcheck's line prints a space there instead, as
  // in the example above.
  s[s.find('T')] = ' ';
  return s;
}

// The time an agent's archive records for a device time: the clock the
// machine's local zone shows, kept as UTC.
std::string RecordedRfc3339(int64_t unix_seconds) {
  // The local wall-clock text is labelled "Z" unchanged, with no offset applied. This matches the
  // "najnowszy" field and the GELF "_newest" field, which keep the device time that way.
  std::string s = TimePoint::FromUnix(unix_seconds, 0, Zone::Local()).ClockText();
  return s + "Z";
}

// Calendar days from the local date of `unix_seconds` to today's.
int64_t DaysAgo(int64_t unix_seconds) {
  // Counts whole local calendar days between the two dates, not 24-hour periods. A document at
  // 23:30 seen at 00:10 the next day is one day old.
  Civil a = TimePoint::FromUnix(unix_seconds, 0, Zone::Local()).ToCivil();
  Civil b = TimePoint::Now().ToCivil();
  return DaysFromCivil(b.year, b.month, b.day) - DaysFromCivil(a.year, a.month, a.day);
}

// Zero-padded to eight digits: Doc(5) is "EJ0/DOC/00000005.XML". Removing or reading a document
// needs this exact name.
std::string Doc(int number) { return Format("EJ0/DOC/%08d.XML", number); }

// Documents first_doc through first_doc + documents - 1 of one volume, starting at base_time. Each
// row below relies on that numbering to predict its gaps.
SampleDeviceOptions Device(uint32_t volume, uint32_t first_doc, int documents, int64_t base_time = 1700000000) {
  SampleDeviceOptions o;
  o.volume = volume;
  o.first_doc = first_doc;
  o.documents = documents;
  o.doc_size_min = 100;
  o.doc_size_max = 400;
  o.base_time = base_time;
  return o;
}

// One readout of the device into the archive, optionally limited to a
// range of document numbers.
void Readout(const TestDevice& device, const std::string& archive, int64_t from = 0, int64_t to = 0) {
  ReadoutParams p = Params(device, archive);
  p.DeviceName = "Kasa 1";
  // The range is only set for from > 0, and it is inclusive at both ends. Ranges 8-9 and 15-20
  // read 2 + 6 = 8 documents.
  if (from > 0) {
    p.RangeNum = true;
    p.NumFrom = from;
    p.NumTo = to;
  }
  RunResult r = RunReadout(p);
  // An ASSERT here ends only this helper. The test that called it goes on with whatever archive
  // was written.
  ASSERT_TRUE(r.status.ok()) << r.status.message() << r.out;
}

// One row of the table: how its archive is made (returning the device
// time of the newest numbered document, 0 for none), the journal part of
// its line up to the newest document, and the volumes of its JSON report.
struct Row {
  const char* name;
  std::function<int64_t(const std::string& archive)> make;
  std::string journal;
  json volumes;
  // The old-layout row overrides this with the number without trailing spaces, and the row without
  // a journal overrides it with an empty string.
  std::string uniq = "ABC 12345678  ";  // as device.json gives it
};

json Volume(int64_t volume, json first, json last, int64_t documents, json descriptor_first, uint64_t missing,
            json first_missing, int64_t foreign) {
  // The keys follow the report's own order. A null descriptor_first stands for a descriptor that
  // gives no first number, and first_missing is the list of the first missing numbers.
  return {{"wolumin", volume},
          {"pierwszy", first},
          {"ostatni", last},
          {"dokumenty", documents},
          {"pierwszyWgDeskryptora", descriptor_first},
          {"brakujace", missing},
          {"brakujacePierwsze", first_missing},
          {"inneNazwy", foreign}};
}

const std::vector<Row>& Rows() {
  // Built once on first use. Each make lambda does its readouts only when the test calls it, so
  // every row gets a fresh archive.
  static const std::vector<Row> kRows = {
      {"no gap",
       [](const std::string& archive) {
         TestDevice d(Device(1, 1, 20));
         Readout(d, archive);
         return d.MTime(Doc(20));
       },
       "dziennik: wolumin 1: numery 1 - 20 (pierwszy wg deskryptora: 1), dokumentów: 20, brakujących: 0",
       {Volume(1, 1, 20, 20, 1, 0, json::array(), 0)}},
      {"a gap in the middle",
       [](const std::string& archive) {
         TestDevice d(Device(1, 1, 20));
         // Four of twenty removed: the range stays 1-20, with 16 documents and 4 missing.
         for (int n : {5, 6, 7, 12}) d.Remove(Doc(n));
         Readout(d, archive);
         return d.MTime(Doc(20));
       },
       "dziennik: wolumin 1: numery 1 - 20 (pierwszy wg deskryptora: 1), dokumentów: 16, brakujących: 4 "
       "(5, 6, 7, 12)",
       {Volume(1, 1, 20, 16, 1, 4, {5, 6, 7, 12}, 0)}},
      {"missing at the start by the descriptor",
       [](const std::string& archive) {
         TestDevice d(Device(1, 101, 20));
         // The device holds 101-120. With 101-103 gone, the names start at 104, but the descriptor
         // still says 101, so the three numbers before the first name count as missing.
         for (int n : {101, 102, 103}) d.Remove(Doc(n));
         Readout(d, archive);
         return d.MTime(Doc(120));
       },
       "dziennik: wolumin 1: numery 104 - 120 (pierwszy wg deskryptora: 101), dokumentów: 17, brakujących: 3 "
       "(101, 102, 103)",
       {Volume(1, 104, 120, 17, 101, 3, {101, 102, 103}, 0)}},
      {"two volumes, the second with a gap",
       [](const std::string& archive) {
         TestDevice first(Device(1, 1, 20));
         Readout(first, archive);
         // The second device writes into the same archive with a later base time. That makes its
         // document 40 the newest one the line must show.
         TestDevice second(Device(2, 21, 20, 1700100000));
         second.Remove(Doc(30));
         Readout(second, archive);
         return second.MTime(Doc(40));
       },
       "dziennik: wolumin 1: numery 1 - 20 (pierwszy wg deskryptora: 1), dokumentów: 20, brakujących: 0; "
       "wolumin 2: numery 21 - 40 (pierwszy wg deskryptora: 21), dokumentów: 19, brakujących: 1 (30)",
       {Volume(1, 1, 20, 20, 1, 0, json::array(), 0), Volume(2, 21, 40, 19, 21, 1, {30}, 0)}},
      {"numbering that restarts on a new volume",
       [](const std::string& archive) {
         TestDevice first(Device(1, 1, 20));
         Readout(first, archive);
         // Volume 2 starts again at 1. Numbers are counted per volume, so 1-15 are neither
         // duplicates of volume 1 nor gaps.
         TestDevice second(Device(2, 1, 15, 1700100000));
         Readout(second, archive);
         return second.MTime(Doc(15));
       },
       "dziennik: wolumin 1: numery 1 - 20 (pierwszy wg deskryptora: 1), dokumentów: 20, brakujących: 0; "
       "wolumin 2: numery 1 - 15 (pierwszy wg deskryptora: 1), dokumentów: 15, brakujących: 0",
       {Volume(1, 1, 20, 20, 1, 0, json::array(), 0), Volume(2, 1, 15, 15, 1, 0, json::array(), 0)}},
      {"foreign names under DOC, newer than every document",
       [](const std::string& archive) {
         TestDevice d(Device(1, 1, 20));
         // These names are dated forty days after document 20. Since the row still returns
         // document 20's time, names that are not documents must not move the newest document.
         int64_t later = d.MTime(Doc(20)) + 86400 * 40;
         d.Write("EJ0/DOC/INDEKS.TXT", "spis", later);
         // Number zero and a prefixed name both count among the three other names, not as
         // documents.
         d.Write("EJ0/DOC/00000000.XML", "<doc/>", later);
         d.Write("EJ0/DOC/KOPIA.00000021.XML", "<doc/>", later);
         Readout(d, archive);
         return d.MTime(Doc(20));
       },
       "dziennik: wolumin 1: numery 1 - 20 (pierwszy wg deskryptora: 1), dokumentów: 20, brakujących: 0, innych "
       "plików w EJ0/DOC: 3",
       {Volume(1, 1, 20, 20, 1, 0, json::array(), 3)}},
      {"readouts limited to number ranges",
       [](const std::string& archive) {
         TestDevice d(Device(1, 1, 20));
         // Only 8-9 and 15-20 are read. That gives 12 missing (1-7 and 10-14), of which the line
         // lists ten and then "...".
         Readout(d, archive, 8, 9);
         Readout(d, archive, 15, 20);
         return d.MTime(Doc(20));
       },
       "dziennik: wolumin 1: numery 8 - 20 (pierwszy wg deskryptora: 1), dokumentów: 8, brakujących: 12 "
       "(1, 2, 3, 4, 5, 6, 7, 10, 11, 12, ...)",
       {Volume(1, 8, 20, 8, 1, 12, {1, 2, 3, 4, 5, 6, 7, 10, 11, 12}, 0)}},
      {"an old-type medium, whose descriptor gives no first number",
       [](const std::string& archive) {
         // Numbers 5-24. With 10 removed there are 19 documents and 1 missing, and the volume's
         // descriptor_first is null.
         SampleDeviceOptions o = Device(3, 5, 20);
         o.old_layout = true;
         o.uniq = "ABC 12345678";
         TestDevice d(o);
         d.Remove(Doc(10));
         Readout(d, archive);
         return d.MTime(Doc(24));
       },
       "dziennik: wolumin 3: numery 5 - 24, dokumentów: 19, brakujących: 1 (10)",
       {Volume(3, 5, 24, 19, nullptr, 1, {10}, 0)},
       "ABC 12345678"},
      {"an archive without any journal",
       [](const std::string& archive) {
         TestDevice d(Device(1, 1, 20));
         d.Remove("EJ0/TRELVO.DAT");  // without a descriptor the journal is left out
         Readout(d, archive);
         // No numbered document, so 0. The test then expects nothing after "dziennik: brak" and
         // null age fields.
         return int64_t{0};
       },
       "dziennik: brak", json::array(), ""},
  };
  return kRows;
}

TEST(JournalCheck, EachArchivesNumberingGapsAndNewestDocumentReachTheLineAndTheJson) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    TempDir t;
    std::string archive = t.File("kasa.zip"), report = t.File("raport.json");
    // Builds this row's archive and gets the newest document's device time, or 0 when there is
    // none.
    int64_t newest = row.make(archive);
    // The age is taken both before and after the run, so a local midnight passing while journcheck
    // runs still matches one of the two.
    int64_t age_before = newest ? DaysAgo(newest) : 0;
    ProcessResult r = RunProgram("journcheck", {"-json", report, archive});
    int64_t age_after = newest ? DaysAgo(newest) : 0;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    std::string line = LineOf(r.out, archive);
    EXPECT_TRUE(Contains(line, archive + ": nienaruszone - wpisów: ")) << line;
    // The journal part must follow "; ". rest is everything after it, skipping the two separator
    // characters.
    size_t at = line.find("; " + row.journal);
    ASSERT_NE(at, std::string::npos) << line;
    std::string rest = line.substr(at + 2 + row.journal.size());
    json a = ArchiveJson(report, archive);
    ASSERT_TRUE(a.is_object()) << ReadFileBytes(report);
    EXPECT_EQ(a["stan"], "nienaruszone");
    EXPECT_EQ(a["nieaktualne"], nullptr);
    EXPECT_EQ(a["unikatowy"], row.uniq);
    EXPECT_EQ(a["nazwa"], "Kasa 1");
    const json& j = a["dziennik"];
    EXPECT_EQ(j["woluminy"], row.volumes) << j.dump();
    // The archive-level totals must equal the sums over its volumes.
    int64_t documents = 0, foreign = 0;
    uint64_t missing = 0;
    for (const json& v : row.volumes) {
      documents += v["dokumenty"].get<int64_t>();
      missing += v["brakujace"].get<uint64_t>();
      foreign += v["inneNazwy"].get<int64_t>();
    }
    EXPECT_EQ(j["dokumenty"], documents);
    EXPECT_EQ(j["brakujace"], missing);
    EXPECT_EQ(j["inneNazwy"], foreign);
    json summary = json::parse(ReadFileBytes(report))["podsumowanie"];
    EXPECT_EQ(summary["brakujace"], missing);
    // With one archive, "zLukami" is 1 exactly when any number is missing.
    EXPECT_EQ(summary["zLukami"], missing > 0 ? 1 : 0);
    // Without -maxwiek neither field is set, so both are null rather than false or zero.
    EXPECT_EQ(summary["nieaktualne"], nullptr);
    EXPECT_EQ(summary["maksWiekDni"], nullptr);
    EXPECT_TRUE(Contains(r.out, "Podsumowanie: archiwów 1, nienaruszonych 1, uszkodzonych 0, niesprawdzonych 0\n"))
        << r.out;

    if (newest == 0) {
      EXPECT_EQ(rest, "");
      EXPECT_EQ(j["najnowszy"], nullptr);
      EXPECT_EQ(j["wiekDni"], nullptr);
      continue;
    }
    std::string head = "; najnowszy dokument dziennika: " + LocalText(newest) + ", wiek w dniach: ";
    ASSERT_EQ(rest.substr(0, head.size()), head) << line;
    // Only the number is read back. Either age taken around the run is accepted, and the JSON must
    // hold the same value.
    int64_t age = std::stoll(rest.substr(head.size()));
    EXPECT_TRUE(age == age_before || age == age_after) << age;
    EXPECT_EQ(j["wiekDni"], age);
    EXPECT_EQ(j["najnowszy"], RecordedRfc3339(newest));
  }
}

// Two devices into one folder of automatically named archives: one whose
// clock stood years back, one current.
class MaxAge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    int64_t now = TimePoint::Now().Unix();
    // One device's clock stands far in the past. The other's newest document is about three hours
    // old, so only the first can exceed a 30-day limit.
    SampleDeviceOptions past = Device(1, 1, 20, 1500000000);
    past.uniq = "ABC 00000001";
    SampleDeviceOptions current = Device(1, 1, 20, now - 3 * 3600);
    current.uniq = "ABC 00000002";
    for (const SampleDeviceOptions& o : {past, current}) {
      TestDevice d(o);
      // An empty archive path with ArchivesFolder set lets the readout name the archive itself
      // from the device's number, as the two names below show.
      ReadoutParams p = Params(d, "");
      p.ArchivesFolder = dir_->path();
      RunResult r = RunReadout(p);
      ASSERT_TRUE(r.status.ok()) << r.status.message();
    }
    // The new layout stores the number in 14 characters, spaces after it.
    past_ = new std::string(dir_->File("ABC_00000001__.zip"));
    current_ = new std::string(dir_->File("ABC_00000002__.zip"));
    ASSERT_TRUE(FileExists(*past_) && FileExists(*current_));
  }
  static void TearDownTestSuite() {
    delete past_;
    delete current_;
    delete dir_;
  }

  static TempDir* dir_;
  static std::string *past_, *current_;
};

TempDir* MaxAge::dir_ = nullptr;
std::string* MaxAge::past_ = nullptr;
std::string* MaxAge::current_ = nullptr;

TEST_F(MaxAge, AnArchiveOlderThanTheLimitIsStaleAndEndsTheRunWithOne) {
  TempDir t;
  std::string report = t.File("raport.json");
  // With -katalog, every archive in the folder is checked. One stale archive is enough for exit
  // code 1, even though both are intact.
  ProcessResult r = RunProgram("journcheck", {"-maxwiek", "30", "-json", report, "-katalog", dir_->path()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::string past = LineOf(r.out, *past_), current = LineOf(r.out, *current_);
  EXPECT_TRUE(Contains(past, ": nienaruszone, NIEAKTUALNE (dopuszczalny wiek w dniach: 30) - wpisów: ")) << past;
  EXPECT_TRUE(
      Contains(past, "; najnowszy dokument dziennika: " + LocalText(1500000000 + 26 * 60) + ", wiek w dniach: "))
      << past;
  EXPECT_TRUE(Contains(current, ": nienaruszone - wpisów: ")) << current;
  EXPECT_FALSE(Contains(current, "NIEAKTUALNE")) << current;
  EXPECT_TRUE(Contains(r.out,
                       "Podsumowanie: archiwów 2, nienaruszonych 2, uszkodzonych 0, niesprawdzonych 0, "
                       "nieaktualnych 1\n"))
      << r.out;
  json p = ArchiveJson(report, *past_), c = ArchiveJson(report, *current_);
  EXPECT_EQ(p["nieaktualne"], true);
  EXPECT_EQ(c["nieaktualne"], false);
  EXPECT_GT(p["dziennik"]["wiekDni"].get<int64_t>(), 30);
  // The current device's documents are hours old, so its age is 0 or 1 depending on local
  // midnight.
  EXPECT_LE(c["dziennik"]["wiekDni"].get<int64_t>(), 1);
  json summary = json::parse(ReadFileBytes(report))["podsumowanie"];
  EXPECT_EQ(summary["nieaktualne"], 1);
  EXPECT_EQ(summary["maksWiekDni"], 30);

  // Checked one at a time, only the stale archive sets the exit code.
  r = RunProgram("journcheck", {"-maxwiek", "30", *current_});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  r = RunProgram("journcheck", {"-maxwiek", "30", *past_});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // Without the limit nothing is stale; a limit above its age passes too.
  r = RunProgram("journcheck", {"-katalog", dir_->path()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(Contains(r.out, "NIEAKTUALNE")) << r.out;
  EXPECT_TRUE(Contains(r.out, "niesprawdzonych 0\n")) << r.out;
  // The "-maxwiek=100000" form is taken the same as a separate value.
  r = RunProgram("journcheck", {"-maxwiek=100000", "-katalog", dir_->path()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(MaxAge, ADamagedStaleArchiveSaysBothAndAnArchiveWithoutJournalIsStale) {
  TempDir t;
  // Bytes flipped inside the first document's data: the directory still
  // reads, the entry does not.
  std::string bytes = ReadFileBytes(*past_);
  // This finds the first occurrence of the name in the bytes. Flipping eight bytes from 40 past it
  // spoils that entry while the archive's listing still reads.
  size_t doc = bytes.find("1/EJ0/DOC/00000002.XML");
  ASSERT_NE(doc, std::string::npos);
  // XOR with 0x55 changes every bit pattern, so no flipped byte keeps its value.
  for (size_t i = doc + 40; i < doc + 48; ++i) bytes[i] ^= 0x55;
  std::string damaged = t.File("uszkodzone.zip");
  WriteFileBytes(damaged, bytes);
  TestDevice d(Device(1, 1, 20, TimePoint::Now().Unix() - 3600));
  // Without the descriptor the readout keeps no journal. With a limit that archive has no age at
  // all, so it counts as stale.
  d.Remove("EJ0/TRELVO.DAT");
  std::string bare = t.File("bez-dziennika.zip");
  Readout(d, bare);

  ProcessResult r = RunProgram("journcheck", {"-maxwiek", "30", damaged, bare, *current_});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(LineOf(r.out, damaged), ": USZKODZONE, NIEAKTUALNE (dopuszczalny wiek w dniach: 30) - "))
      << r.out;
  EXPECT_TRUE(Contains(LineOf(r.out, damaged), "; najnowszy dokument dziennika: ")) << r.out;
  EXPECT_TRUE(Contains(LineOf(r.out, bare), ": nienaruszone, NIEAKTUALNE (dopuszczalny wiek w dniach: 30) - "))
      << r.out;
  EXPECT_TRUE(Contains(LineOf(r.out, bare), "; dziennik: brak")) << r.out;
  // Three archives: the bare one and the current one are intact, the damaged one is not. Two are
  // stale, the damaged one and the one without a journal.
  EXPECT_TRUE(Contains(r.out, "nienaruszonych 2, uszkodzonych 1, niesprawdzonych 0, nieaktualnych 2\n")) << r.out;
  // The archive without a journal is current for nobody but is intact.
  r = RunProgram("journcheck", {bare});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(JournalCheckCli, TheAgeLimitIsANumberOfDaysFromZeroUp) {
  TempDir t;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-maxwiek", "-1", "a.zip"}, "Niewłaściwa liczba dni -maxwiek -> -1 dopuszczalne: 0 lub więcej\n"},
      {{"-maxwiek", "siedem", "a.zip"}, ""},
      {{"-maxwiek", "99999999999999999999", "a.zip"}, ""},
      {{"-maxwiek"}, ""},
  };
  for (const Case& c : cases) {
    // With a single argument the index is 1 % 1 = 0, so the trace shows "-maxwiek". Otherwise it
    // shows the rejected value.
    SCOPED_TRACE(c.args[1 % c.args.size()]);
    // a.zip is never made, and every case must end with code 2. A negative number gets its own
    // line on standard output, while the other cases print usage on standard error.
    ProcessResult r = RunProgram("journcheck", c.args, t.path());
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
    } else {
      EXPECT_TRUE(Contains(r.err, "Użycie journcheck")) << r.err;
    }
  }
  ProcessResult help = RunProgram("journcheck", {"-h"}, t.path());
  EXPECT_TRUE(Contains(help.err,
                       "  -maxwiek int\n    \tArchiwum, którego najnowszy dokument dziennika jest starszy niż "
                       "tyle dni, jest nieaktualne\n"))
      << help.err;
}

// Each archive's message, then the summary, as a Graylog server on
// loopback receives them.
TEST_F(MaxAge, EachArchiveAndTheSummaryReachGraylogWithTheirFields) {
  TempDir t;
  std::string gap = t.File("luka.zip");
  {
    TestDevice d(Device(1, 1, 20, TimePoint::Now().Unix() - 3600));
    // Two numbers missing from one volume give 18 documents, "_missing" 2 and "_firstMissing" "1:
    // 4, 9".
    for (int n : {4, 9}) d.Remove(Doc(n));
    Readout(d, gap);
  }
  std::unique_ptr<UdpSocket> server;
  // Port 0 takes any free loopback port. Its address goes to -graylog, so the test receives what
  // journcheck sends.
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &server).ok());
  ProcessResult r = RunProgram("journcheck", {"-graylog", server->LocalAddress(), "-maxwiek", "30", *past_, gap});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::vector<json> m;
  // The messages are expected in the order of the archives on the command line, then the summary,
  // each one gzip-compressed.
  for (int i = 0; i < 3; ++i) {
    Received got = ReceiveMessage(server.get());
    ASSERT_FALSE(got.compressed.empty()) << "message " << i;
    m.push_back(json::parse(Gunzip(got.compressed)));
  }
  const json& stale = m[0];
  EXPECT_EQ(stale["_trelvo"], "journcheck");
  EXPECT_EQ(stale["short_message"], LineOf(r.out, *past_));
  EXPECT_EQ(stale["_archive"], *past_);
  EXPECT_EQ(stale["_uniq"], "ABC 00000001  ");
  EXPECT_EQ(stale["_status"], "nienaruszone");
  // In an archive's message "_stale" is the text "true" or "false". In the summary "_stale" is the
  // count of stale archives.
  EXPECT_EQ(stale["_stale"], "true");
  EXPECT_EQ(stale["_maxAgeDays"], 30);
  EXPECT_GT(stale["_ageDays"].get<int64_t>(), 30);
  EXPECT_EQ(stale["_newest"], RecordedRfc3339(1500000000 + 26 * 60));
  EXPECT_EQ(stale["_missing"], 0);
  EXPECT_EQ(stale["_volumes"], 1);
  EXPECT_EQ(stale["_journalDocuments"], 20);

  const json& g = m[1];
  EXPECT_EQ(g["_archive"], gap);
  EXPECT_EQ(g["_uniq"], "ABC 12345678  ");
  EXPECT_EQ(g["_name"], "Kasa 1");
  EXPECT_EQ(g["_status"], "nienaruszone");
  EXPECT_EQ(g["_stale"], "false");
  EXPECT_EQ(g["_missing"], 2);
  EXPECT_EQ(g["_firstMissing"], "1: 4, 9");
  EXPECT_EQ(g["_journalDocuments"], 18);
  EXPECT_EQ(g["_foreign"], 0);
  EXPECT_LE(g["_ageDays"].get<int64_t>(), 1);
  EXPECT_EQ(g["_entries"], ReadArchive(gap).entries.size());
  EXPECT_EQ(g["_bytes"], ReadFileBytes(gap).size());

  const json& s = m[2];
  EXPECT_TRUE(Contains(s["short_message"].get<std::string>(), "Podsumowanie: archiwów 2, nienaruszonych 2")) << s;
  EXPECT_EQ(s["_archives"], 2);
  EXPECT_EQ(s["_stale"], 1);
  EXPECT_EQ(s["_maxAgeDays"], 30);
  EXPECT_EQ(s["_missing"], 2);
  EXPECT_EQ(s["_withGaps"], 1);
}

// journcheck in-process with the machine's clock set by the test: the age
// counts calendar days of the local date, and the limit is inclusive.
class ClockEnv : public CaptureEnv {
 public:
  int64_t now = 0;  // seconds since 1970
  // The test's clock in seconds becomes the nanoseconds the Env reports, so journcheck run
  // in-process sees exactly this time.
  int64_t NowUnixNanos() override { return now * 1000000000; }
};

class InProcess : public ::testing::Test {
 protected:
  // mainWrapped runs in this process and may change the shared logger. Resetting its output, hooks
  // and level keeps the change from reaching later tests.
  void TearDown() override {
    Logger::Get().SetOutputForTest(nullptr);
    Logger::Get().ClearHooksForTest();
    Logger::Get().SetLevel(Level::kInfo);
  }
};

TEST_F(InProcess, TheAgeIsTakenOnTheClockOfTheEnvInLocalCalendarDays) {
  TempDir t;
  std::string archive = t.File("kasa.zip");
  // The newest document at 23:30 local time of 2024-03-09.
  int64_t newest = TimePoint::FromCivil(2024, 3, 9, 23, 30, 0, 0, Zone::Local()).Unix();
  // The base lies 18 minutes before the target, so document 12 lands exactly at 23:30. The
  // assertion guards that spacing.
  TestDevice d(Device(1, 1, 12, newest - (6 + 12) * 60));
  ASSERT_EQ(d.MTime(Doc(12)), newest);
  Readout(d, archive);
  struct Case {
    int64_t now;
    int64_t max;
    int code;
    int64_t age;
  } cases[] = {
      {newest + 40 * 60, 1, 0, 1},  // ten past midnight: a day old after 40 minutes
      {newest + 40 * 60, 0, 1, 1},
      {newest + 20 * 60, 0, 0, 0},              // 23:50 the same day
      {newest + 40 * 60 + 7 * 86400, 8, 0, 8},  // the limit itself is current
      {newest + 40 * 60 + 7 * 86400, 7, 1, 8},
      {newest - 86400, 0, 0, -1},  // a clock behind the device's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - newest);
    ClockEnv env;
    env.now = c.now;
    // Env::Default() is this ClockEnv until the end of the iteration. Output goes to env.out()
    // rather than the console.
    ScopedDefaultEnv use(&env);
    int code = check::mainWrapped({"journcheck", "-maxwiek", std::to_string(c.max), archive});
    EXPECT_EQ(code, c.code) << env.out();
    std::string line = LineOf(env.out(), archive);
    EXPECT_TRUE(Contains(line, ", wiek w dniach: " + std::to_string(c.age))) << line;
    EXPECT_EQ(Contains(line, "NIEAKTUALNE"), c.code == 1) << line;
  }
}

// The numbering read from names alone, whatever they are: numbers at the
// ends of the 64-bit range, names out of order and twice, a descriptor that
// names another volume, one cut short, and a huge one.
TEST(JournalFigures, AnyNumbersAndDescriptorsAreTakenWithoutOverflow) {
  std::string bytes;
  zip::StringSink sink(&bytes);
  std::unique_ptr<zip::Writer> w = zip::NewWriter(&sink);
  // Stored entries with a settable time. Any ASSERT in the lambda ends only that call.
  auto add = [&](const std::string& name, const std::string& data, int64_t mtime = 1700000000) {
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = name;
    fh->Method = zip::kStore;
    fh->Modified = TimePoint::FromUnix(mtime);
    auto out = w->CreateHeader(fh);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out.value()->Write(data.data(), data.size()).ok());
  };
  auto descriptor = [](uint32_t volume, uint32_t first) {
    std::vector<uint8_t> d = NewLayoutDescriptor(1, 5, volume, "ABC 12345678", first);
    return std::string(d.begin(), d.end());
  };
  // Volume 1 spans INT64_MIN to INT64_MAX. With 5 its three distinct numbers count as 3 documents,
  // since the repeated 5.XML counts once. The missing count is 2^64 - 3 = UINT64_MAX - 2.
  add("1/EJ0/DOC/9223372036854775807.XML", "x");
  // This entry's time 1800000000 is the newest in the archive. It must become j.newest, whatever
  // its odd number.
  add("1/EJ0/DOC/-9223372036854775808.XML", "x", 1800000000);
  add("1/EJ0/DOC/5.XML", "x");
  add("1/EJ0/DOC/5.XML", "x");
  add("1/EJ0/DOC/5.SIG", "x");
  add("1/EJ0/TRELVO.DAT", descriptor(1, 7));
  // Time 0 must not change the newest. Between 10 and 13 the numbers 11 and 12 are missing.
  add("2/EJ0/DOC/10.XML", "x", 0);  // a time that is no real one
  add("2/EJ0/DOC/13.XML", "x");
  // The descriptor gives volume 9, so it is not taken for volume 2, and descriptor_first stays 0.
  add("2/EJ0/TRELVO.DAT", descriptor(9, 1));  // another volume's
  add("3/EJ0/DOC/1.XML", "x");
  // Cut to 27 bytes, the descriptor gives no first number. Nothing is counted missing before 1.
  add("3/EJ0/MEDIUM.DAT", descriptor(3, 1).substr(0, 27));
  add("4/EJ0/DOC/3.XML", "x");
  // A megabyte of padding after a valid descriptor still gives first 2, so number 2 is missing
  // before document 3.
  add("4/EJ0/MEDIUM.DAT", descriptor(4, 2) + std::string(1 << 20, 'z'));
  // The extra folder level makes it a name under DOC that is no document: volume 4's one foreign
  // name.
  add("4/EJ0/DOC/X/MEDIUM.DAT", descriptor(4, 1));  // not the descriptor: a longer path
  // A folder entry alone still yields volume 5, with no documents.
  add("5/EJ0/", "");
  ASSERT_TRUE(w->Close().ok());
  zip::StringReaderAt at(&bytes);
  auto reader = zip::NewReader(&at, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(reader.ok());

  check::Journal j;
  check::ReadJournal(*reader.value(), "test.zip", &j);
  ASSERT_TRUE(j.read);
  ASSERT_EQ(j.volumes.size(), 5u);
  const check::JournalVolume& v1 = j.volumes[0];
  EXPECT_EQ(v1.documents, 3);
  EXPECT_EQ(v1.first, INT64_MIN);
  EXPECT_EQ(v1.last, INT64_MAX);
  EXPECT_EQ(v1.descriptor_first, 7);  // above the first number: no more missing
  EXPECT_EQ(v1.missing, UINT64_MAX - 2);
  ASSERT_EQ(v1.first_missing.size(), check::kListedMissing);
  EXPECT_EQ(v1.first_missing[0], INT64_MIN + 1);
  EXPECT_EQ(v1.first_missing[9], INT64_MIN + 10);
  const check::JournalVolume& v2 = j.volumes[1];
  EXPECT_EQ(v2.descriptor_first, 0);
  EXPECT_EQ(v2.missing, 2u);
  EXPECT_EQ(v2.first_missing, std::vector<int64_t>({11, 12}));
  EXPECT_EQ(j.volumes[2].descriptor_first, 0);  // cut short
  EXPECT_EQ(j.volumes[2].missing, 0u);
  EXPECT_EQ(j.volumes[3].descriptor_first, 2);
  EXPECT_EQ(j.volumes[3].missing, 1u);
  EXPECT_EQ(j.volumes[3].foreign, 1);
  EXPECT_EQ(j.volumes[4].volume, 5);
  EXPECT_EQ(j.volumes[4].documents, 0);
  // UINT64_MAX - 2 + 2 + 1 would overflow. The total stops at UINT64_MAX instead of wrapping.
  EXPECT_EQ(j.missing, UINT64_MAX);  // the sum stops at the largest count
  EXPECT_EQ(j.newest.Unix(), 1800000000);

  // Three days after the newest document with a limit of 2: age 3 exceeds 2, so the journal is
  // stale.
  check::JudgeCurrency(TimePoint::FromUnix(1800000000 + 3 * 86400), 2, "test.zip", &j);
  EXPECT_TRUE(j.stale);
  EXPECT_EQ(j.age_days, 3);
}

}  // namespace
}  // namespace trv
