#include "common/pending-target.h"

#include "common/archive-lock.h"
#include "common/logger.h"
#include "common/path-parts.h"
#include "common/sibling-name.h"

namespace trv {

namespace {

constexpr char kTempSuffix[] = ".tmp";

char Separator() { return Env::Default()->PathSeparator(); }

}  // namespace

bool IsPendingFileName(const std::string& base, const std::string& name) {
  return IsSiblingName(base, name, kTempSuffix);
}

namespace {

// Removes the leftovers of killed runs for the target; one that cannot be
// removed stays (it is reported where it is met) without failing the run.
void RemoveLeftovers(const std::string& target) {
  Env* env = Env::Default();
  for (const std::string& path : PendingTarget::Leftovers(target)) {
    std::unique_ptr<File> f;
    bool in_use = false;
    // Locked again while removed: a run that took it up meanwhile keeps it.
    Status s = OpenLocked(env, path, OpenMode::kRead, &f, &in_use);
    if (!s.ok() || in_use) continue;
    s = env->RemoveFile(path);
    f->Close().IgnoreError();  // only read
    if (s.ok()) {
      LogWarning("Usunięto pozostałość przerwanego zapisu", {{"filename", path}, {"target", target}});
    } else {
      LogWarning("Nie można usunąć pozostałości przerwanego zapisu", {{"filename", path}, {"error", s.message()}});
    }
  }
}

}  // namespace

std::vector<std::string> PendingTarget::Leftovers(const std::string& target) {
  Env* env = Env::Default();
  std::vector<std::string> out;
  std::string folder = FolderOfPath(target, Separator());
  std::string base = BaseNameOfPath(target, Separator());
  std::vector<std::string> names;
  if (base.empty() || !env->ListDir(folder, &names).ok()) return out;
  for (const std::string& name : names) {
    if (!IsPendingFileName(base, name)) continue;
    std::string path = JoinPath(folder, name, Separator());
    std::unique_ptr<File> f;
    if (!env->OpenFile(path, OpenMode::kRead, &f).ok()) continue;
    bool locked = false;
    if (f->TryLockExclusive(&locked).ok() && locked) out.push_back(path);
    f->Close().IgnoreError();  // only read
  }
  return out;
}

Status PendingTarget::Create() {
  Env* env = Env::Default();
  RemoveLeftovers(target_);
  Status s;
  for (int attempt = 0; attempt < 8; ++attempt) {
    s = MakeSiblingName(env, target_, kTempSuffix, &path_);
    if (!s.ok()) return s;
    s = env->OpenFile(path_, OpenMode::kCreateExclusive, &file_);
    if (!s.ok()) {
      if (!env->Stat(path_, nullptr, nullptr).ok()) break;  // not a name clash
      continue;
    }
    // Another run that looked at the new file for a leftover in the moment
    // before the lock may hold or have removed it: a fresh name then.
    LockOutcome outcome = LockOutcome::kInUse;
    s = LockNamed(env, file_.get(), path_, &outcome);
    if (s.ok() && outcome == LockOutcome::kLocked) return s;
    file_->Close().IgnoreError();  // nothing written yet
    file_.reset();
    if (!s.ok()) break;
  }
  // An error names the target, not the temporary file the user never asked
  // for.
  std::string message = s.ok() ? "open " + target_ + ": plik tymczasowy zajęty" : s.message();
  for (size_t at = path_.empty() ? std::string::npos : message.find(path_); at != std::string::npos;
       at = message.find(path_, at + target_.size())) {
    message.replace(at, path_.size(), target_);
  }
  path_.clear();
  return Status::WithCode(s.ok() ? Status::Code::kError : s.code(), message);
}

Status PendingTarget::Finish() { return file_->Sync(); }

Status PendingTarget::Rename(bool replace) {
  Env* env = Env::Default();
  // Renamed while still open and locked: no other run takes it for a
  // leftover on the way.
  Status s = replace ? env->RenameFile(path_, target_) : env->RenameNoReplace(path_, target_);
  if (!s.ok()) return s;
  path_.clear();
  Status c = file_->Close();
  file_.reset();
  // The copy is complete under its name; a folder that cannot be synced
  // changes nothing about that, and the data was synced before the rename.
  env->SyncDir(FolderOfPath(target_, env->PathSeparator())).IgnoreError();
  c.IgnoreError();
  return Status::OK();
}

Status PendingTarget::Replace() { return Rename(true); }

Status PendingTarget::Place() { return Rename(false); }

void PendingTarget::Discard() {
  // Best effort: the error that led here is the one reported; a temporary
  // file left behind is a leftover beside an untouched target, removed by
  // the next run for the target. Removed while still locked.
  if (!path_.empty()) {
    Env::Default()->RemoveFile(path_).IgnoreError();
    path_.clear();
  }
  if (file_) {
    file_->Close().IgnoreError();
    file_.reset();
  }
}

Status CheckTarget(const std::string& target, bool overwrite, bool* exists) {
  bool is_dir = false;
  Status s = Env::Default()->Stat(target, nullptr, &is_dir);
  *exists = s.ok();
  if (!s.ok() && !s.IsNotFound()) {
    LogWarning(Format("File access error: %s", target.c_str()));
    return s;
  }
  if (!*exists) return Status::OK();
  if (!overwrite) {
    LogWarning(Format("Overwrite disabled for file: %s", target.c_str()));
    return Status::Error(Format("Nie zezwolono na nadpisanie pliku docelowego %s", target.c_str()));
  }
  if (is_dir) {
    LogWarning(Format("Failed to remove file: %s", target.c_str()));
    return Status::Error("remove " + target + ": is a directory");
  }
  return Status::OK();
}

}  // namespace trv
