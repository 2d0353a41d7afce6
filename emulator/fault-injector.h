// Faults that the device emulator injects into its replies.
//
// Each fault fires for a request either at random with its rate or for a
// run of requests by number (counted from 0), reproducibly from the seed.
// Per request the checks run in this order: stop answering, drop, error
// reply, stale sequence number, corrupt checksum; a reply that survives may
// be delayed and sent twice.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace trv {

struct FaultRule {
  double rate = 0;    // probability per request, 0..1
  int64_t at = -1;    // first request number it hits, -1 for none
  int64_t count = 1;  // how many requests from `at`
};

struct FaultOptions {
  FaultRule drop;       // no reply
  FaultRule error;      // an error reply (0x40) instead of the reply
  FaultRule stale;      // the reply with an older sequence number
  FaultRule corrupt;    // the reply with a wrong checksum
  FaultRule duplicate;  // the reply sent twice
  FaultRule delay;      // the reply sent after delay_ms
  int64_t delay_ms = 100;
  int64_t stop_after = -1;  // answer nothing from request number N on
  uint64_t seed = 1;
};

// Parses a rule's option value: "0.25" is a rate, "@5" hits request 5,
// "@5x3" requests 5, 6 and 7. False for anything else.
bool ParseFaultRule(const std::string& text, FaultRule* rule);

// One datagram to send, after a delay.
struct Outgoing {
  std::vector<uint8_t> bytes;
  int64_t delay_ms = 0;
};

class FaultInjector {
 public:
  explicit FaultInjector(FaultOptions options);

  // The datagrams to send for the next request's reply (empty reply: none).
  std::vector<Outgoing> Apply(std::vector<uint8_t> reply);

  int64_t requests() const { return index_; }

 private:
  bool Fires(const FaultRule& rule);

  FaultOptions options_;
  std::mt19937_64 rng_;
  int64_t index_ = 0;
};

}  // namespace trv
