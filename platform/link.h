// Byte streams for the device emulator and the device-library stand-ins.
//
// The stand-in libraries reach the emulator over TCP or a serial line; the
// emulator listens on TCP and serves a pseudo-terminal (POSIX only). Like a
// real device library, a stand-in sets the thread's system error code for a
// failed call (SetSystemError). The agent itself uses none of this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"

namespace trv {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes all n bytes.
  virtual Status Write(const uint8_t* data, size_t n) = 0;
  // Reads what is there, at most cap bytes, waiting at most `timeout`:
  // Status::Timeout when nothing came, EndOfData when the peer closed.
  virtual Status Read(uint8_t* buf, size_t cap, size_t* n, std::chrono::milliseconds timeout) = 0;
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The next connection, waiting at most `timeout` (Status::Timeout).
  virtual Status Accept(std::unique_ptr<ByteStream>* stream, std::chrono::milliseconds timeout) = 0;
  // "host:port" of the bound socket.
  virtual std::string LocalAddress() const = 0;
};

// A TCP listener on host:port (port 0 picks a free one).
Status TcpListen(const std::string& host, uint16_t port, std::unique_ptr<StreamListener>* listener);
// A TCP connection to host:port; the failure's system error code stays set.
Status TcpConnect(const std::string& host, uint16_t port, std::unique_ptr<ByteStream>* stream);
// A serial line (a tty path, or a COM port on Windows) in raw mode.
Status OpenSerialLine(const std::string& path, std::unique_ptr<ByteStream>* stream);
// A new pseudo-terminal in raw mode: its master side, and the path of the
// line a client opens. Not available on Windows.
Status OpenPseudoTerminal(std::unique_ptr<ByteStream>* master, std::string* line_path);

// Sets the calling thread's system error code (errno / SetLastError).
void SetSystemError(uint32_t code);

}  // namespace trv
