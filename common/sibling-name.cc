/*
 * Makes and recognises names of the form base, dot, 8 lower-case hex digits, suffix; the printf
 * format and the check below agree on that form.
 */
#include "common/sibling-name.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace trv {

namespace {

constexpr size_t kHexDigits = 8;

}  // namespace

Status MakeSiblingName(Env* env, const std::string& base, std::string_view suffix, std::string* name) {
  uint32_t r = 0;
  Status s = env->SecureRandom(&r, sizeof r);
  if (!s.ok()) return s;
  // Room for the dot, the 8 digits and the terminating NUL; %08 pads a small value such as 0x1f to
  // 0000001f, so the width is always 8.
  char hex[kHexDigits + 2];
  std::snprintf(hex, sizeof hex, ".%08" PRIx32, r);
  name->assign(base).append(hex).append(suffix);
  return Status::OK();
}

bool IsSiblingName(std::string_view base, std::string_view name, std::string_view suffix) {
  // Testing the length first keeps every index below within `name`: for base "a.zip" and suffix
  // ".tmp" only 18-character names pass.
  if (name.size() != base.size() + 1 + kHexDigits + suffix.size()) return false;
  if (name.substr(0, base.size()) != base || name[base.size()] != '.') return false;
  for (size_t i = base.size() + 1; i < base.size() + 1 + kHexDigits; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace trv
