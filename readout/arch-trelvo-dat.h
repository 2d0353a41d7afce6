// The medium descriptor of a device's electronic journal.
//
// Two layouts exist: the new one (big-endian, the unique number stored
// plainly in 14 bytes) and the old one (little-endian, the unique number in
// a 12-character coded form that may hold a base32 number). Both parsers
// take bytes from the device: every read is checked against what is left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace trv {

struct TrelvoDat {
  std::string Uniq;  // display form of the unique number
  uint32_t VolId = 0;
  uint16_t Version = 0;
  uint32_t DevType = 0;
  uint32_t FirstDoc = 0;
  std::string CodedUniq;  // as stored on the medium
  bool Online = false;

  // Fills the record from a new-layout descriptor (28 bytes read, the rest
  // ignored). False when the content is too short; the record is then
  // undefined.
  bool FromByteArray(const std::vector<uint8_t>& data);
  // Fills the record from an old-layout descriptor (20 bytes, 24 with a
  // device type). False when the content is too short or the coded unique
  // number has no "." where its display form needs one.
  bool FromByteArrayOldType(const std::vector<uint8_t>& data);
  // Fills the record by the layout of the medium: FromByteArrayOldType on
  // an old-type medium, FromByteArray otherwise.
  bool FromMedium(const std::vector<uint8_t>& data, bool old_type) {
    return old_type ? FromByteArrayOldType(data) : FromByteArray(data);
  }
};

// Decodes base32 with the extended-hex alphabet of RFC 4648 section 7
// (upper case, "=" padding; line ends are ignored). Fails on a wrong length,
// misplaced padding or a foreign character.
Result<std::vector<uint8_t>> Base32HexDecode(const std::string& text);

}  // namespace trv
