// UTF-8 <-> UTF-16 conversion for the Windows side of the platform layer.
#pragma once

#include <string>

namespace trv {

// Invalid UTF-8 becomes U+FFFD.
std::wstring ToWide(const std::string& utf8);
// Unpaired surrogates become U+FFFD.
std::string FromWide(const std::wstring& wide);

}  // namespace trv
