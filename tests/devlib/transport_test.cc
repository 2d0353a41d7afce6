// The two library transports over a scripted library: openSession, the
// chunked transaction with its budget charges, and ExecuteWithTimeout.
#include <gtest/gtest.h>

#include "devlib/fsp-kelvra.h"
#include "devlib/fsp-prnlk.h"
#include "devlib/hex-text.h"
#include "emulator/fsp-server.h"
#include "tests/devlib/fake-library.h"
#include "tests/devlib/log-capture.h"
#include "tests/support/fsp-code.h"

namespace trv {
namespace {

using fake::S;
using fake::Step;
using fake::Value;
using testing::LogCapture;

// Tune makes every sequence number the transactor draws equal to this.
constexpr uint16_t kSeq = 0x1238;
// The key the scripted replies carry; after a good transaction the transactor keeps it as lastKey.
constexpr uint16_t kKey = 0x55;

// The device's reply to the BYE of the tests, as hex text.
std::string ByeReply(uint16_t seq = kSeq) { return HexEncode(EncodeReply(kFspCmdBye, kKey, seq, 0, {})); }

// A BYE without payload, marked valid so the transport sends it.
fspPacket Bye() {
  fspPacket p;
  p.cmd = kFspCmdBye;
  p.valid = true;
  return p;
}

// The first BYE of a connection as it goes out: key 0, the test's sequence.
std::string ByeRequestHex() {
  // A new transactor has learnt no key from a reply, so the bare packet with kSeq gives the hex of
  // a first send.
  fspPacket p = Bye();
  p.seq = kSeq;
  std::vector<uint8_t> bytes;
  toNetwork(p, &bytes);
  return HexEncode(bytes);
}

// The fixed random source makes the sequence kSeq. The clock stays at 0, so no time passes and
// only the transport's fixed charges spend the budget.
void Tune(FspTransactor& t, int64_t budget) {
  t.setRandomSource([] { return kSeq; });
  t.setClock([] { return int64_t{0}; });
  t.timing().budget_ms = budget;
}

// ---- The printer transport ----

Step Named(std::vector<Value> values) { return Step{0, 0, std::move(values)}; }
// A reply step with the three named values the printer transport reads: id, the flags fl and the
// hex data da.
Step Chunk(const std::string& fl, const std::string& da) {
  return Named({{'P', "id", "1"}, {'P', "fl", fl}, {'P', "da", da}});
}
// A step whose wait returns wait and whose request reports status, with no values.
Step Status(uint32_t wait, uint32_t status = 0) { return Step{wait, status, {}}; }

// One scripted printer transaction: the steps the fake plays in order, the budget, the expected
// return and the fl of each posted request.
struct PrinterCase {
  const char* name;
  std::vector<Step> steps;
  int64_t budget;
  int want;
  // The "fl" of each request: "3" a send, "0" a poll.
  std::vector<std::string> want_flags;
};

class PrinterTransaction : public ::testing::TestWithParam<PrinterCase> {};

TEST_P(PrinterTransaction, ChargesAndResends) {
  const PrinterCase& c = GetParam();
  fake::Reset();
  LogCapture log;
  // openSession is not called, so LocalHandle is set by hand to the fake's device handle.
  FSPConnectionTrelvo conn(fake::PrinterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  Tune(conn.transactor(), c.budget);
  S().steps.assign(c.steps.begin(), c.steps.end());

  fspPacket reply;
  EXPECT_EQ(conn.transaction(&reply, Bye()), c.want);
  std::vector<std::string> flags;
  std::string first_da;
  // posted holds the parameters pushed for each posted request, in order.
  for (const auto& params : S().posted) {
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0].name + "=" + params[0].text, "id=1");
    flags.push_back(params[1].text);
    // Every send carries the same packet (same sequence number and key);
    // a poll carries nothing.
    if (params[1].text == "3") {
      if (first_da.empty()) first_da = params[2].text;
      EXPECT_EQ(params[2].text, first_da);
    } else {
      EXPECT_EQ(params[2].text, "");
    }
  }
  EXPECT_EQ(flags, c.want_flags);
  // Every request created during the transaction is destroyed, whatever the outcome.
  EXPECT_EQ(S().created, S().destroyed);
  if (c.want == 0) {
    EXPECT_EQ(reply.cmd, kFspCmdBye);
    EXPECT_EQ(reply.seq, kSeq);
    // lastKey takes the key of the accepted reply.
    EXPECT_EQ(conn.transactor().lastKey(), kKey);
  }
  EXPECT_EQ(log.fatals, 0);
}

const std::string kFull = ByeReply();
// Eight hex characters are four bytes: kA and kB are the first two four-byte pieces of the reply,
// kC the rest.
const std::string kA = kFull.substr(0, 8), kB = kFull.substr(8, 8), kC = kFull.substr(16);

// Each non-final chunk costs 100 and the total must stay below the budget. Three chunks charge
// 200, so they pass at 201 but stop at 200 after two posts, with 11. A timed-out wait costs 5000,
// so a timeout after one chunk needs 5100 < 5101. With no flags every reply is non-final, so 350
// allows four posts before 400. A bad checksum costs 100 and sends again, while empty replies and
// older sequences send again at no cost.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrinterTransaction,
    ::testing::Values(
        PrinterCase{"OneChunk", {Chunk("2", kFull)}, 60000, 0, {"3"}},
        PrinterCase{"ThreeChunksCost200", {Chunk("0", kA), Chunk("0", kB), Chunk("2", kC)}, 201, 0, {"3", "0", "0"}},
        PrinterCase{"ThreeChunksOverBudget200", {Chunk("0", kA), Chunk("0", kB), Chunk("2", kC)}, 200, 11, {"3", "0"}},
        PrinterCase{"TimeOutOnFirstStepSendsAgain", {Status(0x10003), Chunk("2", kFull)}, 5001, 0, {"3", "3"}},
        PrinterCase{"TimeOutOnFirstStepCosts5000", {Status(0x10003), Chunk("2", kFull)}, 5000, 11, {"3"}},
        PrinterCase{"TimeOutOnPollPollsAgain",
                    {Chunk("0", kA), Status(0x10003), Chunk("2", kB + kC)},
                    5101,
                    0,
                    {"3", "0", "0"}},
        PrinterCase{"NoFlagsPollsUntilBudget",
                    {Named({{'P', "da", kFull}}), Named({}), Named({}), Named({}), Named({})},
                    350,
                    11,
                    {"3", "0", "0", "0"}},
        PrinterCase{"NoFlagsThenLastChunk", {Named({{'P', "da", kA}}), Chunk("2", kB + kC)}, 60000, 0, {"3", "0"}},
        PrinterCase{"UpperCaseHexAndFlags",
                    {Chunk("A",
                           [] {
                             // The reply in upper-case hex with fl A: both parse, and A counts as
                             // the last chunk, whereas FlagsOneIsNotLast shows fl 1 does not.
                             std::string u = ByeReply();
                             for (char& ch : u) ch = static_cast<char>(toupper(ch));
                             return u;
                           }())},
                    60000,
                    0,
                    {"3"}},
        PrinterCase{"FlagsOneIsNotLast", {Chunk("1", kA), Chunk("2", kB + kC)}, 60000, 0, {"3", "0"}},
        PrinterCase{"ChunkNotHexDroppedFlagsStillApply",
                    {Chunk("0", "zz"), Chunk("0", kA), Chunk("2", kB + kC)},
                    60000,
                    0,
                    {"3", "0", "0"}},
        PrinterCase{"OddLengthChunkDropped", {Chunk("0", "abc"), Chunk("2", kFull)}, 60000, 0, {"3", "0"}},
        PrinterCase{"EmptyReplySendsAgainAtNoCost", {Chunk("2", "zz"), Chunk("2", kFull)}, 1, 0, {"3", "3"}},
        PrinterCase{"BadChecksumCosts100",
                    {Chunk("2", kFull.substr(0, 2) + "00" + kFull.substr(4)), Chunk("2", kFull)},
                    101,
                    0,
                    {"3", "3"}},
        PrinterCase{"BadChecksumOverBudget",
                    {Chunk("2", kFull.substr(0, 2) + "00" + kFull.substr(4)), Chunk("2", kFull)},
                    100,
                    11,
                    {"3"}},
        PrinterCase{
            "OlderSequenceIgnoredAtNoCost", {Chunk("2", ByeReply(0x2000)), Chunk("2", kFull)}, 1, 0, {"3", "3"}},
        PrinterCase{"LibraryErrorEnds", {Status(0, 7)}, 60000, 45, {"3"}},
        PrinterCase{"WaitFailureEnds", {Status(0x10005)}, 60000, 45, {"3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A code with a catalogue entry is shown as hex code then text, an unknown one as decimal then
// hex, as the two expected warnings show.
TEST(PrinterTransport, LibraryErrorWarnsWithTheCatalogueText) {
  fake::Reset();
  LogCapture log;
  TrelvoErrorMessages errors;
  // Errors maps a library code to two texts; the second is the one shown in the warning.
  errors.Errors[9] = {"NINE", "dziewięć"};
  FSPConnectionTrelvo conn(fake::PrinterLibrary(), errors);
  conn.LocalHandle = S().device;
  Tune(conn.transactor(), 60000);
  S().steps = {Status(0, 7)};
  fspPacket reply;
  EXPECT_EQ(conn.transaction(&reply, Bye()), 45);
  EXPECT_EQ(log.At(Level::kWarning),
            std::vector<std::string>{"Błąd wykonania polecenia: Błąd biblioteki TRELVO -> 7 [0x00000007]"});
  S().steps = {Status(0, 9)};
  EXPECT_EQ(conn.transaction(&reply, Bye()), 45);
  EXPECT_EQ(log.Count(Level::kWarning, "Błąd wykonania polecenia: Błąd biblioteki TRELVO [0x00000009] -> dziewięć"), 1);
  // The connection stays usable. The draw repeats: the second transaction
  // flipped bits 7 and 12; the draw is the first one's number, too recent to
  // come back, so the third takes the next free number.
  S().steps = {Chunk("2", ByeReply(kSeq + 8))};
  EXPECT_EQ(conn.transaction(&reply, Bye()), 0);
  // Each library request of every transaction is the "svc" request.
  for (const std::string& call : S().calls) {
    if (call.rfind("CreateRequest", 0) == 0) {
      EXPECT_EQ(call, "CreateRequest svc");
    }
  }
}

// A payload of 1025 bytes is refused with 3 before any library request is created.
TEST(PrinterTransport, TooLongPacketReturns3WithoutARequest) {
  fake::Reset();
  FSPConnectionTrelvo conn(fake::PrinterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  fspPacket big = Bye();
  big.len = 1025;
  big.payload.assign(1025, 'x');
  fspPacket reply;
  EXPECT_EQ(conn.transaction(&reply, big), 3);
  EXPECT_EQ(S().created, 0);
}

// ---- ExecuteWithTimeout: every request is destroyed on every way out ----

struct ExecCase {
  // The statuses the fake returns from push and post, the step its wait plays, the code
  // ExecuteWithTimeout must return and the number of values it must leave.
  const char* name;
  uint32_t push_status, post_status;
  Step step;
  uint32_t want;
  size_t want_values;
};

class PrinterExecute : public ::testing::TestWithParam<ExecCase> {};

TEST_P(PrinterExecute, DestroysTheRequest) {
  const ExecCase& c = GetParam();
  fake::Reset();
  LogCapture log;
  FSPConnectionTrelvo conn(fake::PrinterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  S().push_status = c.push_status;
  S().post_status = c.post_status;
  S().steps = {c.step};
  // The stale entry shows the output list is replaced: two values after success, none after any
  // failure.
  TrelvoRequestParams values = {{"stale", "x"}};
  EXPECT_EQ(conn.ExecuteWithTimeout("svc", {{"id", "1"}, {"fl", "0"}}, 1234, &values), c.want);
  EXPECT_EQ(values.size(), c.want_values);
  // Exactly one request per call, destroyed on every way out.
  EXPECT_EQ(S().created, 1);
  EXPECT_EQ(S().destroyed, 1);
}

// Each failing stage returns its own code: the push or post status, the wait's status, the
// request's status, or 9 when popping fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrinterExecute,
    ::testing::Values(ExecCase{"Success", 0, 0, Named({{'P', "a", "1"}, {'P', "b", "2"}}), 0, 2},
                      ExecCase{"PushFails", 4, 0, Named({}), 4, 0}, ExecCase{"PostFails", 0, 5, Named({}), 5, 0},
                      ExecCase{"WaitTimesOut", 0, 0, Status(0x10003), 0x10003, 0},
                      ExecCase{"RequestFailed", 0, 0, Status(0, 7), 7, 0},
                      ExecCase{"PopFails", 0, 0, Step{0, 0, {{'P', "a", "1"}, {'P', "b", "2"}}, 1}, 9, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With CreateRequest giving 0 there is nothing to destroy; the code comes from GetError on the
// device handle, the last library call made.
TEST(PrinterExecuteNoRequest, ReturnsTheDeviceError) {
  fake::Reset();
  LogCapture log;
  FSPConnectionTrelvo conn(fake::PrinterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  S().request = 0;
  S().get_error = 0x10008;
  TrelvoRequestParams values;
  EXPECT_EQ(conn.ExecuteWithTimeout("svc", {}, 1000, &values), 0x10008u);
  EXPECT_EQ(S().destroyed, 0);
  EXPECT_EQ(S().calls.back(), Format("GetError 0x%x", static_cast<unsigned>(S().device)));
}

TEST(PrinterExecuteValues, PoppedTextsAreTrimmedAndPassTheWaitTime) {
  fake::Reset();
  LogCapture log;
  FSPConnectionTrelvo conn(fake::PrinterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  // Names and texts are trimmed of spaces and NUL bytes: "  2  " reads as 2 and "\0 ab\0" as ab.
  S().steps = {Named({{'P', "  fl ", "  2  "}, {'P', "da", std::string("\0 ab\0", 5)}})};
  TrelvoRequestParams values;
  ASSERT_EQ(conn.ExecuteWithTimeout("svc", {}, 4321, &values), 0u);
  EXPECT_EQ(values.ValueOf("fl"), "2");
  EXPECT_EQ(values.ValueOf("da"), "ab");
  // The timeout argument reaches the library's wait unchanged.
  EXPECT_EQ(S().wait_timeouts, std::vector<uint32_t>{4321});
  // No parameters were given, so nothing was pushed.
  EXPECT_EQ(S().posted[0].size(), 0u);
  // Post with mode 0.
  EXPECT_NE(std::find(S().calls.begin(), S().calls.end(), "PostRequest 0"), S().calls.end());
}

// ---- The cash-register transport ----

Step Typed(std::vector<Value> values) { return Step{0, 0, std::move(values)}; }
// A byte value: the letter B with the byte in the last field.
Value B(uint8_t b) { return {'B', "", "", b}; }
// A string value: the letter S with the text.
Value T(const std::string& s) { return {'S', "", s, 0}; }

// Like PrinterCase, with flags as bytes and the expected count of wrong-field-count warnings.
struct CashCase {
  const char* name;
  std::vector<Step> steps;
  int64_t budget;
  int want;
  std::vector<uint8_t> want_flags;
  int want_warnings;
};

class CashTransaction : public ::testing::TestWithParam<CashCase> {};

TEST_P(CashTransaction, ReadsValuesByPosition) {
  const CashCase& c = GetParam();
  fake::Reset();
  LogCapture log;
  FSPConnectionKelvra conn(fake::CashRegisterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  Tune(conn.transactor(), c.budget);
  S().steps.assign(c.steps.begin(), c.steps.end());
  fspPacket reply;
  EXPECT_EQ(conn.transaction(&reply, Bye()), c.want);
  std::vector<uint8_t> flags;
  for (const auto& params : S().posted) {
    ASSERT_EQ(params.size(), 3u);
    // Each posted request has three typed parameters: byte 1, the flags byte and the hex text.
    EXPECT_EQ(params[0].type, 'B');
    EXPECT_EQ(params[0].byte, 1);
    EXPECT_EQ(params[1].type, 'B');
    EXPECT_EQ(params[2].type, 'S');
    flags.push_back(params[1].byte);
    // A send (flags 3) carries the BYE with key 0 and kSeq; a poll carries empty text.
    EXPECT_EQ(params[2].text, params[1].byte == 3 ? ByeRequestHex() : "");
  }
  EXPECT_EQ(flags, c.want_flags);
  EXPECT_EQ(log.Count(Level::kWarning, "Błąd wykonania polecenia: niewłaściwa liczba pól odpowiedzi"), c.want_warnings);
  EXPECT_EQ(S().created, S().destroyed);
  // Every request is the numeric request 3990.
  for (const std::string& call : S().calls) {
    if (call.rfind("CreateRequest", 0) == 0) {
      EXPECT_EQ(call, "CreateRequest 3990");
    }
  }
}

// Values are read by position: a string where the flags belong reads as flags 0, and a byte where
// the data belongs reads as empty data. An extra value of another letter in fourth place is
// harmless. Two values, or another letter in second place, end with 45 and one field-count
// warning. Budget charges match the printer cases: 201 passes three chunks, 200 stops after two
// posts.
INSTANTIATE_TEST_SUITE_P(
    Cases, CashTransaction,
    ::testing::Values(
        CashCase{"ThreeValuesComplete", {Typed({B(1), B(2), T(kFull)})}, 60000, 0, {3}, 0},
        CashCase{"ThreeChunksCost200",
                 {Typed({B(1), B(0), T(kA)}), Typed({B(1), B(0), T(kB)}), Typed({B(1), B(2), T(kC)})},
                 201,
                 0,
                 {3, 0, 0},
                 0},
        CashCase{"ThreeChunksOverBudget",
                 {Typed({B(1), B(0), T(kA)}), Typed({B(1), B(0), T(kB)}), Typed({B(1), B(2), T(kC)})},
                 200,
                 11,
                 {3, 0},
                 0},
        CashCase{"TwoValuesEnd45", {Typed({B(1), B(2)})}, 60000, 45, {3}, 1},
        CashCase{"SecondValueTextReadsAsFlags0",
                 {Typed({B(1), T("2"), T(kFull)}), Typed({B(1), B(2), T("")})},
                 60000,
                 0,
                 {3, 0},
                 0},
        CashCase{"ThirdValueByteReadsAsEmpty",
                 {Typed({B(1), B(0), B(7)}), Typed({B(1), B(2), T(kFull)})},
                 60000,
                 0,
                 {3, 0},
                 0},
        CashCase{"OtherLetterCountedNotKept", {Typed({B(1), B(2), T(kFull), {'Q', "", "", 0}})}, 60000, 0, {3}, 0},
        CashCase{"OtherLetterBeforeTheFlags", {Typed({B(1), {'Q', "", "", 0}, B(2), T(kFull)})}, 60000, 45, {3}, 1},
        CashCase{"TimeOutOnFirstStepSendsAgain", {Status(0x10003), Typed({B(1), B(2), T(kFull)})}, 60000, 0, {3, 3}, 0},
        CashCase{"TimeOutOnPollPollsAgain",
                 {Typed({B(1), B(0), T(kA)}), Status(0x10003), Typed({B(1), B(2), T(kB + kC)})},
                 60000,
                 0,
                 {3, 0, 0},
                 0},
        CashCase{"LibraryErrorEnds", {Status(0, 7)}, 60000, 45, {3}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed request is logged at error level and not as a warning, unlike the printer transport.
TEST(CashTransport, LibraryErrorIsLoggedAtErrorLevel) {
  fake::Reset();
  LogCapture log;
  FSPConnectionKelvra conn(fake::CashRegisterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  Tune(conn.transactor(), 60000);
  S().steps = {Status(0, 7)};
  fspPacket reply;
  EXPECT_EQ(conn.transaction(&reply, Bye()), 45);
  EXPECT_EQ(log.At(Level::kError),
            std::vector<std::string>{"Błąd wykonania polecenia: Błąd biblioteki TRELVO -> 7 [0x00000007]"});
  EXPECT_TRUE(log.At(Level::kWarning).empty());
}

TEST(CashExecute, UnknownParameterTypeGives0x10101AfterDestroy) {
  fake::Reset();
  LogCapture log;
  FSPConnectionKelvra conn(fake::CashRegisterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  // 0x1FF goes out as its low byte; the second parameter's type 7 is unknown, so the call returns
  // 0x10101 and still destroys the request.
  KelvraRequestParams params = {{kKelvraByte, "", 0x1FF}, {7, "x", 0}};
  KelvraRequestParams values;
  EXPECT_EQ(conn.ExecuteWithTimeout(3990, params, 1000, &values), 0x10101u);
  EXPECT_EQ(S().created, 1);
  EXPECT_EQ(S().destroyed, 1);
  // The byte pushed is the low 8 bits.
  EXPECT_EQ(S().calls[1], "PushRequestParamByte 255");
  EXPECT_TRUE(values.empty());
}

TEST(CashExecute, PopFailureAndTypes) {
  fake::Reset();
  LogCapture log;
  FSPConnectionKelvra conn(fake::CashRegisterLibrary(), TrelvoErrorMessages());
  conn.LocalHandle = S().device;
  // The first call gets three values; the second call's step has the same extra field as the
  // failing-pop step of PrinterExecute.
  S().steps = {Typed({B(1), T("  tekst  "), B(200)}), Step{0, 0, {B(1), B(2)}, 1}};
  KelvraRequestParams values;
  ASSERT_EQ(conn.ExecuteWithTimeout(3990, {}, 1000, &values), 0u);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].ParamType, kKelvraByte);
  EXPECT_EQ(values[1].ParamType, kKelvraString);
  EXPECT_EQ(values[1].ParamValueString, "tekst");
  EXPECT_EQ(values[2].ParamValueNumeric, 200u);
  // A failing pop returns 9 and empties the values left by the previous call.
  EXPECT_EQ(conn.ExecuteWithTimeout(3990, {}, 1000, &values), 9u);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(S().created, 2);
  EXPECT_EQ(S().destroyed, 2);
}

// ---- openSession of both transports ----

struct OpenCase {
  // The connection text, the device kind expected in CreateDeviceHandle and the SetDeviceParam
  // calls expected.
  const char* name;
  std::string params;
  std::string kind;
  std::vector<std::string> settings;
};

class OpenSession : public ::testing::TestWithParam<OpenCase> {};

// The fake's calls whose text starts with prefix, in order.
template <typename Conn>
std::vector<std::string> Calls(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& c : S().calls) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

TEST_P(OpenSession, PicksKindAndParameters) {
  const OpenCase& c = GetParam();
  for (int type : {2, 4}) {
    fake::Reset();
    LogCapture log;
    std::unique_ptr<FSPConnection> conn;
    if (type == 2)
      conn = std::make_unique<FSPConnectionTrelvo>(fake::PrinterLibrary(), TrelvoErrorMessages());
    else
      conn = std::make_unique<FSPConnectionKelvra>(fake::CashRegisterLibrary(), TrelvoErrorMessages());
    EXPECT_EQ(conn->openSession(c.params, "haslo"), 0);
    EXPECT_EQ(Calls<int>("CreateDeviceHandle"), std::vector<std::string>{"CreateDeviceHandle " + c.kind});
    EXPECT_EQ(Calls<int>("SetDeviceParam"), c.settings);
    // Three info lines per open: library version, link kind and the parameters as given.
    std::vector<std::string> want_info = {
        type == 2 ? "Wersja biblioteki (libprnlk): 2.3.16\n" : "Wersja biblioteki (libtrelvo): 2.3.16\n",
        c.kind == "1" ? "Połączenie : Szeregowe\n" : "Połączenie : Sieciowe TCP/IP\n",
        "Parametry  : " + c.params + "\n"};
    EXPECT_EQ(log.At(Level::kInfo), want_info);
    // The device handle is closed once.
    conn->closeSession();
    // The second closeSession makes no further library call, as the single CloseDevice on 0x200
    // shows.
    conn->closeSession();
    EXPECT_EQ(Calls<int>("CloseDevice"), std::vector<std::string>{"CloseDevice 0x200"});
  }
}

// As the cases show, kind 1 (serial) is chosen when the text contains COM and a digit, or tty,
// anywhere. Otherwise kind 3 sets the host with 0x20005 and, after a colon, the port with 0x20006;
// with more colons only the part before the first one is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenSession,
    ::testing::Values(
        OpenCase{"SerialSettings", "COM1,9600,8,N,1,N", "1", {"SetDeviceParam 0x20001 COM1,9600,8,N,1,N"}},
        OpenCase{"DeviceNamespacePort", "\\\\.\\COM12", "1", {"SetDeviceParam 0x20001 \\\\.\\COM12"}},
        OpenCase{"TtyAnywhere", "hostty.example:5000", "1", {"SetDeviceParam 0x20001 hostty.example:5000"}},
        OpenCase{"ComDigitInHostName", "myCOM7host", "1", {"SetDeviceParam 0x20001 myCOM7host"}},
        OpenCase{
            "HostAndPort", "10.0.0.5:5000", "3", {"SetDeviceParam 0x20005 10.0.0.5", "SetDeviceParam 0x20006 5000"}},
        OpenCase{"HostAlone", "printer.local", "3", {"SetDeviceParam 0x20005 printer.local"}},
        OpenCase{"MoreColonsSetOnlyTheHost", "a:b:c", "3", {"SetDeviceParam 0x20005 a"}},
        OpenCase{"ComWithoutDigitIsNetwork", "COMx", "3", {"SetDeviceParam 0x20005 COMx"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The handles the fake hands out, the parameter id it refuses, the code GetError returns, and the
// expected status and error line.
struct FailCase {
  const char* name;
  uintptr_t global, device;
  uint32_t refuse, get_error;
  int want;
  std::string error;
};

class OpenSessionFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(OpenSessionFails, WithItsStatusAndMessage) {
  const FailCase& c = GetParam();
  for (int type : {2, 4}) {
    fake::Reset();
    S().global = c.global;
    S().device = c.device;
    S().refuse_id = c.refuse;
    S().get_error = c.get_error;
    LogCapture log;
    TrelvoErrorMessages errors;
    // Only 0x10010 has a catalogue text, so the two device-not-opened cases show both error
    // formats.
    errors.Errors[0x10010] = {"BUSY", "Urządzenie jest zajęte"};
    std::unique_ptr<FSPConnection> conn;
    if (type == 2)
      conn = std::make_unique<FSPConnectionTrelvo>(fake::PrinterLibrary(), errors);
    else
      conn = std::make_unique<FSPConnectionKelvra>(fake::CashRegisterLibrary(), errors);
    EXPECT_EQ(conn->openSession("127.0.0.1:5000", ""), c.want);
    EXPECT_EQ(log.At(Level::kError), std::vector<std::string>{c.error});
    conn->closeSession();
    // A failed open leaves no device to close.
    EXPECT_TRUE(Calls<int>("CloseDevice").empty());
    if (c.want == 42) {
      // The code for 42 comes from GetError on the global handle 0x100.
      EXPECT_EQ(Calls<int>("GetError"), std::vector<std::string>{"GetError 0x100"});
    }
  }
}

// The status names the stage: 40 when the global handle can't be made, 41 when a parameter is
// refused (its value named), 42 when the device won't open.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenSessionFails,
    ::testing::Values(
        FailCase{"NoGlobalHandle", 0, 0x200, 0, 0, 40, "Nie można utworzyć globalnego uchwytu urządzenia"},
        FailCase{"HostRefused", 0x100, 0x200, 0x20005, 0, 41, "Nie można ustawić parametrów komunikacji na: 127.0.0.1"},
        FailCase{"PortRefused", 0x100, 0x200, 0x20006, 0, 41, "Nie można ustawić parametrów komunikacji na: 5000"},
        FailCase{"DeviceNotOpenedUnknownCode", 0x100, 0, 0, 65539, 42,
                 "Nie można połączyć się z urządzeniem: Błąd biblioteki TRELVO -> 65539 [0x00010003]"},
        FailCase{
            "DeviceNotOpenedKnownCode", 0x100, 0, 0, 0x10010, 42,
            "Nie można połączyć się z urządzeniem: Błąd biblioteki TRELVO [0x00010010] -> Urządzenie jest zajęte"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenSessionTrace, PrinterSetsLevelThenFileCashRegisterFileThenLevel) {
  struct Row {
    int type;
    std::string path;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {2, "/tmp/trace.log", {"SetDebugLevel 2147483647", "SetDebugFileName /tmp/trace.log"}},
      {4, "/tmp/trace.log", {"SetDebugFileName /tmp/trace.log", "SetDebugLevel 2147483647"}},
      {2, "", {"SetDebugLevel 2147483647"}},
      {4, "", {"SetDebugLevel 2147483647"}},
  };
  for (const Row& r : rows) {
    fake::Reset();
    LogCapture log;
    std::unique_ptr<FSPConnection> conn;
    if (r.type == 2)
      conn = std::make_unique<FSPConnectionTrelvo>(fake::PrinterLibrary(), TrelvoErrorMessages());
    else
      conn = std::make_unique<FSPConnectionKelvra>(fake::CashRegisterLibrary(), TrelvoErrorMessages());
    // 2147483647 is the largest int; an empty path sets only the level.
    conn->setDebug(2147483647, r.path);
    ASSERT_EQ(conn->openSession("h", ""), 0);
    std::vector<std::string> got;
    for (const auto& c : S().calls) {
      if (c.rfind("SetDebug", 0) == 0) got.push_back(c);
    }
    EXPECT_EQ(got, r.want) << "type " << r.type << " path '" << r.path << "'";
    // Both come after the global handle and before the parameters.
    size_t create = 0, first_debug = 0, first_param = 0;
    for (size_t i = 0; i < S().calls.size(); ++i) {
      if (S().calls[i].rfind("CreateDeviceHandle", 0) == 0) create = i;
      if (S().calls[i].rfind("SetDebug", 0) == 0 && !first_debug) first_debug = i;
      if (S().calls[i].rfind("SetDeviceParam", 0) == 0 && !first_param) first_param = i;
    }
    EXPECT_LT(create, first_debug);
    EXPECT_LT(first_debug, first_param);
  }
}

}  // namespace
}  // namespace trv
