#include "common/pending-target.h"

#include <cinttypes>
#include <cstdio>

#include "common/logger.h"

namespace trv {

namespace {

std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of(Env::Default()->PathSeparator() == '\\' ? "\\/:" : "/");
  if (cut == std::string::npos) return ".";
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

}  // namespace

Status PendingTarget::Create() {
  Env* env = Env::Default();
  Status s;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t r = 0;
    s = env->SecureRandom(&r, sizeof r);
    if (!s.ok()) return s;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08" PRIx32 ".tmp", r);
    path_ = target_ + suffix;
    s = env->OpenFile(path_, OpenMode::kCreateExclusive, &file_);
    if (s.ok()) return s;
    if (!env->Stat(path_, nullptr, nullptr).ok()) break;  // not a name clash
  }
  // An error names the target, not the temporary file the user never asked
  // for.
  std::string message = s.message();
  for (size_t at = path_.empty() ? std::string::npos : message.find(path_); at != std::string::npos;
       at = message.find(path_, at + target_.size())) {
    message.replace(at, path_.size(), target_);
  }
  path_.clear();
  return Status::WithCode(s.code(), message);
}

Status PendingTarget::Finish() {
  Status s = file_->Sync();
  Status c = file_->Close();
  file_.reset();
  return s.ok() ? c : s;
}

Status PendingTarget::Replace() {
  Env* env = Env::Default();
  Status s = env->RenameFile(path_, target_);
  if (!s.ok()) return s;
  path_.clear();
  // The copy is complete under its name; a folder that cannot be synced
  // changes nothing about that.
  env->SyncDir(FolderOf(target_)).IgnoreError();
  return Status::OK();
}

void PendingTarget::Discard() {
  // Best effort: the error that led here is the one reported; a temporary
  // file left behind is a leftover beside an untouched target.
  if (file_) {
    file_->Close().IgnoreError();
    file_.reset();
  }
  if (!path_.empty()) {
    Env::Default()->RemoveFile(path_).IgnoreError();
    path_.clear();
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
