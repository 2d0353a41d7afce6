/*
 * Reads journal entry names: DocumentNumber parses a path's last part up to its first dot, without
 * leading zeros ("7/EJ0/DOC/00000005.XML" gives 5), and VolumeOf parses the leading digits before
 * "/EJ0/".
 */
#include "readout/journal-names.h"

#include <charconv>

namespace trv {

bool DocumentNumber(std::string_view name, int64_t* number) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  base = base.substr(0, base.find('.'));
  size_t zeros = base.find_first_not_of('0');
  // An all-zero base such as "00000000" becomes empty here and so fails to parse.
  base = zeros == std::string_view::npos ? std::string_view() : base.substr(zeros);
  // A decimal number with an optional sign, the whole text, in range.
  const char* b = base.data();
  const char* e = b + base.size();
  // from_chars takes no '+', so one is skipped by hand; "+-5" is refused.
  if (b != e && *b == '+') {
    b++;
    if (b == e || *b == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(b, e, *number);
  return ec == std::errc() && ptr == e;
}

bool VolumeOf(std::string_view name, int64_t* volume) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') digits++;
  if (digits == 0 || name.compare(digits, 5, "/EJ0/") != 0) return false;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + digits, *volume);
  return ec == std::errc();
}

}  // namespace trv
