#include "readout/archive-file.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "common/archive-lock.h"
#include "common/logger.h"
#include "common/path-parts.h"
#include "common/pending-target.h"
#include "common/sibling-name.h"
#include "platform/env-wrapper.h"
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

// The archive's file as the readout writes it: the bytes written from the
// position Begin names on are summed (CRC-32) while they follow each other,
// so that the commit can read them back and compare.
class WriteTrace : public FileWrapper {
 public:
  explicit WriteTrace(std::unique_ptr<File> file) : FileWrapper(std::move(file)) {}

  void Begin(uint64_t at) {
    started_ = true;
    in_order_ = true;
    from_ = next_ = at;
    crc_ = 0;
  }
  // True when every byte written since Begin followed the one before.
  bool in_order() const { return started_ && in_order_; }
  uint64_t from() const { return from_; }
  uint64_t next() const { return next_; }
  uint32_t crc() const { return crc_; }

  Status Write(const void* buf, size_t n) override {
    Status s = FileWrapper::Write(buf, n);
    if (started_ && s.ok() && pos_ == next_) {
      crc_ = static_cast<uint32_t>(crc32_z(crc_, static_cast<const Bytef*>(buf), n));
      next_ += n;
    } else if (started_) {
      in_order_ = false;
    }
    pos_ += n;
    return s;
  }
  Status Seek(uint64_t offset) override {
    Status s = FileWrapper::Seek(offset);
    if (s.ok()) pos_ = offset;
    return s;
  }
  Status SeekEnd(uint64_t* pos) override {
    Status s = FileWrapper::SeekEnd(pos);
    if (s.ok()) pos_ = *pos;
    return s;
  }
  Status Truncate(uint64_t size) override {
    if (started_ && size < next_) in_order_ = false;
    return FileWrapper::Truncate(size);
  }

 private:
  bool started_ = false;
  bool in_order_ = false;
  uint64_t pos_ = 0;  // where the next Write lands
  uint64_t from_ = 0;
  uint64_t next_ = 0;
  uint32_t crc_ = 0;
};

// The bytes of `file` from `from` to `to` as their CRC-32; Corruption when
// the file ends before `to`.
Status SumOf(File* file, uint64_t from, uint64_t to, uint32_t* crc) {
  *crc = 0;
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t at = from; at < to;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at));
    size_t got = 0;
    Status s = file->ReadAt(at, buf.data(), want, &got);
    if (!s.ok()) return s;
    if (got != want) return Status::Corruption("plik jest krótszy niż zapisane dane");
    *crc = static_cast<uint32_t>(crc32_z(*crc, buf.data(), got));
    at += got;
  }
  return Status::OK();
}

}  // namespace

ArchiveFile::ArchiveFile(Env* env) : env_(env) {}

void ArchiveFile::TraceWrites() { file_ = std::make_unique<WriteTrace>(std::move(file_)); }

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
  TraceWrites();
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
  RemoveSideFileLeftovers();
  return Status::OK();
}

namespace {

// Logs the removal of a killed first readout's new archive file: only its
// name went, and a file with other names keeps them and its bytes.
void LogNewLeftoverRemoved(const std::string& archive, const std::string& leftover, const Status& s, uint64_t size,
                           uint32_t links) {
  if (!s.ok()) {
    LogWarning("Nie można usunąć pozostałości nieukończonego pierwszego odczytu archiwum",
               {{"archive", archive}, {"filename", leftover}, {"error", s.message()}});
  } else if (links > 1) {
    LogWarning(
        "Usunięto pozostałość nieukończonego pierwszego odczytu archiwum, tylko jej nazwę: ten sam plik ma jeszcze "
        "inną nazwę (na przykład archiwum, któremu nadano nową nazwę), więc jego zawartości nie zmieniono",
        {{"archive", archive}, {"filename", leftover}, {"size", size}, {"links", links}});
  } else {
    LogWarning("Usunięto pozostałość nieukończonego pierwszego odczytu archiwum",
               {{"archive", archive}, {"filename", leftover}, {"size", size}});
  }
}

}  // namespace

void ArchiveFile::RemoveNewLeftover() {
  std::string leftover = NewArchivePath(real_path_);
  if (!env_->Stat(leftover, nullptr, nullptr).ok()) return;
  // A second name of this very archive: a first readout killed between the
  // two steps of a rename that links the new name before it unlinks the
  // old one. It looks held (this run holds the archive); its name goes, the
  // archive keeps the file.
  FileId other;
  if (id_known_ && env_->GetFileId(leftover, &other).ok() && other == id_) {
    Status s = env_->RemoveFile(leftover);
    if (s.ok()) {
      LogWarning(
          "Usunięto drugą nazwę pliku archiwum, pozostawioną przez przerwaną zmianę nazwy; zawartości archiwum nie "
          "zmieniono",
          {{"archive", path_}, {"filename", leftover}});
    } else {
      LogNewLeftoverRemoved(path_, leftover, s, 0, 2);
    }
    return;
  }
  std::unique_ptr<File> f;
  bool in_use = false;
  // A first readout still writing it (it began before this archive
  // appeared) holds it: that run keeps its archive beside this one.
  if (!OpenLocked(env_, leftover, OpenMode::kRead, &f, &in_use).ok() || in_use) return;
  uint64_t size = 0;
  uint32_t links = 1;
  f->Size(&size).IgnoreError();        // only for the log
  f->LinkCount(&links).IgnoreError();  // only for the log: the name alone goes either way
  Status s = env_->RemoveFile(leftover);
  f->Close().IgnoreError();  // only read
  LogNewLeftoverRemoved(path_, leftover, s, size, links);
}

void ArchiveFile::RemoveSideFileLeftovers() {
  // A side file is written under a temporary name and takes its name only
  // when complete: an unlocked temporary one is a killed recovery's
  // unfinished copy, whose bytes that recovery had not cut.
  char sep = env_->PathSeparator();
  std::string folder = Folder(real_path_);
  std::string base = BaseNameOfPath(real_path_, sep);
  std::vector<std::string> names;
  if (!env_->ListDir(folder, &names).ok()) return;
  for (const std::string& name : names) {
    if (!IsUnfinishedSideFileName(base, name)) continue;
    std::string leftover = JoinPath(folder, name, sep);
    std::unique_ptr<File> f;
    bool in_use = false;
    if (!OpenLocked(env_, leftover, OpenMode::kRead, &f, &in_use).ok() || in_use) continue;
    uint64_t size = 0;
    f->Size(&size).IgnoreError();  // only for the log
    Status s = env_->RemoveFile(leftover);
    f->Close().IgnoreError();  // only read
    if (s.ok()) {
      LogWarning("Usunięto niedokończony plik danych odłożonych przez przerwany odczyt",
                 {{"archive", path_}, {"filename", leftover}, {"size", size}});
    } else {
      LogWarning("Nie można usunąć niedokończonego pliku danych odłożonych przez przerwany odczyt",
                 {{"archive", path_}, {"filename", leftover}, {"error", s.message()}});
    }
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

Status ArchiveFile::RemoveNewFileLeftover(bool* in_use) {
  // Nobody holds it: a first readout that was killed left it. It never
  // stood for the archive (what it holds is still on the device), but it
  // may be another name of an archive: a first readout killed inside the
  // rename that gives the new archive its name leaves one, which the
  // archive keeps after it is given a name of its own. So only its name
  // goes. Opened for writing: on Windows a first readout that created it
  // shares it for reading only, even before its lock.
  std::unique_ptr<File> f;
  Status s = OpenLocked(env_, new_path_, OpenMode::kReadWrite, &f, in_use);
  if (!s.ok() || *in_use) return s;
  uint64_t size = 0;
  uint32_t links = 1;
  f->Size(&size).IgnoreError();        // only for the log
  f->LinkCount(&links).IgnoreError();  // only for the log: the name alone goes either way
  // Removed while locked: a run that took it up meanwhile keeps it.
  s = env_->RemoveFile(new_path_);
  f->Close().IgnoreError();  // nothing written
  if (s.IsNotFound()) return Status::OK();
  LogNewLeftoverRemoved(path_, new_path_, s, size, links);
  return s;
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
  RemoveSideFileLeftovers();
  for (int attempt = 0; attempt < kNewFileAttempts; ++attempt) {
    Status s = env_->OpenFile(new_path_, OpenMode::kCreateExclusive, &file_);
    if (s.ok()) {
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
      s = RemoveNewFileLeftover(&in_use);
      if (s.ok() && in_use) {
        // Another first readout of this archive is writing it.
        *failure = Failure::kLocked;
        return Status::Error("locked");
      }
      // Its name is free again: the new archive gets a file of its own. A
      // file that cannot even be opened for writing is, on Windows, one a
      // first readout has just created and not yet locked: looked at again
      // in a moment (held still then, it is in use).
      if (!s.ok()) env_->SleepMillis(kNewFileRetryMillis);
      continue;
    }
    if (!s.ok()) {
      if (file_) file_->Close().IgnoreError();  // nothing written
      file_.reset();
      *failure = Failure::kCreate;
      return s;
    }
    state_ = State::kNew;
    id_known_ = false;
    TraceWrites();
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
      // Unfinished copies of them that killed runs left go first.
      RemoveSideFileLeftovers();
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
  record_tail_ = rec.tail;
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
  assert((state_ == State::kExisting || state_ == State::kNew) && "BeginWrite of an archive not open for writing");
  if (state_ == State::kNew) {
    static_cast<WriteTrace*>(file_.get())->Begin(0);
    return Status::OK();
  }
  Status s = file_->Size(&old_length_);
  if (!s.ok()) return s;
  static_cast<WriteTrace*>(file_.get())->Begin(old_length_);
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

Status ArchiveFile::ReadBack(const std::string& named, const FileId& held) {
  auto* trace = static_cast<WriteTrace*>(file_.get());
  // The path must name the file written, and the file hold what was
  // written: its length, the bytes, and for an append the bytes before it.
  FileId now;
  if (held.index != 0) {
    Status s = env_->GetFileId(named, &now);
    if (s.IsNotFound()) return Status::Corruption("pod tą nazwą nie ma już pliku");
    if (!s.ok()) return s;
    if (now.index != 0 && !(now == held)) return Status::Corruption("pod tą nazwą jest teraz inny plik");
  }
  uint64_t size = 0;
  Status s = file_->Size(&size);
  if (!s.ok()) return s;
  // Every write follows the one before unless one of them failed; the
  // writer's close fails then, and a commit that comes here all the same
  // cannot vouch for the file.
  if (!trace->in_order()) return Status::Error("zapis pliku nie przebiegł w całości po kolei");
  if (size != trace->next()) {
    return Status::Corruption("długość pliku " + Num(size) + " B zamiast zapisanych " + Num(trace->next()) + " B");
  }
  uint32_t crc = 0;
  s = SumOf(file_.get(), trace->from(), trace->next(), &crc);
  if (!s.ok()) return s;
  if (crc != trace->crc()) return Status::Corruption("zapisane dane różnią się od odczytanych z pliku");
  if (state_ == State::kAppending) {
    uint64_t tail = 0;
    s = TailChecksum(file_.get(), old_length_, &tail);
    if (!s.ok()) return s;
    if (tail != record_tail_) return Status::Corruption("dane sprzed dopisanych różnią się od zastanych");
  }
  return Status::OK();
}

Status ArchiveFile::Disown(const std::string& named, const Status& why) {
  // Whatever the file holds now is another program's doing: nothing is
  // cut or removed, and an append's recovery record stays, so that the next
  // readout judges the bytes past the old length as after a killed run.
  bool appending = state_ == State::kAppending;
  state_ = State::kDisowned;
  std::string text;
  if (why.IsCorruption()) {
    text = "Plik archiwum " + named +
           " został zmieniony przez inny program w trakcie odczytu (na przykład skopiowano na niego inny plik): "
           "nie zawiera tego, co zapisał ten odczyt (" +
           why.message() +
           "). Pozostawiono go bez zmian. Nie kopiuj plików na archiwum w trakcie odczytu. Sprawdź archiwum "
           "poleceniem: journcheck " +
           named + ", a uszkodzone odzyskaj poleceniem: journcheck -odzyskaj " + named + " NOWE.zip";
  } else {
    text = "Nie można odczytać z powrotem zapisanego pliku archiwum " + named + ": " + why.message() +
           ". Pozostawiono go bez zmian. Sprawdź archiwum poleceniem: journcheck " + named;
  }
  if (appending) {
    LogError(text, {{"archive", named}, {"error", why.message()}, {"record", record_path_}});
  } else {
    LogError(text, {{"archive", named}, {"error", why.message()}});
  }
  return Status::Error(text);
}

Status ArchiveFile::CommitNew() {
  Status s = file_->Sync();
  if (!s.ok()) return s;
  // Taken before the rename: some systems no longer tell an open file's
  // volume once it was renamed.
  FileId held;
  if (!file_->GetId(&held).ok()) held = FileId();
  s = env_->RenameNoReplace(new_path_, real_path_);
  if (s.ok()) {
    state_ = State::kCommitted;
    Status synced = SyncFolderOfRenamed(env_, real_path_);
    s = ReadBack(real_path_, held);
    if (!s.ok()) return Disown(path_, s);
    return synced;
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
  Status synced = SyncFolderOfRenamed(env_, kept);
  s = ReadBack(kept, held);
  if (!s.ok()) return Disown(kept, s);
  text += "odczytane pliki zapisano w archiwum " + kept;
  if (!synced.ok()) text += "; " + synced.message();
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
  s = ReadBack(path_, held);
  if (!s.ok()) return Disown(path_, s);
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
