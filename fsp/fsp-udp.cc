/*
 * Carries FSP over UDP. openSession splits "host[:port]", connects a socket through Env and wraps
 * it in a Carrier. transaction hands that carrier to the shared FspTransactor, whose loop calls
 * attempt once per send. closeSession releases the carrier before the socket it points to.
 */
#include "fsp/fsp-udp.h"

#include <algorithm>
#include <charconv>

#include "fsp/fsp-status.h"

namespace trv {

// One UDP attempt: send the request, wait for one datagram.
class FSPConnectionUDP::Carrier : public FspCarrier {
 public:
  // 65536 bytes hold any UDP datagram, so a reply is never cut short.
  explicit Carrier(UdpSocket* sock) : sock_(sock), buf_(65536) {}

  // The wait for the datagram is cut into short slices that look at the
  // interruption flag in between; once interrupted, it ends with the grace.
  FspStatus attempt(const std::vector<uint8_t>& request, TransactionCharge* charge,
                    std::vector<uint8_t>* reply) override {
    if (!sock_->Send(request.data(), request.size()).ok()) return kFspSocket;
    size_t n = 0;
    Status s;
    // The wait is taken in polls of kInterruptPollMs; a 5000 ms step is 25 receives of 200 ms.
    // Once interrupted, each poll is cut to the grace left, and a grace of 0 ends the attempt with
    // 20.
    for (int64_t left = charge->nextWaitMs();;) {
      int64_t grace = charge->graceLeftMs();
      if (grace == 0) return kFspInterrupted;
      int64_t slice = std::min(left, kInterruptPollMs);
      if (grace > 0) slice = std::min(slice, grace);
      s = sock_->Receive(buf_.data(), buf_.size(), &n, std::chrono::milliseconds(slice));
      left -= slice;
      // The loop stops at a datagram, at a socket error, or when the step is used up.
      if (!s.IsTimeout() || left <= 0) break;
    }
    if (s.IsTimeout()) {
      // The full step_ms is charged even when nextWaitMs had cut the wait to the deadline.
      charge->addWait();
      return kNothing;
    }
    if (!s.ok()) return kFspSocket;
    reply->assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    return kFspOk;
  }

 private:
  UdpSocket* sock_;
  std::vector<uint8_t> buf_;
};

bool SplitHostPort(const std::string& params, std::string* host, uint16_t* port) {
  size_t colon = params.rfind(':');
  if (colon == std::string::npos) {
    *host = params;
    *port = kFspDefaultPort;
    return true;
  }
  std::string h = params.substr(0, colon);
  // "[::1]:2121" gives host "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const char* first = params.data() + colon + 1;
  const char* last = params.data() + params.size();
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  // "host:" (empty port), "host:21x" (trailing text) and "host:70000" are all refused.
  if (first == last || ec != std::errc() || ptr != last || value > 65535) return false;
  *host = h;
  *port = static_cast<uint16_t>(value);
  return true;
}

FSPConnectionUDP::FSPConnectionUDP(Env* env) : env_(env ? env : Env::Default()) {}

FSPConnectionUDP::~FSPConnectionUDP() = default;

void FSPConnectionUDP::closeSession() {
  carrier_.reset();
  conn_.reset();
}

FspStatus FSPConnectionUDP::openSession(const std::string& params, const std::string& password) {
  closeSession();
  std::string host;
  uint16_t port = 0;
  // ":2121" parses, but its empty host gives 5.
  if (!SplitHostPort(params, &host, &port) || host.empty()) return kFspAddress;
  std::unique_ptr<UdpSocket> sock;
  if (!env_->UdpConnect(host, port, &sock).ok() || !sock) return kFspAddress;
  conn_ = std::move(sock);
  carrier_ = std::make_unique<Carrier>(conn_.get());
  return kFspOk;
}

FspStatus FSPConnectionUDP::transaction(fspPacket* reply, fspPacket request) {
  // Without an open session there is no carrier, so the result is 19.
  if (!carrier_) return kFspSocket;
  return transactor_.run(carrier_.get(), reply, std::move(request));
}

}  // namespace trv
