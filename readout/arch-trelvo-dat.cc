/*
 * Parses the medium descriptor's two layouts into TrelvoDat, and decodes base32hex for the old
 * layout's coded unique number. A FieldReader walks the bytes front to back. Each parser chains
 * its reads with &&, so the first field that runs past the end stops the parse. The old-layout
 * parser then builds the display form from the dot-separated parts: device types below 12, or
 * exactly 256, swap the first two parts, and other types decode the first part as a base32 number.
 */
#include "readout/arch-trelvo-dat.h"

#include <cinttypes>

#include "common/logger.h"

namespace trv {

namespace {

// Reads fixed-size fields from the front of the descriptor's bytes.
class FieldReader {
 public:
  explicit FieldReader(const std::vector<uint8_t>& data) : data_(data) {}

  // Takes n bytes; false (logged) when fewer are left.
  bool Take(size_t n, const uint8_t** out) {
    // pos_ never exceeds data_.size(), so this cannot underflow. After a failed Take, pos_ sits at
    // the end, so every later read fails and logs "EOF".
    size_t left = data_.size() - pos_;
    if (left < n) {
      LogInfo("Błąd odczytu:  " + std::string(left == 0 ? "EOF" : "unexpected EOF"));
      pos_ = data_.size();
      return false;
    }
    *out = data_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool BigEndian(size_t n, uint64_t* v) { return Number(n, true, v); }
  bool LittleEndian(size_t n, uint64_t* v) { return Number(n, false, v); }
  bool Text(size_t n, std::string* s) {
    const uint8_t* p;
    if (!Take(n, &p)) return false;
    s->assign(reinterpret_cast<const char*>(p), n);
    return true;
  }

 private:
  bool Number(size_t n, bool big, uint64_t* v) {
    const uint8_t* p;
    if (!Take(n, &p)) return false;
    *v = 0;
    for (size_t i = 0; i < n; i++) {
      // Big endian treats the first byte as most significant, little endian the last. For example,
      // bytes 01 02 read as 0x0102 or 0x0201.
      size_t at = big ? i : n - 1 - i;
      *v = (*v << 8) | p[at];
    }
    return true;
  }

  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
};

// Lower-case letters and W–Z give -1, so they are refused.
int Base32Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'V') return c - 'A' + 10;
  return -1;
}

// Every dot splits, and empty parts are kept: "a..b" gives {"a","","b"}. Even "" gives {""}, so
// parts[0] always exists.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

Result<std::vector<uint8_t>> Base32HexDecode(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 8 != 0) return Status::Error("illegal base32 data: length");
  std::vector<uint8_t> out;
  for (size_t q = 0; q < s.size(); q += 8) {
    size_t data_chars = 8;
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; i++) {
      char c = s[q + i];
      if (c == '=') {
        // Marks the position of the first '='. Any data character after it fails below.
        if (data_chars == 8) data_chars = i;
        bits <<= 5;
        continue;
      }
      int v = Base32Value(c);
      if (v < 0 || data_chars != 8) return Status::Error("illegal base32 data: character");
      bits = (bits << 5) | static_cast<uint64_t>(v);
    }
    // Characters carrying data before the padding: 2, 4, 5, 7 or 8, only in
    // the last quantum.
    static const int kBytesFor[9] = {-1, -1, 1, -1, 2, 3, -1, 4, 5};
    int bytes = kBytesFor[data_chars];
    if (bytes < 0 || (data_chars != 8 && q + 8 != s.size())) {
      return Status::Error("illegal base32 data: padding");
    }
    // A quantum holds 40 bits, and byte i sits at bits 39-8i down to 32-8i. Padding shifts in
    // zeros, so two data characters plus six '=' leave their byte in the top position.
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(bits >> (32 - 8 * i)));
  }
  return out;
}

bool TrelvoDat::FromByteArray(const std::vector<uint8_t>& data) {
  FieldReader r(data);
  uint64_t version, type, volume, first;
  std::string uniq;
  // Reads 2+4+4+14+4 = 28 bytes.
  if (!r.BigEndian(2, &version) || !r.BigEndian(4, &type) || !r.BigEndian(4, &volume) || !r.Text(14, &uniq) ||
      !r.BigEndian(4, &first)) {
    return false;
  }
  Version = static_cast<uint16_t>(version);
  DevType = static_cast<uint32_t>(type);
  VolId = static_cast<uint32_t>(volume);
  Uniq = uniq;
  CodedUniq = uniq;
  FirstDoc = static_cast<uint32_t>(first);
  Online = true;
  return true;
}

bool TrelvoDat::FromByteArrayOldType(const std::vector<uint8_t>& data) {
  FieldReader r(data);
  uint64_t volume, skipped, flag, type = 0;
  if (!r.LittleEndian(4, &volume) || !r.Text(12, &CodedUniq) || !r.LittleEndian(2, &skipped) ||
      !r.LittleEndian(2, &flag)) {
    return false;
  }
  // The type field is present only when the flag is nonzero. Otherwise the type stays 0 and takes
  // the swap branch.
  if (flag != 0 && !r.LittleEndian(4, &type)) return false;
  VolId = static_cast<uint32_t>(volume);
  DevType = static_cast<uint32_t>(type);
  Version = 0;
  FirstDoc = 0;
  Online = false;

  std::vector<std::string> parts = SplitDots(CodedUniq);
  // The display form puts the part after the first "." in front; a coded
  // number without one is invalid only where that part is shown.
  bool has_prefix = parts.size() >= 2;
  if (DevType < 12 || DevType == 256) {
    if (!has_prefix) return false;
    // For example, coded "ABC.12" is shown as "12 ABC".
    Uniq = parts[1] + " " + parts[0];
    return true;
  }
  Result<std::vector<uint8_t>> decoded = Base32HexDecode(parts[0]);
  if (!decoded.ok()) {
    LogTrace("Niewłaściwy kodowany numer unikatowy: " + parts[0]);
    Uniq = CodedUniq;
    return true;
  }
  if (!has_prefix) return false;
  std::vector<uint8_t> bytes = *decoded;
  // Shorter results are zero-padded in front to 8 bytes. Only the first 8 bytes are read.
  if (bytes.size() < 8) bytes.insert(bytes.begin(), 8 - bytes.size(), 0);
  uint64_t n = 0;
  for (size_t i = 0; i < 8; i++) n = (n << 8) | bytes[i];
  // Numbers are zero-filled to at least ten digits. Longer ones print in full.
  Uniq = parts[1] + " " + Format("%010" PRIu64, n);
  return true;
}

}  // namespace trv
