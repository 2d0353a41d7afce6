/*
 * Decodes, encodes and checks UTF-8, converts UTF-16 to UTF-8, and turns a byte offset into a line
 * and column. TextPosition walks characters with DecodeUtf8, and Utf16ToUtf8 writes each code
 * point through AppendUtf8; the functions share no state.
 */
#include "common/utf8.h"

#include <cstring>

namespace trv {

size_t DecodeUtf8(const std::string& s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // i must be below s.size(); the lead byte's high bits give the length (110xxxxx two, 1110xxxx
  // three, 11110xxx four), while a continuation byte or 11111xxx gives 0.
  size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (need == 0 || i + need > s.size()) return 0;
  // 0x7F >> need keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
  uint32_t v = c & (0x7F >> need);
  for (size_t k = 1; k < need; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Each length has a smallest value it may carry, so overlong forms fail: C0 80 decodes to 0,
  // below 0x80, and returns 0.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[need] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return need;
}

void TextPosition(const std::string& text, size_t at, size_t* line, size_t* column) {
  if (at > text.size()) at = text.size();
  size_t line_start = 0;
  *line = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++*line;
      line_start = i + 1;
    }
  }
  // A byte order mark matters only on the first line, and the column stays 1 when `at` falls
  // inside it. Example: with BOM then "ab", byte 4 starts counting at byte 3, so 'b' is column 2.
  if (line_start == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) line_start = at < 3 ? at : 3;
  *column = 1;
  for (size_t i = line_start; i < at; ++*column) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, i, &cp);
    // An invalid byte advances one byte, so it counts as one column and the loop always ends.
    i += len == 0 ? 1 : len;
  }
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Utf16ToUtf8(const std::string& bytes, bool big_endian, std::string* out) {
  if (bytes.size() % 2 != 0) return false;
  out->clear();
  out->reserve(bytes.size());
  auto unit = [&](size_t i) {
    uint32_t a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendUtf8(u, out);
  }
  return true;
}

bool IsAscii(std::string_view text) {
  size_t i = 0;
  uint64_t high = 0;
  // ORs eight bytes at a time into one word; memcpy reads them at any alignment, and the per-byte
  // mask below does not depend on byte order.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    high |= w;
  }
  for (; i < text.size(); i++) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace trv
