// Decoding UTF-8 one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trv {

// The length of the valid UTF-8 character at s[i] with its code point in
// *cp, or 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t* cp);

}  // namespace trv
