/*
 * Creates a fresh folder named "trvtest-" plus a random number under the system's temporary
 * folder, and removes it with everything in it when the TempDir is destroyed, ignoring any error.
 */
#include "tests/support/temp-dir.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/env.h"

namespace trv::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  uint64_t r = 0;
  // If SecureRandom fails, std::random_device provides the number instead.
  if (!Env::Default()->SecureRandom(&r, sizeof r).ok()) r = std::random_device{}();
  fs::path p = fs::temp_directory_path() / ("trvtest-" + std::to_string(r));
  fs::create_directories(p);
  // u8string yields char8_t text, so its bytes are reinterpreted as a char string to keep the path
  // in UTF-8.
  path_ = reinterpret_cast<const char*>(p.u8string().c_str());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(fs::u8path(path_), ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + Env::Default()->PathSeparator() + name; }

}  // namespace trv::testing
