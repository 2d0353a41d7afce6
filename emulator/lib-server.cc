/*
 * Bridges library-protocol connections to an FspServer. Start runs an accept loop, one serving
 * thread per TCP connection and one for the pseudo-terminal. Each Serve loop reads wire messages
 * and passes them to Answer with a Session of its own, and Answer hands any sent packet to the
 * shared FspServer and returns its reply in chunks through NextChunk. Every thread checks stop_ at
 * least every 50 ms, so Stop can join them all.
 */
#include "emulator/lib-server.h"

#include <algorithm>

#include "devlib/hex-text.h"
#include "platform/env.h"

namespace trv {

namespace {

// A rule with a negative at never hits; otherwise it covers count numbers from at, so at 3 with
// count 2 hits requests 3 and 4.
bool Hits(const FaultRule& rule, int64_t n) { return rule.at >= 0 && n >= rule.at && n < rule.at + rule.count; }

}  // namespace

LibFspServer::LibFspServer(ServerOptions server, LibServerOptions lib) : server_(std::move(server)), lib_(lib) {
  // With 0 a non-empty reply's offset would never advance, so its last chunk would never come: 0
  // becomes 1 and 1000 becomes 511.
  lib_.chunk_bytes = std::clamp<size_t>(lib_.chunk_bytes, 1, kMaxChunkBytes);
}

LibFspServer::~LibFspServer() { Stop(); }

Status LibFspServer::ListenTcp(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return Status::Error("host:port expected: " + host_port);
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(host_port.c_str() + colon + 1);
  if (port < 0 || port > 65535) return Status::Error("bad port: " + host_port);
  return TcpListen(host, static_cast<uint16_t>(port), &listener_);
}

std::string LibFspServer::address() const { return listener_ ? listener_->LocalAddress() : ""; }

Status LibFspServer::OpenPty(std::string* line) { return OpenPseudoTerminal(&pty_, line); }

void LibFspServer::Start() {
  stop_ = false;
  if (listener_) {
    threads_.emplace_back([this] {
      while (!stop_) {
        std::unique_ptr<ByteStream> conn;
        if (!listener_->Accept(&conn, std::chrono::milliseconds(50)).ok()) continue;
        std::lock_guard<std::mutex> lock(mu_);
        ByteStream* raw = conn.get();
        conns_.push_back(std::move(conn));
        threads_.emplace_back([this, raw] { Serve(raw); });
      }
    });
  }
  if (pty_) threads_.emplace_back([this] { Serve(pty_.get()); });
}

void LibFspServer::Stop() {
  stop_ = true;
  // The accept loop may add threads until it sees stop_: join it first.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!threads_.empty()) {
      // When a listener was started, Start added the accept loop first, so it is front here. It is
      // joined without holding mu_, because the loop takes mu_ to add each connection's thread.
      std::thread first = std::move(threads_.front());
      threads_.erase(threads_.begin());
      threads.push_back(std::move(first));
    }
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : threads_) t.join();
  threads_.clear();
  conns_.clear();
}

void LibFspServer::Serve(ByteStream* stream) {
  Env* env = Env::Default();
  WireReader reader;
  Session session;
  while (!stop_) {
    WireMessage in;
    Status s = reader.Next(stream, env->MonotonicMillis() + 50, &in);
    if (s.IsTimeout()) continue;
    if (!s.ok()) return;  // the peer closed the connection
    WireMessage out;
    if (!Answer(in, &session, &out)) continue;
    std::vector<uint8_t> frame = EncodeWire(out);
    if (!stream->Write(frame.data(), frame.size()).ok()) return;
  }
}

void LibFspServer::NextChunk(Session* session, uint32_t* flags, std::string* hex) {
  // With 100-byte chunks, a 250-byte reply goes out as 100, 100 and 50 bytes with flags 0, 0 and
  // 2. With nothing pending, n is 0 and offset equals size, so a poll gets an empty chunk with
  // flags 2.
  size_t left = session->pending.size() - session->offset;
  size_t n = std::min(left, lib_.chunk_bytes);
  std::vector<uint8_t> part(session->pending.begin() + static_cast<std::ptrdiff_t>(session->offset),
                            session->pending.begin() + static_cast<std::ptrdiff_t>(session->offset + n));
  session->offset += n;
  *hex = HexEncode(part);
  *flags = session->offset == session->pending.size() ? 2 : 0;
  if (*flags == 2) {
    session->pending.clear();
    session->offset = 0;
  }
}

bool LibFspServer::Answer(const WireMessage& in, Session* session, WireMessage* out) {
  out->id = in.id;
  out->values.clear();
  if (in.kind == 'O') {
    out->kind = 'o';
    out->status = lib_.refuse_open;
    return true;
  }
  if (in.kind != 'R') return false;
  out->kind = 'A';
  // Numbered before the fault checks, so silent and failed requests use up numbers too; 'O'
  // messages are not counted.
  int64_t number = requests_++;
  if (Hits(lib_.silent, number)) return false;
  if (Hits(lib_.fail, number)) {
    out->status = lib_.fail_status;
    return true;
  }
  // The request's flags and packet: named for "svc", by position for 3990.
  bool svc = !in.by_code && in.name == "svc";
  bool tlv = in.by_code && in.code == 3990;
  if (!svc && !tlv) {
    out->status = kEmuUnknownRequest;
    return true;
  }
  bool send = false;
  std::string da;
  if (svc) {
    bool fl_seen = false, da_seen = false;
    for (const WireValue& v : in.values) {
      if (v.name == "fl" && !fl_seen) send = v.text == "3", fl_seen = true;
      if (v.name == "da" && !da_seen) da = v.text, da_seen = true;
    }
  } else if (in.values.size() >= 3) {
    send = in.values[1].byte == 3;
    da = in.values[2].text;
  }
  if (send) {
    std::vector<uint8_t> packet;
    session->pending.clear();
    session->offset = 0;
    // A new packet drops what was left of the previous reply. If da isn't valid hex or FspServer
    // drops the packet, pending stays empty and the answer is an empty chunk with flags 2. Every
    // connection passes the same client name.
    if (HexDecode(da, &packet)) session->pending = server_.Handle(packet, "library");
  }
  uint32_t flags = 0;
  std::string chunk;
  NextChunk(session, &flags, &chunk);
  out->status = 0;
  if (svc) {
    out->values = {{'P', "id", "1", 0}, {'P', "fl", std::to_string(flags), 0}, {'P', "da", chunk, 0}};
  } else {
    out->values = {{'B', "", "", 1}, {'B', "", "", static_cast<uint8_t>(flags)}, {'S', "", chunk, 0}};
  }
  return true;
}

}  // namespace trv
