#include "readout/archive-file.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "common/archive-lock.h"
#include "common/logger.h"
#include "common/path-parts.h"
#include "common/sibling-name.h"
#include "readout/recovery.h"

namespace trv {

namespace {

constexpr char kRecordSuffix[] = ".odzysk";
constexpr char kNewSuffix[] = ".nowy";
// How often a new archive's file is taken up again when it was locked or
// replaced in the moment between its creation and its lock.
constexpr int kNewFileAttempts = 8;
// The pause before that, while a run that looked at it lets it go.
constexpr int64_t kNewFileRetryMillis = 50;
// How often the archive's path is examined again when it changes between
// two steps of the opening.
constexpr int kOpenAttempts = 8;

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string Num(uint64_t v) { return std::to_string(v); }

Status ReadWhole(Env* env, const std::string& path, std::string* bytes) {
  std::unique_ptr<File> f;
  Status s = env->OpenFile(path, OpenMode::kRead, &f);
  if (!s.ok()) return s;
  // A record is 49 bytes; anything longer is not one.
  bytes->assign(128, '\0');
  size_t got = 0;
  s = f->ReadAt(0, bytes->data(), bytes->size(), &got);
  f->Close().IgnoreError();  // only read
  bytes->resize(got);
  return s;
}

}  // namespace

ArchiveFile::ArchiveFile(Env* env) : env_(env) {}

ArchiveFile::~ArchiveFile() { Close(); }

std::string ArchiveFile::RecordPath(const std::string& archive_path) { return RecoveryRecordPath(archive_path); }

std::string ArchiveFile::NewArchivePath(const std::string& archive_path) { return archive_path + kNewSuffix; }

std::string ArchiveFile::Folder(const std::string& path) const { return FolderOfPath(path, env_->PathSeparator()); }

Status ArchiveFile::Open(const std::string& path, Failure* failure) {
  path_ = path;
  *failure = Failure::kNone;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool missing = false;
    Status s = OpenExisting(failure, &missing);
    if (!missing) return s;
    bool retry = false;
    s = OpenNew(failure, &retry);
    if (!retry) return s;
  }
  *failure = Failure::kOpen;
  return Status::Error("open " + path_ + ": plik był raz po raz zastępowany innym w trakcie otwierania");
}

Status ArchiveFile::OpenExisting(Failure* failure, bool* missing) {
  *missing = false;
  bool in_use = false;
  Status s = OpenLocked(env_, path_, OpenMode::kReadWrite, &file_, &in_use);
  if (s.IsNotFound()) {
    *missing = true;
    return Status::OK();
  }
  if (!s.ok()) {
    *failure = Failure::kOpen;
    return s;
  }
  if (in_use) {
    // Another run holds the archive: leave everything as it is.
    *failure = Failure::kLocked;
    return Status::Error("locked");
  }
  state_ = State::kExisting;
  // A file system without stable file numbers gives 0; such an identity
  // tells nothing.
  id_known_ = file_->GetId(&id_).ok() && id_.index != 0;
  std::string real;
  real_path_ = env_->CanonicalPath(path_, &real).ok() ? real : path_;
  record_path_ = RecordPath(real_path_);
  s = Recover();
  uint64_t size = 0;
  if (s.ok()) s = file_->Size(&size);
  if (!s.ok()) {
    *failure = Failure::kOpen;
    Close();
    return s;
  }
  if (size == 0) {
    // An empty file holds nothing to lose (an older version's first readout
    // stopped before its record was complete leaves one): it is removed,
    // still locked, and the archive written anew under its own name.
    s = env_->RemoveFile(path_);
    Close();
    if (!s.ok() && !s.IsNotFound()) {
      *failure = Failure::kOpen;
      return s;
    }
    LogWarning("Usunięto pusty plik archiwum; archiwum zostanie zapisane od nowa", {{"archive", path_}});
    *missing = true;
    return Status::OK();
  }
  RemoveNewLeftover();
  return Status::OK();
}

void ArchiveFile::RemoveNewLeftover() {
  std::string leftover = NewArchivePath(real_path_);
  if (!env_->Stat(leftover, nullptr, nullptr).ok()) return;
  std::unique_ptr<File> f;
  bool in_use = false;
  // A first readout still writing it (it began before this archive
  // appeared) holds it: that run keeps its archive beside this one.
  if (!OpenLocked(env_, leftover, OpenMode::kRead, &f, &in_use).ok() || in_use) return;
  uint64_t size = 0;
  f->Size(&size).IgnoreError();  // only for the log
  Status s = env_->RemoveFile(leftover);
  f->Close().IgnoreError();  // only read
  if (s.ok()) {
    LogWarning("Usunięto pozostałość nieukończonego pierwszego odczytu archiwum",
               {{"archive", path_}, {"filename", leftover}, {"size", size}});
  } else {
    LogWarning("Nie można usunąć pozostałości nieukończonego pierwszego odczytu archiwum",
               {{"archive", path_}, {"filename", leftover}, {"error", s.message()}});
  }
}

void ArchiveFile::RemoveStaleRecords() {
  // A recovery record beside an archive that does not exist was written for
  // a file that is gone: it is never applied to the new one.
  for (const std::string& rp : {record_path_, RecordPath(path_)}) {
    if (!env_->Stat(rp, nullptr, nullptr).ok()) continue;
    Status s = env_->RemoveFile(rp);
    if (s.ok()) {
      LogWarning("Usunięto nieaktualny plik odzyskiwania",
                 {{"archive", path_}, {"record", rp}, {"reason", "archiwum nie istnieje"}});
    }
  }
}

Status ArchiveFile::EmptyLeftover() {
  // Nobody holds it: a first readout that was killed left it. It never
  // stood for the archive; what it holds is still on the device.
  uint64_t size = 0;
  Status s = file_->Size(&size);
  if (s.ok() && size > 0) s = file_->Truncate(0);
  if (s.ok() && size > 0) s = file_->Sync();
  if (!s.ok()) return s;
  if (size > 0) {
    LogWarning("Usunięto pozostałość nieukończonego pierwszego odczytu archiwum",
               {{"archive", path_}, {"filename", new_path_}, {"size", size}});
  }
  return Status::OK();
}

Status ArchiveFile::OpenNew(Failure* failure, bool* retry) {
  *retry = false;
  // The archive does not exist yet: its folder is spelt as the file system
  // spells it.
  char sep = env_->PathSeparator();
  real_path_ = JoinPath(RealPath(Folder(path_)), BaseNameOfPath(path_, sep), sep);
  record_path_ = RecordPath(real_path_);
  new_path_ = NewArchivePath(real_path_);
  RemoveStaleRecords();
  for (int attempt = 0; attempt < kNewFileAttempts; ++attempt) {
    Status s = env_->OpenFile(new_path_, OpenMode::kCreateExclusive, &file_);
    bool fresh = s.ok();
    if (fresh) {
      LockOutcome outcome = LockOutcome::kInUse;
      s = LockNamed(env_, file_.get(), new_path_, &outcome);
      if (s.ok() && outcome != LockOutcome::kLocked) {
        // Taken up by another run in the moment before the lock: looked at
        // for a leftover (it lets go at once), or another first readout of
        // the archive (which goes on with it).
        file_->Close().IgnoreError();  // nothing written
        file_.reset();
        if (outcome == LockOutcome::kInUse) env_->SleepMillis(kNewFileRetryMillis);
        continue;
      }
    } else if (env_->Stat(new_path_, nullptr, nullptr).ok()) {
      bool in_use = false;
      s = OpenLocked(env_, new_path_, OpenMode::kReadWrite, &file_, &in_use);
      if (s.IsNotFound()) continue;
      if (s.ok() && in_use) {
        // Another first readout of this archive is writing it.
        *failure = Failure::kLocked;
        return Status::Error("locked");
      }
    }
    if (!s.ok()) {
      if (file_) file_->Close().IgnoreError();  // nothing written
      file_.reset();
      *failure = Failure::kCreate;
      return s;
    }
    state_ = State::kNew;
    id_known_ = false;
    if (!fresh) {
      s = EmptyLeftover();
      if (!s.ok()) {
        *failure = Failure::kCreate;
        Close();
        return s;
      }
    }
    // A first readout that finished meanwhile put the archive in place:
    // this readout continues it instead.
    if (env_->Stat(path_, nullptr, nullptr).ok()) {
      Close();
      *retry = true;
      return Status::OK();
    }
    return Status::OK();
  }
  *failure = Failure::kLocked;
  return Status::Error("locked");
}

std::string ArchiveFile::RealPath(const std::string& path) const {
  std::string r;
  return env_->CanonicalPath(path, &r).ok() ? r : path;
}

std::vector<std::string> ArchiveFile::OtherRecords(const std::vector<std::string>& own_real) const {
  char sep = env_->PathSeparator();
  std::vector<std::string> folders = {Folder(record_path_)};
  std::string given_folder = RealPath(Folder(path_));
  if (given_folder != folders[0]) folders.push_back(given_folder);
  std::vector<std::string> others;
  for (const std::string& folder : folders) {
    std::vector<std::string> names;
    if (!env_->ListDir(folder, &names).ok()) continue;
    for (const std::string& name : names) {
      if (!EndsWith(name, kRecordSuffix)) continue;
      std::string p = RealPath(JoinPath(folder, name, sep));
      if (std::find(own_real.begin(), own_real.end(), p) == own_real.end() &&
          std::find(others.begin(), others.end(), p) == others.end()) {
        others.push_back(p);
      }
    }
  }
  return others;
}

Status ArchiveFile::Recover() {
  // The record under this archive's own names first, then records of the
  // same file under other names in its folders, each under one spelling.
  std::vector<std::string> own = {record_path_};
  if (RecordPath(path_) != record_path_) own.push_back(RecordPath(path_));
  std::vector<std::string> own_real;
  for (const std::string& p : own) own_real.push_back(RealPath(p));
  std::vector<std::string> others = OtherRecords(own_real);

  struct Found {
    std::string bytes;
    uint64_t length = 0;
    std::string path;
  };
  std::vector<Found> found;
  for (size_t i = 0; i < own.size() + others.size(); i++) {
    bool is_own = i < own.size();
    const std::string& rp = is_own ? own[i] : others[i - own.size()];
    std::string bytes;
    Status s = ReadWhole(env_, rp, &bytes);
    if (s.IsNotFound()) continue;
    if (!s.ok()) {
      if (is_own) return s;
      continue;
    }
    RecoveryRecord rec;
    bool decoded = rec.DecodeFrom(bytes);
    // Another name's record is this file's only when it names this file;
    // whether its bytes are still there decides the plan.
    if (!is_own && !(decoded && rec.has_identity && id_known_ && rec.id == id_)) continue;
    found.push_back({std::move(bytes), decoded ? rec.length : 0, rp});
  }
  // Later writes lie behind earlier ones: undo the longest length first.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.length > b.length; });
  for (const Found& f : found) {
    Status s = Apply(f.bytes, f.path);
    if (!s.ok()) return s;
    s = env_->RemoveFile(f.path);
    if (!s.ok() && !s.IsNotFound()) return s;
  }
  if (!found.empty()) return env_->SyncDir(Folder(record_path_));
  return Status::OK();
}

Status ArchiveFile::Apply(const std::string& record, const std::string& record_path) {
  RecoveryPlan plan;
  Status s = PlanRecovery(file_.get(), id_known_ ? &id_ : nullptr, record, &plan);
  if (!s.ok()) return s;
  std::string lengths = Num(plan.size) + " -> " + Num(plan.length);
  switch (plan.action) {
    case RecoveryAction::kRemoveRecord:
      if (!plan.why.empty()) {
        LogWarning("Usunięto nieaktualny plik odzyskiwania",
                   {{"archive", path_}, {"record", record_path}, {"reason", plan.why}});
      }
      return Status::OK();
    case RecoveryAction::kKeepAppend:
      LogWarning("Zachowano dane dopisane przez ukończony odczyt",
                 {{"archive", path_}, {"record", record_path}, {"length", Num(plan.length) + " -> " + Num(plan.size)}});
      return Status::OK();
    case RecoveryAction::kSetAsideAndCut: {
      // Not provably this readout's own unfinished write: its bytes are
      // kept in a side file before the archive goes back to its length.
      std::string side;
      s = WriteSideFile(env_, file_.get(), real_path_, plan.length, plan.size, &side);
      if (!s.ok()) return s;
      side_file_ = side;
      LogWarning(
          "Dane dopisane za zapisaną długością archiwum nie dają się odczytać w całości; odłożono je do pliku " + side,
          {{"archive", path_}, {"filename", side}, {"record", record_path}, {"length", lengths}});
      break;
    }
    case RecoveryAction::kCutUnfinished:
      break;
  }
  s = file_->Truncate(plan.length);
  if (s.ok()) s = file_->Sync();
  if (!s.ok()) return s;
  recovery_note_ = lengths;
  return Status::OK();
}

Status ArchiveFile::WriteRecord(uint64_t length) {
  RecoveryRecord rec;
  rec.length = length;
  rec.has_identity = id_known_;
  rec.id = id_;
  rec.has_tail = true;
  Status s = TailChecksum(file_.get(), length, &rec.tail);
  if (!s.ok()) return s;
  std::string bytes = rec.Encode();
  std::unique_ptr<File> rf;
  s = env_->OpenFile(record_path_, OpenMode::kCreateTruncate, &rf);
  if (s.ok()) s = rf->Write(bytes.data(), bytes.size());
  if (s.ok()) s = rf->Sync();
  if (rf) {
    Status c = rf->Close();
    if (s.ok()) s = c;
  }
  if (s.ok()) s = env_->SyncDir(Folder(record_path_));
  return s;
}

Status ArchiveFile::RemoveRecord() {
  Status s = env_->RemoveFile(record_path_);
  if (!s.ok() && !s.IsNotFound()) return s;
  return env_->SyncDir(Folder(record_path_));
}

Status ArchiveFile::BeginWrite() {
  assert(state_ != State::kClosed && state_ != State::kCommitted && "BeginWrite of an archive not open for writing");
  if (state_ != State::kExisting) return Status::OK();
  Status s = file_->Size(&old_length_);
  if (!s.ok()) return s;
  s = WriteRecord(old_length_);
  if (!s.ok()) {
    // Nothing is appended yet, so a record left behind names the archive's
    // present length: acting on it later cuts nothing.
    env_->RemoveFile(record_path_).IgnoreError();
    return s;
  }
  state_ = State::kAppending;
  return Status::OK();
}

Status ArchiveFile::CommitNew() {
  Status s = file_->Sync();
  if (!s.ok()) return s;
  s = env_->RenameNoReplace(new_path_, real_path_);
  if (s.ok()) {
    state_ = State::kCommitted;
    // The archive is whole on disk under its name; a folder that cannot be
    // synced changes nothing about that.
    env_->SyncDir(Folder(real_path_)).IgnoreError();
    return Status::OK();
  }
  if (!s.IsExists()) return s;
  // A file appeared under the archive's name while this readout ran: it is
  // left as it is, and this archive is kept beside it.
  std::string kept;
  for (int attempt = 0; attempt < 8; ++attempt) {
    s = MakeSiblingName(env_, real_path_, ".zip", &kept);
    if (!s.ok()) break;
    s = env_->RenameNoReplace(new_path_, kept);
    if (!s.IsExists()) break;
  }
  std::string text = "Plik archiwum " + path_ + " pojawił się w trakcie odczytu i pozostawiono go bez zmian; ";
  if (!s.ok()) {
    text += "odczytanych plików nie zapisano: " + s.message();
    LogError(text, {{"archive", path_}});
    return Status::Error(text);
  }
  state_ = State::kCommitted;
  env_->SyncDir(Folder(real_path_)).IgnoreError();  // as above
  text += "odczytane pliki zapisano w archiwum " + kept;
  LogError(text, {{"archive", path_}, {"filename", kept}});
  return Status::Error(text);
}

Status ArchiveFile::Commit() {
  assert(state_ != State::kClosed && "Commit of a closed archive");
  if (state_ == State::kNew) return CommitNew();
  if (state_ != State::kAppending) return Status::OK();
  Status s = file_->Sync();
  if (!s.ok()) return s;
  // Another program may have put a file in its place that ignored the lock
  // (or while letting go of it): what was appended is then not in the folder.
  FileId held, named;
  if (file_->GetId(&held).ok() && held.index != 0) {
    s = env_->GetFileId(path_, &named);
    if (s.IsNotFound() || (s.ok() && named.index != 0 && !(named == held))) {
      return Status::Error("plik archiwum " + path_ + " zastąpiono w trakcie odczytu innym plikiem");
    }
  }
  state_ = State::kCommitted;
  s = RemoveRecord();
  if (s.ok()) return s;
  LogWarning("Nie można usunąć pliku " + record_path_, {{"error", s.message()}});
  // A record left with the old length would make the next run check the
  // append before keeping it; one with the committed length cannot undo
  // anything at all.
  uint64_t size = 0;
  Status w = file_->Size(&size);
  if (w.ok()) w = WriteRecord(size);
  if (w.ok()) {
    LogWarning("Zapisano w pliku " + record_path_ + " długość zapisanego archiwum", {{"length", Num(size)}});
    return Status::OK();
  }
  LogError("Nie można zapisać pliku " + record_path_, {{"error", w.message()}});
  return Status::Error("Archiwum zostało zapisane, ale nie można usunąć pliku " + record_path_ + ": " + s.message());
}

void ArchiveFile::Rollback() {
  if (state_ != State::kAppending || !file_) return;
  state_ = State::kExisting;
  Status s = file_->Truncate(old_length_);
  if (s.ok()) s = file_->Sync();
  if (s.ok()) s = RemoveRecord();
  if (!s.ok()) {
    // The record stays; the next readout restores the length.
    LogError("Nie można przywrócić pliku archiwum", {{"archive", path_}, {"error", s.message()}});
  }
}

void ArchiveFile::Close() {
  if (!file_) {
    state_ = State::kClosed;
    return;
  }
  Rollback();
  // A new archive never committed goes, removed while still locked; what
  // was committed is synced already, and what was appended is rolled back.
  if (state_ == State::kNew) env_->RemoveFile(new_path_).IgnoreError();  // best effort, nothing to tell
  file_->Close().IgnoreError();
  file_.reset();
  state_ = State::kClosed;
}

}  // namespace trv
