// A fresh folder under the system's temporary folder, removed at the end.
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"

namespace trv {

class TempDir {
 public:
  // The name is "trv-test-" and eight hex digits, one from the low four bits of each random byte.
  // std::random_device fills the bytes when SecureRandom fails.
  TempDir() {
    uint8_t r[8];
    if (!Env::Default()->SecureRandom(r, sizeof r).ok()) {
      std::random_device rd;
      for (uint8_t& b : r) b = static_cast<uint8_t>(rd());
    }
    std::string name = "trv-test-";
    for (uint8_t b : r) name += "0123456789abcdef"[b & 15];
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  // The error_code form keeps the destructor from throwing; a failed removal leaves the folder
  // behind.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Returns the UTF-8 bytes in a plain std::string, which callers pass back through u8path.
  std::string path() const {
    std::u8string u = path_.u8string();
    return std::string(u.begin(), u.end());
  }
  std::filesystem::path fs() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace trv
