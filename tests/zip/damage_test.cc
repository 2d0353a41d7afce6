// Damaged archives: every outcome is an error or a correct read, never a
// crash, a hang or an allocation sized by an unchecked field.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "tests/zip/zip_test_util.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace zip {
namespace {

using namespace testing;  // NOLINT

// Passes reads on and remembers the largest one asked for.
struct WatchedSource : ReaderAt {
  ReaderAt* src;
  size_t largest = 0;
  explicit WatchedSource(ReaderAt* s) : src(s) {}
  Status ReadAt(uint64_t off, void* buf, size_t n, size_t* got) override {
    largest = std::max(largest, n);
    return src->ReadAt(off, buf, n, got);
  }
};

// Opens the bytes and reads every entry; checks that whatever reads to a
// clean end has the declared length and CRC-32. Returns the number of
// entries read cleanly.
int Exercise(const std::string& bytes, int64_t size) {
  StringReaderAt inner(&bytes);
  WatchedSource src(&inner);
  auto r = NewReader(&src, size);
  if (!r.ok()) {
    EXPECT_FALSE(r.status().message().empty());
    return 0;
  }
  int clean = 0;
  for (const File& f : r.value()->files()) {
    std::unique_ptr<ReadCloser> rc;
    if (!f.Open(&rc).ok()) continue;
    std::string out;
    Status s = ReadStream(rc.get(), &out, 4096, uint64_t{1} << 24);
    EXPECT_TRUE(rc->Close().ok());
    if (s.IsEndOfData()) {
      clean++;
      EXPECT_EQ(out.size(), f.header().UncompressedSize64);
      if (f.header().CRC32 != 0) {
        EXPECT_EQ(Crc(out), f.header().CRC32);
      }
    }
  }
  EXPECT_LE(src.largest, size_t{65 * 1024});
  return clean;
}

std::string OurArchive() {
  std::string out;
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  auto add = [&](const std::string& name, uint16_t method, const std::string& data) {
    auto fh = std::make_shared<FileHeader>();
    fh->Name = name;
    fh->Method = method;
    fh->SetModTime(TimePoint::FromUnix(1600000000));
    auto e = w->CreateHeader(fh);
    EXPECT_TRUE(e.ok());
    EXPECT_TRUE((*e)->Write(data.data(), data.size()).ok());
  };
  add("stored.txt", kStore, "stored data");
  add("deflated.txt", kDeflate, std::string(300, 'd') + "tail");
  add("dir/", kStore, "");
  EXPECT_TRUE(w->Close().ok());
  return out;
}

// A hand-made archive with what our writer leaves out: zip64 end records,
// zip64 and NTFS extra fields, comments, a descriptor without signature.
std::string ForeignArchive() {
  std::string z64;
  Put64(&z64, 5);
  Put64(&z64, 5);
  std::string ntfs;
  Put32(&ntfs, 0);
  Put16(&ntfs, 1);
  Put16(&ntfs, 24);
  Put64(&ntfs, 132000000000000000ull);
  Put64(&ntfs, 0);
  Put64(&ntfs, 0);
  std::string desc;
  Put32(&desc, Crc("hello"));
  Put64(&desc, 0x0000000500000005ull);
  const std::string deflated = Deflate("hello hello hello");
  RawArchive a = BuildEntries({
      RawEntry{.name = "z64",
               .data = "hello",
               .extra = Field(1, z64) + Field(kNtfsExtraId, ntfs),
               .comment = "entry comment",
               .csize = 0xffffffff,
               .usize = 0xffffffff},
      RawEntry{.name = "dd", .data = "hello", .flags = 8, .descriptor = desc},
      RawEntry{.name = "def", .data = deflated, .method = 8, .crc = Crc("hello hello hello"), .usize = 17},
  });
  uint64_t at = a.bytes.size();
  return a.bytes + Zip64End(3, a.dir_size, a.dir_offset, at) +
         EndRecord(0xffff, 0xffffffff, 0xffffffff, "archive comment");
}

TEST(Damage, IntactArchivesReadWhole) {
  EXPECT_EQ(Exercise(OurArchive(), static_cast<int64_t>(OurArchive().size())), 3);
  EXPECT_EQ(Exercise(ForeignArchive(), static_cast<int64_t>(ForeignArchive().size())), 3);
}

TEST(Damage, TruncatedAtEveryLength) {
  for (const std::string& full : {OurArchive(), ForeignArchive()}) {
    for (size_t len = 0; len < full.size(); len++) {
      std::string cut = full.substr(0, len);
      Exercise(cut, static_cast<int64_t>(len));
      // The size as first known, over a source that ends early.
      Exercise(cut, static_cast<int64_t>(full.size()));
    }
  }
}

TEST(Damage, EveryByteFlipped) {
  for (const std::string& full : {OurArchive(), ForeignArchive()}) {
    for (size_t i = 0; i < full.size(); i++) {
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0xff}}) {
        std::string bad = full;
        bad[i] = static_cast<char>(v);
        Exercise(bad, static_cast<int64_t>(bad.size()));
      }
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0x10}}) {
        std::string bad = full;
        bad[i] = static_cast<char>(bad[i] ^ mask);
        Exercise(bad, static_cast<int64_t>(bad.size()));
      }
    }
  }
}

TEST(Damage, RandomCorruption) {
  std::mt19937 rng(12345);
  const std::string bases[] = {OurArchive(), ForeignArchive()};
  for (int iter = 0; iter < 3000; iter++) {
    std::string bad = bases[iter % 2];
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < flips; k++) bad[rng() % bad.size()] = static_cast<char>(rng());
    // 16- and 32-bit fields set to their extremes.
    size_t at = rng() % (bad.size() - 4);
    if (iter % 3 == 0) memset(&bad[at], 0xff, 4);
    Exercise(bad, static_cast<int64_t>(bad.size()));
  }
}

TEST(Damage, HugeDeclaredCountsAreRefusedOrWalkedCheaply) {
  // 5 GiB of nothing, then a zip64 end record declaring 100 million entries
  // (under size / 30, so the check lets it by) at a directory of zeros.
  SparseFile f;
  f.Hole(uint64_t{5} << 30);
  uint64_t at = f.size();
  std::string tail = Zip64End(100000000, 46 * 100000000ull, 1000, at) + EndRecord(0xffff, 0xffffffff, 0xffffffff);
  f.Write(tail.data(), tail.size()).IgnoreError();
  auto r = NewReader(&f, static_cast<int64_t>(f.size()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "zip: not a valid zip file");
  // Above size / 30 it is refused before anything is reserved.
  SparseFile g;
  g.Hole(1000);
  std::string t2 = Zip64End(uint64_t{1} << 62, 1, 0, 1000) + EndRecord(0xffff, 0xffffffff, 0xffffffff);
  g.Write(t2.data(), t2.size()).IgnoreError();
  auto r2 = NewReader(&g, static_cast<int64_t>(g.size()));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.status().message(), "archive/zip: TOC declares impossible 4611686018427387904 files in 1098 byte zip");
}

TEST(Damage, Zip64LocatorBeyondTheArchiveFailsToOpen) {
  // A readable archive whose end record asks for zip64 data (directory size
  // 0xFFFFFFFF) while its 32-bit count and offset are right.
  RawArchive a = BuildEntries({RawEntry{.name = "a.txt", .data = "abc"}});
  uint64_t at = a.bytes.size();
  struct Case {
    const char* what;
    uint64_t locator;
    bool opens;
  } cases[] = {
      {"the zip64 end record's real offset", at, true},
      {"10^9", 1000000000ull, false},
      {"2^63", uint64_t{1} << 63, false},
      {"all ones", ~uint64_t{0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = a.bytes + Zip64End(1, a.dir_size, a.dir_offset, c.locator) +
                        EndRecord(1, 0xffffffff, static_cast<uint32_t>(a.dir_offset));
    auto r = Open(&bytes);
    EXPECT_EQ(r.ok(), c.opens);
    if (!c.opens && !r.ok()) {
      EXPECT_EQ(r.status().message(), "zip: not a valid zip file");
    }
  }
}

TEST(Damage, DataBeyondTheDeclaredSizeFailsAsSoonAsItPassesIt) {
  // 1 MiB of data in an entry declared as 10 bytes: the stream fails within
  // one read of passing the 10 bytes, with the error of a short entry.
  const std::string big(1 << 20, 'x');
  const std::string deflated = Deflate(big);
  struct Case {
    const char* what;
    uint16_t method;
    std::string data;
  } cases[] = {{"stored", kStore, big}, {"deflated", kDeflate, deflated}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes =
        BuildZip({RawEntry{.name = "e", .data = c.data, .method = c.method, .crc = Crc(big), .usize = 10}});
    auto r = Open(&bytes);
    ASSERT_TRUE(r.ok());
    std::unique_ptr<ReadCloser> rc;
    ASSERT_TRUE(r.value()->files()[0].Open(&rc).ok());
    char buf[4096];
    uint64_t total = 0;
    int reads = 0;
    Status s;
    do {
      size_t got = 0;
      s = rc->Read(buf, sizeof(buf), &got);
      total += got;
      reads++;
    } while (s.ok() && reads < 1000);
    EXPECT_TRUE(s.IsUnexpectedEnd()) << s.message();
    EXPECT_LE(total, 10u);
    EXPECT_LE(reads, 2);
    size_t got = 1;
    EXPECT_TRUE(rc->Read(buf, sizeof(buf), &got).IsUnexpectedEnd());  // the error sticks
    EXPECT_EQ(got, 0u);
  }
}

TEST(Damage, DeflateBombStreamsInSteps) {
  // 64 MiB of zeros in a few KiB: read in 4 KiB steps, never whole.
  std::string out;
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  auto e = w->Create("bomb");
  ASSERT_TRUE(e.ok());
  static const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 64; i++) ASSERT_TRUE((*e)->Write(zeros.data(), zeros.size()).ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_LT(out.size(), 200000u);
  auto r = Open(&out);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<ReadCloser> rc;
  ASSERT_TRUE(r.value()->files()[0].Open(&rc).ok());
  char buf[4096];
  uint64_t total = 0;
  Status s;
  do {
    size_t got;
    s = rc->Read(buf, sizeof(buf), &got);
    ASSERT_LE(got, sizeof(buf));
    total += got;
  } while (s.ok());
  EXPECT_TRUE(s.IsEndOfData());
  EXPECT_EQ(total, uint64_t{64} << 20);
}

}  // namespace
}  // namespace zip
}  // namespace trv
