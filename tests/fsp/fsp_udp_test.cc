// The session and the UDP transport against the device emulator over real
// UDP on loopback (the emulator serves in-process on its own thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "emulator/sample-device.h"
#include "emulator/udp-server.h"
#include "fsp/fsp-proto.h"
#include "fsp/fsp-status.h"
#include "fsp/fsp-udp.h"
#include "tests/support/fsp-code.h"
#include "tests/support/temp-dir.h"

namespace trv {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;

// Reads the file as raw bytes. A file that cannot be opened leaves the stream failed and gives an
// empty vector.
std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every wait is scaled from one step, and the budget is twelve steps, which the silent-device
// tests count as twelve sends. For example, step 20 gives a budget of 240, a small charge of
// max(1, 0) = 1 and a margin of 240. Step 2000 gives a budget of 24000 and a small charge of 40.
TransactionTiming ShortTiming(int64_t step = 2000) {
  TransactionTiming t;
  t.step_ms = step;
  t.budget_ms = step * 12;
  t.small_charge_ms = std::max<int64_t>(1, step / 50);  // 100 of 5000, scaled
  t.margin_ms = step * 12;                              // generous: a slow test machine must not end transfers early
  return t;
}

class UdpSessionTest : public ::testing::Test {
 protected:
  // Builds the sample tree once for every test in the suite, with 14 documents, so file counts
  // below are fixed.
  static void SetUpTestSuite() {
    tree_ = new TempDir();
    SampleDeviceOptions o;
    o.root = tree_->path();
    o.documents = 14;
    ASSERT_TRUE(WriteSampleDevice(o).ok());
    // Made after the sample is written, so it stays empty; CheckTree of EJ0 lists and recurses
    // into it, finding no files.
    fs::create_directories(fs::u8path(tree_->path()) / "EJ0" / "EMPTY");
  }
  // Deleting the TempDir removes the whole tree from disk.
  static void TearDownTestSuite() { delete tree_; }

  // The session is closed while its server still runs, then the server is stopped.
  void TearDown() override {
    if (session_) session_->closeSession();
    if (server_) server_->Stop();
  }

  // Starts the emulator and opens a session to it.
  void Start(ServerOptions so = {}, FaultOptions faults = {}, TransactionTiming timing = ShortTiming(),
             const std::string& password = "") {
    // Start is called several times in one test, once per case, so the previous pair is shut down
    // in TearDown's order before new ones replace them.
    if (session_) session_->closeSession();
    if (server_) server_->Stop();
    // The root is always the shared tree, whatever the caller's options hold.
    so.root = tree_->path();
    server_ = std::make_unique<UdpFspServer>(so, faults);
    // Port 0 lets the system choose a free port; address() then reports the bound one for
    // openSession.
    ASSERT_TRUE(server_->Bind("127.0.0.1:0").ok());
    server_->Start();
    // The timing is captured by value, so each connection the session makes uses it; any session
    // type other than kSessionUdp gets no connection.
    session_ = std::make_unique<FSPSession>([timing](int64_t type) -> std::unique_ptr<FSPConnection> {
      if (type != kSessionUdp) return nullptr;
      auto c = std::make_unique<FSPConnectionUDP>();
      c->transactor().timing() = timing;
      return c;
    });
    ASSERT_EQ(session_->openSession(kSessionUdp, server_->address(), password), 0);
  }

  // Lists the tree from `dir` and checks every entry and file against the disk.
  void CheckTree(const std::string& dir, int* files) {
    // Lists the directory, compares the names and modification times with the disk, checks the
    // type (2 for a folder, 1 for a file), and checks each file's size and bytes. It recurses with
    // the path dir/name and adds each file to *files.
    FSPDir entries;
    ASSERT_EQ(session_->fspGetDirlisting(dir, &entries), 0) << dir;
    std::map<std::string, fs::path> on_disk;
    for (const auto& e : fs::directory_iterator(fs::u8path(tree_->path()) / dir)) {
      on_disk[e.path().filename().string()] = e.path();
    }
    // Keying by name makes the check independent of listing order; "." and ".." are dropped
    // because list_dots may add them.
    std::map<std::string, FSPEntry> listed;
    for (const FSPEntry& e : entries) {
      if (e.filename != "." && e.filename != "..") listed[e.filename] = e;
    }
    ASSERT_EQ(listed.size(), on_disk.size()) << dir;
    for (const auto& [name, e] : listed) {
      ASSERT_TRUE(on_disk.count(name)) << name;
      fs::path p = on_disk[name];
      std::string path = dir + "/" + name;
      // The file clock is converted to the system clock and cut to whole seconds, to match the
      // listing's modtime.
      auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch());
      EXPECT_EQ(e.modtime, mtime.count()) << path;
      if (fs::is_directory(p)) {
        EXPECT_EQ(e.filetype, 2) << path;
        CheckTree(path, files);
        continue;
      }
      EXPECT_EQ(e.filetype, 1) << path;
      EXPECT_EQ(e.size, fs::file_size(p)) << path;
      std::vector<uint8_t> data;
      ASSERT_EQ(session_->fspGetFile(path, true, 0, &data), 0) << path;
      EXPECT_TRUE(data == ReadAll(p)) << path << " " << data.size();
      ++*files;
    }
  }

  // Returns the status so that the tests can compare it with the kFsp codes.
  FspStatus FetchStatus(const std::string& path, bool listed, std::vector<uint8_t>* data) {
    return session_->fspGetFile(path, listed, 0, data);
  }

  // Static: one tree is shared by every test and built in SetUpTestSuite.
  static TempDir* tree_;
  std::unique_ptr<UdpFspServer> server_;
  std::unique_ptr<FSPSession> session_;
};

TempDir* UdpSessionTest::tree_ = nullptr;

// Each dir/file block pair gets a fresh server; the tree must read back exactly. FMEM and EJ0
// together hold 21 files, 14 of them the documents.
TEST_F(UdpSessionTest, ListsAndFetchesTreeWithEveryBlockSize) {
  struct Case {
    size_t dir_block, file_block;
  };
  // Sizes such as 333 and 32 divide no file or listing evenly, so most transfers end on a short
  // block.
  for (Case c : {Case{1024, 1024}, Case{64, 1000}, Case{100, 512}, Case{32, 333}}) {
    ServerOptions so;
    so.dir_block = c.dir_block;
    so.file_block = c.file_block;
    Start(so);
    int files = 0;
    CheckTree("FMEM", &files);
    CheckTree("EJ0", &files);
    EXPECT_EQ(files, 6 + 14 + 1) << c.dir_block << "/" << c.file_block;
  }
}

TEST_F(UdpSessionTest, FileLengthsAgainstBlockSizes) {
  // size of EJ0/DOC file, block, expected request count
  struct Case {
    const char* name;
    size_t block;
    size_t size;
  };
  const Case cases[] = {{"00000006.XML", 1024, 2500}, {"00000004.XML", 1024, 1024}, {"00000005.XML", 1024, 2048},
                        {"00000005.XML", 512, 2048},  {"00000001.XML", 1024, 0},    {"00000002.XML", 99, 99},
                        {"00000003.XML", 1, 100},     {"00000006.XML", 1000, 2500}, {"00000006.XML", 7, 2500}};
  for (const Case& c : cases) {
    ServerOptions so;
    so.file_block = c.block;
    Start(so);
    std::vector<uint8_t> data;
    std::string path = std::string("EJ0/DOC/") + c.name;
    ASSERT_EQ(FetchStatus(path, true, &data), 0) << c.name;
    EXPECT_EQ(data.size(), c.size) << c.name;
    EXPECT_TRUE(data == ReadAll(fs::u8path(tree_->path()) / path)) << c.name;
    // Full blocks, then a short one or (for a multiple) a reply of length 0.
    size_t expected_requests = c.size / c.block + 1;
    // For example, 2500 at 1024 gives two full blocks and 452 bytes, so 2500/1024+1 = 3. 2048 at
    // 1024 gives two full blocks and an empty reply, also 3. Size 0 needs 1. 2500 at 7 gives 357
    // full blocks and 1 byte, so 358.
    EXPECT_EQ(server_->requests(), static_cast<int64_t>(expected_requests)) << c.name << "/" << c.block;
  }
}

TEST_F(UdpSessionTest, StatAndMissingPaths) {
  Start();
  FSPEntry e;
  EXPECT_EQ(session_->fspStat("EJ0/NOPE.XML", &e), kFspNotFound);
  EXPECT_EQ(session_->fspStat("EJ0/DOC", &e), 0);
  EXPECT_EQ(e.filetype, 2);
  EXPECT_EQ(session_->fspStat("EJ0/DOC/00000006.XML", &e), 0);
  EXPECT_EQ(e.filetype, 1);
  EXPECT_EQ(e.size, 2500u);
  // Stat reports the filename as the full path that was asked for.
  EXPECT_EQ(e.filename, "EJ0/DOC/00000006.XML");
  FSPDir dir;
  // A missing folder gives kFspDirError, not kFspNotFound.
  EXPECT_EQ(session_->fspGetDirlisting("NOPE", &dir), kFspDirError);
  std::vector<uint8_t> data;
  // The same missing file gives kFspNotFound with the listed flag false and kFspFileFailed with it
  // true.
  EXPECT_EQ(FetchStatus("EJ0/NOPE.XML", false, &data), kFspNotFound);
  EXPECT_EQ(FetchStatus("EJ0/NOPE.XML", true, &data), kFspFileFailed);
  EXPECT_EQ(session_->bye(), 0);
}

TEST_F(UdpSessionTest, EmptyDirectory) {
  // list_dots decides whether the server adds "." and ".."; an empty folder then lists exactly
  // those two, or nothing.
  for (bool dots : {true, false}) {
    ServerOptions so;
    so.list_dots = dots;
    Start(so);
    FSPDir dir;
    ASSERT_EQ(session_->fspGetDirlisting("EJ0/EMPTY", &dir), 0);
    EXPECT_EQ(dir.size(), dots ? 2u : 0u);
  }
}

TEST_F(UdpSessionTest, FaultsStillGiveExactBytes) {
  struct Case {
    const char* name;
    FaultOptions f;
  };
  // Each case gets the fixed seed 7, so a run injects the same faults each time, and then sets its
  // own kind of fault.
  auto with = [](auto set) {
    FaultOptions f;
    f.seed = 7;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"loss", with([](FaultOptions& f) { f.drop.rate = 0.25; })},
      {"corrupt checksums", with([](FaultOptions& f) { f.corrupt.rate = 0.25; })},
      {"duplicates", with([](FaultOptions& f) { f.duplicate.rate = 0.5; })},
      {"stale replies", with([](FaultOptions& f) { f.stale.rate = 0.25; })},
      {"short delays", with([](FaultOptions& f) {
         f.delay.rate = 0.3;
         f.delay_ms = 50;
       })},
      {"delays past the wait", with([](FaultOptions& f) {
         f.delay.rate = 0.3;
         f.delay_ms = 300;
       })},
      {"everything", with([](FaultOptions& f) {
         f.drop.rate = f.corrupt.rate = f.duplicate.rate = f.stale.rate = f.delay.rate = 0.1;
         f.delay_ms = 100;
       })},
  };
  for (const Case& c : cases) {
    ServerOptions so;
    so.dir_block = 64;
    // Short steps keep the retries quick; dir_block 64 spreads the EJ0/DOC listing over several
    // requests.
    Start(so, c.f, ShortTiming(200));
    int files = 0;
    CheckTree("EJ0/DOC", &files);
    EXPECT_EQ(files, 14) << c.name;
    EXPECT_GT(server_->requests(), 14 * 3) << c.name;
  }
}

// Data comes in 1024-byte blocks here. With at=1 and count=2, request 0 brings 1024 bytes,
// requests 1 and 2 fail, request 3 repeats the offset 1024 and request 4 brings the last 452: that
// is 5 requests. With count=3, the third failure ends the transfer with the 1024 bytes kept, after
// 4 requests. With at=0, three failures give nothing.
TEST_F(UdpSessionTest, ErrorRepliesDuringTransfer) {
  struct Case {
    const char* name;
    int64_t at, count;
    FspCode status;
    size_t got;
    int64_t requests;
  };
  const Case cases[] = {
      {"two in a row are retried at the same position", 1, 2, 0, 2500, 5},
      {"the third keeps what came", 1, 3, 0, 1024, 4},
      {"three before any data", 0, 3, kFspFileFailed, 0, 3},
  };
  for (const Case& c : cases) {
    FaultOptions f;
    f.error.at = c.at;
    f.error.count = c.count;
    Start({}, f);
    std::vector<uint8_t> data;
    EXPECT_EQ(FetchStatus("EJ0/DOC/00000006.XML", true, &data), c.status) << c.name;
    EXPECT_EQ(data.size(), c.got) << c.name;
    EXPECT_EQ(server_->requests(), c.requests) << c.name;
  }
}

// The server answers its first two requests and then ignores all; the next one is resent twelve
// times within the 240 ms budget of ShortTiming(20).
TEST_F(UdpSessionTest, DeviceThatStopsAnswering) {
  FaultOptions f;
  f.stop_after = 2;
  Start({}, f, ShortTiming(20));
  std::vector<uint8_t> data;
  EXPECT_EQ(FetchStatus("EJ0/DOC/00000006.XML", true, &data), kFspNoReply);
  EXPECT_TRUE(data.empty());
  // The server counts on its own thread, so this waits up to 200 ms for its count to catch up with
  // the client's sends.
  for (int i = 0; i < 20 && server_->requests() < 14; i++) Env::Default()->SleepMillis(10);
  EXPECT_EQ(server_->requests(), 2 + 12);  // twelve sends of the third request
  FSPEntry e;
  EXPECT_EQ(session_->fspStat("EJ0", &e), kFspNoReply);  // still usable, still silent
}

// The password given to openSession must match the server's; the wrong one turns a stat into
// kFspErrorReply and a listing into kFspDirError.
TEST_F(UdpSessionTest, PasswordConvention) {
  ServerOptions so;
  so.password = "tajne";
  Start(so, {}, ShortTiming(), "tajne");
  FSPEntry e;
  EXPECT_EQ(session_->fspStat("EJ0/DOC/00000006.XML", &e), 0);
  std::vector<uint8_t> data;
  EXPECT_EQ(FetchStatus("EJ0/DOC/00000006.XML", true, &data), 0);
  EXPECT_EQ(data.size(), 2500u);
  // Start replaces both the server and the session, so only the password differs.
  Start(so, {}, ShortTiming(), "zle");
  EXPECT_EQ(session_->fspStat("EJ0/DOC/00000006.XML", &e), kFspErrorReply);
  FSPDir dir;
  EXPECT_EQ(session_->fspGetDirlisting("EJ0", &dir), kFspDirError);
}

// With no port, 2121 is used; brackets are removed from an IPv6 host. An empty, non-numeric,
// negative or over-65535 port is refused.
TEST(FspUdp, HostAndPort) {
  struct Case {
    const char* params;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {{"10.0.0.5", true, "10.0.0.5", 2121},
                        {"printer:5000", true, "printer", 5000},
                        {"[::1]:7", true, "::1", 7},
                        {"h:", false, "", 0},
                        {"h:70000", false, "", 0},
                        {"h:12x", false, "", 0},
                        {"h:-1", false, "", 0}};
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    ASSERT_EQ(SplitHostPort(c.params, &host, &port), c.ok) << c.params;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  // An unresolvable host or a bad port is refused as kFspAddress. closeSession is called twice to
  // show that repeating it is harmless.
  FSPConnectionUDP udp;
  EXPECT_EQ(udp.openSession("no-such-host.invalid", ""), kFspAddress);
  EXPECT_EQ(udp.openSession("127.0.0.1:x", ""), kFspAddress);
  udp.closeSession();
  udp.closeSession();
}

TEST(FspUdp, SilentPortEndsWithElevenAfterTheBudget) {
  // A bound socket that never answers: twelve sends, about 12 waits apart.
  std::unique_ptr<UdpSocket> quiet;
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &quiet).ok());
  FSPConnectionUDP udp;
  udp.transactor().timing() = ShortTiming(20);
  ASSERT_EQ(udp.openSession(quiet->LocalAddress(), ""), 0);
  fspPacket req, reply;
  req.cmd = kFspCmdStat;
  int64_t start = Env::Default()->MonotonicMillis();
  EXPECT_EQ(udp.transaction(&reply, req), kFspNoReply);
  int64_t took = Env::Default()->MonotonicMillis() - start;
  EXPECT_GE(took, 200);  // twelve waits of 20 ms, give or take the clock's rounding
  EXPECT_LT(took, 2000);
  int got = 0;
  std::vector<uint8_t> buf(2000);
  size_t n;
  std::string from;
  uint16_t seq = 0;
  // Each receive waits 50 ms, so the loop ends once every queued datagram has been read.
  while (quiet->ReceiveFrom(buf.data(), buf.size(), &n, &from, std::chrono::milliseconds(50)).ok()) {
    // Bytes 4 and 5 hold the sequence number, high byte first.
    uint16_t s = uint16_t(buf[4] << 8 | buf[5]);
    if (got++ == 0) seq = s;
    EXPECT_EQ(s, seq);  // retransmissions keep the sequence number
  }
  EXPECT_EQ(got, 12);
  // A closed port (nothing bound) is silence too.
  std::string addr = quiet->LocalAddress();
  // The socket is closed, so sends to its port reach nothing; the transaction must still end as
  // kFspNoReply.
  quiet.reset();
  ASSERT_EQ(udp.openSession(addr, ""), 0);
  EXPECT_EQ(udp.transaction(&reply, req), kFspNoReply);
}

TEST(FspUdp, InterruptionEndsTheWaitAndTheClosingByeIsSentOnce) {
  // A device that never answers, with the real waits (5 s steps, 60 s
  // budget): the interruption, raised while a listing waits, ends it within
  // a second; the BYE that follows goes out once and waits only its grace.
  std::unique_ptr<UdpSocket> quiet;
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &quiet).ok());
  // -1 means not raised. The check compares the clock with this time, so the flag turns on by
  // itself with no other thread.
  std::atomic<int64_t> raised_at{-1};
  auto interrupted = [&] {
    int64_t at = raised_at.load();
    return at >= 0 && Env::Default()->MonotonicMillis() >= at;
  };
  FSPSession session([&](int64_t) {
    auto udp = std::make_unique<FSPConnectionUDP>();
    udp->transactor().setInterruptCheck(interrupted);
    return udp;
  });
  ASSERT_EQ(session.openSession(kSessionUdp, quiet->LocalAddress(), ""), 0);
  int64_t start = Env::Default()->MonotonicMillis();
  // Set after openSession, so the opening exchange is not interrupted.
  raised_at = start + 700;
  FSPDir dir;
  EXPECT_EQ(session.fspGetDirlisting("EJ0", &dir), kFspInterrupted);
  int64_t ended = Env::Default()->MonotonicMillis();
  EXPECT_GE(ended - start, 650);
  EXPECT_LT(ended - (start + 700), 1000) << "the wait outlived the interruption";
  session.closeSession();
  EXPECT_LT(Env::Default()->MonotonicMillis() - ended, 1000) << "the closing BYE waited out its budget";
  // Sent: the listing request (once: its wait never ran out), then one BYE.
  std::vector<uint8_t> buf(2000);
  size_t n;
  std::string from;
  std::vector<uint8_t> commands;
  // The first byte of each datagram is its command, so the sequence of commands sent can be
  // compared.
  while (quiet->ReceiveFrom(buf.data(), buf.size(), &n, &from, std::chrono::milliseconds(100)).ok()) {
    commands.push_back(buf[0]);
  }
  EXPECT_EQ(commands, (std::vector<uint8_t>{kFspCmdGetDir, kFspCmdBye}));
}

TEST_F(UdpSessionTest, WithoutAnInterruptionTheFlagChangesNothing) {
  // The flag is looked at, never raised: the tree reads whole as before.
  Start();
  int looks = 0;
  FSPSession session([&](int64_t) {
    auto udp = std::make_unique<FSPConnectionUDP>();
    udp->transactor().timing() = ShortTiming();
    // Counts each look and never interrupts, so looks > 0 shows that the transactor consults the
    // check.
    udp->transactor().setInterruptCheck([&] {
      ++looks;
      return false;
    });
    return udp;
  });
  ASSERT_EQ(session.openSession(kSessionUdp, server_->address(), ""), 0);
  FSPDir entries;
  EXPECT_EQ(session.fspGetDirlisting("EJ0", &entries), 0);
  EXPECT_FALSE(entries.empty());
  std::vector<uint8_t> data;
  EXPECT_EQ(session.fspGetFile("EJ0/TRELVO.DAT", false, 0, &data), 0);
  EXPECT_FALSE(data.empty());
  EXPECT_GT(looks, 0);
  session.closeSession();
}

}  // namespace
}  // namespace trv
