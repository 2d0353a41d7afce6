// Decoding UTF-8 one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trv {

// The length of the valid UTF-8 character at s[i] with its code point in
// *cp, or 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t* cp);

// Converts UTF-16 bytes (little- or big-endian, no byte order mark) to
// UTF-8. False, with *out unspecified, for an odd number of bytes or an
// unpaired surrogate.
bool Utf16ToUtf8(const std::string& bytes, bool big_endian, std::string* out);

// The line and column (1-based, the column in characters) of the byte at
// `at` of a UTF-8 text; a byte order mark at its start does not count, an
// invalid byte counts as one character.
void TextPosition(const std::string& text, size_t at, size_t* line, size_t* column);

// True when no byte of the text is above 0x7F (read eight at a time: the
// texts asked about are ASCII nearly always).
bool IsAscii(std::string_view text);

// Appends the UTF-8 form of the code point.
void AppendUtf8(uint32_t cp, std::string* out);

}  // namespace trv
