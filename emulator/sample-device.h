// Writes a realistic fiscal-device tree for the emulator to serve.
//
// FMEM holds CERT.DAT, ECR_DATA.DAT, their .SIG files and RECIDX.DAT; EJ0
// holds the journal documents EJ0/DOC/NNNNNNNN.XML (sizes include 0, 99,
// 100 and multiples of 1024), FIRMWARE.DAT and the medium descriptor: in the
// new layout EJ0/TRELVO.DAT or EJ0/MEDIUM.DAT; in the old layout
// EJ0/START.DAT with EJ0/BACKUP.NFO and a coded unique number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace trv {

struct SampleDeviceOptions {
  std::string root;
  bool old_layout = false;
  // The descriptor's file name: new layout "TRELVO.DAT" or "MEDIUM.DAT";
  // old layout "START.DAT" (or "TRELVO.DAT").
  std::string descriptor;
  // The unique number's display form. New layout: stored in 14 bytes,
  // padded with spaces. Old layout: "PREFIX NUMBER" (3 + 8 characters for
  // device types below 12 and 256; otherwise a decimal number below 2^40).
  std::string uniq = "ABC 12345678";
  uint32_t volume = 1;
  uint32_t dev_type = 5;
  uint32_t first_doc = 1;
  int documents = 30;  // at least the fixed sizes below
  // Sizes of the documents after the fixed ones: drawn evenly from
  // doc_size_min..doc_size_max bytes.
  uint32_t doc_size_min = 200;
  uint32_t doc_size_max = 20199;
  uint64_t seed = 1;
  int64_t base_time = 1700000000;  // modification time of the first file
};

// Writes the tree under options.root (created when missing).
Status WriteSampleDevice(const SampleDeviceOptions& options);

// The new-layout descriptor (28 bytes, big-endian).
std::vector<uint8_t> NewLayoutDescriptor(uint16_t version, uint32_t dev_type, uint32_t volume, const std::string& uniq,
                                         uint32_t first_doc);
// The old-layout descriptor (24 bytes, little-endian; 20 when dev_type is 0).
std::vector<uint8_t> OldLayoutDescriptor(uint32_t volume, const std::string& coded, uint32_t dev_type);
// The 12-character coded unique number of the old layout for a display
// form "P1 P0" and a device type.
Result<std::string> CodeOldUniq(const std::string& display, uint32_t dev_type);
// Base32 with the extended-hex alphabet (RFC 4648 section 7), "=" padded.
std::string Base32HexEncode(const std::vector<uint8_t>& bytes);

}  // namespace trv
