#include "common/archive-lock.h"

namespace trv {

namespace {

// How often a path given another file while it was being locked is opened
// again before the run gives up.
constexpr int kReopenAttempts = 8;

}  // namespace

Status LockNamed(Env* env, File* file, const std::string& path, LockOutcome* outcome) {
  bool locked = false;
  Status s = file->TryLockExclusive(&locked);
  if (!s.ok()) return s;
  if (!locked) {
    *outcome = LockOutcome::kInUse;
    return Status::OK();
  }
  FileId held, named;
  s = file->GetId(&held);
  if (!s.ok()) return s;
  s = env->GetFileId(path, &named);
  if (s.IsNotFound()) {
    *outcome = LockOutcome::kMoved;
    return Status::OK();
  }
  if (!s.ok()) return s;
  bool unknown = held.index == 0 && named.index == 0;
  *outcome = unknown || held == named ? LockOutcome::kLocked : LockOutcome::kMoved;
  return Status::OK();
}

namespace {

// Whether the lock of the file at `path` is held by another run, for an
// open for writing that failed: on Windows a run writing the file shares it
// for reading only, so that another open for writing meets a sharing
// violation, not the lock. Read-only opens share writing and reach it.
bool HeldByAnotherRun(Env* env, const std::string& path) {
  std::unique_ptr<File> f;
  if (!env->OpenFile(path, OpenMode::kRead, &f).ok()) return false;
  bool locked = false;
  bool held = f->TryLockExclusive(&locked).ok() && !locked;
  f->Close().IgnoreError();  // only read
  return held;
}

}  // namespace

Status OpenLocked(Env* env, const std::string& path, OpenMode mode, std::unique_ptr<File>* file, bool* in_use) {
  *in_use = false;
  for (int attempt = 0;; ++attempt) {
    Status s = env->OpenFile(path, mode, file);
    if (!s.ok() && !s.IsNotFound() && mode != OpenMode::kRead && HeldByAnotherRun(env, path)) {
      *in_use = true;
      return Status::OK();
    }
    if (!s.ok()) return s;
    LockOutcome outcome = LockOutcome::kInUse;
    s = LockNamed(env, file->get(), path, &outcome);
    if (s.ok() && outcome == LockOutcome::kLocked) return s;
    (*file)->Close().IgnoreError();  // nothing was written through it
    file->reset();
    if (!s.ok()) return s;
    if (outcome == LockOutcome::kInUse) {
      *in_use = true;
      return Status::OK();
    }
    if (attempt + 1 == kReopenAttempts) {
      return Status::Error("open " + path + ": plik był raz po raz zastępowany innym w trakcie zakładania blokady");
    }
  }
}

std::string ArchiveInUseText(const std::string& path) {
  return "Plik archiwum " + path +
         " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub journcheck";
}

}  // namespace trv
