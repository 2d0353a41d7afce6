/*
 * Checks how fsp packets are written and read. toNetwork writes a 12-byte big-endian header
 * (command, checksum, key, sequence, length, position) followed by len + xlen payload bytes.
 * fromNetwork reverses this and checks the size, the length and the checksum. Reply builds wire
 * bytes that pass the checksum, and the case tables pin the return codes and which fields a
 * failure leaves. A seeded generator feeds arbitrary bytes to the parser to check its size
 * invariants.
 */
#include <gtest/gtest.h>

#include "fsp/fsp-packet.h"
#include "tests/support/fsp-code.h"

namespace trv {
namespace {

// Stores fspChecksum of the whole buffer, computed with its last argument false, in byte 1, so
// fromNetwork accepts the bytes as a valid reply.
std::vector<uint8_t> Reply(std::vector<uint8_t> bytes) {
  bytes[1] = fspChecksum(bytes.data(), bytes.size(), false);
  return bytes;
}

TEST(FspPacket, ByeRequestSerialisesByteForByte) {
  fspPacket bye;
  bye.cmd = kFspCmdBye;
  bye.key = 255;
  bye.seq = 248;
  bye.valid = true;
  std::vector<uint8_t> out;
  ASSERT_EQ(toNetwork(bye, &out), 0);
  // Checksum 0x4F traced by the rule checked below: s = 12 + 0x4A + 0xFF + 0xF8 = 589 (0x24D),
  // then 589 + (589 >> 8) = 591, whose low byte is 0x4F.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x4A, 0x4F, 0x00, 0xFF, 0x00, 0xF8, 0, 0, 0, 0, 0, 0}));
}

TEST(FspPacket, RequestSizeLimit) {
  struct Case {
    uint16_t len, xlen;
    int code;
    size_t size;
  };
  // len + xlen may total 1024, giving 12 + 1024 = 1036 bytes. One byte more gives code 3 and an
  // emptied buffer, and so do the largest 16-bit values.
  for (Case c : {Case{1024, 0, 0, 1036}, Case{1000, 24, 0, 1036}, Case{1025, 0, 3, 0}, Case{1024, 1, 3, 0},
                 Case{0xFFFF, 0xFFFF, 3, 0}, Case{0, 0, 0, 12}}) {
    fspPacket p;
    p.cmd = kFspCmdGetFile;
    p.len = c.len;
    p.xlen = c.xlen;
    // The buffer starts with three stray bytes. A success replaces them, so the size is 12 and not
    // 15, and a failure leaves the buffer empty.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(toNetwork(p, &out), c.code) << c.len << "+" << c.xlen;
    EXPECT_EQ(out.size(), c.size) << c.len << "+" << c.xlen;
  }
}

TEST(FspPacket, PayloadIsCutOrZeroFilledAndChecksumCountsSize) {
  fspPacket p;
  p.cmd = kFspCmdGetFile;
  p.key = 0x1234;
  p.seq = 0x5678;
  p.pos = 0x01020304;
  p.len = 3;
  p.xlen = 1;
  p.payload = {'a', 'b'};
  std::vector<uint8_t> out;
  ASSERT_EQ(toNetwork(p, &out), 0);
  ASSERT_EQ(out.size(), 16u);
  // 3 + 1 = 4 payload bytes are sent: the two given bytes, then zeros.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()), (std::vector<uint8_t>{'a', 'b', 0, 0}));
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[7], 3);
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(out[11], 4);
  // The checksum rule as checked here: start from the packet size (16), add every byte except byte
  // 1, and keep the low byte of s + (s >> 8).
  unsigned s = 16;
  for (size_t i = 0; i < out.size(); i++) s += i == 1 ? 0 : out[i];
  EXPECT_EQ(out[1], static_cast<uint8_t>(s + (s >> 8)));
  p.payload.assign(10, 'x');  // longer than len + xlen: cut
  ASSERT_EQ(toNetwork(p, &out), 0);
  EXPECT_EQ(out.size(), 16u);
}

TEST(FspPacket, FromNetworkCases) {
  // twelve has len 0 and no data. surplus has len 2 with 5 data bytes, so 3 land in xlen. long_len
  // claims 6 bytes but carries 2.
  std::vector<uint8_t> twelve = Reply({0x4D, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 9});
  std::vector<uint8_t> surplus = Reply({0x42, 0, 0, 1, 0, 8, 0, 2, 0, 0, 0, 0, 'h', 'i', 'x', 'y', 'z'});
  std::vector<uint8_t> long_len = Reply({0x42, 0, 0, 1, 0, 8, 0, 6, 0, 0, 0, 0, 'h', 'i'});
  std::vector<uint8_t> bad_sum = twelve;
  bad_sum[1]++;
  // 1037 bytes is one more than the 1036 that fromNetwork accepts.
  std::vector<uint8_t> too_long(1037, 0);
  too_long = Reply(too_long);
  std::vector<uint8_t> max(1036, 0);
  max[7] = 0;  // len 0: all 1024 bytes are extra data
  max = Reply(max);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int code;
    bool valid;
    uint16_t xlen;
    size_t payload;
  };
  const Case cases[] = {
      {"11 bytes", std::vector<uint8_t>(twelve.begin(), twelve.end() - 1), 1, false, 0, 0},
      {"1037 bytes", too_long, 1, false, 0, 0},
      {"12 bytes, len 0", twelve, 0, true, 0, 0},
      {"checksum off by one", bad_sum, 2, false, 0, 0},
      {"len beyond data", long_len, 1, false, 0, 0},
      {"len smaller: surplus is xlen", surplus, 0, true, 3, 5},
      {"1036 bytes", max, 0, true, 1024, 1024},
  };
  for (const Case& c : cases) {
    fspPacket p;
    // Preset fields show which values a parse overwrites; after a failure only valid is checked.
    p.cmd = 0x77;
    p.xlen = 0;
    EXPECT_EQ(fromNetwork(&p, c.bytes.data(), c.bytes.size()), c.code) << c.name;
    EXPECT_EQ(p.valid, c.valid) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(p.xlen, c.xlen) << c.name;
      EXPECT_EQ(p.payload.size(), c.payload) << c.name;
    }
  }
}

TEST(FspPacket, FromNetworkFillsFieldsAndFailuresKeepThem) {
  // The header decodes big-endian: key 0xABCD, sequence 0x1238, position 0xDEADBEEF. len 2 of 3
  // data bytes leaves xlen 1, while the payload keeps all three bytes.
  std::vector<uint8_t> ok = Reply({0x42, 0, 0xAB, 0xCD, 0x12, 0x38, 0, 2, 0xDE, 0xAD, 0xBE, 0xEF, 'h', 'i', '!'});
  fspPacket p;
  ASSERT_EQ(fromNetwork(&p, ok.data(), ok.size()), 0);
  EXPECT_EQ(p.cmd, 0x42);
  EXPECT_EQ(p.sum, ok[1]);
  EXPECT_EQ(p.key, 0xABCD);
  EXPECT_EQ(p.seq, 0x1238);
  EXPECT_EQ(p.len, 2);
  EXPECT_EQ(p.pos, 0xDEADBEEFu);
  EXPECT_EQ(p.xlen, 1);
  EXPECT_EQ(p.payload, (fspPayload{'h', 'i', '!'}));
  // A bad checksum leaves every field but valid as it was.
  std::vector<uint8_t> bad = ok;
  // Changing the command byte without recomputing byte 1 makes the checksum fail, which gives code
  // 2.
  bad[0] = 0x41;
  ASSERT_EQ(fromNetwork(&p, bad.data(), bad.size()), 2);
  EXPECT_FALSE(p.valid);
  EXPECT_EQ(p.cmd, 0x42);
  EXPECT_EQ(p.payload, (fspPayload{'h', 'i', '!'}));
}

TEST(FspPacket, FromAsciiZ) {
  struct Case {
    fspPayload in;
    std::string text;
    size_t index;
  };
  // text runs to the first zero byte, and index is that zero's position. With no zero, or a zero
  // first, text is empty and index is 0.
  const Case cases[] = {
      {{'F', 'M', 'E', 'M', 0, 'x'}, "FMEM", 4}, {{'F', 'M', 'E', 'M'}, "", 0}, {{0, 'a', 0}, "", 0}, {{}, "", 0}};
  for (const Case& c : cases) {
    AsciiZ z = fromAsciiZ(c.in);
    EXPECT_EQ(z.text, c.text);
    EXPECT_EQ(z.index, c.index);
  }
}

TEST(FspPacket, AnyBytesParseSafely) {
  std::vector<uint8_t> buf(1100);
  uint32_t x = 12345;
  for (int round = 0; round < 3000; round++) {
    size_t n = x % buf.size();
    // A linear congruential step fills the first n bytes. Odd rounds with at least 12 bytes then
    // get a correct checksum, so some parses reach the length checks.
    for (size_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    if (n >= 12 && round % 2) buf[1] = fspChecksum(buf.data(), n, false);
    fspPacket p;
    auto code = fromNetwork(&p, buf.data(), n);
    if (code == 0) {
      // On success every byte after the header is payload, and len plus xlen accounts for all of
      // it.
      EXPECT_EQ(p.payload.size(), n - 12);
      EXPECT_EQ(p.len + p.xlen, static_cast<int>(n - 12));
    }
    // Advances x again, so the next round's n is not the last byte generated.
    x = x * 69069 + 1;
  }
}

}  // namespace
}  // namespace trv
