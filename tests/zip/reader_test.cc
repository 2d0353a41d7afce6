/*
 * Checks the archive reader against byte layouts built by the test helpers. It covers finding the
 * end record among trailing junk, comments and appended archives, and honouring zip64 records only
 * when the end record asks for them. It also covers filling each header from its zip64 fields,
 * time fields, name bytes and attributes. Finally, it covers reading entries: size and CRC checks
 * at the end, sticky errors, corruption codes and concurrent streams. Most tests pair BuildEntries
 * with a hand-made EndRecord, so the end record's counts and offsets can disagree with the real
 * directory, and then compare the outcome or the exact error text.
 */
#include "zip/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/zip/zip_test_util.h"

namespace trv {
namespace zip {
namespace {

using namespace testing;  // NOLINT

// The shared error text for many malformed archives. Tests compare it verbatim.
const char kNotValid[] = "zip: not a valid zip file";

// Gives "ok" or the error message, so one string comparison covers both outcomes.
std::string OpenError(const std::string& bytes) {
  auto r = Open(&bytes);
  return r.ok() ? "ok" : r.status().message();
}

TEST(ReaderOpen, RejectsNegativeSize) {
  std::string empty;
  StringReaderAt src(&empty);
  auto r = NewReader(&src, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "zip: size cannot be negative");
}

// 21 bytes is one short of the smallest end record. The search is bounded: a record starting
// 66,022 bytes from the end (66,000 junk plus 22) is found, while one 66,582 bytes back is not.
// The impossible count comes from 1000 entries that cannot fit in 22 plus 100 bytes.
TEST(ReaderOpen, FindsTheEndRecordOrFails) {
  std::string only_end = EndRecord(0, 0, 0);
  std::string one = BuildZip({RawEntry{.name = "x", .data = "hello"}});
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;  // "ok" or the error text
    size_t entries;
  } cases[] = {
      {"empty file", "", kNotValid, 0},
      {"21 bytes", std::string(21, 'P'), kNotValid, 0},
      {"end record alone", only_end, "ok", 0},
      {"no signature in 70 KiB", std::string(70000, 'x'), kNotValid, 0},
      {"one entry", one, "ok", 1},
      {"trailing 1000 bytes", one + std::string(1000, 'z'), "ok", 1},
      {"trailing 66,000 bytes", one + std::string(66000, 'z'), "ok", 1},
      {"trailing 66,560 bytes", one + std::string(66560, 'z'), kNotValid, 0},
      {"comment past the end", only_end.substr(0, 20) + std::string("\x05\x00", 2) + "abc", kNotValid, 0},
      {"directory offset at the end", EndRecord(0, 0, 22), kNotValid, 0},
      {"impossible count", EndRecord(1000, 0, 0) + std::string(100, '\0'),
       "archive/zip: TOC declares impossible 1000 files in 122 byte zip", 0},
  };
  // "comment past the end" declares a 5-byte comment with only 3 bytes after it. "directory offset
  // at the end" puts the directory at byte 22, past the end record that starts at 0. Both are
  // rejected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Open(&c.bytes);
    if (c.want == "ok") {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r.value()->files().size(), c.entries);
      // size() is the whole source, including any junk after the end record.
      EXPECT_EQ(r.value()->size(), static_cast<int64_t>(c.bytes.size()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want);
    }
  }
}

TEST(ReaderOpen, TakesTheEndRecordNearestTheEnd) {
  // An older archive followed by a newer one: the later end record wins.
  std::string a = BuildZip({RawEntry{.name = "old", .data = "1"}}, "first");
  // BuildEntries places the new entries after a's bytes, so both end records are in the file. The
  // one nearest the end decides the comment and the entries.
  RawArchive b = BuildEntries({RawEntry{.name = "new1", .data = "2"}, RawEntry{.name = "new2"}}, a);
  std::string both =
      b.bytes + EndRecord(2, static_cast<uint32_t>(b.dir_size), static_cast<uint32_t>(b.dir_offset), "second");
  auto r = Open(&both);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r.value()->comment(), "second");
  ASSERT_EQ(r.value()->files().size(), 2u);
  EXPECT_EQ(r.value()->files()[1].header().Name, "new2");
}

// end_record_end is where the chosen record (with its comment) stops, and ends_with_end_record is
// true only when nothing follows it. Cutting 1 or 18 bytes breaks the newer 22-byte record, so the
// older one, ending at a.size(), is taken.
TEST(ReaderOpen, TellsWhetherTheEndRecordEndsTheArchive) {
  // Two end records, as two appends leave them; cutting the newer one makes
  // the search fall back to the older directory, which must show.
  std::string a = BuildZip({RawEntry{.name = "old", .data = "1"}});
  RawArchive b = BuildEntries({RawEntry{.name = "new", .data = "2"}}, a);
  std::string both = b.bytes + EndRecord(1, static_cast<uint32_t>(b.dir_size), static_cast<uint32_t>(b.dir_offset));
  // Replaces a's zero comment length with 3 and appends "abc", so the record's end moves by 3
  // bytes.
  std::string commented = a.substr(0, a.size() - 2) + std::string("\x03\x00", 2) + "abc";
  struct Case {
    const char* what;
    std::string bytes;
    int64_t record_end;
  } cases[] = {
      {"one archive", a, static_cast<int64_t>(a.size())},
      {"with a comment", commented, static_cast<int64_t>(commented.size())},
      {"two appends", both, static_cast<int64_t>(both.size())},
      {"the last byte cut", both.substr(0, both.size() - 1), static_cast<int64_t>(a.size())},
      {"the last 18 bytes cut", both.substr(0, both.size() - 18), static_cast<int64_t>(a.size())},
      {"junk after the end", a + "zz", static_cast<int64_t>(a.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Open(&c.bytes);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r.value()->end_record_end(), c.record_end);
    EXPECT_EQ(r.value()->ends_with_end_record(), c.record_end == static_cast<int64_t>(c.bytes.size()));
    StringReaderAt src(&c.bytes);
    int64_t scanned = -1;
    // ScanDirectory, with a callback that accepts every header, must report the same record end as
    // Open.
    ASSERT_TRUE(ScanDirectory(
                    &src, static_cast<int64_t>(c.bytes.size()),
                    [](const PackedHeader&, std::string_view, uint64_t) { return Status::OK(); }, 4096, &scanned)
                    .ok());
    EXPECT_EQ(scanned, c.record_end);
  }
}

// The end records as stored, for a verifier: the zip64 ones whenever a
// locator lies before the end record, and where the directory read ends.
TEST(ReaderOpen, KeepsTheEndRecordsAsStoredAndWhereTheDirectoryEnds) {
  RawArchive a = BuildEntries({RawEntry{.name = "a", .data = "x"}, RawEntry{.name = "b", .data = "y"}});
  uint64_t at = a.bytes.size();
  uint32_t size = static_cast<uint32_t>(a.dir_size), offset = static_cast<uint32_t>(a.dir_offset);
  struct Case {
    const char* what;
    std::string bytes;
    bool zip64_taken;
    int64_t end_at;
  } cases[] = {
      {"plain", a.bytes + EndRecord(2, size, offset), false, static_cast<int64_t>(at)},
      {"zip64, asked for", a.bytes + Zip64End(2, size, offset, at) + EndRecord(0xffff, 0xffffffff, 0xffffffff), true,
       static_cast<int64_t>(at + 76)},
      {"zip64, not asked for", a.bytes + Zip64End(2, size, offset, at) + EndRecord(2, size, offset), false,
       static_cast<int64_t>(at + 76)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Open(&c.bytes);
    ASSERT_TRUE(r.ok()) << r.status().message();
    const EndRecords& e = r.value()->end_records();
    EXPECT_EQ(e.end_at, c.end_at);
    EXPECT_EQ(e.end_end, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(e.zip64_taken, c.zip64_taken);
    EXPECT_EQ(e.records, 2u);
    EXPECT_EQ(e.directory_size, size);
    EXPECT_EQ(e.directory_offset, offset);
    // The directory ends at its offset plus its size, whichever record supplied them.
    EXPECT_EQ(r.value()->directory_end(), static_cast<int64_t>(a.dir_offset + a.dir_size));
    if (c.end_at > static_cast<int64_t>(at)) {
      EXPECT_EQ(e.locator_at, static_cast<int64_t>(at + 56));
      EXPECT_EQ(e.locator.disks, 1u);
      EXPECT_EQ(e.zip64_at, static_cast<int64_t>(at));
      EXPECT_EQ(e.zip64.length, 44u);
      EXPECT_EQ(e.zip64.records, 2u);
    } else {
      EXPECT_EQ(e.locator_at, -1);
      EXPECT_EQ(e.zip64_at, -1);
    }
    EndRecords again;
    StringReaderAt src(&c.bytes);
    // ReadEndRecords on its own must find the same positions as a full open.
    ASSERT_TRUE(ReadEndRecords(&src, static_cast<int64_t>(c.bytes.size()), &again).ok());
    EXPECT_EQ(again.end_at, e.end_at);
    EXPECT_EQ(again.zip64_at, e.zip64_at);
  }
}

// The disk on which an entry starts, as its directory record gives it.
TEST(ReaderOpen, KeepsAnEntrysDiskNumber) {
  std::string bytes = BuildZip({RawEntry{.name = "a", .data = "x"}});
  // Byte 34 of a directory header is the low byte of the disk number where the entry starts.
  bytes[bytes.find("PK\x01\x02") + 34] = 3;
  auto r = Open(&bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->files()[0].packed().disk, 3);
}

// The zip64 record always says 2 entries at the real offset. Only the end record's markers decide
// whether it is read. Without a locator the 0xFFFF count is taken literally and cannot fit, and
// the 0xFFFFFFFF offset points past the file.
TEST(ReaderOpen, ReadsZip64EndRecordsOnlyWhenTheEndRecordAsks) {
  RawArchive a = BuildEntries({RawEntry{.name = "a", .data = "x"}, RawEntry{.name = "b", .data = "y"}});
  uint64_t at = a.bytes.size();
  struct Case {
    const char* what;
    uint16_t records;
    uint32_t size, offset;
    bool locator;
    std::string want;
    size_t entries;
  } cases[] = {
      // The zip64 record says 2 entries at the real offset.
      {"0xFFFF entries with locator", 0xffff, static_cast<uint32_t>(a.dir_size), 0xffffffff, true, "ok", 2},
      {"offset 0xFFFFFFFF with locator", 2, static_cast<uint32_t>(a.dir_size), 0xffffffff, true, "ok", 2},
      // A directory of 65,535 bytes is no zip64 marker: the end record's
      // (wrong) offset stands even though a locator is there.
      {"size 0xFFFF is not zip64", 2, 0xffff, 0xffffff, true, kNotValid, 0},
      {"0xFFFF entries without locator", 0xffff, static_cast<uint32_t>(a.dir_size), static_cast<uint32_t>(a.dir_offset),
       false, "archive/zip: TOC declares impossible 65535 files in 180 byte zip", 0},
      {"offset 0xFFFFFFFF without locator", 2, static_cast<uint32_t>(a.dir_size), 0xffffffff, false, kNotValid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = a.bytes;
    if (c.locator) bytes += Zip64End(2, a.dir_size, a.dir_offset, at);
    bytes += EndRecord(c.records, c.size, c.offset);
    auto r = Open(&bytes);
    if (c.want == "ok") {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r.value()->files().size(), c.entries);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want);
    }
  }
  // A locator that names a record without its signature.
  std::string bad = a.bytes + Zip64End(2, a.dir_size, a.dir_offset, at + 1) + EndRecord(0xffff, 0, 0);
  // The locator points one byte past the zip64 record, so no signature is found there and the open
  // fails instead of falling back.
  EXPECT_EQ(OpenError(bad), kNotValid);
  // A locator with another disk count is no locator: the 32-bit values stand.
  std::string other = a.bytes + Zip64End(2, a.dir_size, a.dir_offset, at);
  // The last 4 bytes of the 20-byte locator hold its disk count, set here to 2 instead of 1.
  other[other.size() - 4] = 2;
  other += EndRecord(2, static_cast<uint32_t>(a.dir_size), 0xffffffff);
  EXPECT_EQ(OpenError(other), kNotValid);
}

// A source of `size` zero bytes that ends in `tail`.
class ZerosThenTail : public ReaderAt {
 public:
  // tail must not be longer than size, or tail_at below wraps around.
  ZerosThenTail(uint64_t size, std::string tail) : size_(size), tail_(std::move(tail)) {}
  // Reads at or past size_ return OK with 0 bytes. Other reads give zeros before tail_at and tail
  // bytes after it, so a 64 GiB source needs no memory.
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset >= size_) return Status::OK();
    *got = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    uint64_t tail_at = size_ - tail_.size();
    for (size_t i = 0; i < *got; i++) {
      uint64_t at = offset + i;
      static_cast<char*>(buf)[i] = at < tail_at ? '\0' : tail_[at - tail_at];
    }
    return Status::OK();
  }

 private:
  uint64_t size_;
  std::string tail_;
};

TEST(ReaderOpen, ADirectoryClaimingAHugeArchiveReservesLittle) {
  // 64 GiB, a zip64 end record declaring as many entries as could fit from
  // offset 0 and a directory as long as the archive: the first header is no
  // header, and the opening fails as for any damaged directory instead of
  // asking for memory in proportion to the archive.
  const uint64_t size = uint64_t{64} << 30;
  // The zip64 record starts 98 bytes from the end (56 + 20 + 22), and its locator points there.
  // size / 46 is as many minimum-size 46-byte headers as the space could hold.
  std::string tail = Zip64End(size / 46, size - 200, 0, size - 98) + EndRecord(0xffff, 0xffffffff, 0xffffffff);
  ZerosThenTail src(size, tail);
  // Offset 0 holds zeros, so the first header signature check fails before any per-entry storage
  // is sized from the declared count.
  auto r = NewReader(&src, static_cast<int64_t>(size));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), kNotValid);
}

TEST(ReaderOpen, CountsAgreeInTheirLow16Bits) {
  std::vector<RawEntry> entries(3, RawEntry{.name = "e"});
  RawArchive a = BuildEntries(entries);
  auto with_count = [&](uint16_t n) {
    return a.bytes + EndRecord(n, static_cast<uint32_t>(a.dir_size), static_cast<uint32_t>(a.dir_offset));
  };
  // The reader walks headers until one fails to read, then compares the count. After 3 headers the
  // 46-byte read at the 22-byte end record runs short; that is accepted as the end only when 3
  // matches the count.
  EXPECT_EQ(OpenError(with_count(3)), "ok");
  // The walk ends inside the 22-byte end record...
  EXPECT_EQ(OpenError(with_count(2)), "unexpected EOF");
  EXPECT_EQ(OpenError(with_count(4)), "unexpected EOF");
  // ...or at its signature when a comment makes it long enough.
  std::string c40(40, 'c');
  EXPECT_EQ(
      OpenError(a.bytes + EndRecord(4, static_cast<uint32_t>(a.dir_size), static_cast<uint32_t>(a.dir_offset), c40)),
      kNotValid);
  EXPECT_EQ(
      OpenError(a.bytes + EndRecord(3, static_cast<uint32_t>(a.dir_size), static_cast<uint32_t>(a.dir_offset), c40)),
      "ok");
}

// 65,541 entries with a count of 5: 65,541 mod 65,536 is 5, so only the low 16 bits are compared.
TEST(ReaderOpen, Accepts65536PlusEntriesWithA16BitCount) {
  const size_t n = 65536 + 5;
  std::vector<RawEntry> entries(n, RawEntry{.name = "f"});
  RawArchive a = BuildEntries(entries);
  std::string bytes = a.bytes + EndRecord(5, static_cast<uint32_t>(a.dir_size), static_cast<uint32_t>(a.dir_offset));
  auto r = Open(&bytes);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r.value()->files().size(), n);
  // 0xFFFF entries without any zip64 record are read with the 32-bit values.
  std::vector<RawEntry> e2(0xffff, RawEntry{.name = "g"});
  // 0xFFFF with a real 32-bit size and offset and no locator: the entries are counted by the walk,
  // not by a zip64 record.
  RawArchive b = BuildEntries(e2);
  std::string bytes2 =
      b.bytes + EndRecord(0xffff, static_cast<uint32_t>(b.dir_size), static_cast<uint32_t>(b.dir_offset));
  auto r2 = Open(&bytes2);
  ASSERT_TRUE(r2.ok()) << r2.status().message();
  EXPECT_EQ(r2.value()->files().size(), 0xffffu);
}

// shared_header keeps each header alive after the Reader and its files are destroyed at the end of
// the block.
TEST(ReaderOpen, EntriesKeepTheirOwnHeadersBeyondTheReader) {
  // Enough entries for the headers to span several blocks.
  const size_t n = 5000;
  std::vector<RawEntry> entries(n);
  for (size_t i = 0; i < n; i++) entries[i].name = "d/" + std::to_string(i);
  RawArchive a = BuildEntries(entries);
  std::string bytes = a.bytes + EndRecord(static_cast<uint16_t>(n), static_cast<uint32_t>(a.dir_size),
                                          static_cast<uint32_t>(a.dir_offset));
  std::vector<std::shared_ptr<FileHeader>> headers;
  {
    auto r = Open(&bytes);
    ASSERT_TRUE(r.ok()) << r.status().message();
    for (const File& f : r.value()->files()) headers.push_back(f.shared_header());
  }
  ASSERT_EQ(headers.size(), n);
  for (size_t i = 0; i < n; i++) ASSERT_EQ(headers[i]->Name, "d/" + std::to_string(i));
}

// A zip64 field fills, in order, only the uncompressed size, the compressed size and the offset
// that hold 0xFFFFFFFF. With both sizes waiting, the 8-byte off_only is too short. An uncompressed
// size of 0xFFFFFFFF may stand alone. A compressed size or offset of 0xFFFFFFFF without zip64 is
// rejected.
TEST(ReaderHeader, Zip64FieldsFillOnlyTheWaitingValues) {
  std::string z64;
  Put64(&z64, 5);  // uncompressed size
  Put64(&z64, 5);  // compressed size
  std::string off_only;
  Put64(&off_only, 0);
  struct Case {
    const char* what;
    RawEntry e;
    std::string want;
    uint64_t usize;
  } cases[] = {
      {"both sizes from zip64",
       RawEntry{.data = "hello", .extra = Field(1, z64), .csize = 0xffffffff, .usize = 0xffffffff}, "ok", 5},
      {"offset from zip64", RawEntry{.data = "hello", .extra = Field(1, off_only), .offset = 0xffffffff}, "ok", 5},
      {"zip64 field too short",
       RawEntry{.data = "hello", .extra = Field(1, off_only), .csize = 0xffffffff, .usize = 0xffffffff}, kNotValid, 0},
      {"uncompressed 0xFFFFFFFF without zip64", RawEntry{.data = "hello", .usize = 0xffffffff}, "ok", 0xffffffff},
      {"compressed 0xFFFFFFFF without zip64", RawEntry{.data = "hello", .csize = 0xffffffff}, kNotValid, 0},
      {"offset 0xFFFFFFFF without zip64", RawEntry{.data = "hello", .offset = 0xffffffff}, kNotValid, 0},
      {"second zip64 field finds nothing waiting",
       RawEntry{.data = "hello", .extra = Field(1, z64) + Field(1, ""), .csize = 0xffffffff, .usize = 0xffffffff}, "ok",
       5},
      {"field longer than the extra data stops the walk",
       RawEntry{.data = "hello", .extra = std::string("\x01\x00\x40\x00", 4) + z64}, "ok", 5},
  };
  // In the last case the field claims 64 bytes with only 16 present. The walk stops there without
  // error, and the header's own values stand.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = BuildZip({c.e});
    auto r = Open(&bytes);
    if (c.want != "ok") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    const File& f = r.value()->files()[0];
    EXPECT_EQ(f.header().UncompressedSize64, c.usize);
    EXPECT_EQ(f.header().CompressedSize64, 5u);
    // Every accepted case ends with the entry at offset 0, including the one whose offset came
    // from zip64.
    EXPECT_EQ(f.header_offset(), 0);
    if (c.usize == 5) {
      std::string got;
      EXPECT_TRUE(ReadEntry(f, &got).IsEndOfData());
      EXPECT_EQ(got, "hello");
    }
  }
}

// MS-DOS date and time of 2019-01-01 13:30:00 as a writer in UTC+1 stores it
// (local wall clock) for the instant 12:30:00 UTC.
constexpr uint16_t kDate = (2019 - 1980) << 9 | 1 << 5 | 1;
// 13:30:00 in MS-DOS time, with seconds stored in 2-second units.
constexpr uint16_t kTime = 13 << 11 | 30 << 5;
constexpr int64_t kInstant = 1546345800;  // 2019-01-01T12:30:00Z

// Extended-time field: a flags byte, then a 32-bit modification time. The time counts only when
// flag bit 0 is set, so flags 6 leaves the MS-DOS time in place.
std::string Ext(uint8_t flags, uint32_t t) {
  std::string b(1, static_cast<char>(flags));
  Put32(&b, t);
  return Field(kExtTimeExtraId, b);
}
// Two 32-bit values; the second is taken as the modification time. A field of 7 bytes is too short
// and is ignored.
std::string Unix(uint16_t tag, uint32_t t) {
  std::string b;
  Put32(&b, 0);
  Put32(&b, t);
  return Field(tag, b);
}
// Four reserved bytes, then tag and size pairs. Only tag 1 with exactly 24 bytes, three 64-bit
// times with the first as modification time, is used. With other_attr_first set, a tag 2 attribute
// of 3 bytes must be skipped first.
std::string Ntfs(uint16_t attr_size, uint64_t ticks, bool other_attr_first = false) {
  std::string b;
  Put32(&b, 0);
  if (other_attr_first) {
    Put16(&b, 2);
    Put16(&b, 3);
    b += "abc";
  }
  Put16(&b, 1);
  Put16(&b, attr_size);
  std::string attr;
  Put64(&attr, ticks);
  Put64(&attr, 0);
  Put64(&attr, 0);
  attr.resize(attr_size);
  return Field(kNtfsExtraId, b + attr);
}
// Unix seconds and nanoseconds as NTFS ticks of 100 ns, shifted by the fixed epoch difference.
uint64_t Ticks(int64_t unix, int64_t ns) { return static_cast<uint64_t>((unix + 11644473600) * 10000000 + ns / 100); }

// An extra time gives the instant, and the last such field wins. When MS-DOS fields are also
// present, the zone offset is the MS-DOS wall clock minus that instant, rounded to 15 minutes.
// Example: 13:30 read as UTC minus 12:30 UTC gives 3600. Offsets outside -12 h to +14 h give 0.
TEST(ReaderHeader, ModifiedFollowsTheExtraTimesAndTheMsDosFields) {
  struct Case {
    const char* what;
    uint16_t date, time;
    std::string extra;
    int64_t unix;
    int32_t nanos;
    bool fixed;      // shown in a fixed zone (else UTC)
    int32_t offset;  // of the fixed zone
  } cases[] = {
      {"MS-DOS only", kDate, kTime, "", kInstant + 3600, 0, false, 0},
      {"zero date and time", 0, 0, "", DaysFromCivil(1979, 11, 30) * 86400, 0, false, 0},
      {"extended time, local MS-DOS", kDate, kTime, Ext(1, kInstant), kInstant, 0, true, 3600},
      {"extended time, no MS-DOS", 0, 0, Ext(1, kInstant), kInstant, 0, false, 0},
      {"extended time flag clear", kDate, kTime, Ext(6, kInstant), kInstant + 3600, 0, false, 0},
      {"extended time too short", kDate, kTime, Field(kExtTimeExtraId, "\x01\x00\x00"), kInstant + 3600, 0, false, 0},
      {"Unix field", kDate, kTime, Unix(kUnixExtraId, kInstant), kInstant, 0, true, 3600},
      {"Info-ZIP Unix field", kDate, kTime, Unix(kInfoZipUnixExtraId, kInstant), kInstant, 0, true, 3600},
      {"Unix field too short", kDate, kTime, Field(kUnixExtraId, "1234567"), kInstant + 3600, 0, false, 0},
      {"NTFS", kDate, kTime, Ntfs(24, Ticks(kInstant, 123456700)), kInstant, 123456700, true, 3600},
      {"NTFS after another attribute", 0, 0, Ntfs(24, Ticks(kInstant, 0), true), kInstant, 0, false, 0},
      {"NTFS attribute of 23 bytes", kDate, kTime, Ntfs(23, Ticks(kInstant, 0)), kInstant + 3600, 0, false, 0},
      {"NTFS attribute of 25 bytes", kDate, kTime, Ntfs(25, Ticks(kInstant, 0)), kInstant + 3600, 0, false, 0},
      {"last time wins", kDate, kTime, Ext(1, 1000) + Unix(kUnixExtraId, kInstant - 3600), kInstant - 3600, 0, true,
       7200},
      // The difference rounds to 15 minutes, halfway away from zero.
      {"7 min 29 s rounds to 0", kDate, kTime, Ext(1, kInstant + 3600 - 449), kInstant + 3600 - 449, 0, true, 0},
      {"7 min 30 s rounds to 15", kDate, kTime, Ext(1, kInstant + 3600 - 450), kInstant + 3600 - 450, 0, true, 900},
      {"-7 min 30 s rounds to -15", kDate, kTime, Ext(1, kInstant + 3600 + 450), kInstant + 3600 + 450, 0, true, -900},
      {"+14 h stays", kDate, kTime, Ext(1, kInstant + 3600 - 14 * 3600), kInstant + 3600 - 14 * 3600, 0, true,
       14 * 3600},
      {"+14 h 15 min gives 0", kDate, kTime, Ext(1, kInstant + 3600 - 14 * 3600 - 900),
       kInstant + 3600 - 14 * 3600 - 900, 0, true, 0},
      {"-12 h stays", kDate, kTime, Ext(1, kInstant + 3600 + 12 * 3600), kInstant + 3600 + 12 * 3600, 0, true,
       -12 * 3600},
      {"-12 h 15 min gives 0", kDate, kTime, Ext(1, kInstant + 3600 + 12 * 3600 + 900),
       kInstant + 3600 + 12 * 3600 + 900, 0, true, 0},
  };
  // Without any extra time, the MS-DOS fields are read as UTC: 13:30 becomes kInstant + 3600.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = BuildZip({RawEntry{.extra = c.extra, .time = c.time, .date = c.date}});
    auto r = Open(&bytes);
    ASSERT_TRUE(r.ok()) << r.status().message();
    const FileHeader& h = r.value()->files()[0].header();
    EXPECT_EQ(h.Modified.Unix(), c.unix);
    EXPECT_EQ(h.Modified.Nanos(), c.nanos);
    if (c.fixed) {
      EXPECT_EQ(h.Modified.zone().kind, Zone::Kind::kFixed);
      EXPECT_EQ(h.Modified.zone().offset, c.offset);
      EXPECT_EQ(h.Modified.zone().name, "");
    } else {
      EXPECT_EQ(h.Modified.zone().kind, Zone::Kind::kUTC);
    }
    // ModTime always reflects only the MS-DOS fields, whatever the extra fields say.
    EXPECT_EQ(h.ModTime().Unix(), MsDosTimeToTime(c.date, c.time).Unix());
  }
}

TEST(ReaderHeader, MsDosTimeRollsOver) {
  // Month 0 and day 0 roll back; 2 x 31 seconds rolls into the next minute.
  EXPECT_EQ(MsDosTimeToTime(0, 0).RFC3339(), "1979-11-30T00:00:00Z");
  // February 30, 2020 becomes March 1. Second field 31 means 62 seconds, so 23:59:62 rolls to
  // 00:00:02 on March 2.
  EXPECT_EQ(MsDosTimeToTime((2020 - 1980) << 9 | 2 << 5 | 30, 23 << 11 | 59 << 5 | 31).RFC3339(),
            "2020-03-02T00:00:02Z");
  EXPECT_EQ(MsDosTimeToTime(kDate, kTime).RFC3339(), "2019-01-01T13:30:00Z");
  uint16_t d, t;
  // Encoding uses the time's own zone: 12:30 UTC shown at +1 h is stored as 13:30.
  TimeToMsDosTime(TimePoint::FromUnix(kInstant).In(Zone::Fixed(3600)), &d, &t);
  EXPECT_EQ(d, kDate);
  EXPECT_EQ(t, kTime);
}

// Names and comments keep their bytes. NonUTF8 is set when either text is invalid UTF-8: bad
// bytes, cut or overlong sequences, surrogates, or values above U+10FFFF. It is also set when
// valid text holds bytes such as '~' or non-ASCII while flag 0x800 is clear.
TEST(ReaderHeader, NonUTF8FromTheTextsAndFlag) {
  struct Case {
    const char* what;
    std::string name, comment;
    uint16_t flags;
    bool non_utf8;
  } cases[] = {
      {"printable ASCII", "abc/d e.txt", "", 0, false},
      {"printable ASCII with flag", "abc", "", 0x800, false},
      {"tilde needs UTF-8, flag clear", "a~b", "", 0, true},
      {"backslash needs UTF-8, flag set", "a\\b", "", 0x800, false},
      {"control character", "a\tb", "", 0x800, false},
      {"valid UTF-8, flag set", "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87", "", 0x800, false},
      {"valid UTF-8, flag clear", "za\xc5\xbc", "", 0, true},
      {"valid UTF-8 in comment only, flag set", "abc", "\xc3\xb3", 0x800, false},
      {"invalid byte, flag set", "a\xff", "", 0x800, true},
      {"cut sequence, flag set", "a\xc5", "", 0x800, true},
      {"overlong form, flag set", "\xc0\xaf", "", 0x800, true},
      {"surrogate, flag set", "\xed\xa0\x80", "", 0x800, true},
      {"above U+10FFFF, flag set", "\xf4\x90\x80\x80", "", 0x800, true},
      {"invalid comment, flag set", "abc", "\xfe", 0x800, true},
      {"U+FFFD written out, flag set", "\xef\xbf\xbd", "", 0x800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = BuildZip({RawEntry{.name = c.name, .comment = c.comment, .flags = c.flags}});
    auto r = Open(&bytes);
    ASSERT_TRUE(r.ok()) << r.status().message();
    const FileHeader& h = r.value()->files()[0].header();
    EXPECT_EQ(h.NonUTF8, c.non_utf8);
    EXPECT_EQ(h.Name, c.name);
    EXPECT_EQ(h.Comment, c.comment);
  }
}

// The high byte of CreatorVersion is the host. For hosts 3 and 19 the high 16 bits of
// ExternalAttrs are a Unix mode. For hosts 0, 11 and 14 the low attribute bits give a directory
// (0777), read-only (0444) or 0666. Host 10 yields 0, unless the name ends in '/'.
TEST(ReaderHeader, ModeByCreatingHost) {
  struct Case {
    uint16_t creator;
    uint32_t attrs;
    std::string name;
    uint32_t mode;
  } cases[] = {
      {3 << 8, 0100644u << 16, "f", 0644},
      {3 << 8, 040755u << 16, "d/", kModeDir | 0755},
      {19 << 8, 0120777u << 16, "l", kModeSymlink | 0777},
      {3 << 8, 0104755u << 16, "s", kModeSetuid | 0755},
      {3 << 8, 0012000u << 16 | 0, "p", kModeNamedPipe | kModeSetgid},
      {3 << 8, 0021000u << 16, "c", kModeDevice | kModeCharDevice | kModeSticky},
      {3 << 8, 0060600u << 16, "b", kModeDevice | 0600},
      {3 << 8, 0140600u << 16, "k", kModeSocket | 0600},
      {0 << 8, 0x10, "d", kModeDir | 0777},
      {11 << 8, 0x01, "r", 0444},
      {14 << 8, 0x20, "a", 0666},
      {10 << 8, 0xffffffff, "x", 0},
      {10 << 8, 0, "x/", kModeDir},
  };
  for (const Case& c : cases) {
    FileHeader h;
    h.CreatorVersion = c.creator;
    h.ExternalAttrs = c.attrs;
    h.Name = c.name;
    EXPECT_EQ(h.Mode(), c.mode) << c.name << " " << c.creator;
  }
}

TEST(ReaderEntry, ChecksSizeAndChecksumAtTheEnd) {
  const std::string data = "The quick brown fox jumps over the lazy dog, twice. " + std::string(3000, 'q');
  const uint32_t crc = Crc(data);
  // The descriptors write both sizes as zero; the cases show only their CRC is compared.
  // desc_nosig leaves out the optional signature.
  std::string desc_ok, desc_bad, desc_nosig;
  Put32(&desc_ok, kDataDescriptorSignature);
  Put32(&desc_ok, crc);
  Put64(&desc_ok, 0);
  Put32(&desc_bad, kDataDescriptorSignature);
  Put32(&desc_bad, crc ^ 1);
  Put64(&desc_bad, 0);
  Put32(&desc_nosig, crc);
  Put64(&desc_nosig, 0);
  const std::string deflated = Deflate(data);
  struct Case {
    const char* what;
    RawEntry e;
    bool cut_descriptor;  // the archive is cut right after the data
    std::string want;     // "EOF", "unexpected EOF" or a text
    bool all_bytes;       // every byte was handed out
  } cases[] = {
      {"stored", RawEntry{.data = data}, false, "EOF", true},
      {"deflated", RawEntry{.data = deflated, .method = 8, .crc = crc, .usize = static_cast<int64_t>(data.size())},
       false, "EOF", true},
      {"stored CRC 0 is not checked", RawEntry{.data = data, .crc = 0}, false, "EOF", true},
      {"checksum error", RawEntry{.data = data, .crc = crc ^ 0x100}, false, "zip: checksum error", true},
      {"deflated checksum error",
       RawEntry{.data = deflated, .method = 8, .crc = crc ^ 1, .usize = static_cast<int64_t>(data.size())}, false,
       "zip: checksum error", true},
      {"declared size too large",
       RawEntry{.data = deflated, .method = 8, .crc = crc, .usize = static_cast<int64_t>(data.size()) + 1}, false,
       "unexpected EOF", false},
      {"declared size too small",
       RawEntry{.data = deflated, .method = 8, .crc = crc, .usize = static_cast<int64_t>(data.size()) - 1}, false,
       "unexpected EOF", false},
      {"deflate stream cut",
       RawEntry{.data = deflated.substr(0, deflated.size() / 2),
                .method = 8,
                .crc = crc,
                .usize = static_cast<int64_t>(data.size())},
       false, "unexpected EOF", false},
      {"descriptor", RawEntry{.data = data, .flags = 8, .descriptor = desc_ok}, false, "EOF", true},
      {"descriptor without signature", RawEntry{.data = data, .flags = 8, .descriptor = desc_nosig}, false, "EOF",
       true},
      {"descriptor CRC differs", RawEntry{.data = data, .flags = 8, .descriptor = desc_bad}, false,
       "zip: checksum error", true},
      {"descriptor cut", RawEntry{.data = data, .flags = 8}, true, "unexpected EOF", true},
      {"unsupported method", RawEntry{.data = data, .method = 12}, false, "zip: unsupported compression algorithm",
       false},
  };
  // A CRC of 0 skips the check. A wrong declared size fails as an unexpected end, and an
  // unsupported method fails before any data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = BuildZip({c.e});
    auto r = Open(&bytes);
    ASSERT_TRUE(r.ok()) << r.status().message();
    std::string cut;
    std::unique_ptr<StringReaderAt> cut_src;
    std::unique_ptr<Reader> cut_reader;
    const File* f = &r.value()->files()[0];
    if (c.cut_descriptor) {
      // A reader told the full size, over a source that ends after the data.
      cut = bytes.substr(0, 30 + c.e.name.size() + c.e.data.size() + 3);
      cut_src = std::make_unique<StringReaderAt>(&cut);
      File g(f->shared_header(), cut_src.get(), static_cast<int64_t>(bytes.size()), 0);
      std::string got;
      Status s = ReadEntry(g, &got);
      EXPECT_EQ(s.message(), c.want);
      EXPECT_EQ(got, data);
      continue;
    }
    std::string got;
    Status s = ReadEntry(*f, &got);
    EXPECT_EQ(s.message(), c.want);
    if (c.all_bytes) {
      EXPECT_EQ(got, data);
    } else {
      // Only an upper bound: a failed read may hand out some bytes, but never more than the data.
      EXPECT_LT(got.size(), data.size() + 1);
    }
  }
}

// Damaged stored bytes carry the corruption code, whatever their text; an
// archive cut short or a method the reader lacks does not.
TEST(ReaderCorruption, DamagedBytesCarryTheCorruptionCode) {
  const std::string data = "0123456789abcdef";
  const uint32_t crc = Crc(data);
  std::string good = BuildZip({RawEntry{.data = data}});
  std::string no_directory_header = good;
  // Changes the first byte of the directory header signature, so the open itself fails.
  no_directory_header[no_directory_header.find("PK\x01\x02")] = 'X';
  std::string no_local_header = good;
  no_local_header[0] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    bool at_open;      // the failure comes from opening the archive, else from reading its entry
    std::string want;  // the error text
    bool corruption;
  } cases[] = {
      {"no end record", std::string(100, 'x'), true, kNotValid, true},
      {"impossible count", EndRecord(1000, 0, 0) + std::string(100, '\0'), true,
       "archive/zip: TOC declares impossible 1000 files in 122 byte zip", true},
      {"directory header signature", no_directory_header, true, kNotValid, true},
      {"local header signature", no_local_header, false, kNotValid, true},
      {"checksum", BuildZip({RawEntry{.data = data, .crc = crc ^ 1}}), false, "zip: checksum error", true},
      {"not deflate data", BuildZip({RawEntry{.data = "\xff\xff\xff\xff", .method = 8, .crc = crc, .usize = 16}}),
       false, "flate: corrupt input before offset 1", true},
      {"deflate stream cut",
       BuildZip({RawEntry{.data = Deflate(data).substr(0, 3), .method = 8, .crc = crc, .usize = 16}}), false,
       "unexpected EOF", false},
      {"unsupported method", BuildZip({RawEntry{.data = data, .method = 12}}), false,
       "zip: unsupported compression algorithm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Open(&c.bytes);
    Status s = r.status();
    if (!c.at_open) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      std::string got;
      s = ReadEntry(r.value()->files()[0], &got);
    }
    EXPECT_EQ(s.message(), c.want);
    EXPECT_EQ(s.IsCorruption(), c.corruption);
  }
}

TEST(ReaderEntry, ChecksumErrorComesWithTheLastBytesAndSticks) {
  const std::string data = "0123456789";
  std::string bytes = BuildZip({RawEntry{.data = data, .crc = 12345}});
  auto r = Open(&bytes);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<ReadCloser> rc;
  ASSERT_TRUE(r.value()->files()[0].Open(&rc).ok());
  char buf[64];
  size_t got = 0;
  // Six bytes come back without the CRC being checked yet.
  Status s = rc->Read(buf, 6, &got);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(std::string(buf, got), "012345");
  // The store stream ends its data with the next read; the last bytes come
  // with the error (or alone, then the error with none).
  std::string rest;
  // The remaining 4 bytes may come with the error or on their own before it, so everything read
  // before the loop ends is collected.
  do {
    s = rc->Read(buf, sizeof(buf), &got);
    rest.append(buf, got);
  } while (s.ok());
  EXPECT_EQ(rest, "6789");
  EXPECT_EQ(s.message(), "zip: checksum error");
  // The error sticks: every later read returns it again with 0 bytes, and Close still succeeds.
  for (int i = 0; i < 3; i++) {
    s = rc->Read(buf, sizeof(buf), &got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s.message(), "zip: checksum error");
  }
  EXPECT_TRUE(rc->Close().ok());
}

TEST(ReaderEntry, SizeMismatchRepeatsWithoutHandingOutBytes) {
  // Declares 4 bytes with only 3 stored, so the stream ends early. The 3 bytes are handed out, and
  // every later read repeats the unexpected end with none.
  std::string bytes = BuildZip({RawEntry{.data = "abc", .usize = 4}});
  auto r = Open(&bytes);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<ReadCloser> rc;
  ASSERT_TRUE(r.value()->files()[0].Open(&rc).ok());
  char buf[16];
  size_t got = 0;
  Status s;
  std::string all;
  do {
    s = rc->Read(buf, sizeof(buf), &got);
    all.append(buf, got);
  } while (s.ok());
  EXPECT_TRUE(s.IsUnexpectedEnd());
  EXPECT_EQ(all, "abc");  // handed out before the end was met
  s = rc->Read(buf, sizeof(buf), &got);
  EXPECT_TRUE(s.IsUnexpectedEnd());
  EXPECT_EQ(got, 0u);
}

TEST(ReaderEntry, StreamsAreIndependentAndThreadSafe) {
  std::string a(200000, '\0'), b(150000, '\0');
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<char>(i * 7 % 251);
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>(i * 13 % 241);
  std::string bytes = BuildZip(
      {RawEntry{.name = "a", .data = Deflate(a), .method = 8, .crc = Crc(a), .usize = static_cast<int64_t>(a.size())},
       RawEntry{.name = "b", .data = Deflate(b), .method = 8, .crc = Crc(b), .usize = static_cast<int64_t>(b.size())}});
  auto r = Open(&bytes);
  ASSERT_TRUE(r.ok());
  const Reader& rd = *r.value();
  // Interleaved reads of the same entry and another one.
  std::unique_ptr<ReadCloser> s1, s2, s3;
  ASSERT_TRUE(rd.files()[0].Open(&s1).ok());
  ASSERT_TRUE(rd.files()[0].Open(&s2).ok());
  ASSERT_TRUE(rd.files()[1].Open(&s3).ok());
  std::string o1, o2, o3;
  Status e1, e2, e3;
  char buf[1000];
  while (e1.ok() || e2.ok() || e3.ok()) {
    size_t got;
    if (e1.ok()) {
      e1 = s1->Read(buf, 1000, &got);
      o1.append(buf, got);
    }
    if (e2.ok()) {
      e2 = s2->Read(buf, 333, &got);
      o2.append(buf, got);
    }
    if (e3.ok()) {
      e3 = s3->Read(buf, 999, &got);
      o3.append(buf, got);
    }
  }
  EXPECT_TRUE(e1.IsEndOfData() && e2.IsEndOfData() && e3.IsEndOfData());
  EXPECT_TRUE(o1 == a && o2 == a && o3 == b);
  EXPECT_TRUE(s1->Close().ok());
  std::unique_ptr<ReadCloser> s4;
  // A stream opened after another was closed still works. Read after its own Close fails, and a
  // second Close is harmless.
  ASSERT_TRUE(rd.files()[0].Open(&s4).ok());
  EXPECT_TRUE(s4->Close().ok());
  size_t got;
  EXPECT_EQ(s4->Read(buf, 10, &got).message(), "Read after Close");
  EXPECT_TRUE(s4->Close().ok());  // a second Close does nothing
  // Several threads reading at once through the shared pool.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // 4 threads each read 5 entries, alternating a and b, so all 20 reads must end cleanly with the
  // right text.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; k++) {
        std::string out;
        const File& f = rd.files()[(t + k) % 2];
        if (ReadEntry(f, &out).IsEndOfData() && out == ((t + k) % 2 ? b : a)) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace zip
}  // namespace trv
