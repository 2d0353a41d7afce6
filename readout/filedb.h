// The two JSON records every archive holds at its root.
//
// ArchDeviceInfo (device.json) says how the device was reached, its unique
// number and type, the volumes found in the archive and a few medium flags.
// FileDB (timestamps.json) keeps, per archive entry name, the raw time the
// device listed for the version last taken. Both are written with keys in a
// fixed order and HTML-safe escapes; on reading, keys match without regard
// to letter case, null leaves a field as it was, the last of two equal keys
// wins and a value of the wrong type fails the whole record.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/status.h"

namespace trv {

namespace zip {
class File;
}

struct ArchDeviceComm {
  std::string IP;
  int64_t Port = 0;
  std::string Type;
};

struct ArchDeviceInfo {
  ArchDeviceComm Comm;
  bool Fm = false;
  std::string Name;
  bool Pm = false;
  std::string Uniq;
  std::vector<int64_t> Volids;  // written as null when empty
  bool OldType = false;
  int64_t DeviceType = 0;

  // The JSON text, each nested key or element on its own line indented by
  // `indent` per level ("  " for device.json, " " for the log).
  std::string ToJson(const std::string& indent) const;
  // Decodes a JSON text over this record.
  Status FromJson(const std::string& text);
};

struct FileDBItem {
  std::string Filename;
  int64_t Timestamp = 0;
};

class FileDB {
 public:
  // The stored timestamp of an entry name, or -1 when it has none. Names
  // match as they are written: bytes that are not UTF-8 taken as U+FFFD.
  int64_t Lookup(const std::string& name) const;
  // Sets the timestamp of the element the name matches (as in Lookup), or
  // appends a new element.
  void Record(const std::string& name, int64_t timestamp);
  // Rebuilds the name index from the elements (a later duplicate wins).
  void remap();

  // Compact JSON: {"timestampdb":[{"f":...,"t":...},...]} (null when empty).
  std::string ToJson() const;
  // Decodes a JSON text over this record; remap() is left to the caller.
  Status FromJson(const std::string& text);

  const std::vector<FileDBItem>& items() const { return Items; }

 private:
  std::vector<FileDBItem> Items;
  std::unordered_map<std::string, size_t> mapped;
};

// Reads one archive entry whole. "Nie można otworzyć pliku" when it can't
// be opened, "Nie można odczytać pliku" when reading it fails (a checksum
// mismatch included). At most `limit` bytes are read.
Status ReadEntry(const zip::File& entry, std::string* content, uint64_t limit = 256u << 20);

// Reads an archive entry and decodes it as JSON into `target` (a record
// with FromJson): "Nie można otworzyć pliku", "Nie można odczytać pliku" or
// "Niepoprawny plik JSON", without detail of the cause.
template <typename T>
Status loadJSON(const zip::File& entry, T* target) {
  std::string content;
  Status s = ReadEntry(entry, &content);
  if (!s.ok()) return s;
  if (!target->FromJson(content).ok()) return Status::Error("Niepoprawny plik JSON");
  return Status::OK();
}

}  // namespace trv
