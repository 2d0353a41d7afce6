/*
 * Serves FSP over UDP on one thread: it receives a datagram, answers it through FspServer, and
 * passes the replies through the fault injector. Each reply goes out at once or waits in pending_
 * until its due time, which SendDue checks after every receive or time-out.
 */
#include "emulator/udp-server.h"

#include <algorithm>

#include "fsp/fsp-udp.h"
#include "platform/env.h"

namespace trv {

namespace {
constexpr int64_t kPollMs = 50;  // how often Serve looks at the stop flag
}

UdpFspServer::UdpFspServer(ServerOptions options, FaultOptions faults) : server_(std::move(options)), faults_(faults) {}

UdpFspServer::~UdpFspServer() { Stop(); }

Status UdpFspServer::Bind(const std::string& host_port) {
  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(host_port, &host, &port)) return Status::Error("bad address " + host_port);
  return Env::Default()->UdpBind(host, port, &sock_);
}

std::string UdpFspServer::address() const { return sock_ ? sock_->LocalAddress() : std::string(); }

void UdpFspServer::SendDue(int64_t now) {
  auto due = [now](const Pending& p) { return p.due_ms <= now; };
  for (const Pending& p : pending_) {
    // A datagram that can't be sent is a lost one, as UDP may lose any.
    if (due(p)) sock_->SendTo(p.bytes.data(), p.bytes.size(), p.to).IgnoreError();
  }
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), due), pending_.end());
}

void UdpFspServer::Serve() {
  Env* env = Env::Default();
  std::vector<uint8_t> buf(65536);
  while (!stop_.load()) {
    int64_t now = env->MonotonicMillis();
    int64_t wait = kPollMs;
    // The wait shrinks to the earliest pending due time, so a reply due in 20 ms cuts the 50 ms
    // poll to 20.
    for (const Pending& p : pending_) wait = std::min(wait, std::max<int64_t>(0, p.due_ms - now));
    size_t n = 0;
    std::string from;
    Status s =
        sock_->ReceiveFrom(buf.data(), buf.size(), &n, &from, std::chrono::milliseconds(std::max<int64_t>(wait, 1)));
    now = env->MonotonicMillis();
    if (s.ok()) {
      requests_++;
      for (Outgoing& out : faults_.Apply(server_.Handle(buf.data(), n, from))) {
        if (out.delay_ms == 0) {
          sock_->SendTo(out.bytes.data(), out.bytes.size(), from).IgnoreError();  // lost, as above
        } else {
          // The due time is absolute and the sender's address is kept for the later send.
          pending_.push_back({now + out.delay_ms, std::move(out.bytes), from});
        }
      }
    }
    SendDue(now);
  }
}

void UdpFspServer::Start() {
  // Resetting the flag lets the server be started again after Stop.
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
}

void UdpFspServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace trv
