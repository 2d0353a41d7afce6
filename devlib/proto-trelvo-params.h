// Values passed to and from the device libraries.
//
// The printer library takes named text parameters and answers named text
// values (TrelvoRequestParams); the cash-register library takes typed,
// positional ones (KelvraRequestParams).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trv {

// An opaque library handle (device or request); 0 means none.
using TrelvoHandle = uintptr_t;
// A library status; 0 means success.
using TrelvoStatus = uint32_t;

struct TrelvoRequestParam {
  std::string ParamName;
  std::string ParamValue;
};

class TrelvoRequestParams : public std::vector<TrelvoRequestParam> {
 public:
  using std::vector<TrelvoRequestParam>::vector;
  // The value of the first parameter named exactly `name`; "" when none.
  std::string ValueOf(const std::string& name) const;
};

constexpr int kKelvraByte = 0;
constexpr int kKelvraString = 1;

struct KelvraRequestParam {
  int ParamType = kKelvraByte;     // 0 a byte, 1 a text
  std::string ParamValueString;    // for a text
  uint32_t ParamValueNumeric = 0;  // for a byte
};

using KelvraRequestParams = std::vector<KelvraRequestParam>;

// "major.minor.build" of a library version: bits 24-31, 16-23 and 0-15.
std::string FormatLibraryVersion(uint32_t version);

// A popped response buffer as text: all `size` bytes, zero bytes and blanks
// removed from both ends.
std::string TrimResponseBuffer(const char* buf, size_t size);

}  // namespace trv
