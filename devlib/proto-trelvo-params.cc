/*
 * Helpers shared by both library bindings: a lookup over named parameters, version formatting and
 * response-buffer trimming.
 */
#include "devlib/proto-trelvo-params.h"

#include "common/logger.h"

namespace trv {

std::string TrelvoRequestParams::ValueOf(const std::string& name) const {
  for (const TrelvoRequestParam& p : *this) {
    if (p.ParamName == name) return p.ParamValue;
  }
  return std::string();
}

std::string FormatLibraryVersion(uint32_t version) {
  // Example: 0x0102000A gives "1.2.10".
  return Format("%u.%u.%u", version >> 24, (version >> 16) & 0xFF, version & 0xFFFF);
}

// Example: "  AB" followed by zero bytes gives "AB"; an all-zero buffer gives an empty string;
// inner blanks and zeros stay.
std::string TrimResponseBuffer(const char* buf, size_t size) {
  size_t begin = 0;
  size_t end = size;
  auto trimmed = [](char c) { return c == '\0' || c == ' '; };
  while (begin < end && trimmed(buf[begin])) ++begin;
  while (end > begin && trimmed(buf[end - 1])) --end;
  return std::string(buf + begin, end - begin);
}

}  // namespace trv
