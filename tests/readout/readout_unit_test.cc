// The readout's pieces that need no device: descriptor parsing, the two
// JSON records, the file views, document numbers, archive names and clock
// texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/json-writer.h"
#include "common/logger.h"
#include "emulator/sample-device.h"
#include "readout/arch-processor.h"
#include "readout/arch-trelvo-dat.h"
#include "readout/file-facts.h"
#include "readout/filedb.h"
#include "readout/zip-handler.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace {

// An archive holding `text` as its one entry, timestamps.json.
std::string TimestampsArchive(const std::string& text, uint16_t method) {
  // Builds the archive in memory through a string sink, with the single entry stored (kStore) or
  // deflated (kDeflate) as the caller asks. EXPECT_TRUE is used rather than ASSERT_TRUE because
  // gtest's ASSERT macros can only return from void functions, and this helper returns the bytes.
  std::string bytes;
  zip::StringSink sink(&bytes);
  auto w = zip::NewWriter(&sink);
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = "timestamps.json";
  fh->Method = method;
  auto entry = w->CreateHeader(fh);
  EXPECT_TRUE(entry.ok());
  // Writing is skipped when the header failed, so a failed CreateHeader is reported once and the
  // later dereference of the result is never reached.
  if (entry.ok()) {
    EXPECT_TRUE((*entry)->Write(text.data(), text.size()).ok());
  }
  // The writer is closed before the string is returned; the readers below open the returned bytes
  // as a whole archive.
  EXPECT_TRUE(w->Close().ok());
  return bytes;
}

// loadJSON of the first entry of the archive `bytes` into *db.
Status LoadTimestampsFrom(const std::string& bytes, FileDB* db) {
  // The size is passed on its own because the reader works on the string through offsets.
  // files()[0] relies on the archive having at least one entry, which TimestampsArchive gives
  // whenever its header was created.
  zip::StringReaderAt src(&bytes);
  auto reader = zip::NewReader(&src, static_cast<int64_t>(bytes.size()));
  if (!reader.ok()) return reader.status();
  return loadJSON((*reader)->files()[0], db);
}

// Lays out an old-style descriptor: a 4-byte little-endian volume id of 7, the coded text, two
// zero bytes, a 16-bit little-endian flag and a 32-bit little-endian type. With a 12-character
// text the flag sits at bytes 18–19 and the type at 20–23, for 24 bytes in all. cut truncates the
// result; the default of 100 never cuts such a record.
std::vector<uint8_t> OldDescriptor(const std::string& coded, uint16_t flag, uint32_t type, size_t cut = 100) {
  std::vector<uint8_t> d;
  d.reserve(32);
  for (uint8_t b : {7, 0, 0, 0}) d.push_back(b);
  for (char c : coded) d.push_back(static_cast<uint8_t>(c));
  d.push_back(0);
  d.push_back(0);
  d.push_back(static_cast<uint8_t>(flag));
  d.push_back(static_cast<uint8_t>(flag >> 8));
  for (int i = 0; i < 4; i++) d.push_back(static_cast<uint8_t>(type >> (8 * i)));
  if (d.size() > cut) d.resize(cut);
  return d;
}

// The type picks the display form. For 5 and 256 the part after the dot leads, then a space and
// the part before it. For 12, 20 and 255 the text is decoded and shown as a ten-digit number. A
// text that does not decode is shown as it is.
TEST(TrelvoDatTest, OldLayoutDisplayForms) {
  struct Case {
    std::string coded;
    uint32_t type;
    std::string uniq;
  } cases[] = {
      {"12345678.ABC", 5, "ABC 12345678"},     // plain form
      {"003LNJ8L.ABC", 20, "ABC 0123456789"},  // base32 extended hex, 5 bytes
      {"12345678.ABC", 256, "ABC 12345678"},   // 256 takes the plain form
      {"003LNJ8L.ABC", 12, "ABC 0123456789"},  // 12 and 255 take the decoded form
      {"003LNJ8L.ABC", 255, "ABC 0123456789"}, {"00000001.XYZ", 20, "XYZ 0000000001"},
      {"0000000V.XYZ", 20, "XYZ 0000000031"},  {"zzzzzzzz.ABC", 20, "zzzzzzzz.ABC"},  // does not decode: the coded text
      {"ABCDEF==.ABC", 20, "ABCDEF==.ABC"},                                           // wrong padding
      {"1234567.ABCD", 20, "1234567.ABCD"},                                           // wrong length
  };
  for (const Case& c : cases) {
    TrelvoDat d;
    // A flag of 1 makes the parser read the type bytes that follow it. A record of the old layout
    // is never online.
    ASSERT_TRUE(d.FromByteArrayOldType(OldDescriptor(c.coded, 1, c.type))) << c.coded;
    EXPECT_EQ(d.Uniq, c.uniq) << c.coded << " " << c.type;
    EXPECT_EQ(d.CodedUniq, c.coded);
    EXPECT_EQ(d.VolId, 7u);
    EXPECT_EQ(d.DevType, c.type);
    EXPECT_FALSE(d.Online);
  }
}

TEST(TrelvoDatTest, OldLayoutLengths) {
  TrelvoDat d;
  // 20 bytes without a type: success, type 0.
  EXPECT_TRUE(d.FromByteArrayOldType(OldDescriptor("12345678.ABC", 0, 0, 20)));
  EXPECT_EQ(d.DevType, 0u);
  EXPECT_EQ(d.Uniq, "ABC 12345678");
  // A flag without the whole type fails; so does a record under 20 bytes.
  for (size_t n = 20; n < 24; n++) EXPECT_FALSE(d.FromByteArrayOldType(OldDescriptor("12345678.ABC", 1, 5, n))) << n;
  for (size_t n = 0; n < 20; n++) EXPECT_FALSE(d.FromByteArrayOldType(OldDescriptor("12345678.ABC", 0, 0, n))) << n;
  // Bytes past the 24th are padding the parser must ignore, so the type still reads 5.
  std::vector<uint8_t> longer = OldDescriptor("12345678.ABC", 1, 5);
  longer.resize(40, 0xEE);
  EXPECT_TRUE(d.FromByteArrayOldType(longer));
  EXPECT_EQ(d.DevType, 5u);
  // No "." where the display form needs one: invalid, not a crash.
  EXPECT_FALSE(d.FromByteArrayOldType(OldDescriptor("123456789ABC", 1, 5)));
}

// Without a dot, the plain form and type 0 have no suffix to lead with and fail. Decoded types
// fall back to the coded text when decoding fails. When decoding succeeds there is no prefix to
// show before the number, so those fail too.
TEST(TrelvoDatTest, OldLayoutWithoutADotIsRefusedOnlyWhereTheDisplayFormNeedsIt) {
  struct Case {
    std::string coded;
    uint32_t type;
    bool ok;
    std::string uniq;
  } cases[] = {
      {"123456789ABC", 5, false, ""},  // plain form: the part after the dot leads
      {"123456789ABC", 256, false, ""},
      {"123456789ABC", 0, false, ""},
      {"123456789ABC", 20, true, "123456789ABC"},  // does not decode: the coded text
      {"zzzzzzzzzzzz", 255, true, "zzzzzzzzzzzz"},
      {"003LNJ8L\r\n\r\n", 20, false, ""},  // decodes: the number needs its prefix
  };
  for (const Case& c : cases) {
    TrelvoDat d;
    // The parser's boolean result is compared directly, so a wrong acceptance fails as surely as a
    // wrong refusal.
    EXPECT_EQ(d.FromByteArrayOldType(OldDescriptor(c.coded, 1, c.type)), c.ok) << c.coded << " " << c.type;
    if (c.ok) {
      EXPECT_EQ(d.Uniq, c.uniq);
      EXPECT_EQ(d.CodedUniq, c.coded);
    }
  }
}

TEST(TrelvoDatTest, DecodedNumbersLongerOrShorterThanEightBytes) {
  // 16 base32 characters make 10 bytes: only the first 8 count.
  std::string coded16 = Base32HexEncode({0, 0, 0, 0, 0, 0, 0, 9, 0xFF, 0xFF});
  // Ten bytes are 80 bits, which is exactly sixteen 5-bit characters, so no padding is needed.
  ASSERT_EQ(coded16.size(), 16u);
  Result<std::vector<uint8_t>> bytes = Base32HexDecode(coded16);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 10u);
  // A two-character group decodes to one byte, zero-padded on the left.
  Result<std::vector<uint8_t>> one = Base32HexDecode("0O======");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], 0x06);
  TrelvoDat d;
  ASSERT_TRUE(d.FromByteArrayOldType(OldDescriptor("0O======.ABC", 1, 20)));
  EXPECT_EQ(d.Uniq, "ABC 0000000006");
  // Refused here are a length that is not a multiple of 8, a one-character group, data after
  // padding, a lowercase letter, and a character outside 0–9 and A–V followed by a control byte.
  for (const char* bad : {"0O=====", "0=======", "0O==0===", "0o======", "0W======\x01"}) {
    EXPECT_FALSE(Base32HexDecode(bad).ok()) << bad;
  }
  // A trailing CR LF is accepted by the decoder. The earlier case with CR LF pairs after the
  // characters relies on this too.
  EXPECT_TRUE(Base32HexDecode("003LNJ8L\r\n").ok());
}

TEST(TrelvoDatTest, NewLayout) {
  // The arguments are version 3, type 20, volume 9, the unique text and first document 77. The
  // text comes back 14 bytes wide.
  std::vector<uint8_t> d = NewLayoutDescriptor(3, 20, 9, "ABC 1234", 77);
  TrelvoDat t;
  ASSERT_TRUE(t.FromByteArray(d));
  EXPECT_EQ(t.Version, 3);
  EXPECT_EQ(t.DevType, 20u);
  EXPECT_EQ(t.VolId, 9u);
  EXPECT_EQ(t.Uniq, "ABC 1234      ");  // trailing spaces kept
  EXPECT_EQ(t.CodedUniq, t.Uniq);
  EXPECT_EQ(t.FirstDoc, 77u);
  EXPECT_TRUE(t.Online);
  std::vector<uint8_t> zeros = d;
  // Zeroing 6 bytes that end at offset 24 wipes the tail of that 14-byte field, so the field
  // starts at offset 10. Zero bytes are kept in Uniq rather than trimmed, as the check below
  // shows.
  std::memset(zeros.data() + 18, 0, 6);
  ASSERT_TRUE(t.FromByteArray(zeros));
  EXPECT_EQ(t.Uniq, std::string("ABC 1234\0\0\0\0\0\0", 14));
  std::vector<uint8_t> longer = d;
  longer.resize(40, 0xAA);
  EXPECT_TRUE(t.FromByteArray(longer));
  // Every length under 28 is refused, so 28 bytes is the shortest accepted record of the new
  // layout. Longer records are accepted with their tail ignored.
  for (size_t n = 0; n < 28; n++) {
    std::vector<uint8_t> cut(d.begin(), d.begin() + static_cast<long>(n));
    EXPECT_FALSE(t.FromByteArray(cut)) << n;
  }
}

TEST(ArchDeviceInfoTest, WrittenFormWithTwoSpaceAndOneSpaceIndent) {
  ArchDeviceInfo info;
  info.Comm = {"10.0.0.5", 2121, "ip"};
  info.Fm = true;
  info.Name = "Sklep <1> & \xE2\x80\xA8 \xff";
  info.Pm = true;
  info.Uniq = "ABC 12345678";
  info.OldType = false;
  info.DeviceType = 5;
  EXPECT_EQ(info.ToJson("  "),
            "{\n  \"comm\": {\n    \"ip\": \"10.0.0.5\",\n    \"port\": 2121,\n    \"type\": \"ip\"\n  },\n"
            "  \"fm\": true,\n  \"name\": \"Sklep \\u003c1\\u003e \\u0026 \\u2028 \\ufffd\",\n  \"pm\": true,\n"
            "  \"uniq\": \"ABC 12345678\",\n  \"volids\": null,\n  \"oldtype\": false,\n  \"type\": 5\n}");
  info.Volids = {7, 3};
  std::string one = info.ToJson(" ");
  // With a one-space indent, each nesting level adds one space: the array items of volids sit two
  // spaces in.
  EXPECT_NE(one.find("\n \"volids\": [\n  7,\n  3\n ],\n"), std::string::npos) << one;
  // Read back: the same record.
  ArchDeviceInfo back;
  // Reading the written form back must give the same unique text, volume list and port.
  ASSERT_TRUE(back.FromJson(info.ToJson("  ")).ok());
  EXPECT_EQ(back.Uniq, info.Uniq);
  EXPECT_EQ(back.Volids, info.Volids);
  EXPECT_EQ(back.Comm.Port, 2121);
}

// Keys are matched in any letter case, and the last of duplicate keys wins. A null value leaves
// the field as it was. A value of the wrong type fails the whole read. Unknown keys are skipped,
// and a top-level null reads as success without changing anything.
TEST(ArchDeviceInfoTest, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* uniq;
  } cases[] = {
      {R"({"uniq":"A"})", true, "A"},
      {R"({"UNIQ":"B"})", true, "B"},             // any letter case
      {R"({"uniq":"A","Uniq":"C"})", true, "C"},  // the last of two wins
      {R"({"uniq":null})", true, "keep"},         // null leaves it
      {R"({"uniq":5})", false, ""},               // wrong type
      {R"({"comm":{"port":"x"},"uniq":"A"})", false, ""},
      {R"({"volids":[1,"a"]})", false, ""},
      {R"({"other":[1,2],"uniq":"D"})", true, "D"},  // unknown keys ignored
      {R"({"uniq":"A")", false, ""},                 // not well-formed
      {"null", true, "keep"},
  };
  for (const Case& c : cases) {
    ArchDeviceInfo info;
    // "keep" is a sentinel: the cases that expect it show that a null left Uniq untouched.
    info.Uniq = "keep";
    Status s = info.FromJson(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(info.Uniq, c.uniq) << c.text;
    }
  }
}

TEST(FileDBTest, CompactFormLookupAndRecording) {
  FileDB db;
  // An empty database is written with the array as null, and any lookup in it gives -1.
  EXPECT_EQ(db.ToJson(), "{\"timestampdb\":null}");
  EXPECT_EQ(db.Lookup("a"), -1);
  db.Record("1/EJ0/DOC/A&B", 100);
  db.Record("FMEM/X", 0);
  db.Record("1/EJ0/DOC/A&B", 200);
  EXPECT_EQ(db.ToJson(), "{\"timestampdb\":[{\"f\":\"1/EJ0/DOC/A\\u0026B\",\"t\":200},{\"f\":\"FMEM/X\",\"t\":0}]}");
  EXPECT_EQ(db.Lookup("1/EJ0/DOC/A&B"), 200);
  EXPECT_EQ(db.Lookup("FMEM/X"), 0);
}

TEST(FileDBTest, DuplicateNamesUseAndUpdateTheLaterElement) {
  FileDB db;
  // The keys are read in any letter case, while the written form below uses lowercase. Both
  // elements named "a" are kept as items.
  ASSERT_TRUE(db.FromJson(R"({"TimestampDB":[{"f":"a","t":1},{"F":"b","T":2},{"f":"a","t":3}]})").ok());
  // remap is called after FromJson and before Lookup in every test here; the lookups are only
  // checked after that order of calls.
  db.remap();
  EXPECT_EQ(db.Lookup("a"), 3);
  // Of two elements with one name, lookup sees the later one and Record updates that one, leaving
  // the first element's 1 as it was.
  db.Record("a", 9);
  EXPECT_EQ(db.ToJson(), R"({"timestampdb":[{"f":"a","t":1},{"f":"b","t":2},{"f":"a","t":9}]})");
}

TEST(FileDBTest, NamesThatAreNotUtf8AreFoundAfterTheRoundTrip) {
  // Written repaired (U+FFFD), such a name must still find its element, and
  // recording it again must replace that element, not add another.
  for (const std::string& name :
       {std::string("1/EJ0/DOC/\xff.XML"), std::string("FMEM/a\xc3(b"), std::string("x\xed\xa0\x80y")}) {
    SCOPED_TRACE(name);
    FileDB first;
    // The name is written in its repaired form. After the text is read back, the original bytes
    // must still map to the element that was read.
    first.Record(name, 100);
    FileDB db;
    ASSERT_TRUE(db.FromJson(first.ToJson()).ok());
    db.remap();
    EXPECT_EQ(db.Lookup(name), 100);
    db.Record(name, 200);
    db.Record("inny", 5);
    // Two items, not three: recording the original name replaced the element that came back
    // repaired.
    ASSERT_EQ(db.items().size(), 2u);
    EXPECT_EQ(db.Lookup(name), 200);
    FileDB again;
    ASSERT_TRUE(again.FromJson(db.ToJson()).ok());
    again.remap();
    EXPECT_EQ(again.Lookup(name), 200);
    EXPECT_EQ(again.items().size(), 2u);
  }
}

// A clash is reported only for a name whose repaired text is shared by two different noted names.
// Each name that repairs to that text is then reported, noted or not: u clashes in the second case
// although only ff and fe were noted. The same name noted twice does not clash.
TEST(FileDBTest, NamesThatRepairToOneTextClash) {
  // \xff, \xfe and U+FFFD itself are one text once repaired; a name noted
  // twice, or alone in its text, clashes with nothing.
  const std::string ff = "1/EJ0/DOC/\xff.XML", fe = "1/EJ0/DOC/\xfe.XML", u = "1/EJ0/DOC/\xef\xbf\xbd.XML";
  const std::string lone = "1/EJ0/DOC/\xc3(.XML", ascii = "1/EJ0/DOC/_.XML";
  struct Case {
    std::vector<std::string> noted;
    std::vector<std::string> clashing;  // of ff, fe, u, lone, ascii
  } cases[] = {
      {{ff, ff, lone, ascii}, {}},
      {{ff, fe}, {ff, fe, u}},
      {{u, lone, ff}, {ff, fe, u}},
      {{fe, ascii, ascii}, {}},
  };
  for (const Case& c : cases) {
    // A fresh clash set per case, so notes from one case do not reach the next.
    RepairedNameClashes clashes;
    for (const std::string& n : c.noted) clashes.Note(n);
    for (const std::string& n : {ff, fe, u, lone, ascii}) {
      bool want = std::find(c.clashing.begin(), c.clashing.end(), n) != c.clashing.end();
      EXPECT_EQ(clashes.Clashes(n), want) << ::testing::PrintToString(c.noted) << " " << ::testing::PrintToString(n);
    }
  }
}

// A null array keeps the earlier record. A null t reads as 0. A string or fractional t, an object
// instead of an array, and broken text all fail. Of two top-level keys, the later array decides.
// The t column is only checked for cases that succeed.
TEST(FileDBTest, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
    int64_t t;  // of "a" after reading, -1 when absent
  } cases[] = {
      {R"({"timestampdb":[{"f":"a","t":5}]})", true, 5},
      {R"({"timestampdb":null})", true, 1},  // null keeps what was there
      {R"({"timestampdb":[{"f":"a","t":null}]})", true, 0},
      {R"({"timestampdb":[{"f":"a","t":"5"}]})", false, 1},
      {R"({"timestampdb":[{"f":"a","t":1.5}]})", false, 1},
      {R"({"timestampdb":{}})", false, 1},
      {R"({"timestampdb":[{"f":"a","t":5}],"timestampdb":[{"f":"a","t":6}]})", true, 6},
      {R"([)", false, 1},
  };
  for (const Case& c : cases) {
    FileDB db;
    // A prior record of "a" lets each case show whether reading replaced it, kept it, or failed.
    db.Record("a", 1);
    Status s = db.FromJson(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    db.remap();
    if (c.ok) {
      EXPECT_EQ(db.Lookup("a"), c.t) << c.text;
    }
  }
}

TEST(FileDBTest, NamesAreWrittenAsJsonQuoteWritesThem) {
  // Every ASCII byte alone and amid plain text, and a few other texts (one
  // not UTF-8: names are recorded by their repaired form).
  FileDB db;
  std::vector<std::string> names;
  // Each byte from 1 to 127 is used alone and inside a path, so every ASCII character meets the
  // writer's escaping. The names are all distinct, so each one adds an element.
  for (int b = 1; b < 128; b++) {
    names.push_back(std::string(1, static_cast<char>(b)));
    names.push_back("1/EJ0/" + std::string(1, static_cast<char>(b)) + ".XML");
  }
  for (const char* n : {"", "1/EJ0/DOC/00000001.XML", "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87",
                        "a\xe2\x80\xa8"
                        "b",
                        "\xff", "1/EJ0/\xfe.XML"}) {
    names.push_back(n);
  }
  // Enough of them for the text to be written in several pieces.
  for (int i = 0; i < 5000; i++)
    names.push_back(i % 100 == 0 ? Format("2/EJ0/DOC/<%d>", i) : Format("2/EJ0/DOC/%08d.XML", i));
  std::string want = "{\"timestampdb\":[";
  for (size_t i = 0; i < names.size(); i++) {
    // Timestamps cycle through both ends of int64 and small values: i = 0 gives INT64_MIN, i = 1
    // gives INT64_MAX - 1, and i = 2 gives 2. This checks that the extremes are written in full.
    int64_t t = i % 3 == 0 ? INT64_MIN + static_cast<int64_t>(i) : i % 3 == 1 ? INT64_MAX - static_cast<int64_t>(i) : i;
    db.Record(names[i], t);
    // The expected text is assembled from JsonQuote, so the writer must quote every name exactly
    // as JsonQuote does.
    want += (i ? "," : "") + std::string("{\"f\":") + JsonQuote(names[i]) + ",\"t\":" + std::to_string(t) + "}";
  }
  want += "]}";
  EXPECT_EQ(db.ToJson(), want);
}

// Each text is read twice, as given and with a trailing space, and both reads must agree on
// success, on the record they leave and on every lookup. The texts include numbers in forms JSON
// forbids, reordered and extra keys, escaped, multibyte and control characters, duplicate
// top-level keys, trailing commas and truncation.
TEST(FileDBTest, TheWrittenFormAndAnyOtherReadAlike) {
  // Each text read as it is and with a space after it, which sends it
  // through the JSON parser: the same outcome and the same record.
  const char* const texts[] = {
      R"({"timestampdb":[{"f":"1/EJ0/DOC/00000001.XML","t":1700000000},{"f":"a","t":-5},{"f":"","t":0}]})",
      R"({"timestampdb":[{"f":" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~","t":123456789012345678}]})",
      R"({"timestampdb":[{"f":"a","t":1},{"f":"a","t":2}]})",
      R"({"timestampdb":[{"f":"a","t":1234567890123456789}]})",
      R"({"timestampdb":[{"f":"a","t":01}]})",
      R"({"timestampdb":[{"f":"a","t":-0}]})",
      R"({"timestampdb":[{"f":"a","t":-}]})",
      R"({"timestampdb":[{"f":"a","t":1.0}]})",
      R"({"timestampdb":[{"f":"a","t":1e3}]})",
      R"({"timestampdb":[{"f":"a","t":99999999999999999999}]})",
      R"({"timestampdb":null})",
      R"({"timestampdb":[]})",
      R"({"timestampdb":[{"t":7,"f":"b"}]})",
      R"({"timestampdb":[{"f":"b","t":7,"x":1}]})",
      R"({"timestampdb":[{"f":"b\u003c","t":7}]})",
      "{\"timestampdb\":[{\"f\":\"\xc5\xbc\",\"t\":7}]}",
      "{\"timestampdb\":[{\"f\":\"\xc5\",\"t\":7}]}",
      "{\"timestampdb\":[{\"f\":\"a\tb\",\"t\":7}]}",
      "{\"timestampdb\":[{\"f\":\"a\x7f\",\"t\":7}]}",
      R"({"TimestampDB":[{"F":"b","T":7}]})",
      R"({"timestampdb":[{"f":"b","t":7}],"timestampdb":null})",
      R"({"timestampdb":[{"f":"b","t":7}]})"
      R"({"timestampdb":[{"f":"b","t":7})",
      R"({"timestampdb":[{"f":"b","t":7}])",
      R"({"timestampdb":[{"f":"b","t":7},]})",
      R"({"timestampdb":[{"f":"b","t":7}]}})",
      R"({"timestampdb":[null,{"f":"b","t":null}]})",
      R"({"timestampdb":)",
      R"({"timestampdb")",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    FileDB plain, parsed;
    // Both databases start from the same record, so a failed read must leave each in the same
    // state.
    plain.Record("a", 1);
    parsed.Record("a", 1);
    Status a = plain.FromJson(text);
    Status b = parsed.FromJson(std::string(text) + " ");
    EXPECT_EQ(a.ok(), b.ok());
    EXPECT_EQ(plain.ToJson(), parsed.ToJson());
    plain.remap();
    parsed.remap();
    for (const char* name : {"a", "b", "1/EJ0/DOC/00000001.XML"}) EXPECT_EQ(plain.Lookup(name), parsed.Lookup(name));
  }
}

TEST(FileDirTest, ContainsBaseFileMatchesEndsAndChoosesTheSameKeyEveryTime) {
  FileDir dir;
  // The differently cased "FMEM/trelvo.dat" never matches, because suffix matching is by bytes.
  for (const char* p : {"EJ0/X/TRELVO.DAT", "EJ0/TRELVO.DAT", "EJ0/A/TRELVO.DAT", "FMEM/trelvo.dat"}) {
    dir[p] = FileDirItem{p, TimePoint(), 1, false, 0};
  }
  std::string key;
  ASSERT_TRUE(dir.ContainsBaseFile("TRELVO.DAT", &key));
  // Among the matches, the key chosen here is the shortest. Of two equally long matches below, the
  // one first in byte order is chosen.
  EXPECT_EQ(key, "EJ0/TRELVO.DAT");
  // A read of the items in between must not change which key later lookups choose.
  dir.items();
  FileDir other;
  for (const char* p : {"EJ0/B/START.DAT", "EJ0/A/START.DAT"}) other[p] = FileDirItem{p, TimePoint(), 1, false, 0};
  ASSERT_TRUE(other.ContainsBaseFile("START.DAT", &key));
  EXPECT_EQ(key, "EJ0/A/START.DAT");
  // The suffix need not be a whole base name: "T.DAT" ends "START.DAT".
  EXPECT_TRUE(other.ContainsBaseFile("T.DAT", nullptr));
  EXPECT_FALSE(other.ContainsBaseFile("start.dat", nullptr));  // case matters
  // A suffix longer than every key matches nothing.
  EXPECT_FALSE(other.ContainsBaseFile("XEJ0/A/START.DAT", nullptr));
  // Several suffixes in one walk: each with the result it has alone.
  for (const char* p : {"EJ0/B/START.DAT", "EJ0/TRELVO.DAT", "FMEM/RECIDX.DAT", "EJ0/DOC/1.XML", "A.DAT"}) {
    dir[p] = FileDirItem{p, TimePoint(), 1, false, 0};
  }
  const std::string_view suffixes[] = {"START.DAT", "TRELVO.DAT", "", "X", ".DAT", "RECIDX.DAT", "trelvo.dat"};
  std::string keys[std::size(suffixes)];
  bool found[std::size(suffixes)];
  // ContainsBaseFiles takes all suffixes in one walk and fills keys and found by index. Each slot
  // must equal the single lookup, with an empty key when nothing matched.
  dir.ContainsBaseFiles(suffixes, std::size(suffixes), keys, found);
  for (size_t i = 0; i < std::size(suffixes); i++) {
    std::string alone;
    EXPECT_EQ(found[i], dir.ContainsBaseFile(std::string(suffixes[i]), &alone)) << suffixes[i];
    EXPECT_EQ(keys[i], found[i] ? alone : "") << suffixes[i];
  }
  EXPECT_EQ(keys[0], "EJ0/B/START.DAT");
  // ".DAT" matches several keys, and the shortest of them, "A.DAT", is chosen.
  EXPECT_EQ(keys[4], "A.DAT");
  EXPECT_FALSE(found[3]);
}

TEST(FileDBTest, ReadFromTheArchiveEntryAsItStreams) {
  struct Case {
    const char* text;
    bool corrupt;  // one byte of the stored data changed: the checksum fails
    const char* error;
    int64_t a;  // of "a" after reading
  } cases[] = {
      {R"({"timestampdb":[{"f":"a","t":5}]})", false, "", 5},
      {R"({"timestampdb":[{"f":"a","t":5}],"timestampdb":1})", false, "Niepoprawny plik JSON", 5},
      {R"({"timestampdb":[{"f":"a","t":5}])", false, "Niepoprawny plik JSON", 1},
      {R"({"timestampdb":[{"f":"a","t":5}]})", true, "Nie można odczytać pliku", 1},
      {R"({"timestampdb":[{"f":"a","t":5}]}  )", true, "Nie można odczytać pliku", 1},
      {R"({"timestampdb":[{"f":"a","t":5}]  )", true, "Nie można odczytać pliku", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes = TimestampsArchive(c.text, zip::kStore);
    if (c.corrupt) {
      // With kStore the text is stored verbatim, so it can be found in the bytes. at + 4 is the 5
      // after "\"t\":". Changing it to 6 keeps the JSON valid, so only the entry's checksum can
      // catch it.
      size_t at = bytes.find("\"t\":5");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 4] = '6';
    }
    FileDB db;
    db.Record("a", 1);
    Status s = LoadTimestampsFrom(bytes, &db);
    // A checksum failure gives its own message and leaves "a" at 1 even when the text is whole. A
    // second key of the wrong type fails the read but keeps the 5 already read. A truncated text
    // keeps the old 1.
    EXPECT_EQ(s.message(), c.error);
    db.remap();
    EXPECT_EQ(db.Lookup("a"), c.a);
  }
}

TEST(FileDBTest, ALargeEntryIsReadWholeAcrossItsChunks) {
  // Far more than one chunk of text, deflated: every element is read, and
  // a byte changed near the end still fails the whole record.
  FileDB db;
  // 7919 shares no factor with 20000, which is 2^5 × 5^4, so i × 7919 mod 20000 visits each number
  // once. That gives 20000 distinct names recorded out of order.
  for (int i = 0; i < 20000; i++) db.Record(Format("1/EJ0/DOC/%08d.XML", (i * 7919) % 20000), 1700000000 + i);
  const std::string written = db.ToJson();
  // Over 4 × 65536 bytes, so the entry is read in many chunks.
  ASSERT_GT(written.size(), 4u * 65536);
  // As written, then with spaces the writer never puts (read by the parser).
  for (int variant : {0, 1, 2}) {
    bool corrupt = variant == 1;
    std::string text = variant == 2 ? " " + written + "\n" : written;
    SCOPED_TRACE(variant);
    // The corrupt variant is stored, not deflated, so its text can be found and edited in the
    // bytes.
    std::string bytes = TimestampsArchive(text, corrupt ? zip::kStore : zip::kDeflate);
    if (corrupt) {
      // Every timestamp is 1700000000 + i and starts with "17". rfind therefore lands on the last
      // element, and at + 5 is its 7, which becomes 8.
      size_t at = bytes.rfind("\"t\":17");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 5] = '8';
    }
    FileDB got;
    got.Record("a", 1);
    Status s = LoadTimestampsFrom(bytes, &got);
    got.remap();
    if (corrupt) {
      EXPECT_EQ(s.message(), "Nie można odczytać pliku");
      // A checksum failure near the end discards everything read before it: only the prior "a"
      // remains.
      EXPECT_EQ(got.items().size(), 1u);
      EXPECT_EQ(got.Lookup("a"), 1);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(got.ToJson(), written);
    // A successful read replaces the whole record, so the prior "a" is gone.
    EXPECT_EQ(got.Lookup("a"), -1);
    for (int n : {0, 1, 9999, 19999}) {
      std::string name = Format("1/EJ0/DOC/%08d.XML", n);
      EXPECT_EQ(got.Lookup(name), db.Lookup(name)) << name;
    }
  }
}

TEST(FileDirTest, KeysAreTheirBytes) {
  // Keys that differ only in letter case or in bytes that are not UTF-8 are
  // items of their own; a key between, before or after them finds nothing.
  FileDir dir;
  const std::string keys[] = {"EJ0/DOC/a.xml", "EJ0/DOC/A.XML", "EJ0/DOC/\xff.XML", "EJ0/DOC/\xef\xbf\xbd.XML",
                              "EJ0/DOC/A.XM"};
  // Each item's Size is set to its index, so a Find can show which item it returned.
  for (size_t i = 0; i < std::size(keys); i++) dir[keys[i]] = FileDirItem{keys[i], TimePoint(), i, false, 0};
  EXPECT_EQ(dir.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); i++) {
    FileDirItem item;
    ASSERT_TRUE(dir.Find(keys[i], &item)) << i;
    EXPECT_EQ(item.Size, i);
    EXPECT_EQ(item.FileName, keys[i]);
  }
  // Near misses: a prefix, a longer key, another case mix, and a replacement character in place of
  // the byte. None of them may match.
  for (const char* absent : {"", "A", "EJ0/DOC/A.XMLX", "EJ0/DOC/B.XML", "EJ0/DOC/a.XML", "EJ0/DOC/?.XML", "\xff"}) {
    EXPECT_FALSE(dir.Find(absent, nullptr)) << absent;
  }
  // In byte order of the keys.
  std::vector<std::string> order;
  for (const auto& [key, item] : dir.items()) order.emplace_back(key);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.size(), std::size(keys));
}

TEST(FileDirTest, LaterItemsReplaceEarlierAndNamesSurviveGrowth) {
  FileDir dir;
  std::vector<std::string> keys;
  // 7919 is coprime to 5000, so this is a shuffled order of all 5000 names.
  for (int i = 0; i < 5000; i++) keys.push_back("EJ0/DOC/" + std::to_string((i * 7919) % 5000) + ".XML");
  for (size_t i = 0; i < keys.size(); i++) {
    dir.Set(keys[i], FileDirItem{keys[i], TimePoint::FromUnix(static_cast<int64_t>(i), 0, Zone::Local()), 1, false,
                                 static_cast<int64_t>(i)});
    // The size is checked between additions, so reads that order the items happen while more are
    // still arriving.
    if (i % 1000 == 999) {
      EXPECT_EQ(dir.size(), i + 1);  // sorted in between additions
    }
  }
  // A key set again, before and after a read, keeps only its last item.
  dir.Set(keys[10], FileDirItem{"inna/nazwa", TimePoint::FromUnix(7, 0, Zone::Fixed(3600, "X")), 2, true, -5});
  FileDirItem item;
  ASSERT_TRUE(dir.Find(keys[10], &item));
  dir.Set(keys[10], FileDirItem{"inna/nazwa2", TimePoint::FromUnix(8, 0, Zone::Fixed(3600, "X")), 3, true, -6});
  EXPECT_EQ(dir.size(), keys.size());
  ASSERT_TRUE(dir.Find(keys[10], &item));
  EXPECT_EQ(item.FileName, "inna/nazwa2");
  EXPECT_EQ(item.Size, 3u);
  EXPECT_TRUE(item.IsDir);
  EXPECT_EQ(item.ModifiedOrig, -6);
  EXPECT_EQ(item.Modified.Unix(), 8);
  // The fixed zone's name and offset survive with the item, not only the instant.
  EXPECT_EQ(item.Modified.zone().name, "X");
  EXPECT_EQ(item.Modified.OffsetSeconds(), 3600);
  for (size_t i = 0; i < keys.size(); i++) {
    if (i == 10) continue;
    ASSERT_TRUE(dir.Find(keys[i], &item)) << keys[i];
    EXPECT_EQ(item.FileName, keys[i]);
    EXPECT_EQ(item.ModifiedOrig, static_cast<int64_t>(i));
    EXPECT_EQ(item.Modified.ClockText(), TimePoint::FromUnix(static_cast<int64_t>(i), 0, Zone::Local()).ClockText());
  }
  // An item copied from another directory keeps its own name.
  FileDir other;
  // The items are stored under prefixed keys, but each item keeps the FileName it carries.
  for (const auto& [key, d] : dir.items()) other.Set("1/" + std::string(key), d);
  ASSERT_TRUE(other.Find("1/" + keys[3], &item));
  EXPECT_EQ(item.FileName, keys[3]);
}

TEST(FileDirTest, ItemsAddedInOrderOrNearlySoAndItemsDroppedSinceAMark) {
  // A listing in order, then one whose tail is out of order and repeats
  // keys, then items dropped since a mark: every read sees each key once,
  // with its last item, in byte order.
  FileDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; i++) keys.push_back(Format("EJ0/DOC/%08d.XML", i));
  auto item = [](const std::string& k, int64_t v) {
    return FileDirItem{k, TimePoint::FromUnix(v, 0, Zone::Local()), static_cast<uint64_t>(v), false, v};
  };
  // The first 2000 keys are set in order; mark records the point after them.
  for (int i = 0; i < 2000; i++) dir.Set(keys[i], item(keys[i], i));
  EXPECT_EQ(dir.size(), 2000u);
  FileDir::Mark mark = dir.mark();
  for (int i = 2000; i < 2500; i++) dir.Set(keys[i], item(keys[i], i));
  // Out of order and repeated: 2600 twice, and 5, which existed before the mark, replaced with -5.
  for (int i : {2999, 2600, 5, 2600, 2001}) dir.Set(keys[i], item(keys[i], -i));
  // Dropping since the mark also undoes the replacement of key 5, which returns to its item from
  // before the mark.
  dir.DropSince(mark);
  EXPECT_EQ(dir.size(), 2000u);
  EXPECT_FALSE(dir.Find(keys[2000], nullptr));
  EXPECT_FALSE(dir.Find(keys[2999], nullptr));
  FileDirItem got;
  ASSERT_TRUE(dir.Find(keys[5], &got));
  EXPECT_EQ(got.ModifiedOrig, 5);  // the item set after the mark went with it
  for (int i = 2000; i < 2500; i++) dir.Set(keys[i], item(keys[i], i));
  for (int i : {2999, 2600, 5, 2600, 2001, 2500}) dir.Set(keys[i], item(keys[i], -i));
  // 2000 earlier keys, plus 2000–2499, plus the new keys 2500, 2600 and 2999, make 2503. Keys 5
  // and 2001 were replaced, not added.
  EXPECT_EQ(dir.size(), 2503u);
  ASSERT_TRUE(dir.Find(keys[2001], &got));
  EXPECT_EQ(got.ModifiedOrig, -2001);
  ASSERT_TRUE(dir.Find(keys[5], &got));
  EXPECT_EQ(got.ModifiedOrig, -5);
  EXPECT_EQ(got.FileName, keys[5]);
  ASSERT_TRUE(dir.Find(keys[2499], &got));
  EXPECT_EQ(got.ModifiedOrig, 2499);
  std::vector<std::string> order;
  for (const auto& [key, d] : dir.items()) {
    order.emplace_back(key);
    EXPECT_EQ(d.FileName, key);
  }
  // adjacent_find with greater_equal finds no pair out of order or equal. The keys are therefore
  // strictly increasing, with no key seen twice.
  EXPECT_TRUE(std::adjacent_find(order.begin(), order.end(), std::greater_equal<std::string>()) == order.end());
  // A listing that goes before all that was there (EJ0 after FMEM), once
  // in order and once repeating a key of it.
  for (bool repeat : {false, true}) {
    FileDir walk;
    for (const char* k : {"FMEM/A", "FMEM/B"}) walk.Set(k, item(k, 1));
    EXPECT_EQ(walk.size(), 2u);
    for (int i = 0; i < 100; i++) walk.Set(keys[i], item(keys[i], i));
    if (repeat) walk.Set(keys[50], item(keys[50], -50));
    ASSERT_EQ(walk.size(), 102u);
    std::vector<std::string> walked;
    for (const auto& [key, d] : walk.items()) walked.emplace_back(key);
    EXPECT_EQ(walked.front(), keys[0]);
    EXPECT_EQ(walked.back(), "FMEM/B");
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
    ASSERT_TRUE(walk.Find(keys[50], &got));
    EXPECT_EQ(got.ModifiedOrig, repeat ? -50 : 50);
  }
  // A mark taken after a read drops only what came after it.
  mark = dir.mark();
  dir.Set("A", item("A", 1));
  dir.DropSince(mark);
  EXPECT_FALSE(dir.Find("A", nullptr));
  EXPECT_EQ(dir.size(), 2503u);
}

TEST(FileDBTest, RecordsOutOfOrderAreFoundAndWrittenInOrderOfRecording) {
  // Recorded in no order, with names that differ only in case: each is
  // found, absent names are not, and the text keeps the order of recording.
  FileDB db;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) {
    // 1500 is 2^2 × 3 × 5^3, coprime to 7919, so each number appears once with ".XML" and once
    // with ".xml". That makes 3000 names differing only in letter case.
    names.push_back("1/EJ0/DOC/" + std::to_string((i * 7919) % 1500) + (i < 1500 ? ".XML" : ".xml"));
  }
  for (size_t i = 0; i < names.size(); i++) db.Record(names[i], static_cast<int64_t>(i) + 1);
  for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(db.Lookup(names[i]), static_cast<int64_t>(i) + 1) << names[i];
  // Lookup is by exact bytes: "0.Xml" matches neither the upper nor the lower case form.
  for (const char* absent : {"", "1/EJ0/DOC/", "1/EJ0/DOC/0.Xml", "1/EJ0/DOC/99999.XML", "\xff"}) {
    EXPECT_EQ(db.Lookup(absent), -1) << absent;
  }
  // Recording an existing name keeps its place, so the items stay in the order they were first
  // recorded.
  db.Record(names[5], 77);
  ASSERT_EQ(db.items().size(), names.size());
  size_t i = 0;
  for (const FileDBItem& item : db.items()) {
    EXPECT_EQ(item.Filename, names[i]);
    EXPECT_EQ(item.Timestamp, i == 5 ? 77 : static_cast<int64_t>(i) + 1);
    i++;
  }
  FileDB again;
  ASSERT_TRUE(again.FromJson(db.ToJson()).ok());
  again.remap();
  EXPECT_EQ(again.ToJson(), db.ToJson());
  for (size_t k = 0; k < names.size(); k++) EXPECT_EQ(again.Lookup(names[k]), db.Lookup(names[k]));
}

// A null element still counts as an item. Inside an element, a null f keeps the earlier f and the
// last of duplicate keys wins. A later top-level key in another case, even an empty array,
// replaces the record. Nested keys of the same name elsewhere are ignored. Any failure leaves the
// prior record of one item, "a" at 1.
TEST(FileDBTest, ReadingRulesOfElements) {
  struct Case {
    const char* text;
    bool ok;
    int64_t a;  // of "a" after reading, -1 when absent
    size_t size;
  } cases[] = {
      {R"({"timestampdb":[null,{"f":"a","t":5}]})", true, 5, 2},
      {R"({"timestampdb":[{"f":"a","t":5,"f":null}]})", true, 5, 1},
      {R"({"timestampdb":[{"f":"b","t":5,"f":"a","t":6,"x":[{"f":1}]}]})", true, 6, 1},
      {R"({"timestampdb":[{"f":"a","t":5}],"timestampdb":null})", true, 5, 1},
      {R"({"timestampdb":[{"f":"a","t":5}],"timestampdb":[{"f":"a","t":"x"}]})", false, 5, 1},
      {R"({"timestampdb":[{"f":"a","t":5}],"TIMESTAMPDB":[]})", true, -1, 0},
      {R"({"timestampdb":[{"f":"a","t":5}],"other":[[[{"timestampdb":1}]]]})", true, 5, 1},
      {R"({"timestampdb":[{"f":"a","t":18446744073709551615}]})", false, 1, 1},
      {R"({"timestampdb":[{"f":["a"],"t":5}]})", false, 1, 1},
      {R"({"timestampdb":[5]})", false, 1, 1},
      {R"({"timestampdb":[[]]})", false, 1, 1},
      {R"({"timestampdb":"a"})", false, 1, 1},
      {R"({"timestampdb":[{"f":"a","t":5}]} x)", false, 1, 1},
      {R"([{"timestampdb":[{"f":"a","t":5}]}])", false, 1, 1},
      {R"(null)", true, 1, 1},
  };
  for (const Case& c : cases) {
    FileDB db;
    db.Record("a", 1);
    Status s = db.FromJson(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    db.remap();
    EXPECT_EQ(db.Lookup("a"), c.a) << c.text;
    EXPECT_EQ(db.items().size(), c.size) << c.text;
  }
  // Deeper than the tree reader goes: refused, nothing read.
  std::string deep = R"({"timestampdb":[{"f":"a","t":5}],"x":)" + std::string(600, '[') + std::string(600, ']') + "}";
  FileDB db;
  EXPECT_FALSE(db.FromJson(deep).ok());
  db.remap();
  EXPECT_EQ(db.Lookup("a"), -1);
}

TEST(FileFactsTest, EachKindOfFactIsReplacedOnlyByALaterOneOfItsKind) {
  // The directory's facts and timestamps.json's share one word per device
  // file; whichever stream comes last, neither clears the other's.
  struct Step {
    const char* what;
    char op;  // 'e' SetEntry(a, b != 0), 't' SetElement(a, b), 'c' ClearElement
    uint64_t a;
    int64_t b;
    bool entry, same_size, element, valid, same;
    uint64_t position;
  } steps[] = {
      {"an element first", 't', 1700000000, 1700000000, false, false, true, true, true, 0},
      {"then the entry, far in", 'e', FileFacts::kMaxPosition, 1, true, true, true, true, true,
       FileFacts::kMaxPosition},
      {"a later entry of the name", 'e', 4096, 0, true, false, true, true, true, 4096},
      {"a later element, stale", 't', 1700000000, 1700000007, true, false, true, true, false, 4096},
      {"a later element, not valid", 't', 0, 0, true, false, true, false, true, 4096},
      {"a text that did not read whole", 'c', 0, 0, true, false, false, false, false, 4096},
      {"an entry at the start", 'e', 0, 1, true, true, false, false, false, 0},
  };
  // A new set of facts holds neither an entry nor an element.
  FileFacts f;
  EXPECT_FALSE(f.has_entry() || f.has_element());
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    // The step table drives one object in sequence. Entries set position and same_size. SetElement
    // sets stored_valid and stored_same. ClearElement removes the element and leaves the entry. In
    // these steps, equal arguments to SetElement gave stored_same true, and the pair 0, 0 gave
    // stored_valid false.
    if (st.op == 'e') f.SetEntry(st.a, st.b != 0);
    if (st.op == 't') f.SetElement(static_cast<int64_t>(st.a), st.b);
    if (st.op == 'c') f.ClearElement();
    EXPECT_EQ(f.has_entry(), st.entry);
    // Position and size facts are only checked while an entry exists, and element facts only while
    // an element exists.
    if (st.entry) {
      EXPECT_EQ(f.position(), st.position);
      EXPECT_EQ(f.same_size(), st.same_size);
    }
    EXPECT_EQ(f.has_element(), st.element);
    if (st.element) {
      EXPECT_EQ(f.stored_valid(), st.valid);
      EXPECT_EQ(f.stored_same(), st.same);
    }
  }
}

TEST(ReadoutNamesTest, DocumentNumbers) {
  struct Case {
    const char* name;
    bool ok;
    int64_t n;
  } cases[] = {
      {"1/EJ0/DOC/00000005.XML", true, 5}, {"1/EJ0/DOC/00000011.XML", true, 11},
      {"1/EJ0/DOC/README", false, 0},      {"1/EJ0/DOC/0000.XML", false, 0},
      {"1/EJ0/DOC/12.3.XML", true, 12},    {"1/EJ0/DOC/-7.XML", true, -7},
      {"1/EJ0/DOC/+7.XML", true, 7},       {"1/EJ0/DOC/9223372036854775808.XML", false, 0},
      {"1/EJ0/DOC/.XML", false, 0},        {"1/EJ0/DOC/+-7.XML", false, 0},
  };
  // The number is taken from the part before the first dot, with one optional sign. 12.3.XML gives
  // 12. 9223372036854775808 is INT64_MAX + 1 and is refused. An empty number and a double sign are
  // refused too.
  for (const Case& c : cases) {
    int64_t n = 0;
    EXPECT_EQ(DocumentNumber(c.name, &n), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(n, c.n) << c.name;
    }
  }
}

TEST(ReadoutNamesTest, UniqueNumbersAsFileNames) {
  // Spaces become underscores, trailing ones included, and ".zip" is appended.
  EXPECT_EQ(ArchiveFileName("ABC 12345678"), "ABC_12345678.zip");
  EXPECT_EQ(ArchiveFileName("ABC 12345678  "), "ABC_12345678__.zip");
  for (const char* good : {"ABC 12345678", "ABC 0123456789", "X.Y", "ĄĘ 1"}) {
    EXPECT_TRUE(CheckUniqForFileName(good).ok()) << good;
  }
  // Refused here are path separators, "..", a drive colon, device names in any case, control
  // bytes, characters reserved in file names, a trailing dot and the empty text. Non-ASCII letters
  // pass.
  for (const char* bad : {"", "AB/12", "AB\\12", "..", "A..B", "C:12", "CON", "con", "LPT1", "nul", "AB\n1", "A\x7f",
                          "AB<1", "AB*", "AB?", "AB|", "A\"B", "ABC."}) {
    Status s = CheckUniqForFileName(bad);
    EXPECT_FALSE(s.ok()) << bad;
  }
  // A zero byte inside the text is refused, so the check reads the whole length rather than
  // stopping at the first NUL.
  EXPECT_FALSE(CheckUniqForFileName(std::string("AB\0CD", 5)).ok());
  EXPECT_NE(CheckUniqForFileName("").message().find("Brak numeru unikatowego"), std::string::npos);
}

TEST(ReadoutNamesTest, FolderJoinedAndNormalised) {
  struct Case {
    const char* folder;
    char sep;
    const char* want;
  } cases[] = {
      {"arch", '/', "arch/N.zip"},
      {"arch/", '/', "arch/N.zip"},
      {"./a//b/../c", '/', "a/c/N.zip"},
      {"/var/arch/", '/', "/var/arch/N.zip"},
      {"/", '/', "/N.zip"},
      {"../up", '/', "../up/N.zip"},
      {"C:\\arch\\", '\\', "C:\\arch\\N.zip"},
      {"C:/a/./b", '\\', "C:\\a\\b\\N.zip"},
      {"\\\\srv\\share\\x", '\\', "\\\\srv\\share\\x\\N.zip"},
      {"", '/', "N.zip"},
  };
  // The folder is cleaned of "." parts, doubled separators and ".." that follow a named part. A
  // leading "..", the root, a drive letter and a double-backslash prefix are kept. Forward slashes
  // become the separator passed in. An empty folder yields the bare name.
  for (const Case& c : cases) EXPECT_EQ(JoinCleanPath(c.folder, "N.zip", c.sep), c.want) << c.folder;
}

TEST(ClockTextTest, CompareAndInUTC) {
  TimePoint t = TimePoint::FromUnix(1700000000, 0, Zone::Fixed(3600, "CET"));
  TimePoint same_clock = TimePoint::FromUnix(1700000000 + 3600, 0, Zone::UTC());
  // specialDateCompare compares clock texts. 1700000000 at +3600 reads the same on the clock as
  // 1700003600 in UTC. The same instant shown in UTC reads an hour earlier and does not compare
  // equal.
  EXPECT_TRUE(specialDateCompare(t, same_clock));
  EXPECT_FALSE(specialDateCompare(t, t.UTC()));
  // inUTC keeps the clock text and moves the instant: the result is 3600 s later with offset 0.
  TimePoint u = inUTC(t);
  EXPECT_EQ(u.Unix(), 1700000000 + 3600);
  EXPECT_EQ(u.OffsetSeconds(), 0);
  EXPECT_EQ(u.ClockText(), t.ClockText());
  // Nanoseconds do not take part in the clock text.
  EXPECT_TRUE(specialDateCompare(TimePoint::FromUnix(5, 1), TimePoint::FromUnix(5, 999999999)));
}

// Outside bytes of any shape: the parsers answer, they never crash.
TEST(ParserRobustnessTest, RandomDescriptorsAndJson) {
  // A fixed seed makes every run see the same inputs, so a crash can be reproduced.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; i++) {
    // Lengths 0 to 47 fall both under and over the 28 bytes the new layout needs. About one byte
    // in four is a dot, to reach the branches that look for one.
    std::vector<uint8_t> d(rng() % 48);
    for (auto& b : d) b = static_cast<uint8_t>(rng() % 4 == 0 ? '.' : rng());
    TrelvoDat t;
    // Results are ignored; these calls only have to return.
    t.FromByteArray(d);
    t.FromByteArrayOldType(d);
    Base32HexDecode(std::string(d.begin(), d.end())).IgnoreError();
  }
  // The seed holds the keys of both records, so each parser meets its own fields as well as keys
  // it does not know.
  const std::string seed =
      R"({"comm":{"ip":"a","port":1,"type":"ip"},"fm":true,"name":"n","pm":false,"uniq":"u","volids":[1,2],)"
      R"("oldtype":false,"type":5,"timestampdb":[{"f":"a","t":1}]})";
  const char alphabet[] = "{}[]\",:0123456789.-+eEtruefalsn \\u\xff";
  for (int i = 0; i < 20000; i++) {
    std::string text = seed;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; k++) {
      // One to four characters are replaced with JSON punctuation, digits, letters of the
      // literals, a backslash u, or the byte 0xff. sizeof alphabet - 1 leaves out the terminating
      // NUL.
      text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    }
    ArchDeviceInfo info;
    FileDB db;
    info.FromJson(text).IgnoreError();
    db.FromJson(text).IgnoreError();
    // remap and Lookup are run after reads that failed too, so whatever state a failed read leaves
    // must still be usable.
    db.remap();
    db.Lookup("a");
  }
}

}  // namespace
}  // namespace trv
