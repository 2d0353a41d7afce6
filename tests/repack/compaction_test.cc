// Compaction of an agent archive after several appending readouts, checked
// with the zip library and with the real tools (unzip, 7z, Python zipfile).
#include <gtest/gtest.h>

#include "tests/repack/repack_test_util.h"

namespace trv::repack {
namespace {

using trv::testing::ReadFileBytes;
using trv::testing::RunProgram;
using trv::testing::TempDir;
using trv::testing::WriteFileBytes;
using namespace repack::testing;

constexpr int64_t kDay = 86400;
constexpr int64_t kStart = 1546300800;  // 2019-01-01 UTC

// The entries of one readout: the journal files of that day, a status file
// that changes every time, and the two metadata entries (no time).
std::vector<Entry> Readout(int n) {
  int64_t t = kStart + n * kDay;
  std::string mark = "STARA-WERSJA-" + std::to_string(n);
  std::vector<Entry> v = {
      {"FMEM/FM.BIN", TextBytes(30000, 100 + n), t},  // the fiscal memory grows...
      {"EJ0/0001/STATUS.TXT", mark + " stan", t},      // ...a small file changes...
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

}  // namespace
}  // namespace trv::repack
