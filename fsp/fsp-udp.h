// FSPConnectionUDP: FSP packets straight to the device in UDP datagrams.
//
// The socket is connected to the device's address, so only its datagrams
// are received. Each attempt of a transaction sends the request and waits
// for one datagram; the shared rules of FspTransactor decide what to do
// with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fsp/fsp-connection.h"
#include "fsp/fsp-transaction.h"
#include "platform/env.h"

namespace trv {

constexpr uint16_t kFspDefaultPort = 2121;

class FSPConnectionUDP : public FSPConnection {
 public:
  explicit FSPConnectionUDP(Env* env = nullptr);
  ~FSPConnectionUDP() override;

  // Closes the socket; nothing when it was never opened.
  void closeSession() override;
  // "host" or "host:port" (default port 2121; "[v6]:port" for IPv6).
  // Returns 0, or 5 when the address can't be resolved, the port is not a
  // number or the socket can't be made. The password is not used here.
  FspStatus openSession(const std::string& params, const std::string& password) override;
  // Accepted and ignored: this transport has no protocol trace.
  void setDebug(int level, const std::string& path) override {}
  // 0, 3, 11 or 19 (see FSPConnection).
  FspStatus transaction(fspPacket* reply, fspPacket request) override;

  // The shared transaction state (key, sequence, timing, random source).
  FspTransactor& transactor() { return transactor_; }

 private:
  class Carrier;

  Env* env_;
  std::unique_ptr<UdpSocket> conn_;
  FspTransactor transactor_;
  std::unique_ptr<Carrier> carrier_;
};

// Splits "host[:port]" into host and port (2121 when no colon is given).
// False when the port is not a decimal number in 0..65535.
bool SplitHostPort(const std::string& params, std::string* host, uint16_t* port);

}  // namespace trv
