// The JSON configuration file of the shop's devices: global settings and
// named device entries. journfetch reads one entry per run; journall reads
// the names of them all and starts journfetch for each.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/status.h"

namespace trv {

struct ConfigFileItem {
  std::string ConnectionType;      // "rodzaj"
  std::string ConnectionParams;    // "parametry"
  std::string ConnectionPassword;  // "haslo"
  std::string ReadProtocol;        // "protokol"
  std::string ArchiveFile;         // "archiwum"
  std::string DeviceName;          // "nazwa"
  bool CommDebugEnabled = false;   // "logkom"
  std::string CommLogFile;         // "logkomplik"
  bool NoFM = false;               // "bezfm"
};

struct ConfigFile {
  std::map<std::string, ConfigFileItem> Devices;  // "devices"
  std::vector<std::string> DeviceOrder;           // the names of "devices" in the file's order, each once
  std::string LogServer;                          // "graylog"
  std::string ArchivesFolder;                     // "katalog"
  std::string LogFile;                            // "logplik"
  std::string LogLevel;                           // "poziomlogu"

  // Reads the file whole and decodes it into this record; keys the file
  // lacks keep their values. The file is UTF-8 (a byte order mark allowed)
  // or UTF-16 with a byte order mark. Returns the error of the open (with
  // the full path tried), the read, the encoding (naming the one to use) or
  // the decoding (with line and column). Error texts never quote the
  // file's values (an entry's name at most).
  Status LoadFromFile(const std::string& path);
  // Decodes a JSON text into this record (the decoding step of LoadFromFile).
  // A path ("katalog", "logplik", an entry's "archiwum" and "logkomplik")
  // holding a control character is refused, with the hint to double the
  // backslashes: "C:\temp\nowe" written with single ones decodes into a tab
  // and a line end.
  Status Decode(const std::string& text);
};

}  // namespace trv
