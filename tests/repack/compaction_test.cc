// Compaction of an agent archive after several appending readouts, checked
// with the zip library and with the real tools (unzip, 7z, Python zipfile).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/repack/repack_test_util.h"

namespace trv::repack {
namespace {

using trv::testing::ReadFileBytes;
using trv::testing::RunProgram;
using trv::testing::TempDir;
using trv::testing::WriteFileBytes;
using zip::testing::RawEntry;
using namespace repack::testing;

constexpr int64_t kDay = 86400;
constexpr int64_t kStart = 1546300800;  // 2019-01-01 UTC

// The entries of one readout: the journal files of that day, a status file
// that changes every time, and the two metadata entries (no time).
std::vector<Entry> Readout(int n) {
  int64_t t = kStart + n * kDay;
  std::string mark = "STARA-WERSJA-" + std::to_string(n);
  std::vector<Entry> v = {
      {"FMEM/FM.BIN", TextBytes(30000, 100 + n), t},                             // the fiscal memory grows...
      {"EJ0/0001/STATUS.TXT", mark + " stan", t},                                // ...a small file changes...
      {"EJ0/0001/DOC" + std::to_string(n) + ".TXT", TextBytes(5000 + n, n), t},  // ...new documents come
      {"EJ0/0001/DAY.TXT", TextBytes(20000, 200 + n), t + 3600},
      {"device.json", "{\"nazwa\":\"kasa " + std::to_string(n) + "\"}", 0},
      {"timestamps.json", "{\"files\":" + std::to_string(n) + "}", 0},
  };
  for (Entry& e : v) e.method = e.data.size() < 100 ? zip::kStore : zip::kDeflate;  // as the agent writes
  return v;
}

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Checks done by Python's zipfile: every entry reads with its checksum, the
// names and bytes equal the source's, small entries stored and the rest
// deflated, MS-DOS times kept where the source had one, and the local
// records follow each other with nothing between them up to the directory.
const char kPythonCheck[] = R"(
import struct, sys, zipfile
src, tgt = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])
assert tgt.testzip() is None
a, b = src.infolist(), tgt.infolist()
assert [i.filename for i in a] == [i.filename for i in b]
for x, y in zip(a, b):
    assert src.read(x) == tgt.read(y), x.filename
    assert y.compress_type == (zipfile.ZIP_STORED if x.file_size < 100 else zipfile.ZIP_DEFLATED), y.filename
    if x.date_time != (1980, 0, 0, 0, 0, 0):
        assert x.date_time == y.date_time, (x.filename, x.date_time, y.date_time)
data = open(sys.argv[2], 'rb').read()
pos = 0
for y in b:
    assert y.header_offset == pos, (y.filename, y.header_offset, pos)
    sig, _, flags, _, _, _, _, _, _, nlen, elen = struct.unpack('<IHHHHHIIIHH', data[pos:pos + 30])
    assert sig == 0x04034b50
    pos += 30 + nlen + elen + y.compress_size
    if flags & 8:
        assert data[pos:pos + 4] == b'PK\x07\x08'
        pos += 16
assert pos == tgt.start_dir, (pos, tgt.start_dir)
print('ok', len(b))
)";

TEST(RepackCompaction, AgentHistoryComesOutCompact) {
  TempDir dir;
  std::string src = dir.File("kasa.zip"), tgt = dir.File("kasa-nowe.zip");
  std::string archive = NewArchive(Readout(1));
  for (int n = 2; n <= 5; ++n) archive = AppendArchive(archive, Readout(n));
  WriteFileBytes(src, archive);
  std::vector<Listed> before = ListArchive(archive);
  ASSERT_EQ(before.size(), 4u + 5u + 1u);  // FM, STATUS, DOC1..5, DAY, device.json, timestamps.json
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(Contains(archive, "STARA-WERSJA-" + std::to_string(n)));

  ProcessResult r = RunProgram("journrezip", {"-poziomlogu", "INFO", src, tgt});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "msg=\"Zakończono kopiowanie\" errors=0 filename=" + tgt + " ok=10 total=10\n")) << r.err;

  std::string out = ReadFileBytes(tgt);
  std::vector<Listed> after = ListArchive(out);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].data, before[i].data) << before[i].name;
    EXPECT_EQ(after[i].mtime, before[i].mtime) << before[i].name;
    EXPECT_EQ(after[i].status, "") << before[i].name;
  }
  // The superseded copies are gone: only the last status file is there.
  for (int n = 1; n <= 4; ++n) EXPECT_FALSE(Contains(out, "STARA-WERSJA-" + std::to_string(n))) << n;
  EXPECT_TRUE(Contains(out, "STARA-WERSJA-5"));
  EXPECT_LT(out.size() * 2, archive.size()) << out.size() << " " << archive.size();

  ProcessResult unzip, sevenzip, python;
  ASSERT_TRUE(RunProcess({"/usr/bin/unzip", "-t", tgt}, "", "", &unzip).ok());
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  EXPECT_TRUE(Contains(unzip.out, "No errors detected")) << unzip.out;
  ASSERT_TRUE(RunProcess({"/usr/bin/7z", "t", tgt}, "", "", &sevenzip).ok());
  EXPECT_EQ(sevenzip.exit_code, 0) << sevenzip.out << sevenzip.err;
  EXPECT_TRUE(Contains(sevenzip.out, "Everything is Ok")) << sevenzip.out;
  ASSERT_TRUE(RunProcess({"/usr/bin/python3", "-c", kPythonCheck, src, tgt}, "", "", &python).ok());
  EXPECT_EQ(python.exit_code, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "ok 10\n");
}

// What `unzip -t` says of each entry ("OK", or its complaint), by name.
std::map<std::string, std::string> UnzipTest(const std::string& archive, int* exit_code) {
  ProcessResult r;
  EXPECT_TRUE(RunProcess({"/usr/bin/unzip", "-t", archive}, "", "", &r).ok());
  *exit_code = r.exit_code;
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("testing: ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 9));
    std::string name, rest;
    words >> name;
    std::getline(words, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    out[name] = rest;
  }
  return out;
}

// The archive with CRC-32 and sizes copied from the directory into each
// local header, as writers without data descriptors put them.
std::string WithLocalSizes(std::string archive) {
  std::string copy = archive;
  zip::StringReaderAt at(&copy);
  auto r = zip::NewReader(&at, static_cast<int64_t>(copy.size()));
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return archive;
  for (const zip::File& f : r.value()->files()) {
    std::string fields;
    zip::testing::Put32(&fields, f.header().CRC32);
    zip::testing::Put32(&fields, f.header().CompressedSize);
    zip::testing::Put32(&fields, f.header().UncompressedSize);
    archive.replace(static_cast<size_t>(f.header_offset()) + 14, fields.size(), fields);
  }
  return archive;
}

TEST(RepackCompaction, DamagedEntriesTestAsInTheSource) {
  TempDir dir;
  std::string src = dir.File("uszkodzone.zip"), tgt = dir.File("kopia.zip");
  const std::string doc = TextBytes(20000, 1), small = "{\"nazwa\":\"kasa\"}";
  ProcessResult bz;
  ASSERT_TRUE(RunProcess({"/usr/bin/python3", "-c",
                          "import bz2, sys; sys.stdout.buffer.write(bz2.compress(sys.stdin.buffer.read()))"},
                         "", doc, &bz)
                  .ok());
  ASSERT_EQ(bz.exit_code, 0) << bz.err;
  const std::string deflated = zip::testing::Deflate(doc);
  const int64_t usize = static_cast<int64_t>(doc.size());
  const uint32_t crc = zip::testing::Crc(doc);
  WriteFileBytes(
      src, WithLocalSizes(zip::testing::BuildZip({
               RawEntry{.name = "EJ0/A.TXT", .data = deflated, .method = 8, .crc = crc, .usize = usize},
               RawEntry{.name = "EJ0/CRC.TXT", .data = deflated, .method = 8, .crc = crc ^ 1, .usize = usize},
               RawEntry{.name = "EJ0/BZ2.TXT", .data = bz.out, .reader = 46, .method = 12, .crc = crc, .usize = usize},
               RawEntry{.name = "EJ0/CUT.TXT",
                        .data = deflated.substr(0, deflated.size() / 2),
                        .method = 8,
                        .crc = crc,
                        .usize = usize},
               RawEntry{.name = "EJ0/B.TXT", .data = deflated, .method = 8, .crc = crc, .usize = usize},
               RawEntry{.name = "device.json", .data = small},
           })));

  ProcessResult r = RunProgram("journrezip", {src, tgt});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Nie odczytano w całości plików z archiwum źródłowego: 3 z 6 ")) << r.out;

  int src_code = 0, tgt_code = 0;
  std::map<std::string, std::string> before = UnzipTest(src, &src_code), after = UnzipTest(tgt, &tgt_code);
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(after, before);  // the same complaints about the same entries
  EXPECT_EQ(tgt_code, src_code);
  EXPECT_NE(tgt_code, 0);
  for (const char* intact : {"EJ0/A.TXT", "EJ0/BZ2.TXT", "EJ0/B.TXT", "device.json"}) {
    EXPECT_EQ(after[intact], "OK") << intact;
  }
  for (const char* damaged : {"EJ0/CRC.TXT", "EJ0/CUT.TXT"}) EXPECT_NE(after[damaged], "OK") << damaged;
}

}  // namespace
}  // namespace trv::repack
