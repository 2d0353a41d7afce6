#include "readout/archive-file.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/logger.h"
#include "zip/reader.h"

namespace trv {

namespace {

// Version 1 held the old length and the new-archive flag; version 2 adds the
// file's identity and a checksum of the bytes before the old length.
constexpr char kMagic1[8] = {'T', 'R', 'V', 'O', 'D', 'Z', '1', '\n'};
constexpr char kMagic2[8] = {'T', 'R', 'V', 'O', 'D', 'Z', '2', '\n'};
constexpr size_t kRecord1Len = 8 + 8 + 1 + 8;
constexpr size_t kRecord2Len = 8 + 8 + 1 + 8 + 8 + 8 + 8;
constexpr char kRecordSuffix[] = ".odzysk";
// How many bytes before the old length the record's checksum covers.
constexpr uint64_t kTailLen = 64 * 1024;
constexpr uint8_t kFlagCreated = 1;
constexpr uint8_t kFlagIdentity = 2;

uint64_t Fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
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

std::string FolderOf(const std::string& path, char separator) {
  size_t cut = path.find_last_of(separator == '\\' ? "/\\" : "/");
  if (cut == std::string::npos) return ".";
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

std::string JoinPath(const std::string& folder, const std::string& name, char separator) {
  if (folder == ".") return name;
  char last = folder.back();
  if (last == '/' || (separator == '\\' && last == '\\')) return folder + name;
  return folder + separator + name;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string Num(uint64_t v) { return std::to_string(v); }

}  // namespace

// A decoded recovery record.
struct ArchiveFile::Record {
  uint64_t length = 0;
  bool was_new = false;
  bool has_identity = false;  // version 2 with the file's identity known
  bool has_tail = false;      // version 2
  FileId id;
  uint64_t tail = 0;

  bool Decode(const uint8_t* in, size_t n) {
    if (n == kRecord1Len && std::memcmp(in, kMagic1, 8) == 0) {
      if (in[16] > 1 || GetLE64(in + 17) != Fnv1a(in, 17)) return false;
      length = GetLE64(in + 8);
      was_new = in[16] == 1;
      return true;
    }
    if (n == kRecord2Len && std::memcmp(in, kMagic2, 8) == 0) {
      if ((in[16] & ~(kFlagCreated | kFlagIdentity)) != 0 || GetLE64(in + 41) != Fnv1a(in, 41)) return false;
      length = GetLE64(in + 8);
      was_new = (in[16] & kFlagCreated) != 0;
      has_identity = (in[16] & kFlagIdentity) != 0;
      has_tail = true;
      id.volume = GetLE64(in + 17);
      id.index = GetLE64(in + 25);
      tail = GetLE64(in + 33);
      return true;
    }
    return false;
  }
};

ArchiveFile::ArchiveFile(Env* env) : env_(env) {}

ArchiveFile::~ArchiveFile() { Close(); }

std::string ArchiveFile::RecordPath(const std::string& archive_path) { return archive_path + kRecordSuffix; }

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
    made_here_ = true;
  } else if (!s.ok()) {
    *failure = Failure::kOpen;
    return s;
  }
  bool locked = false;
  s = file_->TryLockExclusive(&locked);
  if (!s.ok() || !locked) {
    // Another readout holds the archive: leave everything as it is.
    file_->Close().IgnoreError();  // nothing was written
    file_.reset();
    created_ = false;
    made_here_ = false;
    *failure = Failure::kLocked;
    return s.ok() ? Status::Error("locked") : s;
  }
  // A file system without stable file numbers gives 0; such an identity
  // tells nothing.
  id_known_ = env_->GetFileId(path_, &id_).ok() && id_.index != 0;
  std::string real;
  record_path_ = RecordPath(env_->CanonicalPath(path_, &real).ok() ? real : path_);
  s = Recover();
  uint64_t size = 0;
  if (s.ok()) s = file_->Size(&size);
  if (!s.ok()) {
    *failure = Failure::kOpen;
    Close();
    return s;
  }
  // A first readout stopped before its recovery record was complete leaves
  // an empty file: an empty new archive, not a damaged one.
  if (size == 0) created_ = true;
  return s;
}

Status ArchiveFile::Recover() {
  char sep = env_->PathSeparator();
  auto real = [&](const std::string& p) {
    std::string r;
    return env_->CanonicalPath(p, &r).ok() ? r : p;
  };
  // The record under this archive's own names first, then records of the
  // same file under other names in its folders, each under one spelling.
  std::vector<std::string> own = {record_path_};
  if (RecordPath(path_) != record_path_) own.push_back(RecordPath(path_));
  std::vector<std::string> own_real;
  for (const std::string& p : own) own_real.push_back(real(p));
  std::vector<std::string> folders = {FolderOf(record_path_, sep)};
  std::string given_folder = real(FolderOf(path_, sep));
  if (given_folder != folders[0]) folders.push_back(given_folder);
  std::vector<std::string> others;
  for (const std::string& folder : folders) {
    std::vector<std::string> names;
    if (!env_->ListDir(folder, &names).ok()) continue;
    for (const std::string& name : names) {
      if (!EndsWith(name, kRecordSuffix)) continue;
      std::string p = real(JoinPath(folder, name, sep));
      if (std::find(own_real.begin(), own_real.end(), p) == own_real.end() &&
          std::find(others.begin(), others.end(), p) == others.end()) {
        others.push_back(p);
      }
    }
  }

  struct Found {
    Record rec;
    std::string path;
  };
  std::vector<Found> apply;
  for (size_t i = 0; i < own.size() + others.size(); i++) {
    bool is_own = i < own.size();
    const std::string& rp = is_own ? own[i] : others[i - own.size()];
    std::unique_ptr<File> rf;
    Status s = env_->OpenFile(rp, OpenMode::kRead, &rf);
    if (s.IsNotFound()) continue;
    if (!s.ok()) {
      if (is_own) return s;
      continue;
    }
    uint8_t buf[kRecord2Len + 1];
    size_t got = 0;
    s = rf->ReadAt(0, buf, sizeof buf, &got);
    rf->Close().IgnoreError();  // only read
    if (!s.ok()) {
      if (is_own) return s;
      continue;
    }
    Record rec;
    bool decoded = rec.Decode(buf, got);
    bool same_file = decoded && rec.has_identity && id_known_ && rec.id == id_;
    if (!is_own) {
      // Another archive's record, or one this file cannot be told from:
      // not ours to touch.
      if (same_file) apply.push_back({rec, rp});
      continue;
    }
    if (!decoded) {
      // A record that does not decode was never completed, so nothing was
      // appended behind it.
      s = env_->RemoveFile(rp);
      if (!s.ok() && !s.IsNotFound()) return s;
      continue;
    }
    const char* stale = nullptr;
    if (made_here_) {
      stale = "archiwum utworzone od nowa";  // the file it was written for is gone
    } else if (rec.has_identity && id_known_ && !(rec.id == id_)) {
      stale = "inny plik archiwum";  // replaced by another file since
    }
    if (stale) {
      LogWarning("Usunięto nieaktualny plik odzyskiwania", {{"archive", path_}, {"record", rp}, {"reason", stale}});
      s = env_->RemoveFile(rp);
      if (!s.ok() && !s.IsNotFound()) return s;
      continue;
    }
    apply.push_back({rec, rp});
  }
  // Later writes lie behind earlier ones: undo the longest length first.
  std::stable_sort(apply.begin(), apply.end(),
                   [](const Found& a, const Found& b) { return a.rec.length > b.rec.length; });
  for (const Found& f : apply) {
    Status s = Apply(f.rec, f.path);
    if (!s.ok()) return s;
    s = env_->RemoveFile(f.path);
    if (!s.ok() && !s.IsNotFound()) return s;
  }
  if (!apply.empty()) return env_->SyncDir(FolderOf(record_path_, sep));
  return Status::OK();
}

Status ArchiveFile::Apply(const Record& rec, const std::string& record_path) {
  uint64_t size = 0;
  Status s = file_->Size(&size);
  if (!s.ok()) return s;
  uint64_t length = rec.was_new ? 0 : rec.length;
  auto stale = [&](const char* reason) {
    LogWarning("Usunięto nieaktualny plik odzyskiwania",
               {{"archive", path_}, {"record", record_path}, {"reason", reason}});
    return Status::OK();
  };
  if (size < length) return stale("archiwum krótsze niż zapisana długość");
  if (rec.has_tail) {
    uint64_t sum = 0;
    s = TailChecksum(length, &sum);
    if (!s.ok()) return s;
    if (sum != rec.tail) return stale("zawartość archiwum zmieniona");
  }
  if (size == length) return Status::OK();
  if (IsCompleteAppend(length, rec.was_new, size)) {
    LogWarning("Zachowano dane dopisane przez ukończony odczyt",
               {{"archive", path_}, {"record", record_path}, {"length", Num(length) + " -> " + Num(size)}});
    return Status::OK();
  }
  s = file_->Truncate(length);
  if (s.ok()) s = file_->Sync();
  if (!s.ok()) return s;
  recovery_note_ = Num(size) + " -> " + Num(length);
  if (length == 0) created_ = true;
  return Status::OK();
}

bool ArchiveFile::IsCompleteAppend(uint64_t length, bool was_new, uint64_t size) {
  // The writer ends the archive with an end record without a comment.
  uint8_t end[22];
  size_t got = 0;
  if (size < length + sizeof end) return false;
  if (!file_->ReadAt(size - sizeof end, end, sizeof end, &got).ok() || got != sizeof end) return false;
  if (std::memcmp(end, "PK\x05\x06", 4) != 0 || end[20] != 0 || end[21] != 0) return false;

  zip::FileReaderAt src(file_.get());
  Result<std::unique_ptr<zip::Reader>> now = zip::NewReader(&src, static_cast<int64_t>(size));
  if (!now.ok()) return false;
  std::unordered_map<int64_t, const zip::File*> by_offset;
  std::unordered_map<std::string, int> appended_names;
  for (const zip::File& f : now.value()->files()) {
    by_offset[f.header_offset()] = &f;
    if (f.header_offset() >= static_cast<int64_t>(length)) appended_names[std::string(f.name())]++;
  }

  // Every entry the archive had is still listed, or a newer copy of it was
  // appended (which drops the older one from the directory).
  size_t kept_old = 0;
  if (!was_new && length > 0) {
    Result<std::unique_ptr<zip::Reader>> before = zip::NewReader(&src, static_cast<int64_t>(length));
    if (!before.ok()) return false;
    for (const zip::File& f : before.value()->files()) {
      auto it = by_offset.find(f.header_offset());
      if (it != by_offset.end()) {
        const zip::File& a = f;
        const zip::File& b = *it->second;
        if (a.name() != b.name() || a.crc32() != b.crc32() || a.compressed_size() != b.compressed_size() ||
            a.uncompressed_size() != b.uncompressed_size()) {
          return false;
        }
        kept_old++;
      } else if (appended_names.find(std::string(f.name())) == appended_names.end()) {
        return false;
      }
    }
  }
  // Nothing listed in the old part that the old directory did not list.
  size_t listed_old = 0;
  for (const zip::File& f : now.value()->files()) {
    if (f.header_offset() < static_cast<int64_t>(length)) listed_old++;
  }
  if (listed_old != kept_old) return false;

  // Every appended entry reads back whole: its size and CRC-32.
  std::vector<char> buf(64 * 1024);
  for (const zip::File& f : now.value()->files()) {
    if (f.header_offset() < static_cast<int64_t>(length)) continue;
    std::unique_ptr<zip::ReadCloser> in;
    if (!f.Open(&in).ok()) return false;
    for (;;) {
      size_t n = 0;
      Status r = in->Read(buf.data(), buf.size(), &n);
      if (r.IsEndOfData()) break;
      if (!r.ok()) return false;
    }
    in->Close().IgnoreError();  // only read, to its end
  }
  return true;
}

Status ArchiveFile::TailChecksum(uint64_t length, uint64_t* sum) {
  uint64_t from = length > kTailLen ? length - kTailLen : 0;
  std::vector<uint8_t> buf(static_cast<size_t>(length - from));
  size_t got = 0;
  Status s = file_->ReadAt(from, buf.data(), buf.size(), &got);
  if (!s.ok()) return s;
  if (got != buf.size()) return Status::Error("read " + path_ + ": unexpected end of file");
  uint8_t len[8];
  PutLE64(len, length);
  *sum = Fnv1a(buf.data(), buf.size(), Fnv1a(len, sizeof len));
  return Status::OK();
}

Status ArchiveFile::WriteRecord(uint64_t length, bool created) {
  uint8_t rec[kRecord2Len];
  uint64_t tail = 0;
  Status s = TailChecksum(created ? 0 : length, &tail);
  if (!s.ok()) return s;
  std::memcpy(rec, kMagic2, 8);
  PutLE64(rec + 8, length);
  rec[16] = static_cast<uint8_t>((created ? kFlagCreated : 0) | (id_known_ ? kFlagIdentity : 0));
  PutLE64(rec + 17, id_known_ ? id_.volume : 0);
  PutLE64(rec + 25, id_known_ ? id_.index : 0);
  PutLE64(rec + 33, tail);
  PutLE64(rec + 41, Fnv1a(rec, 41));
  std::unique_ptr<File> rf;
  s = env_->OpenFile(record_path_, OpenMode::kCreateTruncate, &rf);
  if (s.ok()) s = rf->Write(rec, sizeof rec);
  if (s.ok()) s = rf->Sync();
  if (rf) {
    Status c = rf->Close();
    if (s.ok()) s = c;
  }
  if (s.ok()) s = env_->SyncDir(FolderOf(record_path_, env_->PathSeparator()));
  return s;
}

Status ArchiveFile::RemoveRecord() {
  Status s = env_->RemoveFile(record_path_);
  if (!s.ok() && !s.IsNotFound()) return s;
  return env_->SyncDir(FolderOf(record_path_, env_->PathSeparator()));
}

Status ArchiveFile::BeginWrite() {
  if (writing_) return Status::OK();
  Status s = file_->Size(&old_length_);
  if (!s.ok()) return s;
  s = WriteRecord(old_length_, created_);
  if (!s.ok()) {
    // Nothing is appended yet, so a record left behind names the archive's
    // present length: acting on it later cuts nothing.
    env_->RemoveFile(record_path_).IgnoreError();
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
  if (s.ok()) return s;
  LogWarning("Nie można usunąć pliku " + record_path_, {{"error", s.message()}});
  // A record left with the old length would make the next run check the
  // append before keeping it; one with the committed length cannot undo
  // anything at all.
  uint64_t size = 0;
  Status w = file_->Size(&size);
  if (w.ok()) w = WriteRecord(size, false);
  if (w.ok()) {
    LogWarning("Zapisano w pliku " + record_path_ + " długość zapisanego archiwum", {{"length", Num(size)}});
    return Status::OK();
  }
  LogError("Nie można zapisać pliku " + record_path_, {{"error", w.message()}});
  return Status::Error("Archiwum zostało zapisane, ale nie można usunąć pliku " + record_path_ + ": " + s.message());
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
  // What was committed is synced already; what wasn't is rolled back.
  file_->Close().IgnoreError();
  file_.reset();
  if (made_here_ && !committed_) env_->RemoveFile(path_).IgnoreError();  // best effort, nothing to tell
}

}  // namespace trv
