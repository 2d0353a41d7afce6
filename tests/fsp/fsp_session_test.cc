// The session's commands against a scripted transport.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "common/logger.h"
#include "fsp/fsp-proto.h"
#include "fsp/fsp-status.h"
#include "tests/support/fsp-code.h"

namespace trv {
namespace {

// Sends logger output to an in-memory list at trace level for the object's lifetime. The
// destructor removes the hook and sets the level back to kInfo, so the object must outlive its
// last Count.
struct FakeLog {
  FakeLog() {
    Logger::Get().SetLevel(Level::kTrace);
    Logger::Get().SetOutputForTest([this](const std::string& line) { lines.push_back(line); });
  }
  ~FakeLog() {
    Logger::Get().SetOutputForTest(nullptr);
    Logger::Get().SetLevel(Level::kInfo);
  }
  // Counts the lines that contain text, each line at most once.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

// A transport whose replies come from a handler; it records requests.
class FakeConnection : public FSPConnection {
 public:
  using Handler = std::function<int(const fspPacket& request, fspPacket* reply)>;
  // open_status_ is what openSession reports, so a test can make the transport fail to open while
  // the session still gets an object.
  explicit FakeConnection(Handler h, std::vector<fspPacket>* log, int open_status = 0)
      : handler_(std::move(h)), log_(log), open_status_(open_status) {}
  void closeSession() override { closed++; }
  FspStatus openSession(const std::string& params, const std::string& password) override {
    return static_cast<FspStatus>(open_status_);
  }
  void setDebug(int level, const std::string& path) override {}
  // The request is logged before the handler runs, so failed exchanges are counted too. The
  // handler's int becomes the transaction status.
  FspStatus transaction(fspPacket* reply, fspPacket request) override {
    log_->push_back(request);
    return static_cast<FspStatus>(handler_(request, reply));
  }
  int closed = 0;

 private:
  Handler handler_;
  std::vector<fspPacket>* log_;
  int open_status_;
};

// Builds a reply marked valid whose len equals the data size, so all the data counts as the
// reply's main payload.
fspPacket Packet(uint8_t cmd, uint32_t pos, std::vector<uint8_t> data) {
  fspPacket p;
  p.cmd = cmd;
  p.pos = pos;
  p.len = static_cast<uint16_t>(data.size());
  p.payload = std::move(data);
  p.valid = true;
  return p;
}

// The path a request carried: its payload up to the first zero byte.
std::string PathOf(const fspPacket& request) { return fromAsciiZ(request.payload).text; }

class SessionTest : public ::testing::Test {
 protected:
  // Opens a session of type 3 whose transport answers with `handler`.
  void Open(FakeConnection::Handler handler, const std::string& password = "") {
    // The factory is called with the session type. It keeps a raw pointer in conn while the
    // session owns the connection, and every connection logs into the same requests vector.
    session = std::make_unique<FSPSession>([this, handler](int64_t) {
      auto c = std::make_unique<FakeConnection>(handler, &requests);
      conn = c.get();
      return c;
    });
    ASSERT_EQ(session->openSession(3, "dev", password), 0);
  }
  // A file server: blocks of `block` bytes of `file`; error replies for
  // the request numbers in `errors`.
  FakeConnection::Handler FileServer(std::vector<uint8_t> file, size_t block, std::vector<int> errors = {}) {
    // n counts the calls on this copy of the handler, so error indices follow the order of file
    // requests. Tests capture the handler by reference and answer stat first, so stat requests do
    // not advance n.
    return [=, n = 0](const fspPacket& r, fspPacket* reply) mutable {
      int index = n++;
      if (std::find(errors.begin(), errors.end(), index) != errors.end()) {
        *reply = Packet(kFspCmdError, r.pos, {'e', 0});
        return 0;
      }
      // Clamps the start so that a position at or past the end yields an empty block instead of
      // reading past the file.
      size_t from = std::min<size_t>(r.pos, file.size());
      size_t len = std::min(block, file.size() - from);
      *reply = Packet(r.cmd, r.pos, std::vector<uint8_t>(file.begin() + from, file.begin() + from + len));
      return 0;
    };
  }

  std::unique_ptr<FSPSession> session;
  FakeConnection* conn = nullptr;
  std::vector<fspPacket> requests;
};

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  // The i / 251 term shifts the pattern, so bytes 256 apart mostly differ and a block fetched from
  // the wrong position does not compare equal.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

TEST_F(SessionTest, GetFileBlockRules) {
  struct Case {
    size_t size;
    size_t block;
    bool listed;
    size_t requests;
  };
  // A 99-byte file takes a 99-byte reply and then an empty one. 3000 bytes in blocks of 100 take
  // 30 full replies and one empty reply. The stat reply below reports a size of 1, yet the
  // unlisted read still returns all 2500 bytes.
  const Case cases[] = {
      {2500, 1024, true, 3},                          // the third block (452) is shorter than the first
      {2048, 1024, true, 3},                          // a multiple of the block ends with a reply of length 0
      {0, 1024, true, 1},                             // empty file
      {99, 1024, true, 2},   {2500, 1024, false, 5},  // unlisted: stat first, and blocks until length 0
      {3000, 100, true, 31},
  };
  for (const Case& c : cases) {
    requests.clear();
    std::vector<uint8_t> file = Bytes(c.size);
    auto serve = FileServer(file, c.block);
    Open([&](const fspPacket& r, fspPacket* reply) {
      if (r.cmd == kFspCmdStat) {
        *reply = Packet(kFspCmdStat, 0, {0, 0, 0, 1, 0, 0, 0, 1, 1});
        return 0;
      }
      return serve(r, reply);
    });
    std::vector<uint8_t> got;
    // Arguments: the path, whether the file is listed, the start position, and the output buffer.
    EXPECT_EQ(session->fspGetFile("EJ0/DOC/1.XML", c.listed, 0, &got), 0);
    EXPECT_EQ(got, file) << c.size;
    EXPECT_EQ(requests.size(), c.requests) << c.size << "/" << c.block;
    // Every block request, the last included, names the path.
    EXPECT_EQ(PathOf(requests.back()), "EJ0/DOC/1.XML");
  }
}

TEST_F(SessionTest, GetFileErrorReplies) {
  struct Case {
    const char* name;
    std::vector<int> errors;
    bool listed;
    FspCode status;
    size_t got;
    std::vector<uint32_t> positions;
  };
  // Error indices count file requests from 0. With {1, 2}, the block at 1024 fails twice and then
  // arrives. With {0, 2, 4}, failures at 0, 1024 and 2048 are spread out yet still make three, so
  // the read stops with 2048 bytes. In the unlisted case the first position 0 is the stat request,
  // and three failures at 2048 discard the 2048 bytes already read.
  const Case cases[] = {
      {"two in a row retried at the same position", {1, 2}, true, 0, 2500, {0, 1024, 1024, 1024, 2048}},
      {"third after data keeps the data", {1, 2, 3}, true, 0, 1024, {0, 1024, 1024, 1024}},
      {"third before data is 14", {0, 1, 2}, true, kFspFileFailed, 0, {0, 0, 0}},
      {"allowance never restored", {0, 2, 4}, true, 0, 2048, {0, 0, 1024, 1024, 2048}},
      {"third after data, unlisted, is 14", {2, 3, 4}, false, kFspFileFailed, 0, {0, 0, 1024, 2048, 2048, 2048}},
  };
  FakeLog log;
  for (const Case& c : cases) {
    requests.clear();
    auto serve = FileServer(Bytes(2500), 1024, c.errors);
    Open([&](const fspPacket& r, fspPacket* reply) {
      if (r.cmd == kFspCmdStat) {
        *reply = Packet(kFspCmdStat, 0, {0, 0, 0, 1, 0, 0, 0, 1, 1});
        return 0;
      }
      return serve(r, reply);
    });
    std::vector<uint8_t> got;
    EXPECT_EQ(session->fspGetFile("F", c.listed, 0, &got), c.status) << c.name;
    EXPECT_EQ(got.size(), c.got) << c.name;
    std::vector<uint32_t> positions;
    for (const auto& r : requests) positions.push_back(r.pos);
    EXPECT_EQ(positions, c.positions) << c.name;
  }
  // One log line per error reply: 2 + 3 + 3 + 3 + 3 = 14 over the five cases, because log spans
  // the whole loop.
  EXPECT_EQ(log.Count("msg=\"Otrzymano odpowiedź o błędzie\""), 14);
}

TEST_F(SessionTest, GetFileTraceTexts) {
  FakeLog log;
  Open(FileServer(Bytes(2500), 1024));
  std::vector<uint8_t> got;
  ASSERT_EQ(session->fspGetFile("F", true, 0, &got), 0);
  // Each received block is traced once with its byte count and start offset; 452 is what is left
  // of 2500 after 2048.
  EXPECT_EQ(log.Count("level=trace msg=\"Odebrano: 1024 bajtów, offset 0\""), 1);
  EXPECT_EQ(log.Count("msg=\"Odebrano: 1024 bajtów, offset 1024\""), 1);
  EXPECT_EQ(log.Count("msg=\"Odebrano: 452 bajtów, offset 2048\""), 1);
}

TEST_F(SessionTest, GetFileStopsBeforeThePositionWraps) {
  // A device that keeps sending full blocks from near the 32-bit limit.
  Open([](const fspPacket& r, fspPacket* reply) {
    *reply = Packet(r.cmd, r.pos, std::vector<uint8_t>(1024, 1));
    return 0;
  });
  std::vector<uint8_t> got;
  // With start S = 0xFFFFFFFF - 3000, the blocks at S and S + 1024 arrive. The third block would
  // end at S + 3072 = 2^32 + 71, past the 32-bit range, so the read fails after three requests and
  // keeps no data.
  EXPECT_EQ(session->fspGetFile("F", true, 0xFFFFFFFFu - 3000, &got), kFspFileFailed);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(requests.size(), 3u);
}

TEST_F(SessionTest, TransportStatusPassesThroughWithNoData) {
  int n = 0;
  auto serve = FileServer(Bytes(5000), 1024);
  // The third transaction, the block at 2048, gets kFspNoReply from the transport. That status is
  // passed on, and the two blocks already read are dropped.
  Open([&](const fspPacket& r, fspPacket* reply) { return ++n == 3 ? FspStatusNumber(kFspNoReply) : serve(r, reply); });
  std::vector<uint8_t> got;
  EXPECT_EQ(session->fspGetFile("F", true, 0, &got), kFspNoReply);
  EXPECT_TRUE(got.empty());
}

// Listing bytes: entries of (time, size, type, name) in blocks.
struct ListingBuilder {
  explicit ListingBuilder(size_t block) : block(block) {}
  // Entry layout: time and size as four big-endian bytes each, a type byte, then the name and a
  // zero, padded to a multiple of four. "A.XML" takes 9 + 5 + 1 = 15 bytes, padded to 16.
  ListingBuilder& Entry(uint32_t time, uint32_t size, uint8_t type, const std::string& name) {
    size_t at = bytes.size();
    bytes.resize(at + 9, 0);
    for (int i = 0; i < 4; i++) bytes[at + i] = uint8_t(time >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) bytes[at + 4 + i] = uint8_t(size >> (24 - 8 * i));
    bytes[at + 8] = type;
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    return *this;
  }
  ListingBuilder& Skip(bool marker) {
    // Pads to the end of the current block; when the bytes already end on a boundary, a whole
    // block is added. With marker, byte 8 of the padding holds the skip type 0x2A.
    size_t left = block - bytes.size() % block;
    size_t at = bytes.size();
    bytes.resize(at + left, 0);
    if (marker) bytes[at + 8] = 0x2A;
    return *this;
  }
  ListingBuilder& End() {
    // Twelve zero bytes make a record whose type byte, at offset 8, is 0, and type 0 ends the
    // listing.
    bytes.resize(bytes.size() + 12, 0);
    return *this;
  }
  size_t block;
  std::vector<uint8_t> bytes;
};

FakeConnection::Handler DirServer(std::vector<uint8_t> listing, size_t block, int error_at = -1) {
  return [=, n = 0](const fspPacket& r, fspPacket* reply) mutable {
    // An error_at of -1 never matches, since n starts at 0. Otherwise that call gets an error
    // reply with no data.
    if (n++ == error_at) {
      *reply = Packet(kFspCmdError, r.pos, {});
      return 0;
    }
    size_t from = std::min<size_t>(r.pos, listing.size());
    size_t len = std::min(block, listing.size() - from);
    *reply = Packet(r.cmd, r.pos, std::vector<uint8_t>(listing.begin() + from, listing.begin() + from + len));
    return 0;
  };
}

TEST_F(SessionTest, DirListingCases) {
  // A block of 32 bytes: "A.XML" takes 16; "LONGER.XML" (20) doesn't fit the 16 left.
  ListingBuilder two_blocks(32);
  // Layout: A.XML at 0-15, skip padding at 16-31 with its marker at 24, LONGER.XML (9 + 10 + 1 =
  // 20) at 32-51, and the end record at 52-63.
  two_blocks.Entry(100, 5, 1, "A.XML").Skip(true).Entry(200, 0, 2, "LONGER.XML").End();
  ListingBuilder short_tail(32);  // 8 bytes left after the entries: the reader moves on by itself
  short_tail.Entry(1, 1, 1, "ABCDEFGHIJK").Skip(false).Entry(2, 2, 1, "B").End();
  ListingBuilder only_end(64);
  only_end.End();
  ListingBuilder no_zero(64);
  // After one entry comes a record whose name bytes run to the end of the data, with no zero and
  // no end record.
  no_zero.Entry(1, 1, 1, "A");
  no_zero.bytes.resize(no_zero.bytes.size() + 8, 0);  // time and size
  for (uint8_t b : {uint8_t(1), uint8_t('x'), uint8_t('y'), uint8_t('z')})
    no_zero.bytes.push_back(b);  // type, a name without its zero
  ListingBuilder empty_name(64);
  // The name's zero comes right after the type byte.
  empty_name.Entry(1, 1, 1, "").End();
  ListingBuilder exact(16);  // a listing that fills whole blocks, then a reply of length 0
  // Two 16-byte entries fill blocks 0 and 1 exactly. The third request, at 32, gets an empty
  // reply, which ends the listing without an end record.
  exact.Entry(7, 8, 1, "ABC").Entry(9, 10, 2, "DEF");
  ListingBuilder odd_type(64);
  odd_type.Entry(3, 4, 7, "SOCK").End();

  struct Case {
    const char* name;
    ListingBuilder listing;
    int error_at;
    FspCode status;
    std::vector<std::string> names;
  };
  // An error reply on the first request gives kFspDirError and no entries. An error on the second
  // keeps the first block's A.XML and returns 0, since LONGER.XML sits in the second block.
  const Case cases[] = {
      {"skip marker moves to the next block", two_blocks, -1, 0, {"A.XML", "LONGER.XML"}},
      {"fewer than nine bytes left", short_tail, -1, 0, {"ABCDEFGHIJK", "B"}},
      {"only the end marker", only_end, -1, 0, {}},
      {"name without a zero byte", no_zero, -1, kFspDirBadName, {}},
      {"empty name", empty_name, -1, kFspDirBadName, {}},
      {"whole blocks end with length 0", exact, -1, 0, {"ABC", "DEF"}},
      {"other types pass through", odd_type, -1, 0, {"SOCK"}},
      {"error reply first", two_blocks, 0, kFspDirError, {}},
      {"error reply after a block keeps it", two_blocks, 1, 0, {"A.XML"}},
  };
  FakeLog log;
  for (const Case& c : cases) {
    Open(DirServer(c.listing.bytes, c.listing.block, c.error_at));
    FSPDir dir;
    EXPECT_EQ(session->fspGetDirlisting("EJ0", &dir), c.status) << c.name;
    std::vector<std::string> names;
    for (const auto& e : dir) names.push_back(e.filename);
    EXPECT_EQ(names, c.names) << c.name;
  }
  // A separate run checks the decoded fields of two_blocks.
  Open(DirServer(two_blocks.bytes, 32));
  FSPDir dir;
  ASSERT_EQ(session->fspGetDirlisting("EJ0", &dir), 0);
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0].modtime, 100);
  EXPECT_EQ(dir[0].size, 5u);
  EXPECT_EQ(dir[0].filetype, 1);
  EXPECT_EQ(dir[1].filetype, 2);
  // The block length, 32, is traced from the first reply.
  EXPECT_GE(log.Count("level=trace msg=\"Dł.Ramki: 32\""), 1);
}

// The parse of a whole listing as the rules give it, the bytes of each reply
// padded to four: the model the session's reading as the blocks arrive has
// to agree with.
FspCode ParseWhole(const std::vector<uint8_t>& bytes, size_t block, std::vector<FSPEntry>* out) {
  out->clear();
  // A block of 0 stands for no reply data at all, as for an empty directory.
  if (block == 0) return 0;
  size_t off = 0;
  while (off < bytes.size()) {
    uint8_t type = 0x2A;
    // With fewer than nine bytes left in the block there is no type byte to read, so the default
    // 0x2A sends the parse to the next block. For example, offset 24 in a 32-byte block leaves 8
    // bytes and jumps to 32.
    if (block - off % block > 8) {
      // A type byte beyond the data ends the parse with the entries so far and status 0.
      if (off + 8 >= bytes.size()) break;
      type = bytes[off + 8];
    }
    if (type == 0) break;
    if (type == 0x2A) {
      off = (off / block + 1) * block;
      continue;
    }
    // The search for the name's zero ignores block boundaries, so a long name may run into the
    // next block.
    size_t zero = off + 9;
    while (zero < bytes.size() && bytes[zero] != 0) zero++;
    // No zero before the data ends, or an empty name, discards every entry and gives
    // kFspDirBadName.
    if (zero == bytes.size() || zero == off + 9) {
      out->clear();
      return kFspDirBadName;
    }
    FSPEntry e;
    e.modtime = (int64_t(bytes[off]) << 24) | (bytes[off + 1] << 16) | (bytes[off + 2] << 8) | bytes[off + 3];
    e.size = (uint64_t(bytes[off + 4]) << 24) | (bytes[off + 5] << 16) | (bytes[off + 6] << 8) | bytes[off + 7];
    e.filetype = type;
    e.filename.assign(bytes.begin() + off + 9, bytes.begin() + zero);
    out->push_back(e);
    // The next record starts at the padded offset after the name's zero; a zero at 14 gives (15 +
    // 3) / 4 * 4 = 16.
    off = (zero + 1 + 3) / 4 * 4;
  }
  return 0;
}

TEST_F(SessionTest, ListingReadAsItArrivesAgreesWithTheWholeBytes) {
  // Listings of entries, skip markers, long names running over block ends,
  // end markers and stray bytes, served in blocks of many lengths: the
  // entries visited as the blocks come, and those fspGetDirlisting and
  // ParseDirBlocks give, are those of the whole bytes.
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 400; round++) {
    std::vector<uint8_t> listing;
    // Each listing has 1 to 30 parts. Kinds 0-13 are entries of type 1, 2 or any byte, with names
    // of 1-14 letters, or 1-120 letters one time in five, and no zero one time in forty. Kinds
    // 14-16 are 12-byte skip records and 17 is an end record. Kinds 18-19 are 1 to 10 stray bytes
    // that break the four-byte alignment.
    int parts = 1 + static_cast<int>(next(30));
    for (int p = 0; p < parts; p++) {
      uint32_t kind = next(20);
      if (kind < 14) {
        for (int i = 0; i < 8; i++) listing.push_back(static_cast<uint8_t>(next(256)));
        listing.push_back(kind < 10 ? 1 : kind < 12 ? 2 : static_cast<uint8_t>(next(256)));
        size_t len = next(5) == 0 ? 1 + next(120) : 1 + next(14);
        for (size_t i = 0; i < len; i++) listing.push_back(static_cast<uint8_t>('A' + next(26)));
        if (next(40) != 0) listing.push_back(0);
        listing.resize((listing.size() + 3) / 4 * 4, 0);
      } else if (kind < 17) {
        for (int i = 0; i < 12; i++) listing.push_back(i == 8 ? 0x2A : 0);
      } else if (kind < 18) {
        for (int i = 0; i < 12; i++) listing.push_back(0);
      } else {
        size_t len = 1 + next(10);
        for (size_t i = 0; i < len; i++) listing.push_back(static_cast<uint8_t>(next(256)));
      }
    }
    // Block lengths run from 9 to 88, always long enough to hold a type byte at offset 8.
    size_t block = 9 + next(80);
    SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block));
    // The bytes as the session keeps them: each reply padded to four.
    std::vector<uint8_t> whole;
    // Mirrors the fetch: it stops after a short block, and a first block with type 0 at offset 8
    // counts as an empty directory that stores nothing.
    for (size_t from = 0; from < listing.size(); from += block) {
      size_t len = std::min(block, listing.size() - from);
      if (whole.empty() && len > 8 && listing[from + 8] == 0) break;  // the empty directory's reply
      whole.insert(whole.end(), listing.begin() + from, listing.begin() + from + len);
      whole.resize((whole.size() + 3) / 4 * 4, 0);
      if (len < block) break;
    }
    std::vector<FSPEntry> want;
    // The block length comes from the first reply, which is the listing size when that is shorter
    // than block; 40 bytes served in blocks of 64 give a block of 40.
    FspCode want_status = ParseWhole(whole, whole.empty() ? 0 : std::min(block, listing.size()), &want);

    Open(DirServer(listing, block));
    std::vector<FSPEntry> visited;
    FspCode status = session->fspVisitDirlisting("EJ0", [&](const FSPEntryView& e) {
      // Each visited view is copied into an FSPEntry so it can be compared after the walk.
      visited.push_back(FSPEntry{e.modtime, std::string(e.filename), e.filetype, e.size});
    });
    ASSERT_EQ(status, want_status);
    if (status == 0) {
      ASSERT_EQ(visited.size(), want.size());
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(visited[i].filename, want[i].filename) << i;
        EXPECT_EQ(visited[i].modtime, want[i].modtime) << i;
        EXPECT_EQ(visited[i].size, want[i].size) << i;
        EXPECT_EQ(visited[i].filetype, want[i].filetype) << i;
      }
    }
    Open(DirServer(listing, block));
    FSPDir dir;
    ASSERT_EQ(session->fspGetDirlisting("EJ0", &dir), want_status);
    // On failure fspGetDirlisting returns no entries, even those read before the bad record.
    ASSERT_EQ(dir.size(), want_status == 0 ? want.size() : 0u);
    for (size_t i = 0; i < dir.size(); i++) EXPECT_EQ(dir[i].filename, want[i].filename) << i;
    FSPDir parsed;
    // ParseDirBlocks, given the stored bytes and the same block length, must agree with ParseWhole
    // on status and count.
    ASSERT_EQ(ParseDirBlocks(whole, whole.empty() ? 0 : std::min(block, listing.size()), &parsed), want_status);
    ASSERT_EQ(parsed.size(), dir.size());
  }
}

TEST_F(SessionTest, StatCases) {
  struct Case {
    const char* name;
    fspPacket reply;
    FspCode status;
    int type;
    uint64_t size;
    int64_t time;
  };
  // A stat payload holds a big-endian time, a big-endian size (0x09C4 = 2500) and a type. Type 0
  // means not found, missing bytes of a short reply read as zeros, any type but 2 is reported as
  // type 1, and an error reply gives kFspErrorReply.
  const Case cases[] = {
      {"file", Packet(kFspCmdStat, 0, {0x65, 0x53, 0xF1, 0x00, 0, 0, 0x09, 0xC4, 1}), 0, 1, 2500, 0x6553F100},
      {"directory", Packet(kFspCmdStat, 0, {0, 0, 0, 5, 0, 0, 0, 0, 2}), 0, 2, 0, 5},
      {"missing", Packet(kFspCmdStat, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}), kFspNotFound, 0, 0, 0},
      {"short reply reads zeros", Packet(kFspCmdStat, 0, {0, 0, 0, 5}), kFspNotFound, 0, 0, 0},
      {"other type is a file", Packet(kFspCmdStat, 0, {0, 0, 0, 5, 0, 0, 0, 1, 9}), 0, 1, 1, 5},
      {"error reply", Packet(kFspCmdError, 0, {'x', 0}), kFspErrorReply, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Open([&](const fspPacket&, fspPacket* reply) {
      *reply = c.reply;
      return 0;
    });
    FSPEntry e;
    EXPECT_EQ(session->fspStat("EJ0/X", &e), c.status) << c.name;
    EXPECT_EQ(e.filetype, c.type) << c.name;
    EXPECT_EQ(e.size, c.size) << c.name;
    EXPECT_EQ(e.modtime, c.time) << c.name;
    // On success filename is the path that was asked for; on failure e keeps its default fields.
    EXPECT_EQ(e.filename, c.status == 0 ? "EJ0/X" : "") << c.name;
  }
}

TEST_F(SessionTest, PathLimitCountsPassword) {
  Open(FileServer(Bytes(10), 1024));
  FSPEntry e;
  std::vector<uint8_t> data;
  FSPDir dir;
  // A 1024-character path is refused before anything is sent, by all three commands.
  EXPECT_EQ(session->fspStat(std::string(1024, 'a'), &e), kFspTooLong);
  EXPECT_EQ(session->fspGetFile(std::string(1024, 'a'), true, 0, &data), kFspTooLong);
  EXPECT_EQ(session->fspGetDirlisting(std::string(1024, 'a'), &dir), kFspTooLong);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(session->fspGetFile(std::string(1023, 'a'), true, 0, &data), 0);
  // 1023 characters plus the terminating zero fill the 1024-byte limit exactly.
  EXPECT_EQ(requests.back().len, 1024);

  requests.clear();
  Open(FileServer(Bytes(10), 1024), "tajne");
  // With a password the path is sent as path, newline, password, zero. 1017 + 1 + 5 + 1 = 1024
  // fits; with 1018 characters it does not.
  EXPECT_EQ(session->fspGetFile(std::string(1018, 'a'), true, 0, &data), kFspTooLong);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(session->fspGetFile(std::string(1017, 'a'), true, 0, &data), 0);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(PathOf(requests[0]), std::string(1017, 'a') + "\ntajne");
}

TEST_F(SessionTest, OpenSessionTypes) {
  std::vector<int64_t> made;
  FSPSession s([&](int64_t type) -> std::unique_ptr<FSPConnection> {
    made.push_back(type);
    if (type == 4) return nullptr;
    return std::make_unique<FakeConnection>(nullptr, &requests, type == 2 ? 42 : 0);
  });
  // Types 1 and 5 are refused before the factory is called. Type 4's factory returns null, which
  // gives kFspNoTransport.
  EXPECT_EQ(s.openSession(1, "x", ""), kFspUnknownType);
  EXPECT_EQ(s.openSession(5, "x", ""), kFspUnknownType);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(s.openSession(4, "x", ""), kFspNoTransport);
  EXPECT_EQ(s.connection(), nullptr);
  EXPECT_EQ(s.openSession(2, "x", ""), 42);  // the transport's own status
  // A failed open leaves no connection, so the stat below fails.
  EXPECT_EQ(s.connection(), nullptr);
  FSPEntry e;
  EXPECT_NE(s.fspStat("x", &e), 0);

  // A default-constructed session builds connections itself: with this address, types 2 and 4 fail
  // to open and type 3 opens.
  FSPSession defaults;
  EXPECT_EQ(defaults.openSession(0, "127.0.0.1", ""), kFspUnknownType);
  EXPECT_NE(defaults.openSession(2, "127.0.0.1", ""), 0);
  EXPECT_NE(defaults.openSession(4, "127.0.0.1", ""), 0);
  EXPECT_EQ(defaults.openSession(3, "127.0.0.1", ""), 0);
}

TEST_F(SessionTest, CloseSessionSendsByeThenCloses) {
  struct Case {
    fspPacket reply;
    FspCode status;
    FspCode bye;
  };
  // A bye reply gives 0, an error reply gives kFspErrorReply, and a transport status passes
  // through as it is.
  for (Case c : {Case{Packet(kFspCmdBye, 0, {}), 0, 0}, Case{Packet(kFspCmdError, 0, {}), 0, kFspErrorReply},
                 Case{Packet(0, 0, {}), kFspNoReply, kFspNoReply}}) {
    requests.clear();
    Open([&](const fspPacket&, fspPacket* reply) {
      *reply = c.reply;
      return c.status.number();
    });
    EXPECT_EQ(session->bye(), c.bye);
    FakeConnection* before = conn;
    session->closeSession();
    // requests[0] comes from bye(). closeSession sends a second bye, with len and pos 0, and then
    // drops the connection, even when the first bye failed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].cmd, kFspCmdBye);
    EXPECT_EQ(requests[1].len, 0);
    EXPECT_EQ(requests[1].pos, 0u);
    EXPECT_EQ(session->connection(), nullptr);
    (void)before;
  }
}

}  // namespace
}  // namespace trv
