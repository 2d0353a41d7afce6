/*
 * Rewrites the emulator's reply datagrams with the faults chosen per request. FaultInjector::Apply
 * advances the request counter on every call, draws once for each rule, then drops the reply or
 * rewrites it, re-computing the checksum for each rewrite.
 */
#include "emulator/fault-injector.h"

#include <charconv>

#include "fsp/fsp-packet.h"

namespace trv {

namespace {

// Accepts only a whole, non-negative decimal number: "", "-1" and "5a" fail.
bool ParseInt(const std::string& s, int64_t* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && *v >= 0;
}

void Reseal(std::vector<uint8_t>* reply) { (*reply)[1] = fspChecksum(reply->data(), reply->size(), false); }

}  // namespace

bool ParseFaultRule(const std::string& text, FaultRule* rule) {
  if (!text.empty() && text[0] == '@') {
    std::string rest = text.substr(1);
    // For "@5x3": at is 5 and count is 3, so requests 5, 6 and 7 are hit. Without an "x", count
    // stays 1.
    size_t x = rest.find('x');
    int64_t at = 0, count = 1;
    if (!ParseInt(rest.substr(0, x), &at)) return false;
    if (x != std::string::npos && !ParseInt(rest.substr(x + 1), &count)) return false;
    rule->at = at;
    rule->count = count;
    return true;
  }
  try {
    size_t used = 0;
    double rate = std::stod(text, &used);
    // The parse must use the whole text. NaN fails the range test because every comparison with it
    // is false.
    if (used != text.size() || !(rate >= 0 && rate <= 1)) return false;
    rule->rate = rate;
    return true;
  } catch (...) {
    return false;
  }
}

FaultInjector::FaultInjector(FaultOptions options) : options_(options), rng_(options.seed) {}

bool FaultInjector::Fires(const FaultRule& rule) {
  double draw = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
  // A rule with rate 0 fires only by number.
  bool by_number = rule.at >= 0 && index_ >= rule.at && index_ < rule.at + rule.count;
  return by_number || draw < rule.rate;
}

std::vector<Outgoing> FaultInjector::Apply(std::vector<uint8_t> reply) {
  int64_t number = index_;
  // Draw for every rule on every request, so that one rule's hits don't
  // shift another's.
  bool drop = Fires(options_.drop), error = Fires(options_.error), stale = Fires(options_.stale),
       corrupt = Fires(options_.corrupt), duplicate = Fires(options_.duplicate), delay = Fires(options_.delay);
  index_++;
  // A reply shorter than a header yields nothing, but the request still counted.
  if (reply.size() < kFspHeaderSize) return {};
  if (options_.stop_after >= 0 && number >= options_.stop_after) return {};
  if (drop) return {};
  if (error) {
    static const char kText[] = "Injected error";
    reply.resize(kFspHeaderSize);
    // The text keeps its terminating zero, so the length set below is 15.
    reply.insert(reply.end(), kText, kText + sizeof kText);
    reply[0] = kFspCmdError;
    reply[6] = 0;
    reply[7] = sizeof kText;
    Reseal(&reply);
  }
  if (stale) {
    // The sequence number wraps at 16 bits, so 3 becomes 65531.
    uint16_t seq = static_cast<uint16_t>(((reply[4] << 8) | reply[5]) - 8);
    reply[4] = static_cast<uint8_t>(seq >> 8);
    reply[5] = static_cast<uint8_t>(seq);
    Reseal(&reply);
  }
  // This runs after the reseals, so the checksum stays wrong.
  if (corrupt) reply[1] = static_cast<uint8_t>(reply[1] + 1);
  Outgoing out{std::move(reply), delay ? options_.delay_ms : 0};
  std::vector<Outgoing> result{out};
  if (duplicate) result.push_back(out);
  return result;
}

}  // namespace trv
