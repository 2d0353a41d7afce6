// journrezip copying archives, started as a real program: what it prints,
// what it logs, its exit code and what the target holds afterwards.
#include <gtest/gtest.h>

#include <functional>

#include "common/logger.h"
#include "tests/repack/repack_test_util.h"

namespace trv::repack {
namespace {

using trv::testing::FileExists;
using trv::testing::ReadFileBytes;
using trv::testing::RunProgram;
using trv::testing::TempDir;
using trv::testing::WriteFileBytes;
using zip::testing::RawEntry;
using namespace repack::testing;

// The copy must keep each entry's modification time, so cases give the entries these two distinct
// instants and compare the target's times against them.
constexpr int64_t kT1 = 1546300800;  // 2019-01-01 00:00:00 UTC
constexpr int64_t kT2 = 1561939199;  // 2019-06-30 23:59:59 UTC

// A source whose second entry's directory CRC-32 does not match its bytes.
std::string BadCrcSource(const std::string& data) {
  // The declared CRC-32 of 12345 is the only damage: data and sizes are whole, so the copy reads
  // all 150 bytes and only the checksum comparison fails.
  return zip::testing::BuildZip(
      {RawEntry{.name = "ok.txt", .data = "dobre"}, RawEntry{.name = "bad.txt", .data = data, .crc = 12345}});
}

// A source whose entry uses method 12 (bzip2), which the reader lacks.
std::string UnsupportedSource() {
  // The entry after the unsupported one shows that an entry the reader cannot open does not stop
  // the copy of those that follow.
  return zip::testing::BuildZip(
      {RawEntry{.name = "bz.bin", .data = "BZh91AY&SY", .method = 12}, RawEntry{.name = "after.txt", .data = "po"}});
}

// Each entry gets its own name, its own 150 bytes (seeded by its index) and its own time kT1 + i,
// so no two entries are alike.
std::vector<Entry> ManyEntries(int n) {
  std::vector<Entry> v;
  for (int i = 0; i < n; ++i) v.push_back({"EJ0/" + std::to_string(i) + ".txt", TextBytes(150, i), kT1 + i});
  return v;
}

// One run of journrezip on a fresh folder holding src.zip and, optionally, t.zip; RunCase builds
// the folder from it and checks every field against the run.
struct Case {
  std::string label;
  std::string source;                // bytes of src.zip; "-" for no source file
  std::string existing_target;       // bytes of t.zip before the run; "" for none
  std::vector<std::string> options;  // before the two names
  int exit_code;
  std::string out;                  // standard output, with SRC and TGT for the paths
  std::vector<std::string> log;     // each must be in the log (standard error)
  std::vector<std::string> no_log;  // none may be
  // The target's bytes, or null; a check on a failed run means that the
  // run still writes the target.
  std::function<void(const std::string& target)> check;
};

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again; e.g. "SRC SRC" with SRC to "/d/src.zip" yields "/d/src.zip /d/src.zip" in two passes.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A path as it shows inside a quoted log message.
std::string InMessage(const std::string& path) {
  // FormatLogValue gives the form a path takes as a log value, quoted when needed; inside a quoted
  // message the path stands without those outer quotes, so they are stripped.
  std::string v = FormatLogValue(path);
  return v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

void RunCase(const Case& c) {
  SCOPED_TRACE(c.label);
  TempDir dir;
  // Both names are fixed, which lets the expected folder listing below name exactly "src.zip" and
  // "t.zip".
  std::string src = dir.File("src.zip"), tgt = dir.File("t.zip");
  // A source of "-" leaves src.zip absent, for the missing-source cases.
  if (c.source != "-") WriteFileBytes(src, c.source);
  // An empty existing_target means no t.zip before the run.
  if (!c.existing_target.empty()) WriteFileBytes(tgt, c.existing_target);
  std::vector<std::string> args = c.options;
  args.push_back(src);
  args.push_back(tgt);
  ProcessResult r = RunProgram("journrezip", args);
  EXPECT_EQ(r.exit_code, c.exit_code);
  std::string out = Replace(Replace(c.out, "SRC", src), "TGT", tgt);
  // An expected output ending in "..." is compared only up to the dots, so text after that point
  // (such as a system error's wording) is not checked.
  if (out.size() >= 3 && out.substr(out.size() - 3) == "...") {
    EXPECT_EQ(r.out.substr(0, out.size() - 3), out.substr(0, out.size() - 3)) << r.out;
  } else {
    EXPECT_EQ(r.out, out);
  }
  for (const auto& l : c.log) {
    // The order matters: "=TGT" is a key=value field and takes the path as a log value, and only
    // the rest of "TGT" (inside a quoted message) takes the bare form; replacing "TGT" first would
    // leave no "=TGT" to find.
    std::string want = Replace(Replace(l, "=TGT", "=" + FormatLogValue(tgt)), "TGT", InMessage(tgt));
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  // no_log strings are searched verbatim, with no SRC or TGT substitution.
  for (const auto& l : c.no_log) EXPECT_EQ(r.err.find(l), std::string::npos) << l << "\n" << r.err;
  // No temporary file is ever left behind; the source is never changed.
  std::vector<std::string> names;
  if (c.source != "-") names.push_back("src.zip");
  // A target exists afterwards when the run succeeded or when the case brings a check, which is
  // how a failed run that still writes its target is declared.
  bool written = c.exit_code == 0 || c.check != nullptr;
  // The folder listing is sorted, and "src.zip" sorts before "t.zip", so pushing them in this
  // order matches it.
  if (written || !c.existing_target.empty()) names.push_back("t.zip");
  EXPECT_EQ(FolderNames(dir.path()), names);
  if (c.source != "-") {
    EXPECT_EQ(ReadFileBytes(src), c.source);
  }
  // When nothing is written, a target that was there must be byte for byte what it was.
  if (!written && !c.existing_target.empty()) {
    EXPECT_EQ(ReadFileBytes(tgt), c.existing_target);
  }
  if (c.check) c.check(ReadFileBytes(tgt));
}

const char kReading[] = "Odczytuję zawartość pliku archiwum: SRC\n";
// With INFO the run logs its summary line (errors, filename, ok, total); cases without it expect
// no "level=" lines at all.
const std::vector<std::string> kInfo = {"-poziomlogu", "INFO"};

TEST(RepackProcess, EntriesAreCopiedRecompressed) {
  // Sizes 99 and 100 sit on either side of the store/deflate boundary, and the 200000-byte entry
  // shows the deflated copy is smaller than a quarter of its data.
  const std::string d99 = TextBytes(99, 7), d100 = TextBytes(100, 8), big = TextBytes(200000, 9);
  std::vector<Case> cases = {
      {"empty source",
       NewArchive({}),
       "",
       kInfo,
       0,
       kReading,
       {"level=info msg=\"Zakończono kopiowanie\" errors=0 filename=TGT ok=0 total=0\n"},
       {},
       [](const std::string& t) {
         std::string err;
         EXPECT_TRUE(ListArchive(t, &err).empty());
         EXPECT_EQ(err, "");
         // ListArchive's empty result alone would also fit an unreadable archive; the empty err
         // tells the two apart.
         EXPECT_EQ(t.size(), 22u);  // the end record alone
       }},
      {"99 bytes stored, 100 and more deflated, times kept",
       NewArchive({{"a99", d99, kT1, zip::kDeflate},
                   {"b100", d100, kT2, zip::kStore},
                   {"big", big, kT1, zip::kStore},
                   {"meta.json", "{}", 0}}),
       "",
       kInfo,
       0,
       kReading,
       {"errors=0 filename=TGT ok=4 total=4\n"},
       {},
       [&](const std::string& t) {
         // Each entry's method is given in the source opposite to what the copy must choose (a99
         // deflated, b100 and big stored), so the checks show the method is chosen anew by size
         // and not carried over.
         auto l = ListArchive(t);
         ASSERT_EQ(l.size(), 4u);
         EXPECT_EQ(l[0].name, "a99");
         EXPECT_EQ(l[0].method, zip::kStore);
         EXPECT_EQ(l[0].data, d99);
         EXPECT_EQ(l[0].mtime, kT1);
         EXPECT_EQ(l[1].method, zip::kDeflate);
         EXPECT_EQ(l[1].data, d100);
         EXPECT_EQ(l[1].mtime, kT2);
         EXPECT_EQ(l[2].method, zip::kDeflate);
         EXPECT_EQ(l[2].data, big);
         // No time in the source: the reader's 1979-11-30 carries over.
         EXPECT_EQ(l[3].mtime, 312768000);
         for (const auto& e : l) EXPECT_EQ(e.status, "") << e.name;
         EXPECT_LT(t.size(), 200000u / 4);
       }},
      {"directory entry",
       NewArchive({{"EJ0/", "", kT1}, {"EJ0/x.txt", "x", kT2}}),
       "",
       {},
       0,
       kReading,
       {},
       {"level="},
       [](const std::string& t) {
         // A directory entry is read through the reader itself, since ListArchive does not report
         // the mode or flags.
         zip::StringReaderAt at(&t);
         auto r = zip::NewReader(&at, static_cast<int64_t>(t.size()));
         ASSERT_TRUE(r.ok());
         ASSERT_EQ(r.value()->files().size(), 2u);
         const zip::FileHeader& h = r.value()->files()[0].header();
         EXPECT_EQ(h.Name, "EJ0/");
         EXPECT_NE(h.Mode() & zip::kModeDir, 0u);
         EXPECT_EQ(h.UncompressedSize64, 0u);
         EXPECT_EQ(h.Flags & 0x8, 0);  // no data descriptor for a folder
       }},
      {"duplicate names both copied",
       zip::testing::BuildZip(
           {RawEntry{.name = "d.txt", .data = "pierwszy"}, RawEntry{.name = "d.txt", .data = "drugi"}}),
       "",
       kInfo,
       0,
       kReading,
       {"ok=2 total=2"},
       {},
       [](const std::string& t) {
         auto l = ListArchive(t);
         ASSERT_EQ(l.size(), 2u);
         // Concatenating name and data of both entries checks names, contents and their order at
         // once.
         EXPECT_EQ(l[0].name + l[0].data + l[1].name + l[1].data, "d.txtpierwszyd.txtdrugi");
       }},
  };
  for (const auto& c : cases) RunCase(c);
}

// The stored bytes of the entry named `name`, and its header.
std::string StoredBytes(const std::string& archive, const std::string& name, zip::FileHeader* header = nullptr) {
  zip::StringReaderAt at(&archive);
  auto r = zip::NewReader(&at, static_cast<int64_t>(archive.size()));
  // An unreadable archive or an absent name both give "", and only the first entry of that name is
  // looked at.
  if (!r.ok()) return "";
  for (const zip::File& f : r.value()->files()) {
    if (f.header().Name != name) continue;
    if (header) *header = f.header();
    std::unique_ptr<zip::ReadCloser> in;
    std::string out;
    // OpenRaw yields the bytes as stored, still compressed, so damaged data compares without being
    // decompressed.
    if (f.OpenRaw(&in).ok()) zip::testing::ReadStream(in.get(), &out).IgnoreError();
    return out;
  }
  return "";
}

// A damaged entry is in the copy exactly as in the source: same stored
// bytes, method, CRC-32 and sizes, and the same outcome when read.
void ExpectCarriedOver(const std::string& source, const std::string& target, const std::string& name) {
  SCOPED_TRACE(name);
  zip::FileHeader a, b;
  std::string raw = StoredBytes(source, name, &a);
  EXPECT_EQ(StoredBytes(target, name, &b), raw);
  EXPECT_EQ(b.Method, a.Method);
  EXPECT_EQ(b.CRC32, a.CRC32);
  EXPECT_EQ(b.CompressedSize64, a.CompressedSize64);
  EXPECT_EQ(b.UncompressedSize64, a.UncompressedSize64);
  auto status = [&](const std::string& archive) {
    for (const Listed& l : ListArchive(archive)) {
      if (l.name == name) return l.status;
    }
    return std::string("missing");
  };
  // The damage must stay visible in the copy: reading the copied entry still fails rather than
  // reading cleanly.
  EXPECT_NE(status(target), "");
  EXPECT_EQ(status(target), status(source));
}

std::string DamageLine(int damaged, int total) {
  // The message ends in two newlines, which the expected outputs include through this helper.
  return "Błąd wykonania:  Nie odczytano w całości plików z archiwum źródłowego: " + std::to_string(damaged) + " z " +
         std::to_string(total) +
         " (dane uszkodzone, zaszyfrowane lub nieobsługiwana metoda kompresji). Skopiowano je bez zmian, z sumą "
         "kontrolną i rozmiarami jak w źródle, więc uszkodzenie pozostaje widoczne; pozostałe pliki skopiowano "
         "poprawnie. Archiwum docelowe zapisano w całości: TGT\n\n";
}

TEST(RepackProcess, DamagedEntriesAreCarriedOverRawAndTheRunFails) {
  const std::string data = TextBytes(150, 3), doc = TextBytes(1211, 4), big = TextBytes(30000, 5);
  // Half of a valid deflate stream: the data ends before the stream does.
  std::string cut = zip::testing::Deflate(big);
  cut.resize(cut.size() / 2);
  const std::string bad_crc = BadCrcSource(data), unsupported = UnsupportedSource();
  // Entry 3's deflate stream is damaged in the middle, entry 4 is intact.
  std::string broken = zip::testing::Deflate(big);
  // Bytes 40 to 59 overwritten with 0xff spoil the stream's middle while its start and length stay
  // as they were.
  for (size_t i = 40; i < 60; ++i) broken[i] = static_cast<char>(0xff);
  const std::string poisoned = zip::testing::BuildZip({
      RawEntry{.name = "1.txt", .data = "jeden"},
      RawEntry{.name = "2.txt",
               .data = zip::testing::Deflate(big),
               .method = 8,
               .crc = zip::testing::Crc(big),
               .usize = static_cast<int64_t>(big.size())},
      RawEntry{.name = "3.txt",
               .data = broken,
               .method = 8,
               .crc = zip::testing::Crc(big),
               .usize = static_cast<int64_t>(big.size())},
      RawEntry{.name = "4.txt",
               .data = zip::testing::Deflate(doc),
               .method = 8,
               .crc = zip::testing::Crc(doc),
               .usize = static_cast<int64_t>(doc.size())},
      RawEntry{.name = "5.txt",
               .data = cut,
               .method = 8,
               .crc = zip::testing::Crc(big),
               .usize = static_cast<int64_t>(big.size())},
  });
  // In each case the run exits 1 yet writes the target, since every case has a check.
  std::vector<Case> cases = {
      {"CRC mismatch",
       bad_crc,
       "",
       kInfo,
       1,
       std::string(kReading) + DamageLine(1, 2),
       {"level=warning msg=\"Dane pobrania\" filename=bad.txt sizeExpected=150 sizeWritten=150\n",
        "level=warning msg=\"Plik skopiowano bez rozpakowania, z danymi jak w źródle\" error=\"zip: checksum error\" "
        "filename=bad.txt\n",
        "errors=1 filename=TGT ok=1 total=2\n", "msg=\"Exit code: 1\""},
       {},
       [&](const std::string& t) {
         auto l = ListArchive(t);
         ASSERT_EQ(l.size(), 2u);
         EXPECT_EQ(l[0].name + l[0].data + l[0].status, "ok.txtdobre");
         ExpectCarriedOver(bad_crc, t, "bad.txt");
         // The data compare equal here while ExpectCarriedOver above has already found the read's
         // status non-empty: only the checksum is wrong.
         EXPECT_EQ(l[1].data, data);  // the bytes are all there, under the old checksum
       }},
      {"unsupported method",
       unsupported,
       "",
       kInfo,
       1,
       std::string(kReading) + DamageLine(1, 2),
       {"level=warning msg=\"Nie można otworzyć pliku\" filename=bz.bin\n",
        "level=warning msg=\"Plik skopiowano bez rozpakowania, z danymi jak w źródle\" "
        "error=\"zip: unsupported compression algorithm\" filename=bz.bin\n",
        "errors=1 filename=TGT ok=1 total=2\n"},
       {"Dane pobrania"},
       [&](const std::string& t) {
         // "Dane pobrania" is forbidden in the log: an entry that cannot be opened is never read,
         // so no size line is logged for it.
         auto l = ListArchive(t);
         ASSERT_EQ(l.size(), 2u);
         ExpectCarriedOver(unsupported, t, "bz.bin");
         EXPECT_EQ(StoredBytes(t, "bz.bin"), "BZh91AY&SY");
         EXPECT_EQ(l[1].name + l[1].data + l[1].status, "after.txtpo");
       }},
      {"a damaged stream spoils nothing after it",
       poisoned,
       "",
       kInfo,
       1,
       std::string(kReading) + DamageLine(2, 5),
       {"filename=3.txt sizeExpected=30000", "filename=5.txt sizeExpected=30000",
        "errors=2 filename=TGT ok=3 total=5\n"},
       {"filename=4.txt"},
       [&](const std::string& t) {
         // Of five entries, 3.txt and 5.txt are damaged, so ok=3 counts 1.txt, 2.txt and 4.txt; no
         // log line may name 4.txt, showing the entry after a broken stream is read as usual.
         auto l = ListArchive(t);
         ASSERT_EQ(l.size(), 5u);
         EXPECT_EQ(l[1].data, big);
         EXPECT_EQ(l[1].status, "");
         EXPECT_EQ(l[3].data, doc);
         EXPECT_EQ(l[3].status, "");
         ExpectCarriedOver(poisoned, t, "3.txt");
         ExpectCarriedOver(poisoned, t, "5.txt");
       }},
  };
  for (const auto& c : cases) RunCase(c);
}

// The monthly backup run: journrezip -nadpisz SOURCE BACKUP after the
// source got a damaged entry. The good backup stays byte for byte and
// nothing is written in its place; without a backup the copy is written,
// so that the spared entries are saved.
TEST(RepackProcess, ADamagedCopyNeverReplacesAnExistingTarget) {
  std::vector<Entry> docs;
  // Twelve documents, of which the sixth (index 5) is damaged below, giving the "1 z 12" in the
  // message.
  for (int i = 0; i < 12; ++i) docs.push_back({"1/EJ0/DOC/" + std::to_string(i) + ".XML", TextBytes(2000, i), kT1 + i});
  const std::string intact = NewArchive(docs);
  TempDir dir;
  std::string src = dir.File("src.zip"), tgt = dir.File("t.zip");
  WriteFileBytes(src, intact);
  // The first copy, to a fresh target, is the good backup the damaged run must leave alone.
  ASSERT_EQ(RunProgram("journrezip", {src, tgt}).exit_code, 0);
  const std::string backup = ReadFileBytes(tgt);
  // Two bytes flipped inside one document's data.
  std::string damaged = intact;
  {
    zip::StringReaderAt at(&intact);
    auto r = zip::NewReader(&at, static_cast<int64_t>(intact.size()));
    ASSERT_TRUE(r.ok());
    const zip::File& f = r.value()->files()[5];
    const auto* p = reinterpret_cast<const uint8_t*>(intact.data()) + f.header_offset();
    // A local file header is 30 fixed bytes followed by the name and extra field, whose lengths
    // are the little-endian 16-bit values at offsets 26 and 28; their sum locates the entry's
    // data.
    size_t data = static_cast<size_t>(f.header_offset()) + 30 + (p[26] | p[27] << 8) + (p[28] | p[29] << 8);
    // Flipping bits at data offsets 10 and 11 leaves the archive's structure intact and damages
    // only that entry's content.
    damaged[data + 10] = static_cast<char>(damaged[data + 10] ^ 0x21);
    damaged[data + 11] = static_cast<char>(damaged[data + 11] ^ 0x12);
  }
  WriteFileBytes(src, damaged);

  ProcessResult r = RunProgram("journrezip", {"-nadpisz", src, tgt});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Odczytuję zawartość pliku archiwum: " + src +
                       "\nBłąd wykonania:  Nie odczytano w całości plików z archiwum źródłowego: 1 z 12 (dane "
                       "uszkodzone, zaszyfrowane lub nieobsługiwana metoda kompresji). Kopia z uszkodzonymi plikami "
                       "nie zastępuje istniejącego archiwum: archiwum docelowe " +
                       tgt +
                       " pozostawiono bez zmian i niczego nie zapisano w jego miejsce. Sprawdź archiwum "
                       "źródłowe: journcheck " +
                       src + "\n\n");
  EXPECT_TRUE(ReadFileBytes(tgt) == backup) << "the backup is left byte for byte";
  // No temporary or other file may be left beside the untouched backup.
  EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"src.zip", "t.zip"}));

  // Without a backup the copy is written, the damage carried over.
  std::string fresh = dir.File("nowa.zip");
  // A target name with no file behind it takes the other branch: the copy is written, though the
  // exit code stays 1.
  r = RunProgram("journrezip", {"-nadpisz", src, fresh});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Archiwum docelowe zapisano w całości: " + fresh), std::string::npos) << r.out;
  ExpectCarriedOver(damaged, ReadFileBytes(fresh), docs[5].name);
}

TEST(RepackProcess, ProgressLines) {
  // Each progress line is padded with spaces and ended by "\r", so a shorter line fully overwrites
  // a longer one before it.
  std::string sp16(16, ' '), sp12(12, ' ');
  // With 250 entries the run prints counts at 100 and 200; with 99 below it prints none.
  RunCase({"250 entries",
           NewArchive(ManyEntries(250)),
           "",
           {"-postep"},
           0,
           "Otwieram archiwum" + sp16 + "\r" + kReading + "Wykonano: 100 z 250" + sp12 + "\rWykonano: 200 z 250" +
               sp12 + "\rZamykam archiwum" + sp16 + "\n",
           {},
           {"level="},
           [](const std::string& t) { EXPECT_EQ(ListArchive(t).size(), 250u); }});
  RunCase({"99 entries",
           NewArchive(ManyEntries(99)),
           "",
           {"-postep"},
           0,
           "Otwieram archiwum" + sp16 + "\r" + kReading + "Zamykam archiwum" + sp16 + "\n",
           {},
           {},
           nullptr});
}

TEST(RepackProcess, ExistingTargetAndBrokenSources) {
  // Source and old target hold different names and data, so a listing tells at once which one
  // t.zip holds.
  const std::string source = NewArchive({{"a.txt", "nowy", kT1}});
  const std::string old = NewArchive({{"stary.txt", "stary", kT2}});
  std::vector<Case> cases = {
      {"existing target without -nadpisz",
       source,
       old,
       kInfo,
       1,
       "Błąd wykonania:  Nie zezwolono na nadpisanie pliku docelowego TGT\n",
       {"level=warning msg=\"Overwrite disabled for file: TGT\"\n", "msg=\"Exit code: 1\""},
       {"Zakończono"},
       nullptr},
      {"existing target with -nadpisz",
       source,
       old,
       {"-nadpisz"},
       0,
       kReading,
       {},
       {"level="},
       [](const std::string& t) {
         auto l = ListArchive(t);
         ASSERT_EQ(l.size(), 1u);
         EXPECT_EQ(l[0].name + l[0].data, "a.txtnowy");
       }},
      {"not an archive: no target made",
       "to nie jest archiwum ZIP",
       "",
       {"-postep"},
       1,
       "Otwieram archiwum" + std::string(16, ' ') + "\r" + kReading +
           "Błąd wykonania:  Nie można odczytać zawartości archiwum:  SRC  :  zip: not a valid zip file\n\n",
       {"level=error msg=\"zip: not a valid zip file\" archive="},
       {},
       nullptr},
      {"not an archive: the old target stays",
       "PK\x05\x06 uszkodzone",
       old,
       {"-nadpisz"},
       1,
       std::string(kReading) +
           "Błąd wykonania:  Nie można odczytać zawartości archiwum:  SRC  :  zip: not a valid zip file\n\n",
       {},
       {},
       nullptr},
      {"missing source",
       "-",
       "",
       {},
       1,
       "Błąd wykonania:  Nie można otworzyć pliku archiwum :  SRC  :  ...",
       {"level=error msg="},
       {},
       nullptr},
      {"missing source, the old target stays",
       "-",
       old,
       {"-nadpisz"},
       1,
       "Błąd wykonania:  Nie można otworzyć pliku archiwum :  SRC  :  ...",
       {},
       {},
       nullptr},
  };
  for (const auto& c : cases) RunCase(c);
}

// A source appended to twice, as two readouts leave it, whose newest end
// record is cut short or claims a comment that is not there: the reader's
// search takes the earlier directory, and a copy of it would silently lack
// the second readout's entries. Nothing is copied; an old target stays.
TEST(RepackProcess, ASourceWhoseNewestEndRecordIsNotItsEndIsRefused) {
  const std::string first = NewArchive({{"EJ0/1.xml", "pierwszy", kT1}, {"timestamps.json", "{}", 0}});
  const std::string both = AppendArchive(first, {{"EJ0/2.xml", "drugi", kT2}, {"timestamps.json", "{ }", 0}});
  // The end record is 22 bytes long with no comment, so its signature must start 22 bytes before
  // the end; this shows `both` ends in its newest end record.
  ASSERT_EQ(both.compare(both.size() - 22, 4, "PK\5\6"), 0);
  const std::string old = NewArchive({{"stary.txt", "stary", kT2}});
  const std::string refused =
      "Błąd wykonania:  Archiwum źródłowe SRC jest uszkodzone: nie kończy się zapisem końca katalogu (koniec pliku "
      "jest ucięty lub uszkodzony), więc katalog może pomijać najnowsze pliki. Kopii nie zapisano; odzyskaj "
      "archiwum poleceniem: journcheck -odzyskaj SRC NOWE.zip\n";
  std::vector<std::pair<std::string, std::string>> sources;
  // Cuts of 1 to 22 bytes each leave the newest end record short by some amount, down to removing
  // it whole.
  for (size_t cut = 1; cut <= 22; cut++)
    sources.push_back({"cut by " + std::to_string(cut), both.substr(0, both.size() - cut)});
  std::string claims = both;
  // The end record's last two bytes are its little-endian comment length; setting the low byte to
  // 5 claims a comment past the end of the file.
  claims[claims.size() - 2] = 5;  // a comment of 5 bytes, none there
  sources.push_back({"comment length beyond the end", claims});
  for (const auto& [label, bytes] : sources) {
    // The log must report directoryEnd at the first archive's size, the position where the earlier
    // directory the reader would take ends.
    RunCase({label,
             bytes,
             "",
             kInfo,
             1,
             std::string(kReading) + refused,
             {"level=error msg=\"Archiwum źródłowe ", "directoryEnd=" + std::to_string(first.size())},
             {"Zakończono"},
             nullptr});
  }
  RunCase({"cut by 1, -nadpisz: the old target stays",
           both.substr(0, both.size() - 1),
           old,
           {"-nadpisz"},
           1,
           std::string(kReading) + refused,
           {},
           {},
           nullptr});
  // A comment that is there whole ends the archive: copied as usual.
  std::string commented = both;
  // The same claimed length of 5, now followed by the five bytes of "kopia", so the newest end
  // record ends exactly at the end of the file.
  commented[commented.size() - 2] = 5;
  RunCase({"a whole comment", commented + "kopia", "", {}, 0, kReading, {}, {}, [](const std::string& t) {
             auto l = ListArchive(t);
             // Three entries, not four: the appended timestamps.json takes the place of the
             // earlier one.
             ASSERT_EQ(l.size(), 3u);
             EXPECT_EQ(l[1].name + l[1].data, "EJ0/2.xmldrugi");
           }});
}

TEST(RepackProcess, TargetInAMissingFolder) {
  TempDir dir;
  // The folder "brak" is never created, so the target cannot be opened for writing.
  std::string src = dir.File("src.zip"), tgt = dir.File("brak") + (trv::testing::OnWindows() ? "\\" : "/") + "t.zip";
  WriteFileBytes(src, NewArchive({{"a.txt", "a", kT1}}));
  ProcessResult r = RunProgram("journrezip", {src, tgt});
  EXPECT_EQ(r.exit_code, 1);
  std::string head = "Błąd wykonania:  Nie można utworzyć pliku archiwum :  " + tgt + "  :  ";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  EXPECT_NE(r.err.find("level=error msg="), std::string::npos);
  // The failed run must not create the missing folder either.
  EXPECT_FALSE(FileExists(dir.File("brak")));
  // The cause names the target the user gave, never the temporary file.
  ASSERT_GE(r.out.size(), head.size());
  // The search starts after `head`, so it finds the target named in the cause and not its first
  // mention in the head.
  EXPECT_NE(r.out.find(tgt, head.size()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".tmp"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trv::repack
