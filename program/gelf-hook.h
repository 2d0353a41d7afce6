// The Graylog hook of the programs: log entries sent as GELF 1.1 messages,
// gzip-compressed, over UDP, chunked above 1420 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/logger.h"

namespace trv {

// The GELF JSON of an entry: version, host, short_message, full_message,
// timestamp, level, facility, file, line, then the additional fields in key
// order ("_" + extra_key with extra_value, and "_" + each entry field).
std::string GelfMessageJson(const LogEntry& entry, const std::string& host, const std::string& extra_key,
                            const std::string& extra_value);

// Splits a compressed message into datagrams: one when it is at most 1420
// bytes, else floor(size / 1408) + 1 chunks with the GELF chunk header and
// the 8-byte id. Empty result (and *too_many set) above 255 chunks.
std::vector<std::string> GelfDatagrams(const std::string& compressed, const uint8_t id[8], bool* too_many);

// Installs the hook for `address` (host:port) on the process logger, with
// the one extra field extra_key = extra_value. When the socket cannot be
// made it logs "Can't create Gelf logger" (field error) and installs a hook
// that prints "Can't connect to Graylog" for every entry it receives.
void InstallGelfHook(const std::string& address, const std::string& extra_key, const std::string& extra_value);

}  // namespace trv
