// Writes the seed corpus of every fuzz target into <dir>/<target>/: real
// inputs made by the programs' own writers and encoders (archives, reply
// packets, descriptors, JSON records, catalogue lines, library answers,
// command lines). Run once when a target or its input format changes:
//   fuzz_make_seeds fuzz/corpus
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "devlib/hex-text.h"
#include "fsp/fsp-packet.h"
#include "fsp/fsp-transaction.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path root;

// Creates the target's folder if needed and truncates any file of the same name, so a second run
// replaces each seed rather than adding to it.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  std::ofstream f(root / target / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  Put(target, name, std::string(bytes.begin(), bytes.end()));
}

// Collects everything the zip writer emits into `out` and never reports a failure, so an archive
// can be built wholly in memory.
class StringSink : public trv::zip::Sink {
 public:
  trv::Status Write(const void* buf, size_t n) override {
    out.append(static_cast<const char*>(buf), n);
    return trv::Status::OK();
  }
  std::string out;
};

// Builds an archive in memory, entry by entry in the given order: content under 100 bytes is
// stored (method 0) and longer content is deflated (method 8). So "abc" is stored and the
// 5000-byte ej/a.bin is deflated. An empty list still goes through Close and yields an archive
// with no entries.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  StringSink sink;
  std::unique_ptr<trv::zip::Writer> w = trv::zip::NewWriter(&sink);
  for (const auto& [name, content] : entries) {
    auto fh = std::make_shared<trv::zip::FileHeader>();
    fh->Name = name;
    fh->Method = content.size() < 100 ? 0 : 8;
    auto s = w->CreateHeader(fh);
    // A seed only has to be bytes for the fuzzer to start from; a damaged
    // one is as good a start as a sound one.
    if (s.ok()) s.value()->Write(content.data(), content.size()).IgnoreError();
  }
  w->Close().IgnoreError();
  return sink.out;
}

// Appends the low `n` bytes of `v`, most significant first: BE(&b, 0x1234, 2) appends 0x12 0x34,
// and LE below appends the same bytes in the opposite order.
void BE(Bytes* b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void LE(Bytes* b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A reply packet as a device sends it (server checksum).
Bytes Reply(uint8_t cmd, uint16_t seq, uint32_t pos, const Bytes& data) {
  // The layout is the command byte, a checksum byte, two zero bytes, then the sequence number (2
  // bytes), the data length (2) and the position (4), all big-endian, followed by the data: 12
  // header bytes in all.
  Bytes p;
  p.push_back(cmd);
  p.push_back(0);
  BE(&p, 0, 2);
  BE(&p, seq, 2);
  BE(&p, data.size(), 2);
  BE(&p, pos, 4);
  p.insert(p.end(), data.begin(), data.end());
  // The checksum is taken over the whole packet while its own byte is still 0 and only then
  // written into it; storing anything there first would change the sum.
  p[1] = trv::fspChecksum(p.data(), p.size(), false);
  return p;
}

// Time and size are 4 bytes big-endian, then the type byte and the name with its terminating zero,
// padded with zeros to a multiple of 4: "sub" takes 4+4+1+3+1 = 13 bytes and is padded to 16.
Bytes DirEntry(uint32_t time, uint32_t size, uint8_t type, const std::string& name) {
  Bytes e;
  BE(&e, time, 4);
  BE(&e, size, 4);
  e.push_back(type);
  e.insert(e.end(), name.begin(), name.end());
  e.push_back(0);
  while (e.size() % 4) e.push_back(0);
  return e;
}

Bytes Listing() {
  Bytes d;
  for (const auto& e : {DirEntry(1700000000, 28, 1, "TRELVO.DAT"), DirEntry(1700000100, 5000, 1, "a.bin"),
                        DirEntry(1700000200, 0, 2, "sub")}) {
    d.insert(d.end(), e.begin(), e.end());
  }
  // Twelve zero bytes follow the last entry.
  d.insert(d.end(), 12, 0);  // end marker
  return d;
}

// The replies a readout's requests get, in the order the fuzz drivers ask:
// stat, listing, two transfers (the second after its own stat), bye.
std::vector<Bytes> ReadoutReplies(std::vector<uint16_t> seq) {
  // Reads seq[0] through seq[8], so `seq` must hold at least nine numbers. Each listing or
  // transfer is answered once with data and once more with no data at the position just past it
  // (the listing's size, or 300 for the file), which is where that read ends.
  Bytes stat;
  BE(&stat, 1700000000, 4);
  BE(&stat, 28, 4);
  stat.push_back(1);
  Bytes file(300, 'x');
  return {Reply(0x4D, seq[0], 0, stat),
          Reply(0x41, seq[1], 0, Listing()),
          Reply(0x41, seq[2], static_cast<uint32_t>(Listing().size()), {}),
          Reply(0x42, seq[3], 0, file),
          Reply(0x42, seq[4], 300, {}),
          Reply(0x4D, seq[5], 0, stat),
          Reply(0x42, seq[6], 0, file),
          Reply(0x42, seq[7], 300, {}),
          Reply(0x4A, seq[8], 0, {})};
}

// The sequence numbers the drivers' transactions draw.
std::vector<uint16_t> Sequences() {
  // A random source that always returns the same value makes every run yield the same list of
  // sequence numbers; sixteen prepared packets cover the nine replies with room to spare.
  trv::FspTransactor t;
  t.setRandomSource([] { return uint16_t{0x1234}; });
  std::vector<uint16_t> out;
  for (int i = 0; i < 16; ++i) {
    trv::fspPacket p;
    t.prepare(&p);
    out.push_back(p.seq);
  }
  return out;
}

// Each record is one leading byte, a 16-bit little-endian length and the packet, the same form
// that Input::Byte and Input::Chunk read back. The two seeds differ only in that leading byte, 7
// in one and 0 in the other.
void FspSeeds() {
  std::vector<Bytes> replies = ReadoutReplies(Sequences());
  Bytes fixed, raw;
  for (const Bytes& r : replies) {
    for (Bytes* out : {&fixed, &raw}) {
      out->push_back(out == &fixed ? 7 : 0);
      LE(out, r.size(), 2);
      out->insert(out->end(), r.begin(), r.end());
    }
  }
  Put("fsp_replies", "readout-answered", fixed);
  Put("fsp_replies", "readout-as-sent", raw);
  Bytes error = {7};
  // A reply with command 0x40, sequence 0 and a zero-terminated text as its data.
  Bytes e = Reply(0x40, 0, 0, {'b', 'l', 'a', 'd', 0});
  LE(&error, e.size(), 2);
  error.insert(error.end(), e.begin(), e.end());
  Put("fsp_replies", "error-reply", error);
}

// The leading byte of the whole input is 0 for the printer seed and 1 for the cash-register seed.
// Each reply's hex text is split at half its length (a 12-byte packet gives 24 characters, 12 in
// each half). The first half carries flags 0 and the last carries 2.
void LibrarySeeds() {
  std::vector<Bytes> replies = ReadoutReplies(Sequences());
  Bytes printer = {0}, cash = {1};
  for (const Bytes& r : replies) {
    std::string hex = trv::HexEncode(r);
    // Two chunks, the second one last.
    std::string halves[2] = {hex.substr(0, hex.size() / 2), hex.substr(hex.size() / 2)};
    for (int i = 0; i < 2; ++i) {
      std::string flags = i == 1 ? "2" : "0";
      auto text = [](Bytes* b, const std::string& s) {
        // An 8-bit length and at most 255 bytes of text, which is what Input::Text reads; longer
        // text is cut at 255.
        b->push_back(static_cast<uint8_t>(std::min<size_t>(s.size(), 255)));
        b->insert(b->end(), s.begin(), s.begin() + std::min<size_t>(s.size(), 255));
      };
      // wait done, status 0, two named values
      printer.insert(printer.end(), {0, 0, 2});
      printer.push_back('P');
      text(&printer, "fl");
      text(&printer, flags);
      printer.push_back(0);
      printer.push_back('P');
      text(&printer, "da");
      text(&printer, halves[i]);
      printer.push_back(0);
      // three typed values: byte, flags byte, hex text
      cash.insert(cash.end(), {0, 0, 3});
      cash.push_back('B');
      text(&cash, "");
      text(&cash, "");
      cash.push_back(1);
      cash.push_back('B');
      text(&cash, "");
      text(&cash, "");
      cash.push_back(i == 1 ? 2 : 0);
      cash.push_back('S');
      text(&cash, "");
      text(&cash, halves[i]);
      cash.push_back(0);
    }
  }
  Put("library_responses", "printer-readout", printer);
  Put("library_responses", "cash-register-readout", cash);
  Put("library_responses", "timeouts", Bytes{0, 1, 0, 0, 1, 0, 0, 0xF5, 0});
}

void ZipSeeds() {
  std::string device =
      "{\n  \"comm\": {\n    \"ip\": \"10.1.2.3\",\n    \"port\": 6001,\n    \"type\": \"UDP\"\n  },\n"
      "  \"fm\": true,\n  \"name\": \"Kasa 1\",\n  \"pm\": true,\n  \"uniq\": \"ABC 0123456789\",\n"
      "  \"volids\": [\n    1\n  ],\n  \"oldtype\": false,\n  \"type\": 20\n}";
  // The time given for ej/a.bin is the one its entry carries in Listing.
  std::string stamps = "{\"timestampdb\":[{\"f\":\"ej/a.bin\",\"t\":1700000100}]}";
  Put("zip_archive", "readout",
      Archive(
          {{"device.json", device}, {"timestamps.json", stamps}, {"ej/", ""}, {"ej/a.bin", std::string(5000, 'a')}}));
  Put("zip_archive", "empty", Archive({}));
  Put("zip_archive", "stored", Archive({{"a.txt", "abc"}}));
}

// Archives for the local-header scan and the rescue: the agent's layout of
// two readouts appended, a document that is itself a zip (stored, so that
// its local headers show) with the document around it damaged, an archive
// cut short, and an entry with a folder's name and data.
void ScanSeeds() {
  std::string first = Archive({{"1/EJ0/DOC/00000001.XML", std::string(300, 'a') + "<koniec/>"},
                               {"device.json", "{\"uniq\":\"SEED\"}"},
                               {"timestamps.json", "{\"timestampdb\":[{\"f\":\"1/EJ0/DOC/00000001.XML\",\"t\":1}]}"}});
  // A second readout appended: a newer copy of the document and a new one.
  std::string appended = first;
  {
    // The sink starts out holding the first archive, so the append writer's output continues after
    // those bytes, while the old entries are read back through `old` over `first.size()` bytes.
    StringSink sink;
    sink.out = first;
    trv::zip::StringReaderAt old(&first);
    std::unique_ptr<trv::zip::Writer> w = trv::zip::AppendWriter(&old, static_cast<int64_t>(first.size()), &sink);
    // The first name repeats one already in the archive, so the result holds two entries of the
    // same name.
    for (auto [name, content] : {std::pair<std::string, std::string>{"1/EJ0/DOC/00000001.XML", std::string(300, 'b')},
                                 {"1/EJ0/DOC/00000002.XML", "<dok/>"}}) {
      auto fh = std::make_shared<trv::zip::FileHeader>();
      fh->Name = name;
      fh->Method = 8;
      auto s = w->CreateHeader(fh);
      if (s.ok()) s.value()->Write(content.data(), content.size()).IgnoreError();
    }
    w->Close().IgnoreError();
    appended = sink.out;
  }
  std::string inner = Archive({{"1/EJ0/DOC/00000001.XML", "fantom"}, {"device.json", "{}"}});
  std::string nested = Archive({{"1/EJ0/DOC/00000001.XML", std::string(300, 'a')}});
  {
    // The second document is written stored (method 0) with a whole archive as its content, so
    // that inner archive's local headers lie openly in the outer bytes.
    StringSink sink;
    std::unique_ptr<trv::zip::Writer> w = trv::zip::NewWriter(&sink);
    auto fh = std::make_shared<trv::zip::FileHeader>();
    fh->Name = "1/EJ0/DOC/00000001.XML";
    fh->Method = 8;
    auto s = w->CreateHeader(fh);
    if (s.ok()) s.value()->Write("<dok/>", 6).IgnoreError();
    auto zh = std::make_shared<trv::zip::FileHeader>();
    zh->Name = "1/EJ0/DOC/00000002.XML";
    zh->Method = 0;
    s = w->CreateHeader(zh);
    if (s.ok()) s.value()->Write(inner.data(), inner.size()).IgnoreError();
    w->Close().IgnoreError();
    nested = sink.out;
    // One byte of the stored zip's own device.json: the document around it
    // no longer reads back whole.
    size_t at = nested.find("{}", nested.find("00000002.XML"));
    if (at != std::string::npos) nested[at + 1] = ']';
  }
  std::string folder = Archive({{"a.txt", "abc"}, {"dirx", "dane"}, {"b.txt", "def"}});
  // Every occurrence of "dirx", in the local header and in the central directory alike, becomes
  // "dir/", so an entry named as a folder still carries the four bytes of data.
  for (size_t at = folder.find("dirx"); at != std::string::npos; at = folder.find("dirx", at + 1)) folder[at + 3] = '/';
  // Both targets get the same four archives.
  for (const char* target : {"zip_scan", "rescue"}) {
    Put(target, "appended", appended);
    Put(target, "nested", nested);
    // Dropping the last seven bytes cuts into the end of the archive.
    Put(target, "cut", appended.substr(0, appended.size() - 7));
    Put(target, "folder-data", folder);
  }
}

void DescriptorSeeds() {
  Bytes n;
  // The new layout is big-endian: a 2-byte 1, 4-byte 20 and 3, a 14-character text, and a 4-byte
  // 1. The old layouts below are little-endian around a 12-character code.
  BE(&n, 1, 2);
  BE(&n, 20, 4);
  BE(&n, 3, 4);
  std::string u = "ABC1234567890 ";
  n.insert(n.end(), u.begin(), u.end());
  BE(&n, 1, 4);
  Put("medium_descriptor", "new-layout", n);
  for (auto [name, coded, type] :
       {std::tuple{"old-plain", "12345678.ABC", 5u}, std::tuple{"old-base32", "003LNJ8L.ABC", 20u},
        std::tuple{"old-no-dot", "003LNJ8LABCD", 20u}}) {
    Bytes o;
    LE(&o, 7, 4);
    std::string c = coded;
    o.insert(o.end(), c.begin(), c.end());
    LE(&o, 0, 2);
    LE(&o, 1, 2);
    LE(&o, type, 4);
    Put("medium_descriptor", name, o);
  }
}

void JsonSeeds() {
  // The doubled backslashes in the literal become one escaped backslash in the JSON text.
  Put("json_records", "config",
      "{\n  \"katalog\": \"C:\\\\odczyty\",\n  \"poziomlogu\": \"INFO\",\n  \"graylog\": \"\",\n"
      "  \"devices\": {\n    \"kasa1\": {\"rodzaj\": \"IP\", \"parametry\": \"10.1.2.3:6001\", "
      "\"haslo\": \"x\", \"protokol\": \"UDP\", \"archiwum\": \"k.zip\", \"nazwa\": \"Kasa\", "
      "\"logkom\": true, \"logkomplik\": \"kom.log\", \"bezfm\": false}\n  }\n}\n");
  Put("json_records", "device",
      "{\"comm\":{\"ip\":\"10.1.2.3\",\"port\":6001,\"type\":\"UDP\"},\"fm\":true,\"name\":\"Kasa \\u0105\","
      "\"pm\":true,\"uniq\":\"ABC 0123456789\",\"volids\":[1,2],\"oldtype\":false,\"type\":20}");
  Put("json_records", "timestamps",
      "{\"timestampdb\":[{\"f\":\"ej/a.bin\",\"t\":1700000100},{\"f\":\"ej/\\ufffd.bin\",\"t\":-1}]}");
}

void CatalogueSeeds() {
  // The lines mix CRLF and LF endings, a comment line, tab separators, 4294967295 and
  // 18446744073709551616 (one past the largest 64-bit unsigned value).
  Put("error_catalogue", "lines",
      "# komunikaty\r\n0 TRV_OK Sukces\r\n65539 TRV_TIMEOUT Przekroczony czas oczekiwania\r\n"
      "4294967295 TRV_MAX Ostatni\n18446744073709551616 ZA_DUZY x\n12\tA_B\tTab\n");
  Put("error_catalogue", "polish",
      "1 ERR_BRAK_PAPIERU Brak papieru w drukarce\n2 ERR_POKRYWA Otwarta pokrywa – zamknij ją\n"
      "-1 UJEMNY x\n3  PODWOJNA_SPACJA y\n4 Z_CYFRA9 z\n5 KONIEC");
}

void CommandLineSeeds() {
  auto args = [](std::vector<std::string> a) {
    std::string s;
    // Arguments are joined by single zero bytes, with none after the last: {"-a", "b"} gives
    // "-a\0b".
    for (size_t i = 0; i < a.size(); ++i) s += (i ? std::string(1, '\0') : "") + a[i];
    return s;
  };
  Put("command_line", "ip", args({"-rodzaj", "IP", "-parametry=10.1.2.3:6001", "-poziomlogu", "DEBUG"}));
  Put("command_line", "ipv6", args({"-rodzaj=IP", "--parametry", "[2001:db8::1]:6001"}));
  Put("command_line", "dates",
      args({"-zakresdat", "-oddaty", "2019-01-01T00:00:00", "-dodaty=2024-02-29T23:59:59", "-odnumeru", "-5", "--",
            "x"}));
  Put("command_line", "serial", args({"-parametry", "\\\\.\\COM12,9600,8,N,1,N", "-logkom=false"}));
}

}  // namespace

// Exactly one argument, the corpus directory, is required; otherwise the program prints its usage
// and exits with 2. Each generator writes its own folders, so their order does not matter.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "użycie: fuzz_make_seeds KATALOG\n");
    return 2;
  }
  root = argv[1];
  ZipSeeds();
  ScanSeeds();
  FspSeeds();
  DescriptorSeeds();
  JsonSeeds();
  CatalogueSeeds();
  LibrarySeeds();
  CommandLineSeeds();
  return 0;
}
