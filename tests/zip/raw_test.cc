// Entries carried over unread (OpenRaw, CreateRaw), and pooled
// decompressors that an earlier, damaged entry must not spoil.
#include <gtest/gtest.h>

#include "tests/zip/zip_test_util.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace zip {
namespace {

using namespace testing;  // NOLINT

// Text that deflates with dynamic Huffman blocks, different for each seed.
std::string Text(size_t n, uint32_t seed) {
  std::string s;
  // Each seed gives a different starting state. The xorshift steps below then make every line's
  // numbers differ, so the deflate output uses dynamic blocks.
  uint32_t x = seed * 2654435761u + 7;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += "paragon " + std::to_string(x % 10007) + " kwota " + std::to_string(x % 313) + ";\n";
  }
  // Cuts to exactly n bytes, possibly in the middle of a line.
  s.resize(n);
  return s;
}

// A deflated entry whose data is `compressed`, declared as holding `plain`.
RawEntry Deflated(const std::string& name, const std::string& plain, const std::string& compressed) {
  // The CRC and uncompressed size come from plain, and the data from compressed. A damaged or
  // padded stream is therefore still declared as the intact text.
  return RawEntry{.name = name,
                  .data = compressed,
                  .method = kDeflate,
                  .crc = Crc(plain),
                  .usize = static_cast<int64_t>(plain.size())};
}

// Overwrites bytes 40 to 59 with 0xff, inside the deflate stream. This assumes compressed holds at
// least 60 bytes.
std::string Corrupted(std::string compressed) {
  for (size_t i = 40; i < 60; ++i) compressed[i] = static_cast<char>(0xff);
  return compressed;
}

// Each case damages only entry 2. Entries 3 and 4 then decode with decompressors taken from the
// same pool, so any state a failed stream leaves behind would show in their output.
TEST(PooledInflater, DamagedEntryLeavesNothingForTheNext) {
  const std::string a = Text(20000, 1), b = Text(30000, 2), c = Text(1211, 3);
  struct Case {
    const char* label;
    std::string damaged;  // the compressed bytes of entry 2, declared as b
    bool readable;        // whether entry 2 itself reads whole
  };
  // Of the three damages, only trailing bytes leave entry 2 readable: the deflate stream finishes
  // before the junk, which the reader never has to decode.
  const std::vector<Case> cases = {
      {"damaged in the middle, input left unread", Corrupted(Deflate(b)), false},
      {"bytes behind the end of the stream", Deflate(b) + std::string(3000, 'x'), true},
      {"stream cut short", Deflate(b).substr(0, Deflate(b).size() / 2), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::string zip = BuildZip({Deflated("1.txt", a, Deflate(a)), Deflated("2.txt", b, k.damaged),
                                Deflated("3.txt", c, Deflate(c)), Deflated("4.txt", a, Deflate(a))});
    auto r = Open(&zip);
    ASSERT_TRUE(r.ok());
    const std::vector<File>& files = r.value()->files();
    ASSERT_EQ(files.size(), 4u);
    // Entry 4 repeats entry 1's text, so a decompressor reused after the damaged entry must give
    // identical output to a fresh one.
    const std::string want[] = {a, b, c, a};
    // In order, twice: every stream goes back to the pool before the next.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < files.size(); ++i) {
        std::string out;
        Status s = ReadEntry(files[i], &out);
        // An unreadable entry 2 only has to fail in some way; its partial output is not compared.
        if (i == 1 && !k.readable) {
          EXPECT_FALSE(s.IsEndOfData()) << s.message();
          continue;
        }
        EXPECT_TRUE(s.IsEndOfData()) << files[i].header().Name << ": " << s.message() << " round " << round;
        EXPECT_EQ(out, want[i]) << files[i].header().Name;
      }
    }
  }
}

// Writes each entry of `src` raw into a new archive.
std::string CopyRaw(const Reader& src) {
  // Each entry's header is copied and written with CreateRaw, and its stored bytes come from
  // OpenRaw, so nothing is decompressed or checked on the way. EXPECT is used instead of ASSERT
  // because the helper returns a value.
  std::string out;
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  for (const File& f : src.files()) {
    auto fh = std::make_shared<FileHeader>(f.header());
    auto e = w->CreateRaw(fh);
    EXPECT_TRUE(e.ok());
    std::unique_ptr<ReadCloser> in;
    EXPECT_TRUE(f.OpenRaw(&in).ok());
    std::string bytes;
    // OpenRaw hands out the stored bytes, so even a damaged entry reads to end-of-data here.
    EXPECT_TRUE(ReadStream(in.get(), &bytes).IsEndOfData());
    EXPECT_TRUE((*e)->Write(bytes.data(), bytes.size()).ok());
  }
  EXPECT_TRUE(w->Close().ok());
  return out;
}

// Each entry holds something a decompressing copy would lose or refuse: a wrong CRC, method 12
// that the reader lacks, an encrypted entry with a data descriptor, and a cut stream. The raw copy
// must keep all of them as they were.
TEST(RawCopy, EntriesCarryOverAsStored) {
  const std::string plain = Text(5000, 4), small = "krótki";
  std::string desc;
  // Data descriptor for the encrypted entry: signature, CRC-32, then both 32-bit sizes set to
  // small's length.
  Put32(&desc, kDataDescriptorSignature);
  Put32(&desc, Crc(small));
  Put32(&desc, static_cast<uint32_t>(small.size()));
  Put32(&desc, static_cast<uint32_t>(small.size()));
  std::string zip = BuildZip({
      Deflated("intact.txt", plain, Deflate(plain)),
      RawEntry{.name = "bad-crc.txt",
               .data = Deflate(plain),
               .method = kDeflate,
               .time = 0x6000,
               .date = 0x4e21,
               .crc = 0x12345678,
               .usize = static_cast<int64_t>(plain.size())},
      RawEntry{.name = "bzip2.bin",
               .data = "BZh91AY&SY not really",
               .reader = 46,
               .method = 12,
               .crc = 0xdeadbeef,
               .usize = 5000},
      RawEntry{.name = "encrypted.txt",
               .data = std::string(12, 'k') + small,
               .flags = 0x1 | 0x8,
               .crc = Crc(small),
               .usize = static_cast<int64_t>(small.size()),
               .descriptor = desc},
      Deflated("cut.txt", plain, Deflate(plain).substr(0, 100)),
  });
  auto src = Open(&zip);
  ASSERT_TRUE(src.ok());
  std::string copy = CopyRaw(*src.value());
  auto dst = Open(&copy);
  ASSERT_TRUE(dst.ok()) << dst.status().message();
  const auto& a = src.value()->files();
  const auto& b = dst.value()->files();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const FileHeader& x = a[i].header();
    const FileHeader& y = b[i].header();
    SCOPED_TRACE(x.Name);
    EXPECT_EQ(y.Name, x.Name);
    EXPECT_EQ(y.Method, x.Method);
    EXPECT_EQ(y.Flags, x.Flags);
    EXPECT_EQ(y.ModifiedTime, x.ModifiedTime);
    EXPECT_EQ(y.ModifiedDate, x.ModifiedDate);
    EXPECT_EQ(y.CRC32, x.CRC32);
    EXPECT_EQ(y.CompressedSize64, x.CompressedSize64);
    EXPECT_EQ(y.UncompressedSize64, x.UncompressedSize64);
    // The copy may declare a higher version needed than the source, never a lower one.
    EXPECT_GE(y.ReaderVersion, x.ReaderVersion);
    // The same bytes, and the same outcome when read.
    std::string rx, ry, dx, dy;
    std::unique_ptr<ReadCloser> in;
    ASSERT_TRUE(a[i].OpenRaw(&in).ok());
    // Errors are ignored: only the raw bytes of source and copy are compared.
    ReadStream(in.get(), &rx).IgnoreError();
    ASSERT_TRUE(b[i].OpenRaw(&in).ok());
    ReadStream(in.get(), &ry).IgnoreError();
    EXPECT_EQ(ry, rx);
    Status sx = ReadEntry(a[i], &dx), sy = ReadEntry(b[i], &dy);
    // Decoding copy and source must fail or succeed with the same message and the same partial
    // output.
    EXPECT_EQ(sy.message(), sx.message());
    EXPECT_EQ(dy, dx);
  }
  // Only the intact entry reads whole; the damage is still there to see.
  std::string out;
  EXPECT_TRUE(ReadEntry(b[0], &out).IsEndOfData());
  EXPECT_EQ(out, plain);
  // Every other entry still fails to read whole after the copy.
  for (size_t i = 1; i < b.size(); ++i) EXPECT_FALSE(ReadEntry(b[i], &out).IsEndOfData()) << b[i].header().Name;
}

TEST(RawCopy, LocalHeaderCarriesCrcAndSizesWithoutDescriptor) {
  const std::string plain = Text(3000, 5);
  std::string zip = BuildZip({Deflated("a.txt", plain, Deflate(plain))});
  auto src = Open(&zip);
  ASSERT_TRUE(src.ok());
  // Known CRC and sizes let the raw writer fill the local header up front instead of setting flag
  // 8 and appending a descriptor.
  std::string copy = CopyRaw(*src.value());
  // Local header: flags 0, CRC-32 and both sizes in place, no descriptor.
  ASSERT_EQ(Get32(copy, 0), kFileHeaderSignature);
  // Offsets in the 30-byte fixed local header: 6 is the flags, 14 the CRC-32, 18 the compressed
  // size and 22 the uncompressed size.
  EXPECT_EQ(Get16(copy, 6), 0);
  EXPECT_EQ(Get32(copy, 14), Crc(plain));
  EXPECT_EQ(Get32(copy, 18), Deflate(plain).size());
  EXPECT_EQ(Get32(copy, 22), plain.size());
  // 30 fixed bytes plus the 5-byte name "a.txt" and the data. A directory header right there
  // proves no descriptor and no extra field were written.
  size_t data_end = 30 + 5 + Deflate(plain).size();
  EXPECT_EQ(Get32(copy, data_end), kDirectoryHeaderSignature);
}

}  // namespace
}  // namespace zip
}  // namespace trv
