// journcheck's verdict against ground truth: a table of damaged archives,
// built from a fixed seed, each read by Python's zipfile, `unzip -t` and
// `7z t`. An archive is read whole when all three accept it and Python reads
// every entry with the bytes of the undamaged archive. journcheck must call
// an archive damaged whenever one of them fails, and intact whenever all
// three read it whole, except in the few kinds listed as stricter: there
// journcheck calls damaged what the three still read.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>

#include "readout/filedb.h"
#include "tests/readout/readout-test-util.h"
#include "tests/zip/zip_test_util.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace {

using namespace trv::testing;
using zip::testing::Put16;
using zip::testing::Put32;
using zip::testing::Put64;

// Writes v little-endian, low byte first, as every ZIP field is stored; the caller keeps at + 1
// inside the buffer, since operator[] does no bounds check.
void Set16(std::string* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<char>(v);
  (*b)[at + 1] = static_cast<char>(v >> 8);
}
// Two little-endian halves, low half first, so Set32(b, 0, 0x12345678) leaves the bytes 78 56 34
// 12.
void Set32(std::string* b, size_t at, uint32_t v) {
  Set16(b, at, static_cast<uint16_t>(v));
  Set16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
// Thin wrappers so the damage code below reads and writes fields with matching names.
uint16_t Get16(const std::string& b, size_t at) { return zip::testing::Get16(b, at); }
uint32_t Get32(const std::string& b, size_t at) { return zip::testing::Get32(b, at); }

// Where the records of an archive lie: each listed entry's local header,
// data, data descriptor and directory header, and the end record.
struct Entry {
  // The name as the central directory gives it; the local header's own name may differ from it.
  std::string name;
  // Byte offsets into the archive: local header, start of data, data descriptor (its 16 bytes when
  // present) and central directory header.
  size_t local = 0, data = 0, descriptor = 0, central = 0;  // descriptor 0: none
  uint64_t csize = 0;
  uint16_t flags = 0, method = 0;
};
struct Layout {
  std::vector<Entry> entries;
  // Offsets of the central directory and of the 22-byte end record; with zip64 end records in
  // front, end is still the plain end record.
  size_t directory = 0, end = 0;  // the directory and the end record
  uint64_t directory_size = 0, records = 0;
};

// Maps where each record lies by walking the central directory and then asking the reader for the
// end records; failures show up as test failures, and the layout is left partly empty.
Layout LayoutOf(const std::string& bytes) {
  Layout l;
  zip::StringReaderAt at(&bytes);
  Status s = zip::ScanDirectory(&at, static_cast<int64_t>(bytes.size()),
                                [&](const zip::PackedHeader& p, std::string_view text, uint64_t pos) {
                                  Entry e;
                                  e.name = std::string(p.Name(text));
                                  e.local = static_cast<size_t>(p.offset);
                                  // Data starts after the 30 fixed bytes of the local header plus
                                  // the name and extra lengths read from the local header itself
                                  // (offsets 26 and 28), not from the directory record.
                                  e.data = e.local + 30 + Get16(bytes, e.local + 26) + Get16(bytes, e.local + 28);
                                  // With the descriptor flag set, the descriptor follows the
                                  // compressed data directly; otherwise 0 marks that there is
                                  // none.
                                  e.descriptor = (p.flags & zip::kFlagDataDescriptor) ? e.data + p.compressed64 : 0;
                                  // pos is where this entry's central header begins; the damage
                                  // code adds ZIP field offsets to it (6 version needed, 8 flags,
                                  // 12 time, 24 uncompressed size, 34 disk, 42 local offset).
                                  e.central = static_cast<size_t>(pos);
                                  e.csize = p.compressed64;
                                  e.flags = p.flags;
                                  e.method = p.method;
                                  l.entries.push_back(e);
                                  return Status::OK();
                                });
  EXPECT_TRUE(s.ok()) << s.message();
  auto r = zip::NewReader(&at, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(r.ok());
  if (r.ok()) {
    const zip::EndRecords& e = r.value()->end_records();
    l.directory = static_cast<size_t>(e.directory_offset);
    l.directory_size = e.directory_size;
    l.records = e.records;
    // end_at is the offset of the plain end record; WithZip64 cuts the archive there.
    l.end = static_cast<size_t>(e.end_at);
  }
  return l;
}

// The fields of zip64 end records put in front of an archive's end record;
// the defaults are the right values (-1), the end record's fields saturated.
struct Zip64 {
  // 44 is the zip64 end record's length excluding its first 12 bytes (signature and this field),
  // for a record with no extensible data.
  uint64_t length = 44;
  uint32_t disk = 0, directory_disk = 0;
  // -1 in any of these means "take the value from the layout"; a value of 0 or more is written as
  // given, so one field at a time can be made wrong.
  int64_t on_disk = -1, records = -1, size = -1, offset = -1;
  uint32_t locator_disk = 0, disks = 1;
  int64_t locator_offset = -1;
  // The plain end record's fields; the defaults are the all-ones values that tell a reader to look
  // at the zip64 record.
  int64_t end_disk = 0, end_on_disk = 0xffff, end_records = 0xffff, end_size = 0xffffffff, end_offset = 0xffffffff;
};

// Keeps everything before the old end record, so its comment and any trailing bytes are dropped,
// then appends a zip64 end record, its locator and a new end record whose comment length is 0.
std::string WithZip64(const std::string& plain, const Layout& l, const Zip64& z) {
  std::string b = plain.substr(0, l.end);
  // The zip64 end record begins here; the locator's default offset points back to it.
  uint64_t at = b.size();
  // For example on_disk = -1 with l.records = 40 writes 40, while on_disk = 41 writes 41.
  auto pick = [](int64_t v, uint64_t right) { return v < 0 ? right : static_cast<uint64_t>(v); };
  Put32(&b, zip::kDirectory64EndSignature);
  Put64(&b, z.length);
  // Version made by and version needed both 45, the ZIP version that introduced zip64.
  Put16(&b, 45);
  Put16(&b, 45);
  Put32(&b, z.disk);
  Put32(&b, z.directory_disk);
  Put64(&b, pick(z.on_disk, l.records));
  Put64(&b, pick(z.records, l.records));
  Put64(&b, pick(z.size, l.directory_size));
  Put64(&b, pick(z.offset, l.directory));
  Put32(&b, zip::kDirectory64LocSignature);
  Put32(&b, z.locator_disk);
  Put64(&b, pick(z.locator_offset, at));
  // Total number of disks; 1 is a single-file archive.
  Put32(&b, z.disks);
  Put32(&b, zip::kDirectoryEndSignature);
  Put16(&b, static_cast<uint16_t>(z.end_disk));
  Put16(&b, 0);
  Put16(&b, static_cast<uint16_t>(z.end_on_disk));
  Put16(&b, static_cast<uint16_t>(z.end_records));
  Put32(&b, static_cast<uint32_t>(z.end_size));
  Put32(&b, static_cast<uint32_t>(z.end_offset));
  Put16(&b, 0);
  return b;
}

// An archive written by the project's writer with the sizes in its local
// headers (no data descriptors): what the rescue and other programs write.
std::string PlainArchive(std::mt19937* rng, size_t big) {
  // Every entry goes through CreateRaw with CRC and sizes set in advance, so the local headers
  // carry them and no data descriptor is written.
  std::string out;
  zip::StringSink sink(&out);
  std::unique_ptr<zip::Writer> w = zip::NewWriter(&sink);
  auto add = [&](const std::string& name, const std::string& text, uint16_t method) {
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = name;
    fh->Method = method;
    fh->SetModTime(TimePoint::FromUnix(1704110400));
    // The CRC is always taken over the uncompressed text, whatever the method.
    std::string data = method == zip::kDeflate ? zip::testing::Deflate(text) : text;
    fh->CRC32 = zip::testing::Crc(text);
    fh->CompressedSize64 = data.size();
    fh->UncompressedSize64 = text.size();
    auto e = w->CreateRaw(fh);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(e.value()->Write(data.data(), data.size()).ok());
  };
  // Six deflated documents whose text grows with i: document i has 40 + 10·i lines, from 50 to
  // 100.
  for (int i = 1; i <= 6; ++i) {
    std::string text;
    for (int k = 0; k < 40 + i * 10; ++k) text += "<pozycja nr=\"" + std::to_string(k * i) + "\">towar</pozycja>\n";
    add("1/EJ0/DOC/0000000" + std::to_string(i) + ".XML", text, zip::kDeflate);
  }
  // The random noise draws one rng value per byte, so a call with big > 0 moves the shared
  // generator on and changes every later pick in the test.
  if (big > 0) {
    std::string noise(big, '\0');
    for (char& c : noise) c = static_cast<char>((*rng)());
    add("1/EJ0/ZALACZNIK.BIN", noise, zip::kStore);
  }
  // The two records journcheck reads, as the agent writes them.
  ArchDeviceInfo info;
  info.Uniq = "TABELA";
  info.Volids = {1};
  add("device.json", info.ToJson("  "), zip::kStore);
  FileDB stamps;
  // Each document's stamp is one second after the base time times its number, e.g. document 3 gets
  // 1704110403.
  for (int i = 1; i <= 6; ++i) stamps.Record("1/EJ0/DOC/0000000" + std::to_string(i) + ".XML", 1704110400 + i);
  add("timestamps.json", stamps.ToJson(), zip::kDeflate);
  EXPECT_TRUE(w->Close().ok());
  return out;
}

// One row of the table.
struct Case {
  std::string kind;
  std::string bytes;
  // Points at one of the test's local archives, which outlive the table; the address is also the
  // key under which the original is written to disk once.
  const std::string* original;  // the undamaged archive: its entries are the right ones
  // Set only where the three tools are expected to accept the archive; the test checks both sides
  // of that claim.
  bool stricter = false;        // journcheck calls damaged what the three tools read whole
};

class VerdictTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Truth comes from running these three programs, so without any of them the table has nothing
    // to compare against.
    if (OnWindows() || !FileExists("/usr/bin/python3") || !FileExists("/usr/bin/unzip") || !FileExists("/usr/bin/7z")) {
      GTEST_SKIP() << "Python, unzip and 7z decide the truth";
    }
  }
};

// An agent archive of three readouts, the last adding a document.
std::string AgentArchive(const TempDir& dir) {
  TestDevice device;
  std::string path = dir.File("agent.zip");
  // The same path is read out three times: the first run writes the archive and the next two add
  // to it.
  for (int run = 0; run < 3; ++run) {
    if (run == 1) {
      const std::string doc = "EJ0/DOC/00000007.XML";
      // Run 1 changes document 7 and moves its time 100 seconds on, so it is stored again as a
      // newer copy.
      device.Write(doc, device.Read(doc) + "<!-- poprawka -->", device.MTime(doc) + 100);
    }
    // Run 2 adds a document of 3009 bytes.
    if (run == 2) device.Write("EJ0/DOC/00000099.XML", std::string(3000, 'x') + "<koniec/>", 1704110400);
    RunResult r = RunReadout(Params(device, path));
    EXPECT_TRUE(r.status.ok()) << r.status.message();
  }
  return ReadFileBytes(path);
}

TEST_F(VerdictTable, JournCheckCallsIntactOnlyWhatPythonUnzipAnd7ZipReadWhole) {
  TempDir dir;
  // Fixed seed: every pick and rng() call below draws from this one generator in order, so
  // inserting, removing or reordering a case changes every case after it.
  std::mt19937 rng(24);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  const std::string agent = AgentArchive(dir);
  const Layout al = LayoutOf(agent);
  // The random victims and offsets below need an archive with many records to spread over.
  ASSERT_GT(al.entries.size(), 20u);
  const std::string plain = PlainArchive(&rng, 0);
  const Layout pl = LayoutOf(plain);
  // Over 30 bytes for each of 2^16 more entries: a count wrong by 2^16 is
  // not refused for the archive's length alone.
  const std::string big = PlainArchive(&rng, 2 << 20);
  const Layout bl = LayoutOf(big);
  std::string repacked;
  {
    WriteFileBytes(dir.File("agent-in.zip"), agent);
    // The repacked copy is expected to be intact and to hold the same entries as the agent archive
    // it came from.
    ProcessResult r = RunProgram("journrezip", {dir.File("agent-in.zip"), dir.File("rezip.zip")});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    repacked = ReadFileBytes(dir.File("rezip.zip"));
  }

  // Victims: deflated documents with data (an empty entry's data is never
  // read, and the readers let more of its records pass).
  auto victim = [&](const Layout& l) -> const Entry& {
    std::vector<size_t> docs;
    for (size_t i = 0; i < l.entries.size(); ++i) {
      if (l.entries[i].method == zip::kDeflate && l.entries[i].csize > 100) docs.push_back(i);
    }
    return l.entries[docs[pick(docs.size())]];
  };

  std::vector<Case> cases;
  auto add = [&](const std::string& kind, std::string bytes, const std::string& original, bool stricter = false) {
    cases.push_back({kind, std::move(bytes), &original, stricter});
  };
  // Takes the archive by value, so each case damages its own copy and the originals stay
  // undamaged.
  auto changed = [](std::string b, const std::function<void(std::string*)>& f) {
    f(&b);
    return b;
  };

  // Intact archives.
  add("agent archive of three readouts", agent, agent);
  add("its repacked copy", repacked, agent);
  add("an archive without data descriptors", plain, plain);
  add("the agent archive with zip64 end records", WithZip64(agent, al, {}), agent);
  add("zip64 end records, the end record's own fields right",
      WithZip64(agent, al,
                {.end_on_disk = static_cast<int64_t>(al.records),
                 .end_records = static_cast<int64_t>(al.records),
                 .end_size = static_cast<int64_t>(al.directory_size),
                 .end_offset = static_cast<int64_t>(al.directory)}),
      agent);
  // Flips the lowest bit of the modification time in the directory record; the tools decide
  // whether that still counts as read whole.
  add("a document's time changed", changed(agent, [&](std::string* b) { (*b)[victim(al).central + 12] ^= 1; }), agent);

  // End records.
  for (const Layout* l : {&al, &pl}) {
    const std::string& a = l == &al ? agent : plain;
    // Offset 12 of the end record is the central directory's size.
    add("directory size one more",
        changed(a, [&](std::string* b) { Set32(b, l->end + 12, static_cast<uint32_t>(l->directory_size + 1)); }), a);
    add("directory size one less",
        changed(a, [&](std::string* b) { Set32(b, l->end + 12, static_cast<uint32_t>(l->directory_size - 1)); }), a);
    // The end record and anything after it are appended again, so the file ends in two identical
    // end records.
    add("the end record appended once more", a + a.substr(l->end), a);
    // Offsets 4, 8, 10 and 20 of the end record are this disk's number, the entries on this disk,
    // the total entry count and the comment length.
    add("number of this disk 1", changed(a, [&](std::string* b) { Set16(b, l->end + 4, 1); }), a);
    add("entries on this disk one less",
        changed(a, [&](std::string* b) { Set16(b, l->end + 8, static_cast<uint16_t>(l->records - 1)); }), a);
    add("entry count one less",
        changed(a, [&](std::string* b) { Set16(b, l->end + 10, static_cast<uint16_t>(l->records - 1)); }), a);
    add("a comment length without the comment", changed(a, [&](std::string* b) { Set16(b, l->end + 20, 3); }), a);
    // Between 1 and 40 bytes of junk; marked stricter.
    add("junk after the end record", a + std::string(1 + pick(40), 'j'), a, true);
  }
  for (int k = 0; k < 6; ++k) {
    // Cutting 1 to 18 bytes leaves at least the 4-byte signature of the 22-byte end record.
    size_t cut = 1 + pick(18);
    add("the agent archive cut by " + std::to_string(cut) + " bytes", agent.substr(0, agent.size() - cut), agent);
  }
  // 19 to 22 bytes cut into the end record's signature or remove the whole record.
  size_t cut = 19 + pick(4);
  add("the agent archive cut by " + std::to_string(cut) + " bytes", agent.substr(0, agent.size() - cut), agent);

  // Zip64 end records.
  struct Z64Case {
    const char* kind;
    Zip64 z;
    bool stricter;
  };
  const Z64Case z64[] = {
      {"zip64 end record's length 45", {.length = 45}, false},
      {"zip64 end record's length 100", {.length = 100}, false},
      {"zip64 end record's length 0", {.length = 0}, true},
      {"zip64 entry count one more",
       {.on_disk = static_cast<int64_t>(al.records + 1), .records = static_cast<int64_t>(al.records + 1)},
       false},
      {"zip64 directory size one more", {.size = static_cast<int64_t>(al.directory_size + 1)}, false},
      {"zip64 directory size one less", {.size = static_cast<int64_t>(al.directory_size - 1)}, false},
      {"zip64 number of this disk 1", {.disk = 1}, false},
      {"zip64 directory's disk 1", {.directory_disk = 1}, false},
      {"zip64 locator's disk 1", {.locator_disk = 1}, false},
      {"zip64 locator's total disks 0", {.disks = 0}, false},
      {"zip64 locator's total disks 2", {.disks = 2}, false},
      {"end record's count disagrees with zip64", {.end_records = static_cast<int64_t>(al.records - 1)}, false},
      {"end record's entries on this disk disagree with zip64",
       {.end_on_disk = static_cast<int64_t>(al.records - 1)},
       false},
      {"end record's directory size disagrees with zip64",
       {.end_size = static_cast<int64_t>(al.directory_size + 1)},
       false},
      {"end record's directory offset disagrees with zip64",
       {.end_offset = static_cast<int64_t>(al.directory - 1)},
       false},
      {"end record's disk disagrees with zip64", {.end_disk = 1}, false},
      {"zip64 count wrong, end record's fields right",
       {.records = static_cast<int64_t>(al.records - 1),
        .end_on_disk = static_cast<int64_t>(al.records),
        .end_records = static_cast<int64_t>(al.records),
        .end_size = static_cast<int64_t>(al.directory_size),
        .end_offset = static_cast<int64_t>(al.directory)},
       false},
  };
  // Each kind changes one field or set of fields of WithZip64, leaving the rest at their right
  // values.
  for (const Z64Case& c : z64) add(c.kind, WithZip64(agent, al, c.z), agent, c.stricter);
  // The zip64 count is 65,536 too high while its low 16 bits agree with the directory, on the 2
  // MiB archive that is long enough to hold that many headers.
  add("zip64 entry count 2^16 more (low 16 bits right)",
      WithZip64(
          big, bl,
          {.on_disk = static_cast<int64_t>(bl.records + 65536), .records = static_cast<int64_t>(bl.records + 65536)}),
      big);
  add("an archive of 2 MiB with zip64 end records", WithZip64(big, bl, {}), big);

  // Directory records.
  add("encryption flag in the directory",
      changed(agent, [&](std::string* b) { (*b)[victim(al).central + 8] ^= zip::kFlagEncrypted; }), agent);
  for (int k = 0; k < 3; ++k) {
    // Yields 47 to 76, shown as version "4.7" to "7.6"; for example 63 becomes "6.3".
    uint16_t v = static_cast<uint16_t>(47 + pick(30));
    add("version needed " + std::to_string(v / 10) + "." + std::to_string(v % 10),
        changed(agent, [&](std::string* b) { Set16(b, victim(al).central + 6, v); }), agent);
  }
  add("version needed 4.6", changed(agent, [&](std::string* b) { Set16(b, victim(al).central + 6, 46); }), agent);
  // Offset 42 is the local header's offset, set from 0 to 998 bytes past the file's end.
  add("a local header past the end of the file",
      changed(
          agent,
          [&](std::string* b) { Set32(b, victim(al).central + 42, static_cast<uint32_t>(agent.size() + pick(999))); }),
      agent);
  // Offset 34 is the disk on which the entry starts.
  add("disk of an entry 1", changed(agent, [&](std::string* b) { Set16(b, victim(al).central + 34, 1); }), agent);
  add("a directory extra field longer than its data",
      changed(agent,
              [&](std::string* b) {
                const Entry& e = victim(al);
                // The directory's extra data starts after the 46 fixed bytes and the name; its
                // bytes 2 and 3 hold the first field's data size, raised by one.
                size_t extra = e.central + 46 + e.name.size();
                Set16(b, extra + 2, static_cast<uint16_t>(Get16(*b, extra + 2) + 1));
              }),
      agent);
  add("uncompressed length in the directory one more",
      changed(agent,
              [&](std::string* b) {
                // Offset 24 is the directory's uncompressed size; marked stricter.
                size_t at = victim(al).central + 24;
                Set32(b, at, Get32(*b, at) + 1);
              }),
      agent, true);

  // Local headers against their directory records.
  for (int k = 0; k < 4; ++k) {
    // Flag bits 1 and 2, the deflate options, and bit 15 are left out of the random pick; bit 1
    // gets a case of its own below.
    static const int kBits[] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    int bit = kBits[pick(std::size(kBits))];
    add("local flag bit " + std::to_string(bit),
        changed(agent,
                [&](std::string* b) {
                  // Offset 6 of a local header is its flags field.
                  size_t at = victim(al).local + 6;
                  Set16(b, at, static_cast<uint16_t>(Get16(*b, at) ^ (1 << bit)));
                }),
        agent);
  }
  add("local flag bit 1 (a deflate option)", changed(agent, [&](std::string* b) { (*b)[victim(al).local + 6] ^= 2; }),
      agent);
  // Offset 8 of the local header is the method, set to stored while the data stays deflated.
  add("local method stored", changed(agent, [&](std::string* b) { Set16(b, victim(al).local + 8, 0); }), agent);
  // Changes the fourth byte of the local header's name, which starts at offset 30.
  add("a local name byte", changed(agent, [&](std::string* b) { (*b)[victim(al).local + 30 + 3] ^= 1; }), agent);
  add("local extra length one more",
      changed(agent,
              [&](std::string* b) {
                // Offset 28 is the local extra length; one more moves the computed start of the
                // data by one byte.
                size_t at = victim(al).local + 28;
                Set16(b, at, static_cast<uint16_t>(Get16(*b, at) + 1));
              }),
      agent);
  add("a local extra field longer than its data",
      changed(agent,
              [&](std::string* b) {
                const Entry& e = victim(al);
                size_t extra = e.local + 30 + e.name.size();
                Set16(b, extra + 2, static_cast<uint16_t>(Get16(*b, extra + 2) + 1));
              }),
      agent);
  // Offset 14 of a local header is its CRC-32; agent entries are chosen, whose sizes and CRC sit
  // in data descriptors.
  add("local CRC-32 beside a data descriptor",
      changed(agent, [&](std::string* b) { Set32(b, victim(al).local + 14, 0x12345678); }), agent);
  // The same fields on the plain archive, where the local header is the only place that carries
  // them; offsets 14, 18 and 22 are CRC-32, compressed and uncompressed size.
  add("local CRC-32 without a data descriptor",
      changed(plain, [&](std::string* b) { (*b)[victim(pl).local + 14] ^= 1; }), plain);
  add("local compressed length without a data descriptor",
      changed(plain,
              [&](std::string* b) {
                size_t at = victim(pl).local + 18;
                Set32(b, at, Get32(*b, at) + 1);
              }),
      plain);
  add("local uncompressed length without a data descriptor",
      changed(plain,
              [&](std::string* b) {
                size_t at = victim(pl).local + 22;
                Set32(b, at, Get32(*b, at) - 1);
              }),
      plain);

  // Data descriptors.
  add("data descriptor's CRC-32", changed(agent, [&](std::string* b) { (*b)[victim(al).descriptor + 4] ^= 1; }), agent,
      true);
  add("data descriptor's compressed length",
      changed(agent,
              [&](std::string* b) {
                size_t at = victim(al).descriptor + 8;
                Set32(b, at, Get32(*b, at) + 1);
              }),
      agent, true);
  add("data descriptor's uncompressed length",
      changed(agent,
              [&](std::string* b) {
                size_t at = victim(al).descriptor + 12;
                Set32(b, at, Get32(*b, at) - 1);
              }),
      agent, true);
  add("data descriptor's signature", changed(agent, [&](std::string* b) { (*b)[victim(al).descriptor] ^= 0x10; }),
      agent, true);

  // The damages the earlier tests know.
  {
    // One victim for both cuts; the cases in this block that call victim again pick their own.
    const Entry& v = victim(al);
    add("cut in the middle of an entry", agent.substr(0, v.data + v.csize / 2), agent);
    // The cut lands 100 to 299 bytes into the central directory.
    add("cut inside the central directory", agent.substr(0, al.directory + 100 + pick(200)), agent);
    add("central directory overwritten",
        changed(agent,
                [&](std::string* b) {
                  // Overwrites from the directory to the file's end, end record included, with a
                  // pattern that depends on each offset.
                  for (size_t i = al.directory; i < b->size(); ++i) (*b)[i] = static_cast<char>(i * 7 + 1);
                }),
        agent);
    add("bytes flipped inside one entry",
        changed(agent,
                [&](std::string* b) {
                  const Entry& e = victim(al);
                  for (size_t i = 0; i < 4; ++i) (*b)[e.data + e.csize / 2 + i] ^= 0x5a;
                }),
        agent);
    // 70,000 bytes of junk, longer than the 66,560 bytes the kind names.
    add("junk longer than 66,560 bytes appended", agent + std::string(70000, 'j'), agent);
    add("an entry's local header destroyed",
        changed(agent,
                [&](std::string* b) {
                  const Entry& e = victim(al);
                  // All 30 fixed bytes of the local header are overwritten, its signature
                  // included.
                  for (size_t i = 0; i < 30; ++i) (*b)[e.local + i] = 'x';
                }),
        agent);
  }

  // Truncated at any length, and 1 to 8 bytes set anywhere (away from the
  // fields where journcheck is stricter: data descriptors, the directory's
  // uncompressed lengths, the records of empty entries).
  for (int k = 0; k < 5; ++k) {
    // Any length from 0 to one byte short of the whole archive.
    size_t len = pick(agent.size());
    add("the agent archive truncated to " + std::to_string(len) + " bytes", agent.substr(0, len), agent);
  }
  // True for offsets where journcheck is stricter: any data descriptor's 16 bytes, any directory
  // record's uncompressed size, and the headers of entries with no compressed data.
  auto stricter_field = [&](size_t at) {
    for (const Entry& e : al.entries) {
      if (e.descriptor != 0 && at >= e.descriptor && at < e.descriptor + 16) return true;
      if (at >= e.central + 24 && at < e.central + 28) return true;
      if (e.csize == 0 &&
          ((at >= e.local && at < e.data) || (at >= e.central && at < e.central + 46 + e.name.size()))) {
        return true;
      }
    }
    return false;
  };
  for (int k = 0; k < 10; ++k) {
    // Offsets are drawn anew until they fall outside those fields; one offset may be drawn twice,
    // and the new random byte may equal the old one, in which case the tools still read the
    // archive whole and journcheck must call it intact.
    std::string b = agent;
    size_t n = 1 + pick(8);
    std::string where;
    for (size_t j = 0; j < n; ++j) {
      size_t at = pick(b.size());
      while (stricter_field(at)) at = pick(b.size());
      b[at] = static_cast<char>(rng());
      where += (j ? "," : "") + std::to_string(at);
    }
    // The kind names the offsets, so a failing case can be rebuilt by hand.
    add(std::to_string(n) + " bytes set at " + where, b, agent);
  }

  // Single bit flips in local headers, directory headers and the end record
  // of documents with data (their uncompressed length in the directory is
  // one of the stricter kinds).
  for (int k = 0; k < 60; ++k) {
    const Entry& e = victim(al);
    // Region 0 is the local header with its name, region 1 the directory header with its name,
    // region 2 the 22-byte end record.
    size_t region = pick(3);
    size_t at = region == 0   ? e.local + pick(30 + e.name.size())
                : region == 1 ? e.central + pick(46 + e.name.size())
                              : al.end + pick(22);
    int bit = static_cast<int>(pick(8));
    // Only a flip inside the directory's uncompressed size is marked stricter.
    bool usize = region == 1 && at >= e.central + 24 && at < e.central + 28;
    add("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " (" +
            (region == 0   ? "local header"
             : region == 1 ? "directory header"
                           : "end record") +
            ")",
        changed(agent, [&](std::string* b) { (*b)[at] ^= static_cast<char>(1 << bit); }), agent, usize);
  }

  // Truth: Python (all archives in one run), unzip -t and 7z t.
  std::map<const std::string*, std::string> originals;
  // One line per case, "case path<TAB>original path", which the Python script reads.
  std::string list;
  std::vector<std::string> paths;
  for (size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(dir.File("case" + std::to_string(i) + ".zip"));
    WriteFileBytes(paths.back(), cases[i].bytes);
    // Each distinct original is written once, under originalN.zip with N counted in order of first
    // use.
    if (originals.count(cases[i].original) == 0) {
      originals[cases[i].original] = dir.File("original" + std::to_string(originals.size()) + ".zip");
      WriteFileBytes(originals[cases[i].original], *cases[i].original);
    }
    list += paths.back() + "\t" + originals[cases[i].original] + "\n";
  }
  WriteFileBytes(dir.File("cases.txt"), list);
  // Python compares the sorted (name, bytes) list of each case with that of its original; any
  // exception while opening or reading counts as 0, and each verdict is printed as "0" or "1" with
  // a newline.
  static const char kPython[] =
      "import sys, zipfile\n"
      "want = {}\n"
      "def entries(path):\n"
      "    z = zipfile.ZipFile(path)\n"
      "    return sorted((i.filename, z.read(i)) for i in z.infolist())\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    path, original = line.rstrip('\\n').split('\\t')\n"
      "    if original not in want: want[original] = entries(original)\n"
      "    try: ok = entries(path) == want[original]\n"
      "    except Exception: ok = False\n"
      "    print(int(ok))\n";
  ProcessResult py;
  ASSERT_TRUE(RunProcess({"/usr/bin/python3", "-c", kPython, dir.File("cases.txt")}, "", "", &py).ok());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // Two bytes per case, so case i's verdict is the character at 2·i.
  ASSERT_EQ(py.out.size(), 2 * cases.size()) << py.out;

  std::vector<std::string> args = paths;
  // All cases are checked in one journcheck run; its exit code is not looked at, only each
  // archive's line.
  ProcessResult jc = RunProgram("journcheck", args);
  int stricter = 0, damaged = 0, intact = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    ProcessResult u, z;
    ASSERT_TRUE(RunProcess({"/usr/bin/unzip", "-tqq", paths[i]}, "", "", &u).ok());
    ASSERT_TRUE(RunProcess({"/usr/bin/7z", "t", paths[i]}, "", "", &z).ok());
    bool python_ok = py.out[2 * i] == '1', unzip_ok = u.exit_code == 0, sevenzip_ok = z.exit_code == 0;
    bool whole = python_ok && unzip_ok && sevenzip_ok;
    size_t line = jc.out.find(paths[i] + ": ");
    ASSERT_NE(line, std::string::npos) << jc.out;
    // The verdict is the 12 characters after "path: "; "nienaruszone" is exactly 12 characters.
    bool called_intact = jc.out.compare(line + paths[i].size() + 2, 12, "nienaruszone") == 0;
    std::cout << "[ verdict ] " << c.kind << ": python " << python_ok << ", unzip " << unzip_ok << ", 7z "
              << sevenzip_ok << " -> journcheck " << (called_intact ? "nienaruszone" : "USZKODZONE")
              << (c.stricter ? " (stricter)" : "") << "\n";
    // A failure by any of the three tools requires a damaged verdict; otherwise stricter cases
    // must be damaged and all others intact.
    if (!whole) {
      EXPECT_FALSE(called_intact) << "a reader fails on it";
      ++damaged;
    } else if (c.stricter) {
      EXPECT_FALSE(called_intact) << "listed as stricter";
      ++stricter;
    } else {
      EXPECT_TRUE(called_intact) << "all three read it whole";
      ++intact;
    }
    // A stricter case that a tool rejects means the stricter mark on it is wrong.
    if (c.stricter) {
      EXPECT_TRUE(whole) << "listed as stricter, but a reader fails on it too";
    }
  }
  std::cout << "[ verdict ] " << cases.size() << " archives: " << damaged << " damaged, " << intact << " intact, "
            << stricter << " where journcheck is stricter\n";
  // Lower bounds that fail if the random table ever turns out mostly one-sided.
  EXPECT_GT(damaged, 50);
  EXPECT_GT(intact, 10);
}

}  // namespace
}  // namespace trv
