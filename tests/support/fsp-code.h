// FSP statuses and codec results as the tests write them: by their numbers
// from the protocol's table, or by name.
//
// The program's code keeps the two kinds apart and never compares either
// with a bare number; the tests' tables do, so this comparison lives here.
#pragma once

#include <ostream>

#include "fsp/fsp-packet.h"
#include "fsp/fsp-status.h"

namespace trv {

// A status or codec result taken as its number.
class FspCode {
 public:
  constexpr FspCode(int number) : number_(number) {}                               // NOLINT: implicit
  constexpr FspCode(FspStatus status) : number_(static_cast<int>(status)) {}       // NOLINT: implicit
  constexpr FspCode(FspCodecResult result) : number_(static_cast<int>(result)) {}  // NOLINT: implicit

  constexpr int number() const { return number_; }
  // The status of this number, for a fake transport to return.
  constexpr FspStatus status() const { return static_cast<FspStatus>(number_); }

 private:
  int number_;
};

constexpr bool operator==(FspCode a, FspCode b) { return a.number() == b.number(); }
// With no class operand, an operator takes no conversion to FspCode.
constexpr bool operator==(FspStatus a, int b) { return static_cast<int>(a) == b; }
constexpr bool operator==(FspCodecResult a, int b) { return static_cast<int>(a) == b; }

inline void PrintTo(FspStatus status, std::ostream* os) { *os << static_cast<int>(status); }
inline void PrintTo(FspCodecResult result, std::ostream* os) { *os << static_cast<int>(result); }
inline void PrintTo(FspCode code, std::ostream* os) { *os << code.number(); }

}  // namespace trv
