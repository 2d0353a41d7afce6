// The device emulator's UDP serving loop.
//
// Receives FSP requests on a bound UDP socket, answers each through
// FspServer, passes the reply through the fault injector and sends what
// comes out (delayed replies wait in a queue while other requests are
// served). Serve runs until asked to stop; Start/Stop run it on a thread so
// that tests can serve in-process on both platforms.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "emulator/fault-injector.h"
#include "emulator/fsp-server.h"

namespace trv {

class UdpSocket;

class UdpFspServer {
 public:
  UdpFspServer(ServerOptions options, FaultOptions faults);
  ~UdpFspServer();

  // Binds "host:port" (port 0 picks a free one).
  Status Bind(const std::string& host_port);
  // The bound address as "host:port".
  std::string address() const;
  // Serves until Stop (or `stop` of another thread) is set.
  void Serve();
  // Serve on a thread of its own; Stop ends it and waits.
  void Start();
  void Stop();

  // The server that answers the requests.
  FspServer& server() { return server_; }

  // Requests received so far (valid or not).
  int64_t requests() const { return requests_.load(); }

 private:
  struct Pending {
    int64_t due_ms;
    std::vector<uint8_t> bytes;
    std::string to;
  };
  void SendDue(int64_t now);

  FspServer server_;
  FaultInjector faults_;
  std::unique_ptr<UdpSocket> sock_;
  std::vector<Pending> pending_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> requests_{0};
  std::thread thread_;
};

}  // namespace trv
