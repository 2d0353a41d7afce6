#include "devlib/lib-carrier.h"

#include "devlib/hex-text.h"

namespace trv {

bool isConnSerial(const std::string& params) {
  if (params.find("tty") != std::string::npos) return true;
  for (size_t at = params.find("COM"); at != std::string::npos; at = params.find("COM", at + 1)) {
    if (at + 3 < params.size() && params[at + 3] >= '0' && params[at + 3] <= '9') return true;
  }
  return false;
}

int LibraryCarrier::attempt(const std::vector<uint8_t>& request, TransactionCharge* charge,
                            std::vector<uint8_t>* reply) {
  const std::string packet_hex = HexEncode(request);
  bool answered = false;  // a step succeeded: from now on the transport polls
  for (;;) {
    if (charge->spent()) return kFspNoReply;
    // A library wait can't be cut short: after an interruption the packet
    // goes out once and the reply is not waited for.
    if (answered && charge->interrupted()) return kFspInterrupted;
    uint64_t flags = 0;
    std::string chunk;
    uint32_t wait = static_cast<uint32_t>(charge->interrupted() ? 1 : charge->nextWaitMs());
    int rc = stepper_->step(!answered, answered ? std::string() : packet_hex, wait, &flags, &chunk);
    if (rc == LibraryStepper::kTimedOut) {
      charge->addWait();
      if (charge->interrupted()) return kFspInterrupted;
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
