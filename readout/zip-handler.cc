#include "readout/zip-handler.h"

namespace trv {

const FileDirItem* FileDir::Find(const std::string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

bool FileDir::ContainsBaseFile(const std::string& suffix, std::string* key) const {
  const std::string* best = nullptr;
  for (const auto& [k, item] : items_) {
    const std::string& name = item.FileName;
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    if (best == nullptr || k.size() < best->size() || (k.size() == best->size() && k < *best)) best = &k;
  }
  if (best == nullptr) return false;
  if (key != nullptr) *key = *best;
  return true;
}

}  // namespace trv
