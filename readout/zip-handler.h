// The three file views of a readout: what the device lists, what the
// archive holds and what is to be downloaded.
//
// A FileDir maps a path text (a device path or an archive entry name) to the
// file's name, time, size and the raw time the device listed. Its iteration
// order is not defined; ContainsBaseFile picks among several matches in a
// fixed way so that two runs over the same listing agree.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/timepoint.h"

namespace trv {

struct FileDirItem {
  std::string FileName;  // device path, or archive entry name
  TimePoint Modified;    // listing time in the local zone, or the entry's time
  uint64_t Size = 0;
  bool IsDir = false;
  int64_t ModifiedOrig = 0;  // raw listing time; 0 when unknown
};

class FileDir {
 public:
  using Map = std::unordered_map<std::string, FileDirItem>;

  FileDirItem& operator[](const std::string& key) { return items_[key]; }
  // The item under `key`, or nullptr.
  const FileDirItem* Find(const std::string& key) const;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Map& items() const { return items_; }

  // The key of an item whose FileName ends with `suffix` (compared byte for
  // byte) and whether one was found. Among several matches the shortest key
  // wins, then the first in byte order.
  bool ContainsBaseFile(const std::string& suffix, std::string* key) const;

 private:
  Map items_;
};

}  // namespace trv
