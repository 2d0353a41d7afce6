// Writing JSON texts the way the programs' files and messages need them:
// keys in the order the caller gives, strings escaped as standard JSON plus
// "<", ">" and "&" as \u003c, \u003e, \u0026 and U+2028, U+2029 as
// \u2028, \u2029; bytes that are not valid UTF-8 become \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace trv {

// The quoted JSON string for `text`.
std::string JsonQuote(const std::string& text);

// True when JsonQuote gives `text` unchanged between its quotes: ASCII
// from the blank up, without the characters it escapes.
bool PlainJsonText(std::string_view text);

// Replaces bytes that are not valid UTF-8 by U+FFFD (the repair that
// writing a text as JSON applies).
std::string RepairUtf8(const std::string& text);

}  // namespace trv
