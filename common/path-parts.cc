/*
 * Splits a path into its folder and last element and joins them back; FolderEnds picks which
 * characters end a folder from the separator, so the split and the join agree on one platform.
 */
#include "common/path-parts.h"

namespace trv {

namespace {

const char* FolderEnds(char separator) { return separator == '\\' ? "\\/:" : "/"; }

}  // namespace

std::string FolderOfPath(const std::string& path, char separator) {
  size_t cut = path.find_last_of(FolderEnds(separator));
  if (cut == std::string::npos) return ".";
  // A cut at index 0 keeps the root, so "/a.zip" gives "/" and not an empty folder.
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

std::string BaseNameOfPath(const std::string& path, char separator) {
  size_t cut = path.find_last_of(FolderEnds(separator));
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name, char separator) {
  if (folder.empty() || folder == ".") return name;
  char last = folder.back();
  if (last == '/' || last == separator || (separator == '\\' && last == ':')) return folder + name;
  return folder + separator + name;
}

}  // namespace trv
