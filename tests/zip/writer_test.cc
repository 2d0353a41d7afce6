#include "zip/writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include "tests/zip/zip_test_util.h"

namespace trv {
namespace zip {
namespace {

using namespace testing;  // NOLINT

constexpr int64_t kT1 = 1700000000;  // 2023-11-14T22:13:20Z

std::shared_ptr<FileHeader> Header(const std::string& name, uint16_t method, int64_t t = 0) {
  auto fh = std::make_shared<FileHeader>();
  fh->Name = name;
  fh->Method = method;
  if (t != 0) fh->SetModTime(TimePoint::FromUnix(t, 0, Zone::Fixed(3600, "CET")));
  return fh;
}

Status Add(Writer* w, const std::string& name, const std::string& data, uint16_t method = kDeflate, int64_t t = kT1) {
  auto e = w->CreateHeader(Header(name, method, t));
  if (!e.ok()) return e.status();
  // Write in pieces, as callers stream.
  for (size_t i = 0; i < data.size(); i += 1000) {
    Status s = (*e)->Write(data.data() + i, std::min<size_t>(1000, data.size() - i));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

std::vector<std::string> Names(const Reader& r) {
  std::vector<std::string> v;
  for (const File& f : r.files()) v.push_back(f.header().Name);
  return v;
}

std::string Content(const File& f) {
  std::string out;
  Status s = ReadEntry(f, &out);
  return s.IsEndOfData() ? out : "<" + s.message() + ">";
}

TEST(Writer, EmptyArchiveIsJustTheEndRecord) {
  std::string out = "prefix";
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(out, "prefix" + EndRecord(0, 0, 0));
  EXPECT_EQ(w->Close().message(), "zip: writer closed twice");
}

TEST(Writer, EntriesReadBackWithTheirBytesAndTimes) {
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * i) % 253);
  std::string out;
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  ASSERT_TRUE(Add(w.get(), "small.txt", "tiny", kStore).ok());
  ASSERT_TRUE(Add(w.get(), "EJ0/big.bin", big).ok());
  ASSERT_TRUE(Add(w.get(), "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.txt", "utf").ok());
  ASSERT_TRUE(Add(w.get(), "empty", "").ok());
  auto meta = w->Create("device.json");
  ASSERT_TRUE(meta.ok());
  ASSERT_TRUE((*meta)->Write("{}", 2).ok());
  ASSERT_TRUE(w->Close().ok());

  auto r = Open(&out);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const auto& files = r.value()->files();
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(Content(files[0]), "tiny");
  EXPECT_EQ(Content(files[1]), big);
  EXPECT_EQ(Content(files[2]), "utf");
  EXPECT_EQ(Content(files[3]), "");
  EXPECT_EQ(Content(files[4]), "{}");
  for (size_t i = 0; i < 4; i++) {
    const FileHeader& h = files[i].header();
    SCOPED_TRACE(h.Name);
    // Whole seconds, the same instant, in a fixed zone of offset 0 with no name.
    EXPECT_EQ(h.Modified.Unix(), kT1);
    EXPECT_EQ(h.Modified.zone().kind, Zone::Kind::kFixed);
    EXPECT_EQ(h.Modified.zone().offset, 0);
    EXPECT_EQ(h.Modified.ClockText(), "2023-11-14T22:13:20");
    EXPECT_EQ(h.CreatorVersion, 20);
    EXPECT_EQ(h.ReaderVersion, 20);
    EXPECT_EQ(h.Flags & 0x8, 0x8);
    EXPECT_EQ(h.Extra.size(), 9u);
    EXPECT_FALSE(h.NonUTF8);
  }
  EXPECT_EQ(files[0].header().Method, kStore);
  EXPECT_EQ(files[1].header().Method, kDeflate);
  EXPECT_LT(files[1].header().CompressedSize64, big.size());
  EXPECT_EQ(files[1].header().UncompressedSize64, big.size());
  EXPECT_EQ(files[1].header().CRC32, Crc(big));
  EXPECT_EQ(files[2].header().Flags, 0x808);
  EXPECT_EQ(files[0].header().Flags, 0x8);
  // Create: no time, MS-DOS date and time 0, which read back as 1979-11-30 UTC.
  const FileHeader& m = files[4].header();
  EXPECT_EQ(m.ModifiedDate, 0);
  EXPECT_EQ(m.ModifiedTime, 0);
  EXPECT_EQ(m.Extra, "");
  EXPECT_EQ(m.Modified.RFC3339(), "1979-11-30T00:00:00Z");
  EXPECT_EQ(m.Modified.zone().kind, Zone::Kind::kUTC);
  EXPECT_EQ(m.Method, kDeflate);
  // Every local header is followed by a 16-byte descriptor with its signature.
  size_t desc_at = 30 + 9 + 9 + 4;  // header, "small.txt", extended time, data
  EXPECT_EQ(Get32(out, desc_at), kDataDescriptorSignature);
  EXPECT_EQ(Get32(out, desc_at + 4), Crc("tiny"));
  EXPECT_EQ(Get32(out, desc_at + 12), 4u);
  EXPECT_EQ(Get32(out, desc_at + 16), kFileHeaderSignature);
}

TEST(Writer, SetModTimeUsesUtcFields) {
  FileHeader h;
  h.SetModTime(TimePoint::FromCivil(2024, 7, 1, 23, 30, 11, 500, Zone::Fixed(7200, "CEST")));
  EXPECT_EQ(h.Modified.zone().kind, Zone::Kind::kUTC);
  EXPECT_EQ(h.Modified.Nanos(), 500);
  EXPECT_EQ(h.ModifiedDate, (2024 - 1980) << 9 | 7 << 5 | 1);
  EXPECT_EQ(h.ModifiedTime, 21 << 11 | 30 << 5 | 5);
  EXPECT_EQ(h.ModTime().RFC3339(), "2024-07-01T21:30:10Z");
}

TEST(Writer, RefusesNamesAndExtrasOver65535Bytes) {
  // The refused entry stays listed (the caller abandons the writer); Close
  // then refuses to write a directory whose lengths would not fit.
  auto long_extra = Header("c", kStore, kT1);
  long_extra->Extra = std::string(65535 - 8, 'x');  // the timestamp makes it 65,536
  struct Case {
    std::shared_ptr<FileHeader> fh;
    const char* want;
  } cases[] = {
      {Header(std::string(65536, 'n'), kStore), "zip: FileHeader.Name too long"},
      {long_extra, "zip: FileHeader.Extra too long"},
  };
  for (const Case& c : cases) {
    std::string out;
    StringSink sink(&out);
    auto w = NewWriter(&sink);
    EXPECT_TRUE(w->CreateHeader(Header(std::string(65535, 'n'), kStore)).ok());
    EXPECT_EQ(w->CreateHeader(c.fh).status().message(), c.want);
    EXPECT_EQ(w->Close().message(), c.want);
    EXPECT_EQ(out.find(std::string("PK\x05\x06", 4)), std::string::npos);  // no end record
  }
}

TEST(Writer, RefusesWhatItCannotWrite) {
  std::string out;
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  auto fh = Header("a", kStore);
  auto e = w->CreateHeader(fh);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(w->CreateHeader(fh).status().message(), "archive/zip: invalid duplicate FileHeader");
  EXPECT_EQ(w->CreateHeader(Header("b", 12)).status().message(), "zip: unsupported compression algorithm");
  auto ok_extra = Header("d", kStore, kT1);
  ok_extra->Extra = Field(0x9999, std::string(65535 - 9 - 4, 'x'));
  EXPECT_TRUE(w->CreateHeader(ok_extra).ok());
  // The first entry writer was closed by the next CreateHeader.
  EXPECT_EQ((*e)->Write("x", 1).message(), "zip: write to closed file");
  auto dir = w->CreateHeader(Header("folder/", kDeflate, kT1));
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE((*dir)->Write("", 0).ok());
  EXPECT_EQ((*dir)->Write("x", 1).message(), "zip: write to directory");
  ASSERT_TRUE(w->Close().ok());
  auto r = Open(&out);
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The duplicate and the refused method were never listed.
  EXPECT_EQ(Names(*r.value()), (std::vector<std::string>{"a", "d", "folder/"}));
  EXPECT_EQ(r.value()->files()[1].header().Extra.size(), 65535u);
  const FileHeader& d = r.value()->files()[2].header();
  EXPECT_EQ(d.Method, kStore);
  EXPECT_EQ(d.Flags & 0x8, 0);
  EXPECT_EQ(d.UncompressedSize64, 0u);
}

struct FailingSink : Sink {
  size_t left;
  explicit FailingSink(size_t n) : left(n) {}
  Status Write(const void*, size_t n) override {
    if (n > left) return Status::Error("disk full");
    left -= n;
    return Status::OK();
  }
};

TEST(Writer, PassesSinkErrorsOn) {
  // The whole archive below takes a little over 6,100 bytes.
  for (size_t cap : {0, 10, 4095, 4096, 5000, 6040, 6090}) {
    FailingSink sink(cap);
    auto w = NewWriter(&sink);
    Status s = Add(w.get(), "a", std::string(6000, 'a'), kStore);
    if (s.ok()) s = Add(w.get(), "b", std::string(100, 'b'));
    if (s.ok()) s = w->Close();
    EXPECT_EQ(s.message(), "disk full") << cap;
  }
}

// An archive of `names`, each entry holding "<name>#<n>".
std::string MakeArchive(const std::vector<std::string>& names) {
  std::string out;
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_TRUE(Add(w.get(), names[i], names[i] + "#" + std::to_string(i)).ok());
  }
  EXPECT_TRUE(w->Close().ok());
  return out;
}

// Appends (name, content) pairs to the archive in `bytes`.
std::string AppendTo(const std::string& bytes, const std::vector<std::pair<std::string, std::string>>& add) {
  auto r = Open(&bytes);
  EXPECT_TRUE(r.ok()) << r.status().message();
  std::string out = bytes;
  StringSink sink(&out);
  auto w = r.value()->Append(&sink);
  for (const auto& [name, data] : add) EXPECT_TRUE(Add(w.get(), name, data).ok());
  EXPECT_TRUE(w->Close().ok());
  return out;
}

TEST(WriterAppend, SupersedesEntriesByName) {
  std::string base = MakeArchive({"a", "b", "c"});
  struct Case {
    const char* what;
    std::string base;
    std::vector<std::pair<std::string, std::string>> add;
    std::vector<std::string> names;
    std::vector<std::string> contents;
  } cases[] = {
      {"replace one", base, {{"b", "new b"}}, {"a", "c", "b"}, {"a#0", "c#2", "new b"}},
      {"add one", base, {{"d", "d!"}}, {"a", "b", "c", "d"}, {"a#0", "b#1", "c#2", "d!"}},
      {"two new of one name",
       base,
       {{"d", "1"}, {"d", "2"}},
       {"a", "b", "c", "d", "d"},
       {"a#0", "b#1", "c#2", "1", "2"}},
      {"taken-over name twice", base, {{"a", "1"}, {"a", "2"}}, {"b", "c", "a", "a"}, {"b#1", "c#2", "1", "2"}},
      {"two old of one name: the later goes",
       MakeArchive({"x", "y", "x"}),
       {{"x", "new"}},
       {"x", "y", "x"},
       {"x#0", "y#1", "new"}},
      {"empty archive", MakeArchive({}), {{"a", "1"}}, {"a"}, {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = AppendTo(c.base, c.add);
    // The old bytes stay as they were; the file only grows.
    EXPECT_EQ(out.substr(0, c.base.size()), c.base);
    auto r = Open(&out);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(Names(*r.value()), c.names);
    std::vector<std::string> contents;
    for (const File& f : r.value()->files()) contents.push_back(Content(f));
    EXPECT_EQ(contents, c.contents);
    // New local headers start right after the old archive.
    EXPECT_EQ(r.value()->files().back().header_offset() >= static_cast<int64_t>(c.base.size()), true);
  }
  // Appending to an empty archive is NewWriter started at its length.
  std::string empty = MakeArchive({});
  std::string fresh = MakeArchive({"a"});
  std::string appended = AppendTo(empty, {{"a", "a#0"}});
  EXPECT_EQ(appended.size(), empty.size() + fresh.size());
}

TEST(WriterAppend, FindsTakenOverNamesOutOfOrderByTheirBytes) {
  // Names out of byte order, differing only in letter case, or not UTF-8:
  // each new entry drops exactly the old entry of its very bytes.
  std::string base = MakeArchive({"m", "B", "b", "\xff", "a", "z", "b"});
  std::string out = AppendTo(base, {{"b", "new"}, {"c", "c!"}, {"\xff", "x"}, {"0", "0!"}});
  auto r = Open(&out);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Names(*r.value()), (std::vector<std::string>{"m", "B", "b", "a", "z", "b", "c", "\xff", "0"}));
  std::vector<std::string> contents;
  for (const File& f : r.value()->files()) contents.push_back(Content(f));
  EXPECT_EQ(contents, (std::vector<std::string>{"m#0", "B#1", "b#2", "a#4", "z#5", "new", "c!", "x", "0!"}));
}

// An entry of another tool: Unix host, attributes, a comment, odd extra data.
RawEntry ForeignEntry() {
  return RawEntry{.name = "keep",
                  .data = "data",
                  .extra = Field(0x7875, "\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00"),
                  .comment = "note",
                  .creator = 0x031e,
                  .reader = 10,
                  .flags = 0x800,
                  .time = 0x1234,
                  .date = 0x5678,
                  .attrs = 0x81a40000};
}

TEST(WriterAppend, KeepsTakenOverEntriesAsTheyWere) {
  RawEntry e = ForeignEntry();
  std::string base = BuildZip({e});
  std::string out = AppendTo(base, {{"new", "n"}});
  // The directory header of the old entry is written again byte for byte.
  size_t old_dir = base.size() - 22 - (46 + 4 + e.extra.size() + 4);
  std::string old_hdr = base.substr(old_dir, 46 + 4 + e.extra.size() + 4);
  auto r = Open(&out);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(out.find(old_hdr, base.size()), std::string::npos);
  EXPECT_EQ(Content(r.value()->files()[0]), "data");
  EXPECT_EQ(r.value()->files()[0].header().Comment, "note");
}

TEST(WriterAppend, UnfinishedAppendLeavesTheOldArchive) {
  std::string base = MakeArchive({"a", "b"});
  for (size_t extra : {1000, 60000, 70000}) {
    auto r = Open(&base);
    ASSERT_TRUE(r.ok());
    std::string out = base;
    StringSink sink(&out);
    {
      auto w = r.value()->Append(&sink);
      ASSERT_TRUE(Add(w.get(), "a", std::string(extra, 'z'), kStore).ok());
      // Dropped without Close: whatever reached the sink stays.
    }
    out.append(extra, 'z');  // as if the buffered rest had been written
    auto again = Open(&out);
    if (out.size() - base.size() + 22 <= 66560) {
      ASSERT_TRUE(again.ok()) << extra;
      EXPECT_EQ(Names(*again.value()), (std::vector<std::string>{"a", "b"}));
    } else {
      EXPECT_FALSE(again.ok()) << extra;
    }
  }
}

std::string EntryName(size_t i) {
  char name[32];
  snprintf(name, sizeof(name), "e%zu", i);
  return name;
}

TEST(WriterZip64, EntryCountThreshold) {
  for (size_t n : {size_t{0xfffe}, size_t{0xffff}, size_t{0x10005}}) {
    SCOPED_TRACE(n);
    std::string out;
    StringSink sink(&out);
    auto w = NewWriter(&sink);
    for (size_t i = 0; i < n; i++) {
      auto e = w->CreateHeader(Header(EntryName(i), kStore));
      ASSERT_TRUE(e.ok());
    }
    ASSERT_TRUE(w->Close().ok());
    size_t end = out.size() - 22;
    ASSERT_EQ(Get32(out, end), kDirectoryEndSignature);
    bool zip64 = n >= 0xffff;
    EXPECT_EQ(Get32(out, end - 20) == kDirectory64LocSignature, zip64);
    EXPECT_EQ(Get16(out, end + 10), zip64 ? 0xffff : n);
    EXPECT_EQ(Get32(out, end + 16) == 0xffffffffu, zip64);  // directory offset
    auto r = Open(&out);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r.value()->files().size(), n);
    EXPECT_EQ(r.value()->files()[n - 1].header().Name, EntryName(n - 1));
    EXPECT_EQ(Content(r.value()->files()[n - 1]), "");
  }
}

// An empty archive standing 5 GiB into a sparse file.
void MakeFarArchive(SparseFile* f) {
  f->Hole(uint64_t{5} << 30);
  std::string end = EndRecord(0, 0, 0);
  f->Write(end.data(), end.size()).IgnoreError();
}

TEST(WriterZip64, OffsetsBeyond4GiB) {
  SparseFile f;
  MakeFarArchive(&f);
  std::vector<size_t> extra_sizes;
  for (int run = 0; run < 4; run++) {
    SCOPED_TRACE(run);
    uint64_t old_size = f.size();
    auto r = NewReader(&f, static_cast<int64_t>(old_size));
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r.value()->files().size(), static_cast<size_t>(run == 0 ? 0 : 1 + run));
    auto w = r.value()->Append(&f);
    ASSERT_TRUE(Add(w.get(), "run" + std::to_string(run), "payload " + std::to_string(run)).ok());
    ASSERT_TRUE(Add(w.get(), "same", "same " + std::to_string(run)).ok());
    ASSERT_TRUE(w->Close().ok());
    std::string tail = f.Tail(old_size);
    size_t end = tail.size() - 22;
    EXPECT_EQ(Get32(tail, end - 20), kDirectory64LocSignature);
    EXPECT_EQ(Get32(tail, end - 76), kDirectory64EndSignature);
    EXPECT_EQ(Get16(tail, end + 10), 0xffff);
    EXPECT_EQ(Get32(tail, end + 12), 0xffffffffu);
    EXPECT_EQ(Get32(tail, end + 16), 0xffffffffu);

    auto back = NewReader(&f, static_cast<int64_t>(f.size()));
    ASSERT_TRUE(back.ok()) << back.status().message();
    const auto& files = back.value()->files();
    ASSERT_EQ(files.size(), static_cast<size_t>(run + 2));
    for (const File& file : files) {
      const FileHeader& h = file.header();
      EXPECT_GT(file.header_offset(), int64_t{0xffffffff});
      EXPECT_EQ(h.CompressedSize, 0xffffffffu);
      // One zip64 field only, however many appends took the entry over.
      size_t zip64_fields = 0;
      for (size_t i = 0; i + 4 <= h.Extra.size(); i += 4 + Get16(h.Extra, i + 2)) {
        zip64_fields += Get16(h.Extra, i) == kZip64ExtraId;
      }
      EXPECT_EQ(zip64_fields, 1u) << h.Name;
      EXPECT_EQ(h.Extra.size(), 9u + 28u);
    }
    EXPECT_EQ(Content(files[0]), "payload 0");
    EXPECT_EQ(Content(files.back()), "same " + std::to_string(run));
  }
}

TEST(WriterZip64, TakenOverExtraNeverPasses65535) {
  SparseFile f;
  MakeFarArchive(&f);
  auto r = NewReader(&f, static_cast<int64_t>(f.size()));
  ASSERT_TRUE(r.ok());
  auto w = r.value()->Append(&f);
  auto fh = Header("big-extra", kStore, kT1);
  fh->Extra = Field(0x9999, std::string(65535 - 9 - 28 - 4, 'x'));  // just room for the zip64 field
  ASSERT_TRUE(w->CreateHeader(fh).ok());
  ASSERT_TRUE(w->Close().ok());
  for (int run = 0; run < 3; run++) {
    auto r2 = NewReader(&f, static_cast<int64_t>(f.size()));
    ASSERT_TRUE(r2.ok()) << r2.status().message();
    ASSERT_EQ(r2.value()->files()[0].header().Extra.size(), 65535u);
    auto w2 = r2.value()->Append(&f);
    ASSERT_TRUE(w2->Close().ok());
  }
  // One byte more does not fit: the directory is refused, not written corrupt.
  SparseFile g;
  MakeFarArchive(&g);
  auto r3 = NewReader(&g, static_cast<int64_t>(g.size()));
  auto w3 = r3.value()->Append(&g);
  auto fh3 = Header("too-big", kStore, kT1);
  fh3->Extra = Field(0x9999, std::string(65535 - 9 - 27 - 4, 'x'));
  ASSERT_TRUE(w3->CreateHeader(fh3).ok());
  EXPECT_EQ(w3->Close().message(), "zip: FileHeader.Extra too long");
}

// A compressor that cannot start, as when zlib finds no memory for one.
Status CannotStart(Sink*, std::unique_ptr<WriteCloser>*) { return Status::Error("flate: cannot make a compressor"); }

TEST(WriterAppend, AnEntryRefusedOnceStartedDropsTheOldEntryOfItsNameAllTheSame) {
  // The drop is made when the entry starts: an entry then refused for its
  // method, or because its compressor does not start, leaves the old entry
  // of its name out of the directory, and the entries after it are written.
  std::string abc = MakeArchive({"a", "b", "c"});
  struct Case {
    const char* what;
    uint16_t method;
    bool cannot_start;
    const char* error;
  } cases[] = {
      {"no compressor for the method", 12, false, "zip: unsupported compression algorithm"},
      {"the compressor does not start", kDeflate, true, "flate: cannot make a compressor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Open(&abc);
    ASSERT_TRUE(r.ok());
    std::string out = abc;
    StringSink sink(&out);
    auto w = r.value()->Append(&sink);
    if (c.cannot_start) w->UseCompressor(kDeflate, CannotStart);
    auto refused = w->CreateHeader(Header("b", c.method));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().message(), c.error);
    ASSERT_TRUE(Add(w.get(), "d", "d!", kStore).ok());
    ASSERT_TRUE(w->Close().ok());
    auto back = Open(&out);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(Names(*back.value()), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(Content(back.value()->files()[2]), "d!");
  }
}

TEST(WriterAppend, NothingAddedWritesTheOldDirectoryAgain) {
  // The old headers are read again at Close and written as they were,
  // behind the old end record.
  std::string base = MakeArchive({"a", "b", "c"});
  std::string out = AppendTo(base, {});
  auto r = Open(&out);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Names(*r.value()), (std::vector<std::string>{"a", "b", "c"}));
  size_t dir = base.find("PK\x01\x02");
  ASSERT_NE(dir, std::string::npos);
  size_t headers = base.size() - 22 - dir;
  EXPECT_EQ(out.substr(base.size(), headers), base.substr(dir, headers));
}

TEST(WriterAppend, AnOldDirectoryThatChangedUnderTheWriterFailsItsClose) {
  std::string base = MakeArchive({"a", "b", "c"});
  std::string changed = base;
  StringReaderAt src(&changed);
  std::string out = base;
  StringSink sink(&out);
  auto w = AppendWriter(&src, static_cast<int64_t>(base.size()), &sink);
  ASSERT_TRUE(Add(w.get(), "d", "d!").ok());
  // The directory's second header loses its signature: the directory now
  // ends after one entry, short of the three its end record declares.
  size_t second = changed.find("PK\x01\x02", changed.find("PK\x01\x02") + 1);
  ASSERT_NE(second, std::string::npos);
  changed[second] = 'X';
  EXPECT_EQ(w->Close().message(), "zip: not a valid zip file");
}

TEST(WriterZip64, EntrySizeThreshold) {
  // A stored entry of 0xFFFFFFFF bytes needs zip64; the bytes are counted
  // on their way through, never kept.
  static const std::string zeros(1 << 20, '\0');
  for (uint64_t size : {uint64_t{0xfffffffe}, uint64_t{0xffffffff}}) {
    SCOPED_TRACE(size);
    SparseFile f;
    auto w = NewWriter(&f);
    auto e = w->CreateHeader(Header("huge", kStore, kT1));
    ASSERT_TRUE(e.ok());
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      ASSERT_TRUE((*e)->Write(zeros.data(), n).ok());
      left -= n;
    }
    ASSERT_TRUE(Add(w.get(), "after", "x").ok());
    ASSERT_TRUE(w->Close().ok());
    bool zip64 = size >= 0xffffffff;
    // The descriptor after the data: 24 bytes with 8-byte sizes, or 16.
    uint64_t desc = 30 + 4 + 9 + size;
    std::string d = f.Bytes(desc, 28);
    EXPECT_EQ(Get32(d, 0), kDataDescriptorSignature);
    uLong crc = 0, chunk = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    for (uint64_t left = size; left > 0;) {
      uint64_t n = std::min<uint64_t>(left, zeros.size());
      crc = n == zeros.size() ? crc32_combine(crc, chunk, static_cast<z_off_t>(n))
                              : crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
      left -= n;
    }
    EXPECT_EQ(Get32(d, 4), static_cast<uint32_t>(crc));
    if (zip64) {
      EXPECT_EQ(Get32(d, 8), 0xffffffffu);  // low half of the 64-bit size
      EXPECT_EQ(Get32(d, 12), 0u);
      EXPECT_EQ(Get32(d, 24 - 8), 0xffffffffu);
      EXPECT_EQ(Get32(d, 24), kFileHeaderSignature);
    } else {
      EXPECT_EQ(Get32(d, 16), kFileHeaderSignature);
    }
    // The local header says version 20; the directory 45 when zip64.
    EXPECT_EQ(Get16(f.Bytes(0, 8), 4), 20);
    auto r = NewReader(&f, static_cast<int64_t>(f.size()));
    ASSERT_TRUE(r.ok()) << r.status().message();
    const FileHeader& h = r.value()->files()[0].header();
    EXPECT_EQ(h.UncompressedSize64, size);
    EXPECT_EQ(h.CompressedSize64, size);
    EXPECT_EQ(h.UncompressedSize, zip64 ? 0xffffffffu : size);
    EXPECT_EQ(h.ReaderVersion, zip64 ? 45 : 20);
    EXPECT_EQ(h.CRC32, static_cast<uint32_t>(crc));
    EXPECT_EQ(h.Extra.size(), zip64 ? 9u + 28u : 9u);
    EXPECT_EQ(Content(r.value()->files()[1]), "x");
    // The next entry and the directory start beyond 0xFFFFFFFF: a zip64
    // field for that entry's offset, and zip64 end records.
    EXPECT_GE(r.value()->files()[1].header_offset(), int64_t{0xffffffff});
    EXPECT_EQ(r.value()->files()[1].header().Extra.size(), 9u + 28u);
    std::string tail = f.Tail(f.size() - 42);
    EXPECT_EQ(Get32(tail, 0), kDirectory64LocSignature);
    // Reading the first bytes streams them.
    std::unique_ptr<ReadCloser> rc;
    ASSERT_TRUE(r.value()->files()[0].Open(&rc).ok());
    char buf[100];
    size_t got;
    EXPECT_TRUE(rc->Read(buf, sizeof(buf), &got).ok());
    EXPECT_EQ(got, sizeof(buf));
  }
}

TEST(Writer, UsesACallersBufferOfAtLeast4096Bytes) {
  std::string out;
  StringSink sink(&out);
  BufferedSink buffered(&sink, 8192);
  auto w = NewWriter(&buffered);
  ASSERT_TRUE(Add(w.get(), "a", "abc").ok());
  ASSERT_TRUE(w->Close().ok());
  // Close flushed the caller's buffer, which the writer used directly.
  auto r = Open(&out);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Content(r.value()->files()[0]), "abc");
}

}  // namespace
}  // namespace zip
}  // namespace trv
