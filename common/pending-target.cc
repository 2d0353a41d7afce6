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

// Removes the name of one leftover; `links` is the number of names its
// file had. Only the name ever goes: the file keeps its other names whole.
void RemoveLeftoverName(Env* env, const std::string& path, const std::string& target, uint32_t links) {
  Status s = env->RemoveFile(path);
  if (!s.ok()) {
    LogWarning("Nie można usunąć pozostałości przerwanego zapisu", {{"filename", path}, {"error", s.message()}});
  } else if (links > 1) {
    LogWarning(
        "Usunięto nazwę pozostałości przerwanego zapisu; ten sam plik ma jeszcze inną nazwę, więc jego zawartości "
        "nie zmieniono",
        {{"filename", path}, {"target", target}, {"links", links}});
  } else {
    LogWarning("Usunięto pozostałość przerwanego zapisu", {{"filename", path}, {"target", target}});
  }
}

// Removes the leftovers of killed runs for the target; one that cannot be
// removed stays (it is reported where it is met) without failing the run.
void RemoveLeftovers(const std::string& target) {
  Env* env = Env::Default();
  for (const std::string& path : PendingTarget::Leftovers(target)) {
    // A second name of the target, which a rename killed between its link
    // and its unlink left: the target keeps the file.
    if (NameOneFile(env, path, target)) {
      RemoveLeftoverName(env, path, target, 2);
      continue;
    }
    std::unique_ptr<File> f;
    bool in_use = false;
    // Locked again while removed: a run that took it up meanwhile keeps it.
    Status s = OpenLocked(env, path, OpenMode::kRead, &f, &in_use);
    if (!s.ok() || in_use) continue;
    uint32_t links = 1;
    f->LinkCount(&links).IgnoreError();  // only for the log: the name alone goes either way
    RemoveLeftoverName(env, path, target, links);
    f->Close().IgnoreError();  // only read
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
    // Held through the target's own name (by this run, or by a readout of
    // the target), it is still nobody's copy in progress.
    if (NameOneFile(env, path, target)) {
      out.push_back(path);
      continue;
    }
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
  placed_ = true;
  // The data was synced before the rename: what is left to reach the disk
  // is the folder's new name.
  file_->Close().IgnoreError();
  file_.reset();
  return SyncFolderOfRenamed(env, target_);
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

Status SyncFolderOfRenamed(Env* env, const std::string& path) {
  std::string folder = FolderOfPath(path, env->PathSeparator());
  Status s = env->SyncDir(folder);
  if (s.ok()) return s;
  LogWarning(
      "Nie można zapisać na dysku zmian w katalogu po nadaniu nazwy plikowi; nowa nazwa może nie przetrwać "
      "utraty zasilania",
      {{"folder", folder}, {"filename", path}, {"error", s.message()}});
  return Status::Error("Plik " + path + " zapisano w całości, ale nie można zapisać na dysku zmian w katalogu " +
                       folder + " (" + s.message() +
                       "), więc jego nazwa może nie przetrwać utraty zasilania; sprawdź dysk i uruchom program "
                       "ponownie");
}

}  // namespace trv
