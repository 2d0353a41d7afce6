// One FSP packet (protocol version 2 layout) and its two conversions.
//
// toNetwork builds a request's bytes with the client-to-server checksum;
// fromNetwork checks a reply's bytes (size and the server-to-client checksum)
// and fills the record. The codec keeps no state. Every length is checked
// against the bytes given, so any input is safe to parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trv {

// The data bytes of a packet followed by its extra-data bytes.
using fspPayload = std::vector<uint8_t>;

constexpr size_t kFspHeaderSize = 12;
constexpr size_t kFspMaxData = 1024;  // len + xlen of a packet we send
constexpr size_t kFspMaxPacket = kFspHeaderSize + kFspMaxData;

// FSP command codes used by the client and the device emulator.
constexpr uint8_t kFspCmdError = 0x40;
constexpr uint8_t kFspCmdGetDir = 0x41;
constexpr uint8_t kFspCmdGetFile = 0x42;
constexpr uint8_t kFspCmdBye = 0x4A;
constexpr uint8_t kFspCmdStat = 0x4D;

// Codes of the codec (internal to the FSP layer; not FSP statuses).
enum class FspCodecResult : int {
  kFspCodecOk = 0,
  kFspCodecBadSize = 1,
  kFspCodecBadChecksum = 2,
  kFspCodecTooLong = 3,
};
using enum FspCodecResult;

struct fspPacket {
  uint8_t cmd = 0;
  uint8_t sum = 0;
  uint16_t key = 0;
  uint16_t seq = 0;
  uint16_t len = 0;
  uint32_t pos = 0;
  uint16_t xlen = 0;
  bool valid = false;
  fspPayload payload;
};

// Serialises a request into *out with the client's checksum (the packet's
// size counts in the sum). Returns 0, or 3 (and *out empty) when len + xlen
// exceeds 1024. The payload is cut or zero-filled to len + xlen bytes.
FspCodecResult toNetwork(const fspPacket& packet, std::vector<uint8_t>* out);

// Parses the first n bytes of buf into *packet. Returns 0 on success, 1 for
// a bad size (n outside 12..1036, or len larger than the data), 2 for a bad
// checksum (the server's rule, without the size term). On failure `valid` is
// false; a size or checksum failure leaves the other fields unchanged.
FspCodecResult fromNetwork(fspPacket* packet, const uint8_t* buf, size_t n);

// The bytes of payload before its first zero byte, and that byte's index.
// No zero byte gives the empty text and 0.
struct AsciiZ {
  std::string text;
  size_t index = 0;
};
AsciiZ fromAsciiZ(const fspPayload& payload);

// The checksum byte of n packet bytes, the byte at offset 1 taken as zero.
// with_size adds the packet's size (the client-to-server rule); without it
// this is the server-to-client rule. Shared with the device emulator.
uint8_t fspChecksum(const uint8_t* bytes, size_t n, bool with_size);

}  // namespace trv
