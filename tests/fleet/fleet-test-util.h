// Helpers of journall's tests: sample devices and configuration entries.
#pragma once

#include <cstdint>
#include <string>

#include "common/json-writer.h"
#include "emulator/sample-device.h"

namespace trv::testing {

// A small sample device with its own unique number.
inline SampleDeviceOptions FleetDevice(const std::string& uniq, uint64_t seed, int documents = 15) {
  SampleDeviceOptions o;
  o.documents = documents;
  o.uniq = uniq;
  o.seed = seed;
  o.doc_size_max = 2000;
  return o;
}

// The members of a "devices" entry that reads the emulator at `port` over
// UDP, into `archive` when one is given.
inline std::string UdpEntry(uint16_t port, const std::string& archive = "") {
  std::string e =
      "\"rodzaj\": \"IP\", \"parametry\": \"localhost:" + std::to_string(port) + "\", \"protokol\": \"UDP\"";
  if (!archive.empty()) e += ", \"archiwum\": " + JsonQuote(archive);
  return e;
}

}  // namespace trv::testing
