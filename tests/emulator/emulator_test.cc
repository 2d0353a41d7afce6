// The emulator's own parts: listing blocks, requests and replies, keys,
// paths, fault injection and the sample device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "emulator/fault-injector.h"
#include "emulator/fsp-server.h"
#include "emulator/sample-device.h"
#include "emulator/udp-server.h"
#include "fsp/fsp-packet.h"
#include "fsp/fsp-proto.h"
#include "fsp/fsp-status.h"
#include "tests/support/fsp-code.h"
#include "tests/support/temp-dir.h"

namespace trv {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;

// For every block size from 16 to 1024 in steps of 4, 40 random entries are built into blocks and
// parsed back. Entries too large for a single block must be left out, while the order of the rest
// is kept.
TEST(EmulatorListing, EveryBlockSizeWalksBackToTheSameEntries) {
  std::mt19937 rng(3);
  for (size_t block = 16; block <= 1024; block += 4) {
    std::vector<DirItem> items;
    for (int i = 0; i < 40; i++) {
      DirItem item;
      // Names are 1 to 40 copies of one letter, so lengths cover both the entries that fit a small
      // block and those that don't.
      item.name = std::string(1 + rng() % 40, static_cast<char>('A' + i % 26));
      item.time = rng();
      item.size = rng();
      item.type = 1 + rng() % 2;
      items.push_back(item);
    }
    std::vector<uint8_t> bytes = BuildDirListing(items, block);
    FSPDir dir;
    ASSERT_EQ(ParseDirBlocks(bytes, block, &dir), 0) << block;
    std::vector<DirItem> fitting;
    for (const DirItem& i : items) {
      // An entry takes 9 bytes plus its name and a NUL, rounded up to a multiple of 4. A 6-letter
      // name needs 9 + 6 + 1 = 16 and fits a 16-byte block; a 7-letter name needs 20 and is
      // dropped.
      if ((9 + i.name.size() + 1 + 3) / 4 * 4 <= block) fitting.push_back(i);
    }
    ASSERT_EQ(dir.size(), fitting.size()) << block;
    for (size_t i = 0; i < dir.size(); i++) {
      EXPECT_EQ(dir[i].filename, fitting[i].name);
      EXPECT_EQ(dir[i].modtime, fitting[i].time);
      EXPECT_EQ(dir[i].size, fitting[i].size);
      EXPECT_EQ(dir[i].filetype, fitting[i].type);
    }
    EXPECT_EQ(bytes.size() % 4, 0u);
  }
}

// Builds one wire packet whose payload is the path plus a NUL, with len counting that NUL: "EJ0"
// gives a 4-byte payload.
std::vector<uint8_t> Request(uint8_t cmd, uint16_t key, uint16_t seq, const std::string& path, uint32_t pos = 0) {
  fspPacket p;
  p.cmd = cmd;
  p.key = key;
  p.seq = seq;
  p.pos = pos;
  p.payload.assign(path.begin(), path.end());
  p.payload.push_back(0);
  p.len = static_cast<uint16_t>(p.payload.size());
  std::vector<uint8_t> out;
  toNetwork(p, &out);
  return out;
}

fspPacket Parse(const std::vector<uint8_t>& bytes) {
  fspPacket p;
  // EXPECT rather than ASSERT, so a reply that fails to decode is reported and the caller still
  // gets a packet to inspect.
  EXPECT_EQ(fromNetwork(&p, bytes.data(), bytes.size()), 0);
  return p;
}

// Each test gets a fresh tree with 10 documents and builds its own FspServer over it.
class EmulatorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SampleDeviceOptions o;
    o.root = dir.path();
    o.documents = 10;
    ASSERT_TRUE(WriteSampleDevice(o).ok());
  }
  TempDir dir;
};

TEST_F(EmulatorServerTest, KeysMustBeEchoed) {
  ServerOptions so;
  so.root = dir.path();
  FspServer server(so);
  // Key 0 opens a session; the reply hands out the nonzero key that the next request must carry.
  auto first = Parse(server.Handle(Request(kFspCmdStat, 0, 8, "EJ0")));
  EXPECT_EQ(first.cmd, kFspCmdStat);
  EXPECT_NE(first.key, 0);
  auto next = Parse(server.Handle(Request(kFspCmdStat, first.key, 16, "EJ0")));
  EXPECT_EQ(next.cmd, kFspCmdStat);
  // A retransmission may still carry the previous key and gets the same new key.
  auto again = Parse(server.Handle(Request(kFspCmdStat, first.key, 16, "EJ0")));
  EXPECT_EQ(again.cmd, kFspCmdStat);
  EXPECT_EQ(again.key, next.key);
  // XOR with 0x5555 always changes the key, so this request has to be refused with an error reply.
  auto wrong = Parse(server.Handle(Request(kFspCmdStat, next.key ^ 0x5555, 24, "EJ0")));
  EXPECT_EQ(wrong.cmd, kFspCmdError);
  // Another client has keys of its own.
  EXPECT_EQ(Parse(server.Handle(Request(kFspCmdStat, 0, 8, "EJ0"), "other")).cmd, kFspCmdStat);
}

TEST_F(EmulatorServerTest, FirstRequestSentAgainKeepsTheSessionKey) {
  ServerOptions so;
  so.root = dir.path();
  FspServer server(so);
  // The first request of a session (key 0) is sent three times before its
  // first reply is accepted: the key of that reply must still be good.
  auto first = Parse(server.Handle(Request(kFspCmdStat, 0, 8, "EJ0")));
  auto second = Parse(server.Handle(Request(kFspCmdStat, 0, 8, "EJ0")));
  auto third = Parse(server.Handle(Request(kFspCmdStat, 0, 8, "EJ0")));
  // All three replies to the repeated key-0 request carry one key, so whichever reply the client
  // accepts, its key stays valid.
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(third.key, first.key);
  EXPECT_EQ(Parse(server.Handle(Request(kFspCmdStat, first.key, 16, "EJ0"))).cmd, kFspCmdStat);
  // A new session (key 0 with another sequence number) starts afresh.
  EXPECT_EQ(Parse(server.Handle(Request(kFspCmdStat, 0, 32, "EJ0"))).cmd, kFspCmdStat);
}

TEST_F(EmulatorServerTest, RequestsThatAreDroppedOrRefused) {
  ServerOptions so;
  so.root = dir.path();
  FspServer server(so);
  auto bad_sum = Request(kFspCmdStat, 0, 8, "EJ0");
  // Changing byte 1 spoils the packet's check, and the server answers with nothing at all rather
  // than an error packet.
  bad_sum[1]++;
  EXPECT_TRUE(server.Handle(bad_sum).empty());
  // An 11-byte prefix of a packet is dropped in the same silent way.
  EXPECT_TRUE(server.Handle(bad_sum.data(), 11).empty());
  struct Case {
    uint8_t cmd;
    const char* path;
    uint8_t reply;
  };
  // Climbing out of the root, a file asked for as a directory or the other way round, a backslash,
  // and an unknown command are all refused; leading and trailing slashes are accepted.
  const Case cases[] = {{kFspCmdGetFile, "../etc/passwd", kFspCmdError},
                        {kFspCmdGetDir, "EJ0/../..", kFspCmdError},
                        {kFspCmdGetFile, "EJ0", kFspCmdError},
                        {kFspCmdGetDir, "EJ0/TRELVO.DAT", kFspCmdError},
                        {kFspCmdGetDir, "/EJ0/", kFspCmdGetDir},
                        {kFspCmdGetFile, "EJ0\\TRELVO.DAT", kFspCmdError},
                        {0x99, "EJ0", kFspCmdError}};
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(server.Handle(Request(c.cmd, 0, 8, c.path))).cmd, c.reply) << c.path;
  }
  // Stat of a path outside the root reads as missing.
  auto stat = Parse(server.Handle(Request(kFspCmdStat, 0, 8, "../x")));
  EXPECT_EQ(stat.payload[8], 0);
}

TEST(EmulatorFaults, RulesAndSeeds) {
  FaultRule r;
  EXPECT_TRUE(ParseFaultRule("0.25", &r));
  EXPECT_DOUBLE_EQ(r.rate, 0.25);
  EXPECT_TRUE(ParseFaultRule("@5x3", &r));
  EXPECT_EQ(r.at, 5);
  EXPECT_EQ(r.count, 3);
  for (const char* bad : {"", "1.5", "-0.1", "@", "@x3", "@5x", "abc", "0.5x"}) {
    EXPECT_FALSE(ParseFaultRule(bad, &r)) << bad;
  }
  std::vector<uint8_t> reply = EncodeReply(kFspCmdGetFile, 1, 0x1238, 0, {1, 2, 3});
  FaultOptions f;
  // Reply indices count from 0: drops at 2 and 3 (count 2), then stale 5, corrupt 6, error 7,
  // duplicate 8 and a 77 ms delay at 9; from index 10 on, every reply is dropped.
  f.drop.at = 2;
  f.drop.count = 2;
  f.stale.at = 5;
  f.corrupt.at = 6;
  f.error.at = 7;
  f.duplicate.at = 8;
  f.delay.at = 9;
  f.delay_ms = 77;
  f.stop_after = 10;
  FaultInjector inj(f);
  for (int i = 0; i < 12; i++) {
    auto out = inj.Apply(reply);
    // Zero packets for the dropped indices, two for the duplicate, and one for every other index.
    size_t expect = (i == 2 || i == 3 || i >= 10) ? 0 : i == 8 ? 2 : 1;
    ASSERT_EQ(out.size(), expect) << i;
    if (expect == 0) continue;
    fspPacket p;
    auto code = fromNetwork(&p, out[0].bytes.data(), out[0].bytes.size());
    // A corrupted reply still arrives, but decoding it returns 2.
    EXPECT_EQ(code, i == 6 ? 2 : 0) << i;
    if (i == 5) {
      // The stale reply goes out with sequence 0x1230 instead of the request's 0x1238.
      EXPECT_EQ(p.seq, 0x1230);
    } else if (i == 7) {
      EXPECT_EQ(p.cmd, kFspCmdError);
    } else if (i != 6) {
      EXPECT_EQ(out[0].bytes, reply) << i;
    }
    EXPECT_EQ(out[0].delay_ms, i == 9 ? 77 : 0) << i;
  }
  // A rate is reproducible from the seed.
  FaultOptions g;
  g.drop.rate = 0.5;
  g.seed = 42;
  // Two injectors with the same seed must drop exactly the same replies; 400 draws at a rate of
  // 0.5 should land near 200, so the 150 to 250 window leaves room for chance.
  FaultInjector a(g), b(g);
  int dropped = 0;
  for (int i = 0; i < 400; i++) {
    bool da = a.Apply(reply).empty();
    EXPECT_EQ(da, b.Apply(reply).empty());
    dropped += da;
  }
  EXPECT_GT(dropped, 150);
  EXPECT_LT(dropped, 250);
}

TEST(EmulatorSampleDevice, CodedUniqueNumbers) {
  // Five bytes encode to eight characters; a single byte is padded with '=' up to eight.
  EXPECT_EQ(Base32HexEncode({0x00, 0x07, 0x5B, 0xCD, 0x15}), "003LNJ8L");
  EXPECT_EQ(Base32HexEncode({0xFF}), "VS======");
  struct Case {
    const char* display;
    uint32_t type;
    const char* coded;
  };
  // An 8-digit number is kept as written, with the prefix as the extension; the 10-digit and
  // 9-digit numbers here both give the base32hex form of the same value.
  const Case cases[] = {{"ABC 12345678", 5, "12345678.ABC"},
                        {"ABC 0123456789", 20, "003LNJ8L.ABC"},
                        {"ABC 123456789", 12, "003LNJ8L.ABC"},
                        {"XYZ 87654321", 256, "87654321.XYZ"}};
  for (const Case& c : cases) {
    Result<std::string> coded = CodeOldUniq(c.display, c.type);
    ASSERT_TRUE(coded.ok()) << c.display;
    EXPECT_EQ(*coded, c.coded);
  }
  // No digits, too few digits, and a number too large are each refused.
  EXPECT_FALSE(CodeOldUniq("ABC", 5).ok());
  EXPECT_FALSE(CodeOldUniq("ABC 123", 5).ok());
  EXPECT_FALSE(CodeOldUniq("ABC 99999999999999", 20).ok());
}

TEST(EmulatorSampleDevice, Descriptors) {
  // Old layout: the first value as 4 little-endian bytes, the 12-character coded number, the bytes
  // 0 0 1 0, then the last value as 4 bytes. A last value of 0 leaves those 4 bytes out, giving
  // 20.
  EXPECT_EQ(OldLayoutDescriptor(7, "12345678.ABC", 5),
            (std::vector<uint8_t>{7,   0,   0,   0,   '1', '2', '3', '4', '5', '6', '7', '8',
                                  '.', 'A', 'B', 'C', 0,   0,   1,   0,   5,   0,   0,   0}));
  EXPECT_EQ(OldLayoutDescriptor(7, "12345678.ABC", 0).size(), 20u);
  std::vector<uint8_t> n = NewLayoutDescriptor(1, 20, 3, "ABC1234", 42);
  ASSERT_EQ(n.size(), 28u);
  // New layout: the first value as 2 big-endian bytes, then the second and third values as 4 each,
  // a 14-character name padded with spaces, and the last value in byte 27.
  EXPECT_EQ(std::vector<uint8_t>(n.begin(), n.begin() + 10), (std::vector<uint8_t>{0, 1, 0, 0, 0, 20, 0, 0, 0, 3}));
  EXPECT_EQ(std::string(n.begin() + 10, n.begin() + 24), "ABC1234       ");
  EXPECT_EQ(n[27], 42);
}

TEST(EmulatorSampleDevice, TreeOfBothLayouts) {
  for (bool old_layout : {false, true}) {
    TempDir dir;
    SampleDeviceOptions o;
    o.root = dir.path();
    o.old_layout = old_layout;
    o.uniq = "ABC 0123456789";
    o.dev_type = 20;
    o.volume = 9;
    ASSERT_TRUE(WriteSampleDevice(o).ok());
    fs::path root = fs::u8path(dir.path());
    for (const char* f : {"FMEM/CERT.DAT", "FMEM/CERT.DAT.SIG", "FMEM/ECR_DATA.DAT", "FMEM/ECR_DATA.DAT.SIG",
                          "FMEM/RECIDX.DAT", "EJ0/FIRMWARE.DAT"}) {
      EXPECT_TRUE(fs::is_regular_file(root / f)) << f;
    }
    std::vector<uintmax_t> sizes;
    for (const auto& e : fs::directory_iterator(root / "EJ0/DOC")) {
      std::string name = e.path().filename().string();
      EXPECT_EQ(name.size(), 12u);
      EXPECT_EQ(name.substr(8), ".XML");
      sizes.push_back(fs::file_size(e.path()));
    }
    EXPECT_EQ(sizes.size(), 30u);
    // These sizes are written whatever the random draw, so they must be found in either layout.
    for (uintmax_t s : {0, 99, 100, 1024, 2048, 3072}) {
      EXPECT_NE(std::find(sizes.begin(), sizes.end(), s), sizes.end()) << s;
    }
    if (old_layout) {
      // START.DAT is the 24-byte old-layout descriptor, and TRELVO.DAT the 28-byte new-layout one.
      EXPECT_EQ(fs::file_size(root / "EJ0/START.DAT"), 24u);
      EXPECT_TRUE(fs::exists(root / "EJ0/BACKUP.NFO"));
    } else {
      EXPECT_EQ(fs::file_size(root / "EJ0/TRELVO.DAT"), 28u);
    }
  }
}

// FNV-1a over every file of a tree, in name order: name, seconds of its
// modification time, bytes.
uint64_t TreeHash(const fs::path& root, size_t* files) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // generic_string uses '/' separators, so names, and the hash built from them, are the same on
    // every platform.
    if (e.is_regular_file()) names.push_back(e.path().lexically_relative(root).generic_string());
  }
  // Directory iteration order is not specified, so names are sorted to give one fixed order.
  std::sort(names.begin(), names.end());
  uint64_t h = 0xcbf29ce484222325u;
  auto mix = [&h](const std::string& bytes) {
    for (char c : bytes) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3u;
  };
  for (const std::string& name : names) {
    auto t = std::chrono::file_clock::to_sys(fs::last_write_time(root / name));
    std::ifstream in(root / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The NUL after each field keeps fields apart, so a name "ab" with time "1" can't hash like a
    // name "a" with time "b1".
    mix(name + '\0');
    mix(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) + '\0');
    mix(bytes);
  }
  *files = names.size();
  return h;
}

TEST(EmulatorSampleDevice, SameSeedSameTreeAsEver) {
  // Trees generated for benchmarks and by hand are compared across
  // versions: a seed must keep giving the very same files.
  TempDir dir;
  SampleDeviceOptions o;
  o.root = dir.path();
  o.seed = 7;
  ASSERT_TRUE(WriteSampleDevice(o).ok());
  size_t files = 0;
  // Any change to a name, a time or a byte under seed 7 changes this value.
  EXPECT_EQ(TreeHash(fs::u8path(dir.path()), &files), 0x3e0c75b188f31605u);
  EXPECT_EQ(files, 37u);
}

TEST(EmulatorSampleDevice, DocumentSizeRange) {
  TempDir dir;
  SampleDeviceOptions o;
  o.root = dir.path();
  o.documents = 200;
  o.doc_size_min = 300;
  o.doc_size_max = 310;
  ASSERT_TRUE(WriteSampleDevice(o).ok());
  int in_range = 0;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir.path()) / "EJ0/DOC")) {
    uintmax_t size = e.file_size();
    in_range += size >= 300 && size <= 310;
  }
  // The ten fixed sizes fall outside 300 to 310, so 200 − 10 = 190 documents are in range.
  EXPECT_EQ(in_range, 190);  // all but the ten fixed sizes (none of them 300..310)
  o.doc_size_min = 311;
  // A minimum above the maximum is refused.
  EXPECT_FALSE(WriteSampleDevice(o).ok());
}

// Opens a fresh UDP session for each listing, so every call goes back to the server.
FSPDir ListOver(const std::string& address, const std::string& path) {
  FSPSession session;
  FSPDir dir;
  EXPECT_EQ(session.openSession(kSessionUdp, address, ""), 0);
  EXPECT_EQ(session.fspGetDirlisting(path, &dir), 0) << path;
  session.closeSession();
  return dir;
}

// Returns a pointer into dir, which is valid only while dir lives.
const FSPEntry* Named(const FSPDir& dir, const std::string& name) {
  for (const FSPEntry& e : dir) {
    if (e.filename == name) return &e;
  }
  return nullptr;
}

// Uses the error_code overload, so a system that can't set the time gives false instead of an
// exception.
bool SetTime(const fs::path& p, int64_t unix_seconds) {
  std::error_code ec;
  fs::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))), ec);
  return !ec;
}

TEST(EmulatorCachedListing, SameEntriesAndChangedDirectoriesReadAgain) {
  TempDir dir;
  SampleDeviceOptions o;
  o.root = dir.path();
  ASSERT_TRUE(WriteSampleDevice(o).ok());
  ServerOptions plain_options, cached_options;
  plain_options.root = cached_options.root = dir.path();
  // Both servers use 256-byte blocks, so any difference between them comes from the cache.
  cached_options.dir_block = plain_options.dir_block = 256;
  cached_options.cache_listings = true;
  UdpFspServer plain(plain_options, {}), cached(cached_options, {});
  ASSERT_TRUE(plain.Bind("127.0.0.1:0").ok());
  ASSERT_TRUE(cached.Bind("127.0.0.1:0").ok());
  // Filled before Start, so the first listings from the cached server come from what was kept.
  cached.server().ReadAllListings();  // kept under "FMEM", "EJ0", "EJ0/DOC"
  plain.Start();
  cached.Start();
  auto same = [&](const std::string& path) {
    FSPDir a = ListOver(plain.address(), path), b = ListOver(cached.address(), path);
    ASSERT_EQ(a.size(), b.size()) << path;
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i].filename, b[i].filename) << path;
      EXPECT_EQ(a[i].modtime, b[i].modtime) << a[i].filename;
      EXPECT_EQ(a[i].size, b[i].size) << a[i].filename;
      EXPECT_EQ(a[i].filetype, b[i].filetype) << a[i].filename;
    }
  };
  for (const char* path : {"FMEM", "EJ0", "EJ0/DOC", "EJ0/DOC", "/EJ0/"}) same(path);
  fs::path docs = fs::u8path(dir.path()) / "EJ0/DOC";
  int64_t past = 1700000000;
  // The steps below can only be checked if a directory's time can be set; the servers are stopped
  // first because GTEST_SKIP returns from the test.
  if (!SetTime(docs, past + 1)) {
    plain.Stop();
    cached.Stop();
    GTEST_SKIP() << "a directory's time can't be set on this system";
  }

  // A document added: the directory's time moves, the listing is read again.
  std::ofstream(docs / "00000031.XML", std::ios::binary) << "abc";
  ASSERT_TRUE(SetTime(docs / "00000031.XML", past));
  same("EJ0/DOC");
  FSPDir listed = ListOver(cached.address(), "EJ0/DOC");
  const FSPEntry* added = Named(listed, "00000031.XML");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->size, 3u);

  // A directory whose time stands still is listed from what was kept: a
  // file rewritten in place keeps its listed size there.
  ASSERT_TRUE(SetTime(docs, past));
  same("EJ0/DOC");
  std::ofstream(docs / "00000031.XML", std::ios::binary) << "abcdefgh";
  // Setting the time back keeps it at the value seen by the last listing, so the cached server
  // keeps its 3-byte entry while the plain one reports 8.
  ASSERT_TRUE(SetTime(docs, past));
  EXPECT_EQ(Named(ListOver(plain.address(), "EJ0/DOC"), "00000031.XML")->size, 8u);
  EXPECT_EQ(Named(ListOver(cached.address(), "EJ0/DOC"), "00000031.XML")->size, 3u);

  // A document removed: gone from the next listing.
  fs::remove(docs / "00000002.XML");
  // A new time marks the change, so the removed document disappears from the cached listing.
  ASSERT_TRUE(SetTime(docs, past + 60));
  FSPDir after = ListOver(cached.address(), "EJ0/DOC");
  EXPECT_EQ(Named(after, "00000002.XML"), nullptr);
  EXPECT_NE(Named(after, "00000003.XML"), nullptr);
  EXPECT_EQ(after.size(), ListOver(plain.address(), "EJ0/DOC").size());

  // A directory that went away is an error, as without the cache.
  fs::remove_all(fs::u8path(dir.path()) / "FMEM");
  FSPSession session;
  FSPDir none;
  ASSERT_EQ(session.openSession(kSessionUdp, cached.address(), ""), 0);
  // A removed directory gives kFspDirError even though its listing was kept.
  EXPECT_EQ(session.fspGetDirlisting("FMEM", &none), kFspDirError);
  session.closeSession();
  plain.Stop();
  cached.Stop();
}

}  // namespace
}  // namespace trv
