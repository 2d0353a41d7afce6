#include "readout/archive-file.h"

#include <cstring>

#include "common/logger.h"

namespace trv {

namespace {

constexpr char kMagic[8] = {'T', 'R', 'V', 'O', 'D', 'Z', '1', '\n'};
constexpr size_t kRecordLen = 8 + 8 + 1 + 8;

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Record: magic, old length, created flag, checksum of what precedes.
void EncodeRecord(uint64_t length, bool created, uint8_t* out) {
  std::memcpy(out, kMagic, 8);
  PutLE64(out + 8, length);
  out[16] = created ? 1 : 0;
  PutLE64(out + 17, Fnv1a(out, 17));
}

bool DecodeRecord(const uint8_t* in, size_t n, uint64_t* length, bool* created) {
  if (n != kRecordLen || std::memcmp(in, kMagic, 8) != 0 || in[16] > 1) return false;
  if (GetLE64(in + 17) != Fnv1a(in, 17)) return false;
  *length = GetLE64(in + 8);
  *created = in[16] == 1;
  return true;
}

}  // namespace

ArchiveFile::ArchiveFile(Env* env) : env_(env) {}

ArchiveFile::~ArchiveFile() { Close(); }

std::string ArchiveFile::RecordPath(const std::string& archive_path) { return archive_path + ".odzysk"; }

std::string ArchiveFile::Folder() const {
  size_t cut = path_.find_last_of(env_->PathSeparator() == '\\' ? "/\\" : "/");
  if (cut == std::string::npos) return ".";
  return cut == 0 ? path_.substr(0, 1) : path_.substr(0, cut);
}

Status ArchiveFile::Open(const std::string& path, Failure* failure) {
  path_ = path;
  *failure = Failure::kNone;
  Status s = env_->OpenFile(path, OpenMode::kReadWrite, &file_);
  if (s.IsNotFound()) {
    s = env_->OpenFile(path, OpenMode::kCreateExclusive, &file_);
    if (!s.ok()) {
      *failure = Failure::kCreate;
      return s;
    }
    created_ = true;
  } else if (!s.ok()) {
    *failure = Failure::kOpen;
    return s;
  }
  bool locked = false;
  s = file_->TryLockExclusive(&locked);
  if (!s.ok() || !locked) {
    // Another readout holds the archive: leave everything as it is.
    file_->Close();
    file_.reset();
    created_ = false;
    *failure = Failure::kLocked;
    return s.ok() ? Status::Error("locked") : s;
  }
  s = Recover();
  if (!s.ok()) {
    *failure = Failure::kOpen;
    Close();
  }
  return s;
}

Status ArchiveFile::Recover() {
  std::string record = RecordPath(path_);
  std::unique_ptr<File> rf;
  Status s = env_->OpenFile(record, OpenMode::kRead, &rf);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  uint8_t buf[kRecordLen + 1];
  size_t got = 0;
  s = rf->ReadAt(0, buf, sizeof buf, &got);
  rf->Close();
  if (!s.ok()) return s;
  uint64_t length = 0;
  bool was_new = false;
  // A record that does not decode was never completed, so nothing was
  // appended behind it; a record beside an archive this run created belongs
  // to a file that no longer exists.
  if (!created_ && DecodeRecord(buf, got, &length, &was_new)) {
    uint64_t size = 0;
    s = file_->Size(&size);
    if (!s.ok()) return s;
    if (was_new) length = 0;
    if (size >= length) {
      s = file_->Truncate(length);
      if (s.ok()) s = file_->Sync();
      if (!s.ok()) return s;
      recovery_note_ = Format("%llu -> %llu", static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(length));
    }
    if (was_new) created_ = true;
  }
  return RemoveRecord();
}

Status ArchiveFile::RemoveRecord() {
  Status s = env_->RemoveFile(RecordPath(path_));
  if (!s.ok() && !s.IsNotFound()) return s;
  return env_->SyncDir(Folder());
}

Status ArchiveFile::BeginWrite() {
  if (writing_) return Status::OK();
  Status s = file_->Size(&old_length_);
  if (!s.ok()) return s;
  uint8_t rec[kRecordLen];
  EncodeRecord(old_length_, created_, rec);
  std::unique_ptr<File> rf;
  s = env_->OpenFile(RecordPath(path_), OpenMode::kCreateTruncate, &rf);
  if (s.ok()) s = rf->Write(rec, sizeof rec);
  if (s.ok()) s = rf->Sync();
  if (rf) {
    Status c = rf->Close();
    if (s.ok()) s = c;
  }
  if (s.ok()) s = env_->SyncDir(Folder());
  if (!s.ok()) {
    env_->RemoveFile(RecordPath(path_));
    return s;
  }
  writing_ = true;
  return Status::OK();
}

Status ArchiveFile::Commit() {
  Status s = file_->Sync();
  if (!s.ok()) return s;
  committed_ = true;
  writing_ = false;
  s = RemoveRecord();
  if (!s.ok()) {
    // The archive is complete; a record left behind only makes the next run
    // restore this length, which is the length it has.
    LogWarning("Nie można usunąć pliku " + RecordPath(path_), {{"error", s.message()}});
  }
  return Status::OK();
}

void ArchiveFile::Rollback() {
  if (!writing_ || !file_) return;
  writing_ = false;
  Status s = file_->Truncate(created_ ? 0 : old_length_);
  if (s.ok()) s = file_->Sync();
  if (s.ok()) s = RemoveRecord();
  if (!s.ok()) {
    // The record stays; the next readout restores the length.
    LogError("Nie można przywrócić pliku archiwum", {{"archive", path_}, {"error", s.message()}});
  }
}

void ArchiveFile::Close() {
  if (!file_) return;
  Rollback();
  file_->Close();
  file_.reset();
  if (created_ && !committed_) env_->RemoveFile(path_);
}

}  // namespace trv
