// An entry written as an old entry's deflated text continued: it reads back
// as the old text's first bytes and the new ones, its data begins with the
// old data, and it is refused where it cannot be continued.
#include <gtest/gtest.h>

#include <random>

#include "tests/zip/zip_test_util.h"
#include "zip/deflate-continue.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace zip {
namespace {

using namespace testing;  // NOLINT

// A text like timestamps.json, of `n` elements.
std::string Elements(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out = "{\"timestampdb\":[";
  for (size_t i = 0; i < n; i++) {
    out += (i ? "," : "") + std::string("{\"f\":\"1/EJ0/DOC/") + std::to_string(10000000 + i) +
           ".XML\",\"t\":" + std::to_string(1700000000 + rng() % 100000) + "}";
  }
  return out + "]}";
}

// Bytes that do not compress: deflate stores them in blocks of their own.
std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// An archive of one entry "t" holding `text`, written with `method`.
std::string ArchiveOf(const std::string& text, uint16_t method = kDeflate) {
  std::string out;
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  auto fh = std::make_shared<FileHeader>();
  fh->Name = "t";
  fh->Method = method;
  auto e = w->CreateHeader(fh);
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE((*e)->Write(text.data(), text.size()).ok());
  EXPECT_TRUE(w->Close().ok());
  return out;
}

std::string RawData(const File& f) {
  std::unique_ptr<ReadCloser> raw;
  EXPECT_TRUE(f.OpenRaw(&raw).ok());
  std::string out(static_cast<size_t>(f.compressed_size()), '\0');
  size_t got = 0;
  EXPECT_TRUE(raw->Read(out.data(), out.size(), &got).ok() || got == out.size());
  out.resize(got);
  return out;
}

// An archive of one entry "t" written as `plan` continued with `tail`.
std::string Continued(DeflateContinuation* plan, const std::string& tail) {
  std::string out;
  StringSink sink(&out);
  auto w = NewWriter(&sink);
  auto fh = std::make_shared<FileHeader>();
  fh->Name = "t";
  fh->Method = kDeflate;
  fh->Flags = 0x8;
  EXPECT_TRUE(plan->Prepare(tail).ok());
  auto e = w->CreateRaw(fh);
  EXPECT_TRUE(e.ok());
  uint32_t crc = 0;
  uint64_t size = 0;
  EXPECT_TRUE(plan->Write(e->get(), &crc, &size).ok());
  EXPECT_TRUE(w->FinishRaw(crc, size).ok());
  EXPECT_TRUE(w->Close().ok());
  return out;
}

TEST(DeflateContinuation, ReadsBackAsTheOldTextsFirstBytesAndTheNewOnes) {
  std::string json = Elements(40000, 1);
  std::string mixed = Elements(3000, 2) + Noise(200000, 3) + Elements(3000, 4);
  struct Case {
    const char* what;
    const std::string* text;
    uint64_t keep;
    std::string tail;
  } cases[] = {
      {"one new element", &json, json.size() - 2, ",{\"f\":\"1/EJ0/DOC/99999999.XML\",\"t\":1700000001}]}"},
      {"nothing new", &json, json.size() - 2, "]}"},
      {"the whole text kept, nothing added", &json, json.size(), ""},
      {"cut early, a long tail", &json, json.size() / 3, Elements(20000, 5)},
      {"stored blocks in between", &mixed, mixed.size() - 2, ",{}]}"},
      {"cut inside the stored blocks", &mixed, 3000 * 60 + 100000, Noise(70000, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string old = ArchiveOf(*c.text);
    auto r = Open(&old);
    ASSERT_TRUE(r.ok());
    const File& entry = r.value()->files()[0];
    DeflateContinuation go_on;
    ASSERT_TRUE(go_on.Plan(entry, c.keep).ok());
    std::string out = Continued(&go_on, c.tail);
    // Planned while the text is read through, the same.
    DeflateContinuation read_on;
    std::unique_ptr<ReadCloser> text;
    ASSERT_TRUE(read_on.OpenPlanning(entry, c.keep, &text).ok());
    std::string read;
    std::vector<char> buf(1000);
    for (;;) {
      size_t got = 0;
      Status s = text->Read(buf.data(), buf.size(), &got);
      read.append(buf.data(), got);
      if (!s.ok()) {
        EXPECT_TRUE(s.IsEndOfData()) << s.message();
        break;
      }
    }
    EXPECT_TRUE(read == *c.text);
    EXPECT_FALSE(read_on.ready());
    read_on.Planned(entry);
    ASSERT_TRUE(read_on.ready());
    EXPECT_TRUE(Continued(&read_on, c.tail) == out);

    std::string want = c.text->substr(0, c.keep) + c.tail;
    auto back = Open(&out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value()->files()[0].uncompressed_size(), want.size());
    EXPECT_EQ(back.value()->files()[0].crc32(), Crc(want));
    std::string got;
    EXPECT_TRUE(ReadEntry(back.value()->files()[0], &got).IsEndOfData());
    EXPECT_TRUE(got == want) << got.size() << " bytes for " << want.size();
    // Most of the old data is carried over as it was, not compressed again.
    std::string old_raw = RawData(entry), new_raw = RawData(back.value()->files()[0]);
    size_t same = 0;
    while (same < old_raw.size() && same < new_raw.size() && old_raw[same] == new_raw[same]) same++;
    EXPECT_GT(same, old_raw.size() * (c.keep * 3 / 4) / c.text->size()) << same << " of " << old_raw.size();
  }
}

TEST(DeflateContinuation, RefusesWhatItCannotContinue) {
  std::string json = Elements(40000, 7);
  std::string deflated = ArchiveOf(json), stored = ArchiveOf(json, kStore), small = ArchiveOf(Elements(3, 8));
  struct Case {
    const char* what;
    const std::string* archive;
    uint64_t keep;
  } cases[] = {
      {"stored, not deflated", &stored, json.size() - 2},
      {"text shorter than kept", &deflated, json.size() + 1},
      {"nothing kept", &deflated, 0},
      {"one block only", &small, Elements(3, 8).size() - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Open(c.archive);
    ASSERT_TRUE(r.ok());
    DeflateContinuation go_on;
    EXPECT_FALSE(go_on.Plan(r.value()->files()[0], c.keep).ok());
    std::string out;
    StringSink sink(&out);
    uint32_t crc;
    uint64_t size;
    EXPECT_FALSE(go_on.Prepare("]}").ok());
    EXPECT_FALSE(go_on.Write(&sink, &crc, &size).ok());
    EXPECT_TRUE(out.empty());
  }
}

// A source whose bytes in [from, to) fail to read, or read changed, once
// `armed`, as a disk that stops reading part of the file does.
struct FailingSource : ReaderAt {
  ReaderAt* src;
  uint64_t from, to;
  bool changed;  // the bytes read back changed rather than failing
  bool armed = false;
  FailingSource(ReaderAt* s, uint64_t f, uint64_t t, bool c) : src(s), from(f), to(t), changed(c) {}
  Status ReadAt(uint64_t off, void* buf, size_t n, size_t* got) override {
    bool touched = armed && off < to && off + n > from;
    if (touched && !changed) {
      *got = 0;
      return Status::Error("read: Input/output error");
    }
    Status s = src->ReadAt(off, buf, n, got);
    for (size_t i = 0; touched && i < *got; i++) {
      if (off + i >= from && off + i < to) static_cast<uint8_t*>(buf)[i] ^= 0xff;
    }
    return s;
  }
};

TEST(DeflateContinuation, PrepareChecksBeforeAnyByteAndWriteReportsAReadThatFails) {
  // The old data's local header and the byte its block end lies in (near
  // the data's end) are read by Prepare, so a failure or a change there
  // comes before anything is written; a failure in the data before that
  // byte comes from Write.
  std::string json = Elements(40000, 9);
  std::string old = ArchiveOf(json);
  StringReaderAt inner(&old);
  const uint64_t half = old.size() / 2, end = old.size();
  struct Case {
    const char* what;
    uint64_t from, to;
    bool changed;
    bool prepared;
  } cases[] = {
      {"local header unreadable", 0, end, false, false},
      {"data unreadable from half-way on", half, end, false, false},
      {"data changed from half-way on", half, end, true, false},
      {"data unreadable half-way only", half, half + 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingSource src(&inner, c.from, c.to, c.changed);
    auto r = NewReader(&src, static_cast<int64_t>(old.size()));
    ASSERT_TRUE(r.ok());
    DeflateContinuation go_on;
    ASSERT_TRUE(go_on.Plan(r.value()->files()[0], json.size() - 2).ok());
    src.armed = true;
    std::string out;
    StringSink sink(&out);
    uint32_t crc = 0;
    uint64_t size = 0;
    Status prepared = go_on.Prepare("]}");
    EXPECT_EQ(prepared.ok(), c.prepared) << prepared.message();
    Status written = go_on.Write(&sink, &crc, &size);
    EXPECT_FALSE(written.ok());
    if (c.prepared) {
      EXPECT_EQ(written.message(), "read: Input/output error");
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
}  // namespace zip
}  // namespace trv
