// Hexadecimal text of FSP packets inside library requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trv {

// Lowercase, two digits per byte.
std::string HexEncode(const std::vector<uint8_t>& bytes);
// Decodes digits of either letter case. False (and *bytes untouched) for an
// odd length or a character that is not a hexadecimal digit.
bool HexDecode(const std::string& text, std::vector<uint8_t>* bytes);
// A hexadecimal number such as the "fl" flags; 0 when the text is empty,
// not hexadecimal or beyond 64 bits.
uint64_t HexNumberOrZero(const std::string& text);

}  // namespace trv
