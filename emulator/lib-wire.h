// The line protocol between the device-library stand-ins and the emulator.
//
// The stand-ins play the maker's libraries and speak this small protocol
// over TCP or a serial line; the emulator answers as a device would. Each
// message is a frame: a 4-byte big-endian length, then the body. Bodies:
//   'O' open (sent when the device is opened): the answer 'o' carries a
//       status, 0 when the device accepts the connection;
//   'R' request: id, the request's name or code, its parameters;
//   'A' answer: the request's id, its status and its response values.
// Decoding checks every length against what is there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/link.h"

namespace trv {

struct WireValue {
  char type = 'P';  // 'P' a named text (printer library), 'B' a byte, 'S' a text
  std::string name;
  std::string text;
  uint8_t byte = 0;
};

struct WireMessage {
  char kind = 'R';
  uint32_t id = 0;
  uint32_t status = 0;
  bool by_code = false;  // the request is named by code (cash-register library)
  uint16_t code = 0;
  std::string name;
  std::vector<WireValue> values;
};

constexpr size_t kMaxWireBody = 1 << 20;

// The frame of a message: length and body.
std::vector<uint8_t> EncodeWire(const WireMessage& message);
// Decodes one body. False for a body that doesn't hold a whole message.
bool DecodeWireBody(const uint8_t* body, size_t n, WireMessage* message);

// Reads frames from a stream, keeping what arrived beyond the current one.
class WireReader {
 public:
  // The next message, waiting until `deadline_ms` (a MonotonicMillis time):
  // Status::Timeout when none came whole in time, EndOfData when the peer
  // closed. A frame too long or not decodable clears what was read.
  Status Next(ByteStream* stream, int64_t deadline_ms, WireMessage* message);

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace trv
