/*
 * Converts FSP packets between the record and their wire bytes. Big-endian helpers write and read
 * the 12-byte header (command, checksum byte, key, sequence, len, position). fspChecksum fills
 * byte 1 on the way out and checks it on the way in. No state is shared between calls.
 */
#include "fsp/fsp-packet.h"

#include <algorithm>

namespace trv {

namespace {

void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutBE32(uint8_t* p, uint32_t v) {
  PutBE16(p, static_cast<uint16_t>(v >> 16));
  PutBE16(p + 2, static_cast<uint16_t>(v));
}

uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetBE32(const uint8_t* p) { return (static_cast<uint32_t>(GetBE16(p)) << 16) | GetBE16(p + 2); }

}  // namespace

// Byte 1, the checksum's own slot, is skipped; the carry is folded back in, e.g. s = 0x1F4 gives
// 0x1F4 + 0x01, kept as 0xF5.
uint8_t fspChecksum(const uint8_t* bytes, size_t n, bool with_size) {
  uint32_t s = with_size ? static_cast<uint32_t>(n) : 0;
  for (size_t i = 0; i < n; i++) {
    if (i != 1) s += bytes[i];
  }
  return static_cast<uint8_t>(s + (s >> 8));
}

FspCodecResult toNetwork(const fspPacket& packet, std::vector<uint8_t>* out) {
  out->clear();
  size_t total = static_cast<size_t>(packet.len) + packet.xlen;
  if (total > kFspMaxData) return kFspCodecTooLong;
  out->assign(total + kFspHeaderSize, 0);
  uint8_t* p = out->data();
  p[0] = packet.cmd;
  PutBE16(p + 2, packet.key);
  PutBE16(p + 4, packet.seq);
  PutBE16(p + 6, packet.len);
  PutBE32(p + 8, packet.pos);
  // A payload shorter than len + xlen leaves the zeros from assign in place.
  size_t n = std::min(total, packet.payload.size());
  std::copy_n(packet.payload.begin(), n, out->begin() + kFspHeaderSize);
  // Computed last, over the finished buffer, while byte 1 is still zero.
  p[1] = fspChecksum(p, out->size(), true);
  return kFspCodecOk;
}

FspCodecResult fromNetwork(fspPacket* packet, const uint8_t* buf, size_t n) {
  packet->valid = false;
  if (n < kFspHeaderSize || n > kFspMaxPacket) return kFspCodecBadSize;
  if (buf[1] != fspChecksum(buf, n, false)) return kFspCodecBadChecksum;
  packet->cmd = buf[0];
  packet->sum = buf[1];
  packet->key = GetBE16(buf + 2);
  packet->seq = GetBE16(buf + 4);
  packet->len = GetBE16(buf + 6);
  packet->pos = GetBE32(buf + 8);
  if (packet->len > n - kFspHeaderSize) return kFspCodecBadSize;
  // The bytes after the data are extra data, e.g. n = 40 and len = 20 give xlen 8.
  packet->xlen = static_cast<uint16_t>(n - kFspHeaderSize - packet->len);
  packet->payload.assign(buf + kFspHeaderSize, buf + n);
  packet->valid = true;
  return kFspCodecOk;
}

AsciiZ fromAsciiZ(const fspPayload& payload) {
  auto zero = std::find(payload.begin(), payload.end(), 0);
  if (zero == payload.end()) return {};
  return {std::string(payload.begin(), zero), static_cast<size_t>(zero - payload.begin())};
}

}  // namespace trv
