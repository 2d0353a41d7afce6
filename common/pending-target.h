// A new file written under a temporary name beside its target and renamed
// to the target only once complete and on disk.
//
// The temporary file ("<target>.<8 hex digits>.tmp") is locked as an
// archive is locked from its creation until it is renamed or removed, so a
// run that finds one unlocked knows that the run that wrote it was killed:
// Create removes such leftovers of the same target first. A leftover is
// removed by its name only, never emptied or written: one killed inside a
// rename that links the new name before it unlinks the old one is a second
// name of the target itself (it then looks locked while the target is
// held, and is told by its identity).
#pragma once

#include <memory>
#include <string>
#include <vector>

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

  // Removes the unlocked leftovers of killed runs for the same target, then
  // creates and locks the temporary file (read and write for everyone, as
  // far as the file system allows), never one that exists already.
  Status Create();

  // The temporary file while it is open.
  File* file() { return file_.get(); }

  // Puts the written bytes on the disk; the file stays open and locked.
  Status Finish();

  // Renames the finished file to the target, replacing a file there (which
  // the caller holds locked), closes it and syncs the target's folder. A
  // folder that cannot be synced is an error (SyncFolderOfRenamed's) with
  // the target in place: placed() tells.
  Status Replace();

  // As Replace, but only when nothing is at the target: Status::Exists,
  // with the temporary file kept for Discard, when something is.
  Status Place();

  // True once the file has the target's name.
  bool placed() const { return placed_; }

  // Removes and closes the temporary file; failures are ignored.
  void Discard();

  // The temporary files of killed runs for `target` in its folder: names of
  // the pattern above whose files nobody holds locked.
  static std::vector<std::string> Leftovers(const std::string& target);

 private:
  Status Rename(bool replace);

  std::string target_;
  std::string path_;  // the temporary file while it exists
  std::unique_ptr<File> file_;
  bool placed_ = false;
};

// Flushes the folder of `path`, a file that has just been given its name,
// so that the name survives a power loss. A folder that cannot be synced is
// logged as a warning naming it, and returned as an error whose Polish text
// says that the file is complete under its name but the name may not
// survive a power loss.
Status SyncFolderOfRenamed(Env* env, const std::string& path);

// True when `name` is a temporary file's name for a target named
// `target_base`: "<target_base>.<8 lower-case hex digits>.tmp".
bool IsPendingFileName(const std::string& target_base, const std::string& name);

// Examines a target before a new file is written for it: an error when it
// cannot be examined, exists without `overwrite` ("Nie zezwolono na
// nadpisanie pliku docelowego <target>"), or is a folder. *exists tells
// whether it is there.
Status CheckTarget(const std::string& target, bool overwrite, bool* exists);

}  // namespace trv
