// FSPSession over session types 2 and 4 through the stand-in libraries and
// the device emulator, over TCP and over a serial line: the same listings
// and bytes as over UDP; and the failures the emulator and the stand-ins
// can be told to provoke.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "devlib/fsp-kelvra.h"
#include "devlib/fsp-prnlk.h"
#include "devlib/transports.h"
#include "emulator/lib-server.h"
#include "emulator/sample-device.h"
#include "emulator/udp-server.h"
#include "tests/devlib/log-capture.h"
#include "tests/support/fsp-code.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

using testing::LogCapture;

// Listings and contents of everything under FMEM and EJ0, as one map.
std::map<std::string, std::string> Walk(FSPSession* s) {
  // A depth-first walk with an explicit stack; the map's sorted keys make the result independent
  // of the visiting order.
  std::map<std::string, std::string> out;
  std::vector<std::string> dirs = {"FMEM", "EJ0"};
  while (!dirs.empty()) {
    std::string dir = dirs.back();
    dirs.pop_back();
    FSPDir entries;
    FspStatus st = s->fspGetDirlisting(dir, &entries);
    // Listing statuses are recorded too, so a failed listing differs from an empty one.
    out["status " + dir] = std::to_string(FspStatusNumber(st));
    for (const FSPEntry& e : entries) {
      if (e.filename == "." || e.filename == "..") continue;
      std::string path = dir + "/" + e.filename;
      // Each entry is keyed by its full path and holds its modification time, size and file type.
      out["entry " + path] = Format("%lld %llu %d", static_cast<long long>(e.modtime),
                                    static_cast<unsigned long long>(e.size), e.filetype);
      // File type 2 is a directory here: it is queued for listing and not read.
      if (e.filetype == 2) {
        dirs.push_back(path);
        continue;
      }
      std::vector<uint8_t> data;
      st = s->fspGetFile(path, true, 0, &data);
      // Status and bytes share one string, so a failed read shows up even when the data is empty.
      out["file " + path] = std::to_string(FspStatusNumber(st)) + ":" + std::string(data.begin(), data.end());
    }
  }
  return out;
}

// What a library transport of the session is, for tuning its waits.
FspTransactor* TransactorOf(FSPSession* s) {
  // Only the two library connections have a transactor; any other connection gives null.
  if (auto* t = dynamic_cast<FSPConnectionTrelvo*>(s->connection())) return &t->transactor();
  if (auto* k = dynamic_cast<FSPConnectionKelvra*>(s->connection())) return &k->transactor();
  return nullptr;
}

class LibrarySession : public ::testing::Test {
 protected:
  // One sample device with 12 documents is served three ways: over UDP as the reference, by a
  // library server that cuts replies into 100-byte chunks, and by one that sends the largest
  // chunks.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    SampleDeviceOptions o;
    o.root = dir_->path();
    o.documents = 12;
    ASSERT_TRUE(WriteSampleDevice(o).ok());
    ServerOptions server;
    server.root = o.root;
    server.file_block = 700;
    udp_ = new UdpFspServer(server, FaultOptions());
    ASSERT_TRUE(udp_->Bind("127.0.0.1:0").ok());
    udp_->Start();
    LibServerOptions chunked;
    chunked.chunk_bytes = 100;
    lib_ = new LibFspServer(server, chunked);
    ASSERT_TRUE(lib_->ListenTcp("127.0.0.1:0").ok());
    // A pseudo-terminal where there are any (not under Windows).
    if (!lib_->OpenPty(&pty_).ok()) pty_.clear();
    lib_->Start();
    LibServerOptions whole;
    whole.chunk_bytes = kMaxChunkBytes;
    whole_ = new LibFspServer(server, whole);
    ASSERT_TRUE(whole_->ListenTcp("127.0.0.1:0").ok());
    whole_->Start();
  }
  // The servers are deleted before the directory they serve.
  static void TearDownTestSuite() {
    delete whole_;
    delete lib_;
    delete udp_;
    delete dir_;
  }

  // The reference walk, over session type 3 with the default session, which needs no device
  // library.
  static std::map<std::string, std::string> UdpWalk() {
    FSPSession s;
    EXPECT_EQ(s.openSession(3, udp_->address(), ""), 0);
    auto out = Walk(&s);
    s.closeSession();
    return out;
  }

  // Connection parameters of a link: "tcp" to the server of 100-byte
  // chunks, "whole" to the one of the largest chunks, "serial" through the stand-ins' serial setting.
  static std::string Params(const std::string& link) {
    // The serial branch also sets TRV_STANDIN_SERIAL, so Params must run before openSession. It
    // points at the emulator's pseudo-terminal, or at its TCP address when there is none.
    if (link == "whole") return whole_->address();
    if (link == "tcp") return lib_->address();
    std::string target = pty_.empty() ? "tcp:" + lib_->address() : pty_;
    Env::Default()->SetEnvVar("TRV_STANDIN_SERIAL", target).IgnoreError();
    return "COM1,9600,8,N,1,N";
  }

  static testing::TempDir* dir_;
  static UdpFspServer* udp_;
  static LibFspServer* lib_;
  static LibFspServer* whole_;
  static std::string pty_;
};

testing::TempDir* LibrarySession::dir_;
UdpFspServer* LibrarySession::udp_;
LibFspServer* LibrarySession::lib_;
LibFspServer* LibrarySession::whole_;
std::string LibrarySession::pty_;

TEST_F(LibrarySession, SameListingsAndBytesAsUdp) {
  std::map<std::string, std::string> want = UdpWalk();
  ASSERT_GT(want.size(), 20u);
  ASSERT_EQ(want["status FMEM"], "0");
  for (int type : {2, 4}) {
    for (std::string link : {"tcp", "serial", "whole"}) {
      SCOPED_TRACE(Format("type %d over %s%s", type, link.c_str(),
                          link == "serial" ? (pty_.empty() ? " (loopback TCP)" : " (pty)") : ""));
      LogCapture log;
      FSPSession s(AgentTransportFactory());
      ASSERT_EQ(s.openSession(type, Params(link), ""), 0);
      // Both servers are summed because the whole link talks to whole_ and the other links to
      // lib_.
      int64_t before = lib_->requests() + whole_->requests();
      EXPECT_EQ(Walk(&s), want);
      s.closeSession();
      EXPECT_GT(lib_->requests() + whole_->requests(), before);
      EXPECT_EQ(log.fatals, 0);  // no call reported a system error
      std::string lib = type == 2 ? "libprnlk" : "libtrelvo";
      // Each LogCapture starts empty, so the version and link lines are counted per open.
      EXPECT_EQ(log.Count(Level::kInfo, "Wersja biblioteki (" + lib + "): 2.3.16\n"), 1);
      EXPECT_EQ(
          log.Count(Level::kInfo, link == "serial" ? "Połączenie : Szeregowe\n" : "Połączenie : Sieciowe TCP/IP\n"), 1);
    }
  }
}

// setDebug comes before openSession because the libraries receive their trace settings while the
// session opens.
TEST_F(LibrarySession, TraceFileOrderOfTheTwoLibraries) {
  for (int type : {2, 4}) {
    testing::TempDir tmp;
    std::string trace = tmp.File("trace.log");
    LogCapture log;
    FSPSession s(AgentTransportFactory());
    s.setDebug(2147483647, trace);
    ASSERT_EQ(s.openSession(type, Params("tcp"), ""), 0);
    FSPEntry e;
    EXPECT_EQ(s.fspStat("EJ0", &e), 0);
    s.closeSession();
    std::string text = testing::ReadFileBytes(trace);
    // Only the first trace line is checked to see which setting reached the library first.
    std::string first = text.substr(0, text.find('\n'));
    // The printer library gets its level first (nothing traced yet) and then
    // the file; the cash-register library the file first, then the level.
    EXPECT_NE(first.find(type == 2 ? "TRV_SetDebugFileName " + trace : "TRV_SetDebugLevel 2147483647"),
              std::string::npos)
        << first;
    // The printer library traces its svc request with named parameters, the cash-register library
    // request 3990 with positional ones.
    EXPECT_NE(text.find(type == 2 ? "POST svc id=1 fl=3 da=" : "POST 3990 1 3 "), std::string::npos) << text;
    EXPECT_NE(text.find("TRV_CloseDevice"), std::string::npos);
  }
}

// A server of its own for the tests that count requests or refuse.
class LibraryFaults : public LibrarySession {
 protected:
  // A fresh server on an ephemeral port, so requests() counts only this test's traffic and its
  // faults leave the shared servers alone.
  std::unique_ptr<LibFspServer> Server(LibServerOptions o) {
    ServerOptions server;
    server.root = dir_->path();
    auto s = std::make_unique<LibFspServer>(server, o);
    EXPECT_TRUE(s->ListenTcp("127.0.0.1:0").ok());
    s->Start();
    return s;
  }
};

TEST_F(LibraryFaults, OpenFailuresGive41And42WithTheirMessages) {
  LibServerOptions refusing;
  // The server refuses with this code, which the first row's message shows as 0x00010010.
  refusing.refuse_open = 0x10010;
  auto busy = Server(refusing);
  std::string closed;
  {
    // The listener closes when the block ends, leaving an address where nothing listens.
    std::unique_ptr<StreamListener> l;
    ASSERT_TRUE(TcpListen("127.0.0.1", 0, &l).ok());
    closed = l->LocalAddress();
  }
  struct Row {
    const char* name;
    std::string params, refuse;
    int want;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"device refuses", busy->address(), "", 42,
       "Nie można połączyć się z urządzeniem: Błąd biblioteki TRELVO [0x00010010] -> Urządzenie jest zajęte"},
      {"nothing listens", closed, "", 42,
       "Nie można połączyć się z urządzeniem: Błąd biblioteki TRELVO [0x00010004] -> Nie można nawiązać "
       "połączenia z urządzeniem"},
      {"port not a number", "127.0.0.1:drukarka", "", 41, "Nie można ustawić parametrów komunikacji na: drukarka"},
      {"serial settings refused", "COM1,szybko,8,N,1", "", 41,
       "Nie można ustawić parametrów komunikacji na: COM1,szybko,8,N,1"},
      {"stand-in told to refuse the host", busy->address(), "0x20005", 41,
       "Nie można ustawić parametrów komunikacji na: 127.0.0.1"},
  };
  for (int type : {2, 4}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(Format("type %d: %s", type, r.name));
      // The refusal setting is set per row and cleared after the loops, so later tests see none;
      // rows with an empty value reach the server or the parser unrefused.
      Env::Default()->SetEnvVar("TRV_STANDIN_REFUSE", r.refuse).IgnoreError();
      LogCapture log;
      FSPSession s(AgentTransportFactory());
      // As the messages show, 41 is a refused communication parameter and 42 a device that could
      // not be opened; either way no connection is kept.
      EXPECT_EQ(s.openSession(type, r.params, ""), r.want);
      EXPECT_EQ(s.connection(), nullptr);
      EXPECT_EQ(log.At(Level::kError), std::vector<std::string>{r.error});
      EXPECT_EQ(log.fatals, 0);
    }
  }
  Env::Default()->SetEnvVar("TRV_STANDIN_REFUSE", "").IgnoreError();
}

TEST_F(LibraryFaults, FailedRequestGives45WithWarningOrError) {
  for (int type : {2, 4}) {
    LibServerOptions o;
    // With these settings the second request fails with status 7 while the first and the third
    // succeed.
    o.fail.at = 1;
    o.fail_status = 7;
    auto server = Server(o);
    LogCapture log;
    FSPSession s(AgentTransportFactory());
    ASSERT_EQ(s.openSession(type, server->address(), ""), 0);
    FSPEntry e;
    EXPECT_EQ(s.fspStat("EJ0", &e), 0);
    EXPECT_EQ(e.filetype, 2);
    EXPECT_EQ(s.fspStat("EJ0", &e), 45);
    EXPECT_EQ(s.fspStat("EJ0", &e), 0);  // the connection stays usable
    std::string text = "Błąd wykonania polecenia: Błąd biblioteki TRELVO -> 7 [0x00000007]";
    // The printer transport logs the failed command as a warning, the cash-register transport as
    // an error.
    EXPECT_EQ(log.Count(type == 2 ? Level::kWarning : Level::kError, text), 1) << "type " << type;
    EXPECT_EQ(log.Count(type == 2 ? Level::kError : Level::kWarning, text), 0) << "type " << type;
    s.closeSession();
  }
}

TEST_F(LibraryFaults, SilentDeviceTimesOutTheWaitAndTheTransportSendsAgain) {
  for (int type : {2, 4}) {
    LibServerOptions o;
    // The first two requests go unanswered.
    o.silent.at = 0;
    o.silent.count = 2;
    auto server = Server(o);
    LogCapture log;
    FSPSession s(AgentTransportFactory());
    ASSERT_EQ(s.openSession(type, server->address(), ""), 0);
    // Set after openSession because the transactor belongs to the connection the session creates.
    TransactorOf(&s)->timing().step_ms = 150;
    int64_t start = Env::Default()->MonotonicMillis();
    FSPEntry e;
    EXPECT_EQ(s.fspStat("FMEM", &e), 0);
    // Two unanswered waits of 150 ms each take about 300 ms; the check asks for at least 250.
    EXPECT_GE(Env::Default()->MonotonicMillis() - start, 250);
    // Two silent requests plus the one that is answered.
    EXPECT_EQ(server->requests(), 3);
    s.closeSession();
  }
}

TEST_F(LibraryFaults, SilentDeviceRunsTheBudgetOut) {
  LibServerOptions o;
  o.silent.at = 0;
  o.silent.count = 1000;
  auto server = Server(o);
  LogCapture log;
  FSPSession s(AgentTransportFactory());
  ASSERT_EQ(s.openSession(4, server->address(), ""), 0);
  // With 50 ms steps and a 200 ms budget, four requests go out before the budget runs out and the
  // stat returns 11.
  TransactorOf(&s)->timing().step_ms = 50;
  TransactorOf(&s)->timing().budget_ms = 200;
  FSPEntry e;
  EXPECT_EQ(s.fspStat("FMEM", &e), 11);
  EXPECT_EQ(server->requests(), 4);
}

TEST(StandIn, AFailedCallEndsTheProgramWithTheFatalText) {
  LogCapture log;
  TrelvoInterface lib;
  ASSERT_TRUE(lib.LoadTrelvoLibrary());
  lib.TRVGetError(0xDEAD0);                      // not a handle of the library
  uint32_t code = testing::OnWindows() ? 6 : 9;  // ERROR_INVALID_HANDLE, EBADF
  EXPECT_EQ(log.At(Level::kFatal),
            std::vector<std::string>{"DLL call failed TRVGetError " + Env::Default()->SystemErrorText(code)});
  // A good handle leaves the code clear.
  TrelvoHandle global = lib.TRVCreateDeviceHandle(3);
  EXPECT_NE(global, 0u);
  EXPECT_EQ(lib.TRVGetError(global), 0u);
  EXPECT_EQ(log.fatals, 1);
}

TEST(StandInDeathTest, AFailedCallEndsTheProcessWithExitCode1) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // There is no LogCapture here, so the default fatal handler ends the process with code 1 and
  // writes the fatal text to stderr; the write after the call is not reached.
  EXPECT_EXIT(
      {
        KelvraInterface lib;
        if (lib.LoadTrelvoLibrary()) lib.TRVDestroyRequest(0xBAD0);
        Env::Default()->WriteStderr("not reached\n");
      },
      ::testing::ExitedWithCode(1), "DLL call failed TRVDestroyRequest");
}

}  // namespace
}  // namespace trv
