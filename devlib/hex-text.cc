/*
 * Converts between bytes and hexadecimal text and reads hexadecimal numbers, all through the one
 * Digit helper.
 */
#include "devlib/hex-text.h"

namespace trv {

namespace {

// The digit's value in either letter case, or -1 for any other character.
int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool HexDecode(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  // Decodes into a scratch buffer so that *bytes changes only on success. The bytes are appended,
  // which lets the carrier add chunk after chunk to one reply.
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = Digit(text[2 * i]);
    int lo = Digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  bytes->insert(bytes->end(), out.begin(), out.end());
  return true;
}

uint64_t HexNumberOrZero(const std::string& text) {
  // Sixteen digits fill 64 bits, so the shift below never loses bits; a longer text gives 0 even
  // when its leading digits are zeros.
  if (text.empty() || text.size() > 16) return 0;
  uint64_t value = 0;
  for (char c : text) {
    int d = Digit(c);
    if (d < 0) return 0;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return value;
}

}  // namespace trv
