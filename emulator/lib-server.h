// The device emulator's side for the device-library stand-ins.
//
// The stand-ins carry FSP packets in library requests: the printer
// library's "svc" (named values id, fl, da) and the cash-register library's
// request 3990 (byte, byte, text). LibFspServer answers them as a device
// does: a packet sent (flags 3) goes through the same FspServer as the UDP
// side, and its reply comes back hex-encoded in chunks of `chunk_bytes`
// bytes; the transport polls (flags 0) for the rest. A chunk's flags have
// bit 1 (value 2) set when it ends the reply. Connections come over TCP or
// a serial line (a pseudo-terminal on POSIX); each is served on a thread.
//
// Faults on request: the device refuses the connection with a status, a
// request number (counted from 0 over all connections) is answered with a
// failure status, or is not answered at all (the library's wait runs out).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "emulator/fault-injector.h"
#include "emulator/fsp-server.h"
#include "emulator/lib-wire.h"
#include "platform/link.h"

namespace trv {

// Status of a request the device does not know.
constexpr uint32_t kEmuUnknownRequest = 0x10009;
// The largest chunk: its hex text must fit the libraries' 1024-byte
// response buffers with the terminating zero.
constexpr size_t kMaxChunkBytes = 511;

struct LibServerOptions {
  size_t chunk_bytes = 100;  // FSP reply bytes per chunk, 1..kMaxChunkBytes
  uint32_t refuse_open = 0;  // non-zero: every open is refused with this status
  FaultRule fail;            // requests answered with fail_status (by number)
  uint32_t fail_status = 7;
  FaultRule silent;  // requests not answered (by number)
};

class LibFspServer {
 public:
  LibFspServer(ServerOptions server, LibServerOptions lib);
  ~LibFspServer();

  // Listens on "host:port" (port 0 picks one); address() tells which.
  Status ListenTcp(const std::string& host_port);
  std::string address() const;
  // Opens a pseudo-terminal; *line is the path a stand-in opens.
  Status OpenPty(std::string* line);
  // Serves on threads of their own until Stop.
  void Start();
  void Stop();

  // What one connection keeps between its requests: the reply being handed
  // out in chunks.
  struct Session {
    std::vector<uint8_t> pending;
    size_t offset = 0;
  };
  // The answer to one message; false when the device stays silent.
  bool Answer(const WireMessage& in, Session* session, WireMessage* out);

  int64_t requests() const { return requests_.load(); }

 private:
  void Serve(ByteStream* stream);
  void NextChunk(Session* session, uint32_t* flags, std::string* hex);

  FspServer server_;
  LibServerOptions lib_;
  std::unique_ptr<StreamListener> listener_;
  std::unique_ptr<ByteStream> pty_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> requests_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<ByteStream>> conns_;
};

}  // namespace trv
