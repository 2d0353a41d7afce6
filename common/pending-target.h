// A new file written under a temporary name beside its target and renamed
// over the target only once complete and on disk.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "platform/env.h"

namespace trv {

class PendingTarget {
 public:
  explicit PendingTarget(std::string target) : target_(std::move(target)) {}
  // Removes the temporary file unless it was renamed.
  ~PendingTarget() { Discard(); }
  PendingTarget(const PendingTarget&) = delete;
  PendingTarget& operator=(const PendingTarget&) = delete;

  // Creates the temporary file ("<target>.<8 hex digits>.tmp"; read and
  // write for everyone, as far as the file system allows), never one that
  // exists already.
  Status Create();

  // The temporary file while it is open.
  File* file() { return file_.get(); }

  // Puts the written bytes on the disk and closes the file.
  Status Finish();

  // Renames the finished file over the target and syncs the target's
  // folder (a folder that cannot be synced is not an error).
  Status Replace();

  // Closes and removes the temporary file; failures are ignored.
  void Discard();

 private:
  std::string target_;
  std::string path_;  // the temporary file while it exists
  std::unique_ptr<File> file_;
};

// Examines a target before a new file is written for it: an error when it
// cannot be examined, exists without `overwrite` ("Nie zezwolono na
// nadpisanie pliku docelowego <target>"), or is a folder. *exists tells
// whether it is there.
Status CheckTarget(const std::string& target, bool overwrite, bool* exists);

}  // namespace trv
