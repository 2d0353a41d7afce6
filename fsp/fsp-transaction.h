// The transaction rules that every FSP transport shares.
//
// A transaction sends one request until a matching reply arrives. The rules
// written here once are: the key and sequence number of a request, which
// reply answers it, and how the waiting budget is charged. How a packet
// travels is a carrier's business (FspCarrier): the UDP transport sends a
// datagram and waits for one; a device-library transport posts a library
// request and polls for the reply's chunks, charging each step itself.
//
// The loop:
//   request.key = lastKey; request.seq = a fresh draw (see prepare)
//   until the charge is spent:
//     carrier.attempt(request bytes) -> reply bytes | nothing | failure
//     bytes that fromNetwork rejects cost small_charge_ms; bytes that parse
//     but do not match cost nothing; a matching reply ends the transaction.
// Besides the charge, a transaction ends with 11 once its wall-clock
// deadline (budget plus margin) has passed, so a peer that keeps sending
// replies that do not match cannot hold it for ever.
// Once the user interrupts the run (Ctrl-C, the console closing), a wait
// goes on for at most kInterruptGraceMs more (a device that answers is
// served as before) and a transaction that gets no reply in that time ends
// with 20 without sending again; a transaction begun after the
// interruption sends its request once (the closing BYE still reaches the
// device) and waits no longer than that either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "fsp/fsp-packet.h"
#include "fsp/fsp-status.h"

namespace trv {

// The waits of a transaction, in milliseconds. The defaults are the real
// values; tests inject short ones.
struct TransactionTiming {
  int64_t step_ms = 5000;         // one wait for an answer; charged when it ends empty
  int64_t budget_ms = 60000;      // the charge at which the transaction gives up
  int64_t small_charge_ms = 100;  // a reply that does not parse; an unfinished chunk
  int64_t margin_ms = 5000;       // wall-clock deadline = start + budget + margin
};

// How often a wait looks at the interruption flag, and how long a wait may
// still last once the flag is seen, in milliseconds.
constexpr int64_t kInterruptPollMs = 200;
constexpr int64_t kInterruptGraceMs = 400;

// The charge of one running transaction.
class TransactionCharge {
 public:
  // `interrupted` tells whether the user interrupted the run (never, when
  // empty).
  TransactionCharge(const TransactionTiming& timing, std::function<int64_t()> clock,
                    std::function<bool()> interrupted = nullptr);

  // True once the charge has reached the budget or the wall-clock deadline
  // has passed: the transaction must end with 11.
  bool spent() const;
  // A wait that ended without an answer (step_ms).
  void addWait() { charged_ += timing_.step_ms; }
  // A reply that did not parse, or an unfinished chunk (small_charge_ms).
  void addSmall() { charged_ += timing_.small_charge_ms; }
  int64_t charged() const { return charged_; }
  // How long the next wait may last: one step, cut to the wall-clock
  // deadline; at least 1.
  int64_t nextWaitMs() const;
  // True once the user interrupted the run.
  bool interrupted() const { return interrupted_ && interrupted_(); }
  // How long a wait may still last: -1 (no limit) while the run is not
  // interrupted; afterwards what is left of kInterruptGraceMs counted from
  // the first call that saw the interruption. A carrier whose grace is 0
  // returns 20.
  int64_t graceLeftMs();

 private:
  TransactionTiming timing_;
  std::function<int64_t()> clock_;
  std::function<bool()> interrupted_;
  int64_t interrupted_at_ = -1;
  int64_t charged_ = 0;
  int64_t deadline_ = 0;
};

// Carries one request to the device and brings back its answer.
class FspCarrier {
 public:
  // attempt() result: the wait ended without an answer (already charged).
  // Outside the table of statuses; it never leaves the transaction.
  static constexpr FspStatus kNothing = static_cast<FspStatus>(-1);

  virtual ~FspCarrier() = default;
  // Sends the request's bytes (again, on every attempt) and collects one
  // complete reply into *reply, which may be empty. Returns 0 with the
  // reply, kNothing when nothing came (after charging the wait), 11 when the
  // charge ran out inside the attempt, or another status (19, 45) that ends
  // the transaction. A carrier that needs several steps per attempt checks
  // charge->spent() before each and charges each step itself.
  virtual FspStatus attempt(const std::vector<uint8_t>& request, TransactionCharge* charge,
                            std::vector<uint8_t>* reply) = 0;
};

// Two bytes of the OS's secure random source, little-endian; 0 when the
// source fails.
uint16_t getRandValue();

// The per-connection state of the rules (lastKey, lastSeq) and the loop.
class FspTransactor {
 public:
  using RandomSource = std::function<uint16_t()>;
  using Clock = std::function<int64_t()>;

  FspTransactor();

  // Runs one transaction of `request` over the carrier. Returns 0 with the
  // accepted reply in *reply, 3 when the request can't be serialised, 11
  // when the budget or the deadline ran out, 20 when the user interrupted
  // the run, or the carrier's failure.
  FspStatus run(FspCarrier* carrier, fspPacket* reply, fspPacket request);

  // Sets request->key to lastKey and draws its sequence number: a random
  // value with the low three bits cleared, or lastSeq ^ 0x1080 when the draw
  // repeats lastSeq. A number that one of the last kRecentSequences
  // transactions used is drawn again (a late or duplicated reply to that
  // transaction may still be on its way and would match); a source that
  // keeps repeating itself gets the next free number above its draw. The
  // number becomes lastSeq.
  void prepare(fspPacket* request);

  static constexpr size_t kRecentSequences = 128;

  // Whether a parsed reply answers the request: same sequence number (low
  // three bits ignored), same command or an error reply, and for commands
  // that carry a file or directory position the same position.
  static bool matches(const fspPacket& reply, const fspPacket& request);

  uint16_t lastKey() const { return last_key_; }
  uint16_t lastSeq() const { return last_seq_; }
  TransactionTiming& timing() { return timing_; }
  void setRandomSource(RandomSource rand) { rand_ = std::move(rand); }
  void setClock(Clock clock) { clock_ = std::move(clock); }
  // The interruption flag the waits observe (the process's Ctrl-C flag by
  // default; tests inject their own).
  void setInterruptCheck(std::function<bool()> check) { interrupted_ = std::move(check); }

 private:
  uint16_t last_key_ = 0;
  uint16_t last_seq_ = 0;
  bool recent(uint16_t seq) const;
  std::array<uint16_t, kRecentSequences> recent_{};  // ring of used numbers
  size_t recent_count_ = 0;
  size_t recent_next_ = 0;
  TransactionTiming timing_;
  RandomSource rand_;
  Clock clock_;
  std::function<bool()> interrupted_;
};

}  // namespace trv
