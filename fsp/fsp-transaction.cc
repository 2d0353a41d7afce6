#include "fsp/fsp-transaction.h"

#include <algorithm>

#include "common/ctrlc-handler.h"
#include "fsp/fsp-status.h"
#include "platform/env.h"

namespace trv {

TransactionCharge::TransactionCharge(const TransactionTiming& timing, std::function<int64_t()> clock,
                                     std::function<bool()> interrupted)
    : timing_(timing), clock_(std::move(clock)), interrupted_(std::move(interrupted)) {
  deadline_ = clock_() + timing_.budget_ms + timing_.margin_ms;
}

bool TransactionCharge::spent() const { return charged_ >= timing_.budget_ms || clock_() >= deadline_; }

int64_t TransactionCharge::nextWaitMs() const {
  return std::max<int64_t>(1, std::min(timing_.step_ms, deadline_ - clock_()));
}

int64_t TransactionCharge::graceLeftMs() {
  if (!interrupted()) return -1;
  int64_t now = clock_();
  if (interrupted_at_ < 0) interrupted_at_ = now;
  return std::max<int64_t>(0, interrupted_at_ + kInterruptGraceMs - now);
}

uint16_t getRandValue() {
  uint8_t b[2];
  if (!Env::Default()->SecureRandom(b, sizeof b).ok()) return 0;
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

FspTransactor::FspTransactor()
    : rand_(getRandValue), clock_([] { return Env::Default()->MonotonicMillis(); }), interrupted_(Interrupted) {}

bool FspTransactor::recent(uint16_t seq) const {
  for (size_t i = 0; i < recent_count_; i++) {
    if (recent_[i] == seq) return true;
  }
  return false;
}

void FspTransactor::prepare(fspPacket* request) {
  request->key = last_key_;
  auto draw = [this] {
    uint16_t seq = static_cast<uint16_t>(rand_() & 0xFFF8);
    return seq == last_seq_ ? static_cast<uint16_t>(last_seq_ ^ 0x1080) : seq;
  };
  // Every reply that a resend, a duplicate or a late answer left on the way
  // belongs to a recent transaction; reusing its number would let that reply
  // pass for this transaction's, another file's block taken for this one's.
  uint16_t seq = draw();
  for (int tries = 0; tries < 8 && recent(seq); tries++) seq = draw();
  while (recent(seq)) seq = static_cast<uint16_t>(seq + 8);
  recent_[recent_next_] = seq;
  recent_next_ = (recent_next_ + 1) % kRecentSequences;
  recent_count_ = std::min(recent_count_ + 1, kRecentSequences);
  last_seq_ = seq;
  request->seq = seq;
}

bool FspTransactor::matches(const fspPacket& reply, const fspPacket& request) {
  if ((reply.seq & 0xFFF8) != request.seq) return false;
  if (reply.cmd != request.cmd && reply.cmd != kFspCmdError) return false;
  switch (request.cmd) {
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x4B:
    case 0x11:
      return reply.pos == request.pos;
    default:
      return true;
  }
}

FspStatus FspTransactor::run(FspCarrier* carrier, fspPacket* reply, fspPacket request) {
  prepare(&request);
  std::vector<uint8_t> bytes;
  if (toNetwork(request, &bytes) != kFspCodecOk) return kFspTooLong;
  TransactionCharge charge(timing_, clock_, interrupted_);
  std::vector<uint8_t> answer;
  fspPacket parsed;
  while (!charge.spent()) {
    answer.clear();
    FspStatus rc = carrier->attempt(bytes, &charge, &answer);
    // Once interrupted, a request is not sent again.
    if (rc == FspCarrier::kNothing) {
      if (charge.interrupted()) return kFspInterrupted;
      continue;
    }
    if (rc != kFspOk) return rc;
    bool accepted = !answer.empty() && fromNetwork(&parsed, answer.data(), answer.size()) == kFspCodecOk &&
                    matches(parsed, request);
    if (!accepted) {
      // Replies that are not this request's keep an interrupted transaction
      // no longer than its grace.
      if (charge.graceLeftMs() == 0) return kFspInterrupted;
      // An empty answer costs nothing, like a reply that doesn't match.
      if (!answer.empty() && !parsed.valid) charge.addSmall();
      continue;
    }
    last_key_ = parsed.key;
    *reply = std::move(parsed);
    return kFspOk;
  }
  return kFspNoReply;
}

}  // namespace trv
