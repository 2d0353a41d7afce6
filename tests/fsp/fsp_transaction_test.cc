/*
 * Tests FspTransactor::run, which serialises one request, passes it to a carrier attempt after
 * attempt, and accepts a reply whose checksum, command, sequence and, for some commands, position
 * match. ScriptCarrier replays queued replies, silences or failures and moves a fake clock, which
 * the transactor reads through setClock, so send counts and time budgets are checked exactly.
 * setRandomSource feeds the sequence-number draws. The transactor keeps the last key and recent
 * sequence numbers between runs, so assigning a fresh one stands for a new connection.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "fsp/fsp-status.h"
#include "fsp/fsp-transaction.h"
#include "tests/support/fsp-code.h"

namespace trv {
namespace {

// Builds reply wire bytes: a 12-byte header with big-endian key, sequence, data length and
// position, followed by the data. Byte 1 is set by fspChecksum so the reply passes the checksum
// check.
std::vector<uint8_t> ReplyBytes(uint8_t cmd, uint16_t key, uint16_t seq, uint32_t pos, std::vector<uint8_t> data = {}) {
  const uint8_t header[] = {cmd,
                            0,
                            uint8_t(key >> 8),
                            uint8_t(key),
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            uint8_t(data.size() >> 8),
                            uint8_t(data.size()),
                            uint8_t(pos >> 24),
                            uint8_t(pos >> 16),
                            uint8_t(pos >> 8),
                            uint8_t(pos)};
  data.insert(data.begin(), std::begin(header), std::end(header));
  std::vector<uint8_t>& b = data;
  b[1] = fspChecksum(b.data(), b.size(), false);
  return b;
}

// A carrier driven by a script: each attempt records the request and
// answers with the next step (given the parsed request), or nothing when
// the script is empty. A fake clock advances by the time each step takes.
class ScriptCarrier : public FspCarrier {
 public:
  struct Step {
    std::function<std::vector<uint8_t>(const fspPacket&)> reply;  // null: nothing arrives
    FspStatus status = kFspOk;                                    // a failure to return instead
  };

  FspStatus attempt(const std::vector<uint8_t>& request, TransactionCharge* charge,
                    std::vector<uint8_t>* reply) override {
    // Records the raw bytes, then reads the header fields back out without checking the checksum.
    sent.push_back(request);
    fspPacket req;
    req.cmd = request[0];
    req.key = uint16_t(request[2] << 8 | request[3]);
    req.seq = uint16_t(request[4] << 8 | request[5]);
    req.pos = uint32_t(request[8]) << 24 | uint32_t(request[9]) << 16 | uint32_t(request[10]) << 8 | request[11];
    requests.push_back(req);
    Step step;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    // A scripted failure is returned before the clock moves.
    if (step.status != kFspOk) return step.status;
    if (!step.reply) {
      // Silence costs the wait the charge announces, which is read before addWait records it.
      now += charge->nextWaitMs();
      charge->addWait();
      return kNothing;
    }
    // Each delivered reply costs 1 ms.
    now += 1;
    *reply = step.reply(req);
    return kFspOk;
  }

  std::deque<Step> script;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<fspPacket> requests;
  int64_t now = 0;
};

ScriptCarrier::Step Answer(uint8_t cmd = 0, int seq_delta = 0, uint32_t pos_delta = 0, uint16_t key = 0x7777) {
  // Echoes the request's command unless cmd is nonzero, shifts its sequence and position by the
  // deltas, and signs the reply with key.
  return {[=](const fspPacket& r) {
    return ReplyBytes(cmd ? cmd : r.cmd, key, uint16_t(r.seq + seq_delta), r.pos + pos_delta);
  }};
}

ScriptCarrier::Step Corrupt() {
  return {[](const fspPacket& r) {
    // Incrementing byte 1 after the checksum is computed makes the reply fail verification.
    auto b = ReplyBytes(r.cmd, 1, r.seq, r.pos);
    b[1]++;
    return b;
  }};
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads the carrier's time. Once draws run out, every draw is 0x4321.
    t.setClock([this] { return carrier.now; });
    t.setRandomSource([this] { return draws.empty() ? uint16_t(0x4321) : Next(); });
  }
  uint16_t Next() {
    uint16_t v = draws.front();
    draws.pop_front();
    return v;
  }
  FspStatus Run(uint8_t cmd = kFspCmdStat, uint32_t pos = 0) {
    fspPacket req;
    req.cmd = cmd;
    req.pos = pos;
    req.valid = true;
    return t.run(&carrier, &reply, req);
  }

  FspTransactor t;
  ScriptCarrier carrier;
  std::deque<uint16_t> draws;
  fspPacket reply;
};

TEST_F(TransactionTest, SequenceNumberDraws) {
  // Each case is a new connection: the draws in order, and the sequence
  // numbers that its transactions send.
  struct Case {
    const char* name;
    std::deque<uint16_t> draws;
    std::vector<uint16_t> expect;
  };
  // Draws lose their low three bits. A new connection treats 0x0000 as a repeat and flips it to
  // 0x1080. In the third case 0xFFF9 becomes 0xFFF8, the number just sent, so it flips to 0xEF78.
  // In the last case the second 0x32A0 flips to 0x32A0 ^ 0x1080 = 0x2220, which was sent two
  // transactions before, so 0x3330 is drawn.
  const Case cases[] = {
      {"a new connection's all-zero draw", {0x0000}, {0x1080}},
      {"low bits cleared", {0xABCD, 0x0007}, {0xABC8, 0x0000}},
      {"a repeat of the last number flips bits 7 and 12", {0xFFFF, 0xFFF9, 0x1081}, {0xFFF8, 0xEF78, 0x1080}},
      {"a repeat of 0x1080", {0x1087, 0x1081}, {0x1080, 0x0000}},
      {"a number of a recent transaction is drawn again", {0x1230, 0x4560, 0x1237, 0x7770}, {0x1230, 0x4560, 0x7770}},
      {"a flip that gives a recent number is drawn again", {0x2220, 0x32A0, 0x32A0, 0x3330}, {0x2220, 0x32A0, 0x3330}},
  };
  for (const Case& c : cases) {
    // Assigning a fresh transactor drops its state and hooks, so SetUp installs the clock and
    // random source again.
    t = FspTransactor();
    SetUp();
    draws = c.draws;
    for (uint16_t expect : c.expect) {
      carrier.script = {Answer()};
      ASSERT_EQ(Run(), 0);
      EXPECT_EQ(carrier.requests.back().seq, expect) << c.name;
      EXPECT_EQ(t.lastSeq(), expect) << c.name;
    }
    // Each case uses exactly its draws: one per number sent, plus one per rejected candidate.
    EXPECT_TRUE(draws.empty()) << c.name;
  }
}

TEST_F(TransactionTest, ASourceThatRepeatsItselfNeverReusesARecentNumber) {
  for (uint16_t constant : {uint16_t(0), uint16_t(0x5555)}) {
    t = FspTransactor();
    SetUp();
    t.setRandomSource([constant] { return constant; });
    std::vector<uint16_t> sent;
    for (int i = 0; i < 400; i++) {
      carrier.script = {Answer()};
      ASSERT_EQ(Run(), 0);
      sent.push_back(carrier.requests.back().seq);
      EXPECT_EQ(sent.back() & 7, 0);
      // Reuse is checked only against the last kRecentSequences numbers; older numbers may come
      // back.
      size_t from = sent.size() > FspTransactor::kRecentSequences ? sent.size() - FspTransactor::kRecentSequences : 0;
      for (size_t j = from; j + 1 < sent.size(); j++) ASSERT_NE(sent[j], sent.back()) << i;
    }
  }
}

TEST_F(TransactionTest, KeyEchoAndRetransmissionsKeepKeyAndSequence) {
  draws = {0x1230, 0x4560};
  // Silence, a bad checksum and a reply eight sequence numbers ahead are all retried; the fourth
  // reply is accepted and carries key 0xBEEF.
  carrier.script = {{}, Corrupt(), Answer(0, +8), Answer(0, 0, 0, 0xBEEF)};
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(carrier.sent.size(), 4u);
  for (const auto& sent : carrier.sent) EXPECT_EQ(sent, carrier.sent[0]);  // same bytes each time
  EXPECT_EQ(carrier.requests[0].key, 0);                                   // a new connection sends key 0
  EXPECT_EQ(t.lastKey(), 0xBEEF);
  carrier.script = {Answer(0, 0, 0, 0x1111)};
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(carrier.requests.back().key, 0xBEEF);  // the key of the reply accepted before
  // The second queued draw serves the next transaction.
  EXPECT_EQ(carrier.requests.back().seq, 0x4560);
}

TEST_F(TransactionTest, ReplyMatching) {
  struct Case {
    const char* name;
    uint8_t cmd;
    uint32_t pos;
    ScriptCarrier::Step answer;
    bool accepted;
  };
  // +5 changes only the low three sequence bits and is accepted, while -8 is not. The position
  // must match for get-file, get-dir, 0x43, 0x4B and 0x11, but not for stat or bye, and an error
  // reply is accepted in place of any command.
  const Case cases[] = {
      {"same command", kFspCmdStat, 0, Answer(), true},
      {"error reply", kFspCmdGetFile, 0, Answer(kFspCmdError), true},
      {"other command", kFspCmdStat, 0, Answer(kFspCmdGetFile), false},
      {"low sequence bits ignored", kFspCmdStat, 0, Answer(0, 5), true},
      {"older sequence", kFspCmdStat, 0, Answer(0, -8), false},
      {"get-file position differs", kFspCmdGetFile, 1024, Answer(0, 0, 1), false},
      {"get-dir position differs", kFspCmdGetDir, 0, Answer(0, 0, 4), false},
      {"stat any position", kFspCmdStat, 0, Answer(0, 0, 99), true},
      {"bye any position", kFspCmdBye, 0, Answer(0, 0, 1), true},
      {"0x43 position rule", 0x43, 8, Answer(0, 0, 1), false},
      {"0x4B position rule", 0x4B, 8, Answer(0, 0, 1), false},
      {"0x11 position rule", 0x11, 8, Answer(0, 0, 1), false},
  };
  for (const Case& c : cases) {
    carrier.script = {c.answer, Answer(0xEE)};  // then a reply no rule accepts... except the error
    carrier.sent.clear();
    // With 5000 ms steps, the two silent waits after the ignored replies reach the 10000 ms
    // budget, so a rejected case sends four times.
    t.timing().budget_ms = 10000;
    t.timing().step_ms = 5000;
    FspStatus status = Run(c.cmd, c.pos);
    if (c.accepted) {
      EXPECT_EQ(status, 0) << c.name;
      EXPECT_EQ(carrier.sent.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(status, kFspNoReply) << c.name;
      EXPECT_EQ(carrier.sent.size(), 4u) << c.name;  // two ignored replies, two silent waits
    }
  }
}

TEST_F(TransactionTest, SilentDeviceGetsTwelveSendsThenEleven) {
  // Under the default timing, twelve silent waits fill 60000 ms of fake time.
  EXPECT_EQ(Run(), kFspNoReply);
  EXPECT_EQ(carrier.sent.size(), 12u);
  EXPECT_EQ(carrier.now, 60000);
}

TEST_F(TransactionTest, BadReplyCostsHundred) {
  // 600 corrupt replies use the whole budget; the silent waits cost nothing more.
  for (int i = 0; i < 600; i++) carrier.script.push_back(Corrupt());
  EXPECT_EQ(Run(), kFspNoReply);
  EXPECT_EQ(carrier.sent.size(), 600u);
  // 50 bad replies use only part of the budget, leaving room for one silent wait and the accepted
  // reply: 52 sends.
  carrier.script.clear();
  for (int i = 0; i < 50; i++) carrier.script.push_back(Corrupt());
  carrier.script.push_back({});
  carrier.script.push_back(Answer());
  carrier.sent.clear();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(carrier.sent.size(), 52u);
}

TEST_F(TransactionTest, EmptyAndStrangeRepliesCostNothingButTheDeadlineEndsThem) {
  // Replies that never match cost nothing; only the wall clock ends them.
  int n = 0;
  // A reply with key 1 and a sequence eight older; it costs 10 ms here plus 1 ms in attempt.
  ScriptCarrier::Step stale = {[&](const fspPacket& r) {
    n++;
    carrier.now += 10;
    return ReplyBytes(r.cmd, 1, uint16_t(r.seq - 8), r.pos);
  }};
  // Alternating empty and stale replies would last 50000 × 12 = 600000 ms, so the deadline, just
  // past 65000 ms, ends the run long before the script does.
  for (int i = 0; i < 100000; i++)
    carrier.script.push_back(i % 2 ? stale
                                   : ScriptCarrier::Step{[](const fspPacket&) { return std::vector<uint8_t>{}; }});
  EXPECT_EQ(Run(), kFspNoReply);
  EXPECT_GE(carrier.now, 65000);
  EXPECT_LT(carrier.now, 65100);
}

TEST_F(TransactionTest, CarrierFailureEndsTransaction) {
  // A silent attempt, then a socket failure on the second send.
  carrier.script = {{}, {nullptr, kFspSocket}};
  EXPECT_EQ(Run(), kFspSocket);
  EXPECT_EQ(carrier.sent.size(), 2u);
  // The connection stays usable and the next transaction draws anew.
  draws = {0x2000};
  carrier.script = {Answer()};
  EXPECT_EQ(Run(), 0);
  // The failed transaction did not keep its number; the next one takes a new draw.
  EXPECT_EQ(carrier.requests.back().seq, 0x2000);
}

TEST_F(TransactionTest, TooLongRequestSendsNothing) {
  fspPacket req;
  req.cmd = kFspCmdGetFile;
  // len 1025 is over the 1024-byte data limit that toNetwork enforces, so the request fails before
  // reaching the carrier.
  req.len = 1025;
  EXPECT_EQ(t.run(&carrier, &reply, req), kFspTooLong);
  EXPECT_TRUE(carrier.sent.empty());
}

TEST_F(TransactionTest, InjectedShortWaits) {
  t.timing().step_ms = 20;
  t.timing().budget_ms = 240;
  t.timing().margin_ms = 20;
  EXPECT_EQ(Run(), kFspNoReply);
  EXPECT_EQ(carrier.sent.size(), 12u);
  // 12 × 20 = 240 ms: the same twelve waits as the default, at the injected step.
  EXPECT_EQ(carrier.now, 240);
}

}  // namespace
}  // namespace trv
