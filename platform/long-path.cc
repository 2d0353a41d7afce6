#include "platform/long-path.h"

#include <vector>

namespace trv {

namespace {

constexpr size_t kShortLimit = 248;  // CreateDirectory's limit, below MAX_PATH

// UTF-16 units of a UTF-8 text: one per character, two above U+FFFF.
size_t Utf16Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool HasDrive(const std::string& p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool SameDrive(char a, char b) { return (a | 0x20) == (b | 0x20); }

// An absolute path split into its root ("C:" or "\\server\share") and the
// rest; false when the text is not absolute.
bool SplitRoot(const std::string& p, std::string* root, std::string* rest) {
  if (HasDrive(p) && p.size() >= 3 && IsSep(p[2])) {
    *root = p.substr(0, 2);
    *rest = p.substr(2);
    return true;
  }
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    // \\server\share: the two components after the leading separators.
    size_t server_end = p.find_first_of("\\/", 2);
    if (server_end == std::string::npos) return false;
    size_t share_end = p.find_first_of("\\/", server_end + 1);
    if (share_end == std::string::npos) share_end = p.size();
    *root = "\\\\" + p.substr(2, server_end - 2) + "\\" + p.substr(server_end + 1, share_end - server_end - 1);
    *rest = p.substr(share_end);
    return true;
  }
  return false;
}

// The path made absolute against `cwd`, not yet normalised.
std::string Absolute(const std::string& p, const std::string& cwd) {
  std::string root, rest;
  if (SplitRoot(p, &root, &rest)) return p;
  std::string cwd_root, cwd_rest;
  SplitRoot(cwd, &cwd_root, &cwd_rest);
  if (HasDrive(p)) {  // C:name, relative to that drive's current folder
    if (!cwd.empty() && SameDrive(cwd[0], p[0]) && HasDrive(cwd)) return cwd + "\\" + p.substr(2);
    return p.substr(0, 2) + "\\" + p.substr(2);
  }
  if (!p.empty() && IsSep(p[0])) return cwd_root + p;  // \name, on the current drive
  return cwd + "\\" + p;
}

}  // namespace

std::string ExtendedLengthPath(const std::string& path, const std::string& cwd) {
  if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && (path[2] == '?' || path[2] == '.') && IsSep(path[3])) {
    return path;  // already literal, or a device
  }
  std::string root, rest;
  if (!SplitRoot(Absolute(path, cwd), &root, &rest)) return path;

  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string::npos) j = rest.size();
    std::string part = rest.substr(i, j - i);
    i = j + 1;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (!part.empty()) parts.push_back(part);
  }
  std::string abs = root;
  for (const std::string& part : parts) abs += "\\" + part;
  if (parts.empty()) abs += "\\";

  if (Utf16Length(abs) < kShortLimit) return path;
  if (HasDrive(abs)) return "\\\\?\\" + abs;
  return "\\\\?\\UNC\\" + abs.substr(2);
}

}  // namespace trv
