// The one temporary folder of the tests: a fresh empty folder under the
// system's temporary folder, removed with its content when the object goes.
#pragma once

#include <string>

namespace trv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder's UTF-8 path.
  const std::string& path() const { return path_; }
  // path() joined with a name by the platform's separator.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace trv::testing
