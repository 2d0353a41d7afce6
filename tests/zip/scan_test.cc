// The local-header scanner: what it reports between entries, that it proves
// data and not names, and that it stops when the user asks.
#include "zip/scan.h"

#include <gtest/gtest.h>

#include "common/ctrlc-handler.h"
#include "tests/zip/zip_test_util.h"

namespace trv {
namespace zip {
namespace {

using namespace testing;  // NOLINT

// Collects each entry until the scanner reports end of data. Any other failing status is flagged
// as a test failure and ends the loop, so the list holds only the entries read before it.
std::vector<LocalEntry> ScanAll(const std::string& bytes) {
  StringReaderAt src(&bytes);
  LocalScanner scanner(&src, static_cast<int64_t>(bytes.size()));
  std::vector<LocalEntry> out;
  for (;;) {
    LocalEntry e;
    Status s = scanner.Next(&e);
    if (s.IsEndOfData()) break;
    EXPECT_TRUE(s.ok()) << s.message();
    if (!s.ok()) break;
    out.push_back(e);
  }
  return out;
}

// A local header with the sizes in it, and its data.
std::string Local(const std::string& name, const std::string& data) {
  // Builds a 30-byte local header: signature, version 20, and flags 0, so no data descriptor
  // follows. Then the stored method, time and date zeroed as one 32-bit word, the CRC, and both
  // sizes equal to the data length, since stored data is not compressed. Last come the name length
  // and no extra field.
  std::string s;
  Put32(&s, kFileHeaderSignature);
  Put16(&s, 20);
  Put16(&s, 0);
  Put16(&s, kStore);
  Put32(&s, 0);
  Put32(&s, Crc(data));
  Put32(&s, static_cast<uint32_t>(data.size()));
  Put32(&s, static_cast<uint32_t>(data.size()));
  Put16(&s, static_cast<uint16_t>(name.size()));
  Put16(&s, 0);
  return s + name + data;
}

TEST(LocalScan, TellsTheEndRecordMetBeforeAnEntry) {
  std::string first = Local("a", "1");
  std::string end = EndRecord(0, 0, 0);
  // The end record sits between the first and second entries. So only the second entry should
  // report it, at an offset equal to the first entry's whole length: 30 + 1 + 1 = 32 bytes.
  std::string bytes = first + end + Local("b", "2") + Local("c", "3");
  std::vector<LocalEntry> found = ScanAll(bytes);
  ASSERT_EQ(found.size(), 3u);
  // -1 means no end record was met before this entry.
  EXPECT_EQ(found[0].end_record_before, -1);
  EXPECT_EQ(found[1].end_record_before, static_cast<int64_t>(first.size()));
  EXPECT_EQ(found[2].end_record_before, -1);
}

TEST(LocalScan, ProvesTheDataWhateverTheName) {
  // An empty name, a name holding a zero byte, and a name ending in a slash must not stop the data
  // from being checked. The zero-byte name is built with an explicit length of 3 so it is not cut
  // at the zero.
  std::string bytes = Local("", "pusta nazwa") + Local(std::string("a\0b", 3), "bajt zerowy") + Local("f/", "folder");
  std::vector<LocalEntry> found = ScanAll(bytes);
  ASSERT_EQ(found.size(), 3u);
  // The problem text is streamed into the message only when intact is false.
  for (const LocalEntry& e : found) EXPECT_TRUE(e.intact) << e.problem;
  EXPECT_EQ(found[1].header.Name, std::string("a\0b", 3));
}

// Counts the reads and sets the interruption flag at the second.
struct InterruptingSource : ReaderAt {
  ReaderAt* src;
  int reads = 0;
  explicit InterruptingSource(ReaderAt* s) : src(s) {}
  Status ReadAt(uint64_t off, void* buf, size_t n, size_t* got) override {
    // The count starts from one, so the flag is raised on the second read. That read still goes
    // through, so the scanner itself must check the flag before reading further.
    if (++reads == 2) SetInterruptedForTest(true);
    return src->ReadAt(off, buf, n, got);
  }
};

// The flag is read within a large entry, not only between entries.
TEST(LocalScan, StopsInsideALargeEntryWhenInterrupted) {
  // 5 MiB of data makes the scanner read the entry in several pieces. The flag raised at the
  // second read must stop it within one more read, hence at most 3 reads.
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  std::string bytes = Local("duzy.bin", data) + Local("b", "2");
  StringReaderAt inner(&bytes);
  InterruptingSource src(&inner);
  LocalScanner scanner(&src, static_cast<int64_t>(bytes.size()));
  LocalEntry e;
  Status s = scanner.Next(&e);
  // The flag is cleared at once so that a failed expectation cannot leave later tests interrupted.
  SetInterruptedForTest(false);
  EXPECT_EQ(s.code(), Status::Code::kInterrupted) << s.message();
  EXPECT_EQ(s.message(), kInterruptedText);
  EXPECT_LE(src.reads, 3);
}

// What no longer proves the entry is corruption, told by its code; data
// that is merely short is not.
TEST(LocalScan, CopyingTellsCorruptDataByItsCode) {
  const std::string data(1000, 'q');
  const std::string deflated = Deflate(data);
  struct Case {
    const char* what;
    std::string stored;
    uint16_t method;
    uint32_t crc;
    std::string want;
    bool corruption;
  } cases[] = {
      {"whole", deflated, kDeflate, Crc(data), "", false},
      {"not deflate data", "\xff\xff\xff\xff", kDeflate, Crc(data), "zip: invalid compressed data", true},
      {"bytes behind the stream", deflated + "zz", kDeflate, Crc(data), "zip: invalid compressed data", true},
      {"checksum", deflated, kDeflate, Crc(data) ^ 1, "zip: checksum error", true},
      {"stored checksum", data, kStore, Crc(data) ^ 1, "zip: checksum error", true},
      {"stream cut", deflated.substr(0, deflated.size() - 1), kDeflate, Crc(data), "unexpected EOF", false},
  };
  // One copier serves every case, so a failure in one case must not change the outcome of the
  // next.
  RawCopier copier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringReaderAt src(&c.stored);
    std::string out;
    StringSink sink(&out);
    Status s = copier.Copy(&src, 0, c.method, c.stored.size(), data.size(), c.crc, &sink);
    EXPECT_EQ(s.message(), c.want);
    EXPECT_EQ(s.IsCorruption(), c.corruption);
  }
}

TEST(LocalScan, CopyingStopsWhenInterrupted) {
  std::string data(1 << 20, 'x');
  StringReaderAt src(&data);
  RawCopier copier;
  std::string out;
  StringSink sink(&out);
  // With the flag already set, the copier must stop before passing any bytes to the sink, so the
  // output stays empty.
  SetInterruptedForTest(true);
  Status s = copier.Copy(&src, 0, kStore, data.size(), data.size(), Crc(data), &sink);
  SetInterruptedForTest(false);
  EXPECT_EQ(s.code(), Status::Code::kInterrupted);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zip
}  // namespace trv
