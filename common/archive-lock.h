// The lock that the package's programs hold on an archive, and on a file
// written to become one, for as long as they read or write it.
//
// A lock is taken on an open file, and a path may be given a new file
// between the open and the lock (journrezip renames its copy into place,
// a technician restores a backup). So a lock counts only once the path is
// seen to name the locked file still; otherwise the path is opened again.
// A lock cannot tell who holds it: the text for a held lock names every
// program that takes it.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "platform/env.h"

namespace trv {

enum class LockOutcome {
  kLocked,  // locked, and the path names the locked file
  kInUse,   // another run holds the lock; nothing was taken
  kMoved,   // locked, but the path now names another file or nothing
};

// Takes the lock on `file` without waiting and checks that `path` still
// names it. A file system without stable file numbers cannot tell: its
// file is taken as still named.
Status LockNamed(Env* env, File* file, const std::string& path, LockOutcome* outcome);

// Opens `path` in `mode` (an existing file) and locks it as LockNamed does,
// opening it again while the path is given another file meanwhile.
// *in_use is true, with *file empty, when another run holds the lock (also
// when that run's open keeps this one from opening the file for writing).
// NotFound when the path names nothing (also when its file went away
// before it could be locked).
Status OpenLocked(Env* env, const std::string& path, OpenMode mode, std::unique_ptr<File>* file, bool* in_use);

// "Plik archiwum <path> jest właśnie używany przez inne uruchomienie
// journfetch, journrezip lub journcheck": what every program says of an
// archive whose lock another run holds.
std::string ArchiveInUseText(const std::string& path);

}  // namespace trv
