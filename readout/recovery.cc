#include "readout/recovery.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/logger.h"
#include "common/path-parts.h"
#include "common/pending-target.h"
#include "common/sibling-name.h"
#include "zip/reader.h"

namespace trv {

namespace {

// Version 1 held the old length and the new-archive flag; version 2 added
// the file's identity and a checksum of the bytes before the old length;
// version 3 has no new-archive flag (a new archive has no record).
constexpr char kMagic1[8] = {'T', 'R', 'V', 'O', 'D', 'Z', '1', '\n'};
constexpr char kMagic2[8] = {'T', 'R', 'V', 'O', 'D', 'Z', '2', '\n'};
constexpr char kMagic3[8] = {'T', 'R', 'V', 'O', 'D', 'Z', '3', '\n'};
constexpr size_t kRecord1Len = 8 + 8 + 1 + 8;
constexpr size_t kRecord2Len = 8 + 8 + 1 + 8 + 8 + 8 + 8;  // version 3 alike
constexpr uint8_t kFlagCreated = 1;                        // versions 1 and 2
constexpr uint8_t kFlagIdentity = 2;
// How many bytes before the old length the record's checksum covers.
constexpr uint64_t kTailLen = 64 * 1024;
constexpr char kRecordSuffix[] = ".odzysk";
constexpr char kSideSuffix[] = ".odlozone";
constexpr char kUnfinishedSideSuffix[] = ".odlozone.tmp";
constexpr size_t kEndRecordLen = zip::kDirectoryEndLen;
constexpr size_t kMaxComment = 0xFFFF;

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

std::string Num(uint64_t v) { return std::to_string(v); }

// A byte source over the archive file that keeps the first error the file
// gave, so that a failed read is told from bytes that are not an archive.
class NotingReaderAt : public zip::ReaderAt {
 public:
  explicit NotingReaderAt(File* file) : file_(file) {}
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    Status s = file_->ReadAt(offset, buf, n, got);
    if (!s.ok() && error_.ok()) error_ = s;
    return s;
  }
  const Status& error() const { return error_; }

 private:
  File* file_;
  Status error_;
};

// Whether an end record, with its comment, ends the file, and lies wholly
// past `length`.
Status EndsInEndRecord(File* archive, uint64_t length, uint64_t size, bool* ends) {
  *ends = false;
  uint64_t past = size - length;
  if (past < kEndRecordLen) return Status::OK();
  size_t window = static_cast<size_t>(std::min<uint64_t>(past, kEndRecordLen + kMaxComment));
  std::vector<uint8_t> buf(window);
  size_t got = 0;
  Status s = archive->ReadAt(size - window, buf.data(), window, &got);
  if (!s.ok()) return s;
  if (got != window) return Status::Error("read: the archive ended early");
  for (size_t i = window - kEndRecordLen + 1; i-- > 0;) {
    zip::EndOfDirectory e;
    if (!zip::ParseEndRecord(buf.data() + i, window - i, &e)) continue;
    if (i + kEndRecordLen + e.comment_len == window) {
      *ends = true;
      return Status::OK();
    }
  }
  return Status::OK();
}

// Reads an entry to its end; *whole tells whether it read back whole. An
// error of the file is returned.
Status ReadsWhole(const zip::File& f, const NotingReaderAt& src, std::vector<char>* buf, bool* whole) {
  *whole = false;
  std::unique_ptr<zip::ReadCloser> in;
  Status s = f.Open(&in);
  while (s.ok()) {
    size_t n = 0;
    s = in->Read(buf->data(), buf->size(), &n);
  }
  if (in) in->Close().IgnoreError();  // only read
  if (!src.error().ok()) return src.error();
  *whole = s.IsEndOfData();
  return Status::OK();
}

// Whether the bytes past `length`, closed by an end record, are a complete
// append to the archive that ended at `length`: a directory that reads
// whole and lists every earlier entry (or a newer copy of it), nothing
// listed in the old part that the old directory did not list, and every
// appended entry reading back with its size and CRC-32.
Status IsCompleteAppend(File* archive, uint64_t length, uint64_t size, bool* complete) {
  *complete = false;
  NotingReaderAt src(archive);
  Result<std::unique_ptr<zip::Reader>> now = zip::NewReader(&src, static_cast<int64_t>(size));
  if (!src.error().ok()) return src.error();
  if (!now.ok() || !now.value()->ends_with_end_record()) return Status::OK();
  std::unordered_map<int64_t, const zip::File*> by_offset;
  std::unordered_map<std::string, int> appended_names;
  for (const zip::File& f : now.value()->files()) {
    by_offset[f.header_offset()] = &f;
    if (f.header_offset() >= static_cast<int64_t>(length)) appended_names[std::string(f.name())]++;
  }
  size_t kept_old = 0;
  if (length > 0) {
    Result<std::unique_ptr<zip::Reader>> before = zip::NewReader(&src, static_cast<int64_t>(length));
    if (!src.error().ok()) return src.error();
    if (!before.ok()) return Status::OK();
    for (const zip::File& f : before.value()->files()) {
      auto it = by_offset.find(f.header_offset());
      if (it != by_offset.end()) {
        const zip::File& b = *it->second;
        if (f.name() != b.name() || f.crc32() != b.crc32() || f.compressed_size() != b.compressed_size() ||
            f.uncompressed_size() != b.uncompressed_size()) {
          return Status::OK();
        }
        kept_old++;
      } else if (appended_names.find(std::string(f.name())) == appended_names.end()) {
        return Status::OK();
      }
    }
  }
  size_t listed_old = 0;
  for (const zip::File& f : now.value()->files()) {
    if (f.header_offset() < static_cast<int64_t>(length)) listed_old++;
  }
  if (listed_old != kept_old) return Status::OK();
  std::vector<char> buf(64 * 1024);
  for (const zip::File& f : now.value()->files()) {
    if (f.header_offset() < static_cast<int64_t>(length)) continue;
    bool whole = false;
    Status s = ReadsWhole(f, src, &buf, &whole);
    if (!s.ok()) return s;
    if (!whole) return Status::OK();
  }
  *complete = true;
  return Status::OK();
}

}  // namespace

bool RecoveryRecord::DecodeFrom(const std::string& bytes) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  *this = RecoveryRecord();
  if (n == kRecord1Len && std::memcmp(in, kMagic1, 8) == 0) {
    if (in[16] > 1 || GetLE64(in + 17) != Fnv1a(in, 17)) return false;
    version = 1;
    length = GetLE64(in + 8);
    was_new = in[16] == 1;
    return true;
  }
  bool v2 = n == kRecord2Len && std::memcmp(in, kMagic2, 8) == 0;
  bool v3 = n == kRecord2Len && std::memcmp(in, kMagic3, 8) == 0;
  if (!v2 && !v3) return false;
  uint8_t known = v2 ? (kFlagCreated | kFlagIdentity) : kFlagIdentity;
  if ((in[16] & ~known) != 0 || GetLE64(in + 41) != Fnv1a(in, 41)) return false;
  version = v2 ? 2 : 3;
  length = GetLE64(in + 8);
  was_new = (in[16] & kFlagCreated) != 0;
  has_identity = (in[16] & kFlagIdentity) != 0;
  id.volume = GetLE64(in + 17);
  id.index = GetLE64(in + 25);
  has_tail = true;
  tail = GetLE64(in + 33);
  return true;
}

std::string RecoveryRecord::Encode() const {
  uint8_t rec[kRecord2Len];
  std::memcpy(rec, kMagic3, 8);
  PutLE64(rec + 8, length);
  rec[16] = has_identity ? kFlagIdentity : 0;
  PutLE64(rec + 17, has_identity ? id.volume : 0);
  PutLE64(rec + 25, has_identity ? id.index : 0);
  PutLE64(rec + 33, tail);
  PutLE64(rec + 41, Fnv1a(rec, 41));
  return std::string(reinterpret_cast<const char*>(rec), sizeof rec);
}

Status TailChecksum(File* archive, uint64_t length, uint64_t* sum) {
  uint64_t from = length > kTailLen ? length - kTailLen : 0;
  std::vector<uint8_t> buf(static_cast<size_t>(length - from));
  size_t got = 0;
  Status s = archive->ReadAt(from, buf.data(), buf.size(), &got);
  if (!s.ok()) return s;
  if (got != buf.size()) return Status::Error("read: the archive ended early");
  uint8_t len[8];
  PutLE64(len, length);
  *sum = Fnv1a(buf.data(), buf.size(), Fnv1a(len, sizeof len));
  return Status::OK();
}

Status PlanRecovery(File* archive, const FileId* id, const std::string& record, RecoveryPlan* plan) {
  *plan = RecoveryPlan();
  Status s = archive->Size(&plan->size);
  if (!s.ok()) return s;
  RecoveryRecord rec;
  auto remove = [&](const char* why) {
    plan->action = RecoveryAction::kRemoveRecord;
    plan->why = why;
    return Status::OK();
  };
  // A record that does not decode was never completed, so nothing was
  // appended behind it.
  if (!rec.DecodeFrom(record)) return remove("zapis niekompletny, przerwany przed rozpoczęciem dopisywania");
  plan->length = rec.length;
  if (rec.was_new) return remove("zapis pierwszego odczytu ze starszej wersji programu, który nie wskazuje danych");
  if (!rec.has_tail) return remove("zapis starszej wersji programu, bez sumy kontrolnej archiwum");
  if (rec.has_identity && id != nullptr && id->index != 0 && !(rec.id == *id)) {
    return remove("zapis dotyczy innego pliku (archiwum zastąpiono innym plikiem)");
  }
  if (plan->size < rec.length)
    return remove("archiwum jest krótsze niż zapisana długość (zastąpiono je innym plikiem)");
  uint64_t sum = 0;
  s = TailChecksum(archive, rec.length, &sum);
  if (!s.ok()) return s;
  if (sum != rec.tail) {
    return remove("archiwum, dla którego go zapisano, już nie istnieje (plik zastąpiono inną zawartością)");
  }
  if (plan->size == rec.length) return remove("");
  bool ends = false;
  s = EndsInEndRecord(archive, rec.length, plan->size, &ends);
  if (!s.ok()) return s;
  if (!ends) {
    plan->action = RecoveryAction::kCutUnfinished;
    return Status::OK();
  }
  bool complete = false;
  s = IsCompleteAppend(archive, rec.length, plan->size, &complete);
  if (!s.ok()) return s;
  plan->action = complete ? RecoveryAction::kKeepAppend : RecoveryAction::kSetAsideAndCut;
  return Status::OK();
}

std::string DescribeRecoveryPlan(const RecoveryPlan& plan) {
  uint64_t past = plan.size > plan.length ? plan.size - plan.length : 0;
  switch (plan.action) {
    case RecoveryAction::kKeepAppend:
      return "następny odczyt zachowa " + Num(past) +
             " B dopisanych przez odczyt, który zdążył je zapisać w całości, i usunie ten plik";
    case RecoveryAction::kCutUnfinished:
      return "następny odczyt obetnie archiwum do " + Num(plan.length) + " B, usuwając " + Num(past) +
             " B niedokończonego zapisu przerwanego odczytu (urządzenie nadal ma te pliki), i usunie ten plik";
    case RecoveryAction::kSetAsideAndCut:
      return "następny odczyt przeniesie " + Num(past) + " B dopisanych za długością " + Num(plan.length) +
             " B (nie wszystkie dają się odczytać w całości) do pliku odłożonego <archiwum>.XXXXXXXX.odlozone, "
             "obetnie archiwum do " +
             Num(plan.length) + " B i usunie ten plik";
    case RecoveryAction::kRemoveRecord:
      break;
  }
  if (plan.why.empty()) return "archiwum nie ma danych za zapisaną długością; następny odczyt tylko usunie ten plik";
  return plan.why + "; następny odczyt tylko usunie ten plik, archiwum pozostawi bez zmian";
}

std::string RecoveryRecordPath(const std::string& archive_path) { return archive_path + kRecordSuffix; }

bool IsSideFileName(const std::string& archive_base, const std::string& name) {
  return IsSiblingName(archive_base, name, kSideSuffix);
}

bool IsUnfinishedSideFileName(const std::string& archive_base, const std::string& name) {
  return IsSiblingName(archive_base, name, kUnfinishedSideSuffix);
}

namespace {

// Creates and locks the unfinished side file under a fresh name; *side is
// the name it is to get when complete.
Status CreateUnfinishedSideFile(Env* env, const std::string& archive_path, std::unique_ptr<File>* out,
                                std::string* side) {
  Status s;
  for (int attempt = 0; attempt < 8; ++attempt) {
    s = MakeSiblingName(env, archive_path, kSideSuffix, side);
    if (!s.ok()) return s;
    std::string temp = *side + ".tmp";
    // Neither name may be taken: the copy ends under the side file's.
    if (env->Stat(*side, nullptr, nullptr).ok()) continue;
    s = env->OpenFile(temp, OpenMode::kCreateExclusive, out);
    if (!s.ok()) {
      if (!env->Stat(temp, nullptr, nullptr).ok()) return s;  // not a name clash
      continue;
    }
    bool locked = false;
    s = (*out)->TryLockExclusive(&locked);
    if (s.ok() && locked) return s;
    (*out)->Close().IgnoreError();  // nothing written; taken up by another run in the moment before the lock
    out->reset();
    if (!s.ok()) return s;
  }
  return s.ok() ? Status::Error("open " + archive_path + kSideSuffix + ": nie można nadać nazwy plikowi") : s;
}

// True when the file at `path` holds exactly the archive's bytes from
// `length` to `size`. A read error of the archive is returned.
Status HoldsBytes(Env* env, const std::string& path, File* archive, uint64_t length, uint64_t size, bool* holds) {
  *holds = false;
  std::unique_ptr<File> f;
  uint64_t have = 0;
  if (!env->OpenFile(path, OpenMode::kRead, &f).ok() || !f->Size(&have).ok() || have != size - length) {
    return Status::OK();
  }
  std::vector<uint8_t> a(1 << 16), b(1 << 16);
  Status s;
  bool same = true;
  for (uint64_t at = 0; same && at < have;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(a.size(), have - at));
    size_t got_a = 0, got_b = 0;
    s = archive->ReadAt(length + at, a.data(), want, &got_a);
    if (!s.ok()) break;
    same = f->ReadAt(at, b.data(), want, &got_b).ok() && got_a == want && got_b == want &&
           std::memcmp(a.data(), b.data(), want) == 0;
    at += want;
  }
  f->Close().IgnoreError();  // only read
  if (!s.ok()) return s;
  *holds = same;
  return Status::OK();
}

// A complete side file that already holds these bytes: a run killed after
// it named the copy and before it cut the archive made it.
Status FindSideFile(Env* env, File* archive, const std::string& archive_path, uint64_t length, uint64_t size,
                    std::string* side) {
  side->clear();
  char sep = env->PathSeparator();
  std::string folder = FolderOfPath(archive_path, sep), base = BaseNameOfPath(archive_path, sep);
  std::vector<std::string> names;
  if (!env->ListDir(folder, &names).ok()) return Status::OK();
  for (const std::string& name : names) {
    if (!IsSideFileName(base, name)) continue;
    std::string path = JoinPath(folder, name, sep);
    bool holds = false;
    Status s = HoldsBytes(env, path, archive, length, size, &holds);
    if (!s.ok()) return s;
    if (holds) {
      *side = path;
      return Status::OK();
    }
  }
  return Status::OK();
}

}  // namespace

Status WriteSideFile(Env* env, File* archive, const std::string& archive_path, uint64_t length, uint64_t size,
                     std::string* side) {
  Status s = FindSideFile(env, archive, archive_path, length, size, side);
  if (!s.ok() || !side->empty()) return s;
  std::unique_ptr<File> out;
  std::string path;
  s = CreateUnfinishedSideFile(env, archive_path, &out, &path);
  if (!s.ok()) return s;
  const std::string temp = path + ".tmp";
  LogWarning("Odkładanie danych dopisanych za zapisaną długością archiwum do pliku " + temp,
             {{"archive", archive_path}, {"filename", temp}, {"length", Num(length) + " -> " + Num(size)}});
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t at = length; s.ok() && at < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    size_t got = 0;
    s = archive->ReadAt(at, buf.data(), want, &got);
    if (s.ok() && got != want) s = Status::Error("read: the archive ended early");
    if (s.ok()) s = out->Write(buf.data(), got);
    at += got;
  }
  if (s.ok()) s = out->Sync();
  // Its name only when complete and on disk; still locked on the way.
  if (s.ok()) s = env->RenameNoReplace(temp, path);
  bool named = s.ok();
  Status c = out->Close();
  if (s.ok()) s = c;
  if (s.ok()) s = SyncFolderOfRenamed(env, path);
  if (!s.ok()) {
    // The archive is left uncut: nothing depends on the copy.
    env->RemoveFile(named ? path : temp).IgnoreError();
    return s;
  }
  *side = path;
  return Status::OK();
}

}  // namespace trv
