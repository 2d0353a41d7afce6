/*
 * FaultEnv sits in front of CaptureEnv and sends every file-changing Env call, and every call on
 * the files it opens, through Meet. Meet counts the calls that match the plan's kinds and path
 * filter and records each one in the trace. At the counted call numbered plan.at it returns the
 * plan's fault, and Failure turns that fault into the Status the caller sees. Once a kKill fault
 * is met, every later changing call fails, even calls the plan would not count.
 */
#include "tests/support/fault-env.h"

namespace trv::testing {

namespace {

// A value that is not a single kind, such as a combined mask, gives "?".
const char* KindName(FileCall kind) {
  switch (kind) {
    case kCallOpen:
      return "open";
    case kCallRead:
      return "read";
    case kCallWrite:
      return "write";
    case kCallSync:
      return "sync";
    case kCallTruncate:
      return "truncate";
    case kCallRemove:
      return "remove";
    case kCallRename:
      return "rename";
    case kCallSyncDir:
      return "syncdir";
    case kCallLock:
      return "lock";
    default:
      return "?";
  }
}

// Gives messages such as "read <path>: Input/output error", which the tests match by their "<kind>
// " prefix; kNoSpace and kShortWrite share the full-disk text.
Status Failure(Fault f, FileCall kind, const std::string& path) {
  std::string what = std::string(KindName(kind)) + " " + path;
  if (f == Fault::kKill) return Status::Error(what + ": the process was killed");
  if (f == Fault::kNoSpace || f == Fault::kShortWrite) return Status::Error(what + ": No space left on device");
  return Status::Error(what + ": Input/output error");
}

// A file whose calls go through the plan first.
class FaultFile : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> f, FaultEnv* env, std::string path)
      : FileWrapper(std::move(f)), env_(env), path_(std::move(path)) {}

  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    Fault f = env_->Meet(kCallRead, path_);
    // Meet only ever returns kNone or kError for a read: a read is not a changing call, so a kill
    // passes it and a full disk becomes kError; *got is zeroed so the caller sees no bytes.
    if (f == Fault::kError) {
      *got = 0;
      return Failure(f, kCallRead, path_);
    }
    return FileWrapper::ReadAt(offset, buf, n, got);
  }
  Status Write(const void* buf, size_t n) override {
    Fault f = env_->Meet(kCallWrite, path_);
    // With n = 10, five bytes reach the file before the failure; a write of zero or one byte falls
    // through to the next line and fails having written nothing.
    if (f == Fault::kShortWrite && n > 1) {
      FileWrapper::Write(buf, n / 2).IgnoreError();  // what a full disk still took
      return Failure(f, kCallWrite, path_);
    }
    if (f != Fault::kNone) return Failure(f, kCallWrite, path_);
    return FileWrapper::Write(buf, n);
  }
  Status Sync() override {
    return Pass(kCallSync, [&] { return FileWrapper::Sync(); });
  }
  Status Truncate(uint64_t size) override {
    return Pass(kCallTruncate, [&] { return FileWrapper::Truncate(size); });
  }
  // Locks are not changing calls, so a kill never reaches them and only kError fails one.
  Status TryLockExclusive(bool* acquired) override {
    Fault f = env_->Meet(kCallLock, path_);
    if (f == Fault::kError) return Failure(f, kCallLock, path_);
    return FileWrapper::TryLockExclusive(acquired);
  }

 private:
  template <typename Op>
  Status Pass(FileCall kind, Op op) {
    Fault f = env_->Meet(kind, path_);
    // A full disk fails writes; a sync or a truncation meets it as an I/O
    // error.
    if (f != Fault::kNone) return Failure(f == Fault::kKill ? f : Fault::kError, kind, path_);
    return op();
  }

  FaultEnv* env_;
  std::string path_;
};

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kError:
      return "EIO";
    case Fault::kNoSpace:
      return "ENOSPC";
    case Fault::kShortWrite:
      return "short write";
    case Fault::kKill:
      return "kill";
  }
  // Reached only if f holds a value outside the enum.
  return "?";
}

// Without a target the wrapped Env is Env::Default().
FaultEnv::FaultEnv(FaultPlan plan, Env* target) : CaptureEnv(target), plan_(std::move(plan)) {}

std::vector<std::string> FaultEnv::trace() const {
  std::lock_guard<std::mutex> l(mu_);
  return trace_;
}

Fault FaultEnv::Meet(FileCall kind, const std::string& path) {
  // After a kill nothing that changes a file happens any more, counted or not.
  bool changing = (kind & kCallsChanging) != 0;
  // This check comes before counting, so calls made after a kill are neither counted nor traced.
  if (killed_ && changing) return Fault::kKill;
  if ((plan_.calls & kind) == 0 || (plan_.on && !plan_.on(path))) return Fault::kNone;
  // counted_ is incremented before it is compared with plan.at, so at = 1 hits the first matching
  // call and at = 0 is never met.
  int n = ++counted_;
  {
    // mu_ guards trace_ so that trace() may copy it while file calls run on other threads.
    std::lock_guard<std::mutex> l(mu_);
    trace_.push_back(std::string(KindName(kind)) + " " + path);
  }
  if (plan_.fault == Fault::kNone || n != plan_.at) return Fault::kNone;
  met_ = true;
  // A kill met at a read or a lock sets killed_ but lets that call itself pass; only later
  // changing calls fail.
  if (plan_.fault == Fault::kKill) {
    killed_ = true;
    return changing ? Fault::kKill : Fault::kNone;
  }
  // A full disk is met by writes only; every other call meets it as an I/O
  // error.
  if ((plan_.fault == Fault::kNoSpace || plan_.fault == Fault::kShortWrite) && kind != kCallWrite) {
    return Fault::kError;
  }
  return plan_.fault;
}

Status FaultEnv::OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) {
  // Read-only opens are not counted, but the file is still wrapped below, so its reads and locks
  // are counted.
  if (mode != OpenMode::kRead) {
    Fault f = Meet(kCallOpen, path);
    if (f != Fault::kNone) return Failure(f, kCallOpen, path);
  }
  Status s = CaptureEnv::OpenFile(path, mode, file);
  if (s.ok()) *file = std::make_unique<FaultFile>(std::move(*file), this, path);
  return s;
}

Status FaultEnv::RemoveFile(const std::string& path) {
  Fault f = Meet(kCallRemove, path);
  if (f != Fault::kNone) return Failure(f, kCallRemove, path);
  return CaptureEnv::RemoveFile(path);
}

Status FaultEnv::RenameFile(const std::string& from, const std::string& to) {
  // A rename is counted and filtered by its source path, not its destination.
  Fault f = Meet(kCallRename, from);
  if (f != Fault::kNone) return Failure(f, kCallRename, from);
  return CaptureEnv::RenameFile(from, to);
}

Status FaultEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  Fault f = Meet(kCallRename, from);
  if (f != Fault::kNone) return Failure(f, kCallRename, from);
  return CaptureEnv::RenameNoReplace(from, to);
}

Status FaultEnv::SyncDir(const std::string& dir) {
  Fault f = Meet(kCallSyncDir, dir);
  if (f != Fault::kNone) return Failure(f, kCallSyncDir, dir);
  return CaptureEnv::SyncDir(dir);
}

}  // namespace trv::testing
