#include "devlib/lib-carrier.h"

#include <algorithm>

#include "devlib/hex-text.h"

namespace trv {

bool isConnSerial(const std::string& params) {
  if (params.find("tty") != std::string::npos) return true;
  for (size_t at = params.find("COM"); at != std::string::npos; at = params.find("COM", at + 1)) {
    if (at + 3 < params.size() && params[at + 3] >= '0' && params[at + 3] <= '9') return true;
  }
  return false;
}

FspStatus LibraryCarrier::attempt(const std::vector<uint8_t>& request, TransactionCharge* charge,
                                  std::vector<uint8_t>* reply) {
  const std::string packet_hex = HexEncode(request);
  bool answered = false;  // a step succeeded: from now on the transport polls
  for (;;) {
    if (charge->spent()) return kFspNoReply;
    // A library wait can't be cut short from outside: once interrupted,
    // each step waits no longer than the grace that is left.
    int64_t grace = charge->graceLeftMs();
    if (grace == 0) return kFspInterrupted;
    uint64_t flags = 0;
    std::string chunk;
    int64_t wait_ms = charge->nextWaitMs();
    if (grace > 0) wait_ms = std::max<int64_t>(1, std::min(wait_ms, grace));
    uint32_t wait = static_cast<uint32_t>(wait_ms);
    FspStatus rc = stepper_->step(!answered, answered ? std::string() : packet_hex, wait, &flags, &chunk);
    if (rc == LibraryStepper::kTimedOut) {
      charge->addWait();
      if (charge->interrupted()) return kFspInterrupted;  // not sent again
      continue;
    }
    if (rc != kFspOk) return rc;
    answered = true;
    HexDecode(chunk, reply);  // a chunk that is not hexadecimal is dropped
    if (flags & kChunkLast) return kFspOk;
    charge->addSmall();
  }
}

}  // namespace trv
