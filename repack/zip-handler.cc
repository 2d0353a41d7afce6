#include "repack/zip-handler.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "platform/env.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv::repack {

namespace {

// Entries whose declared size is below this are stored, the rest deflated.
constexpr uint64_t kStoreBelow = 100;
// The copy buffer between an entry's stream and the target entry.
constexpr size_t kCopyBufferSize = 64 * 1024;

// The parts joined by single blanks and closed by a line feed.
std::string JoinLine(std::initializer_list<std::string> parts) {
  std::string out;
  bool first = true;
  for (const std::string& p : parts) {
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return out + "\n";
}

// Logs a failure of one of the archive files and makes the error returned
// to the caller: label, path, " : " and the cause.
Status ArchiveError(const char* label, const std::string& path, const Status& cause) {
  LogError(cause.message(), {{"archive", path}});
  return Status::Error(JoinLine({label, path, " : ", cause.message()}));
}

// The new archive while it is being written: a temporary file in the
// target's folder that takes the target's name only when complete.
class PendingTarget {
 public:
  explicit PendingTarget(std::string target) : target_(std::move(target)) {}
  ~PendingTarget() { Discard(); }

  // Creates the temporary file (read and write for everyone, as far as the
  // file system allows), never one that exists already. An error names the
  // target, not the temporary file the user never asked for.
  Status Create() {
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
    std::string message = s.message();
    for (size_t at = path_.empty() ? std::string::npos : message.find(path_); at != std::string::npos;
         at = message.find(path_, at + target_.size())) {
      message.replace(at, path_.size(), target_);
    }
    path_.clear();
    return Status::WithCode(s.code(), message);
  }

  File* file() { return file_.get(); }

  // Puts the written bytes on the disk and closes the file.
  Status Finish() {
    Status s = file_->Sync();
    Status c = file_->Close();
    file_.reset();
    return s.ok() ? c : s;
  }

  // Renames the finished file over the target and records the rename.
  Status Replace() {
    Env* env = Env::Default();
    Status s = env->RenameFile(path_, target_);
    if (!s.ok()) return s;
    path_.clear();
    // The copy is complete under its name; a folder that cannot be synced
    // changes nothing about that.
    env->SyncDir(FolderOf(target_));
    return Status::OK();
  }

  // Closes and removes the temporary file; failures are ignored.
  void Discard() {
    if (file_) {
      file_->Close();
      file_.reset();
    }
    if (!path_.empty()) {
      Env::Default()->RemoveFile(path_);
      path_.clear();
    }
  }

 private:
  static std::string FolderOf(const std::string& path) {
    size_t cut = path.find_last_of(Env::Default()->PathSeparator() == '\\' ? "\\/:" : "/");
    if (cut == std::string::npos) return ".";
    return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
  }

  std::string target_;
  std::string path_;  // the temporary file while it exists
  std::unique_ptr<File> file_;
};

struct Counters {
  int64_t total = 0;
  int64_t ok = 0;
  int64_t errors = 0;
};

// Copies the stream into the sink until its end; *written counts the bytes
// that reached the sink. Returns the stream's or the sink's error.
Status Pump(zip::ReadCloser* in, zip::Sink* out, std::vector<char>* buf, int64_t* written) {
  for (;;) {
    size_t got = 0;
    Status r = in->Read(buf->data(), buf->size(), &got);
    if (got > 0) {
      Status w = out->Write(buf->data(), got);
      if (!w.ok()) return w;
      *written += static_cast<int64_t>(got);
    }
    if (r.IsEndOfData()) return Status::OK();
    if (!r.ok()) return r;
  }
}

// Copies one source entry into a new target entry, counting the outcome.
void CopyEntry(const zip::File& f, zip::Writer* w, bool progress, std::vector<char>* buf, Counters* c) {
  const zip::FileHeader& src = f.header();
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = src.Name;
  fh->Method = src.UncompressedSize64 < kStoreBelow ? zip::kStore : zip::kDeflate;
  fh->SetModTime(src.Modified);
  Result<std::shared_ptr<zip::Sink>> sink = w->CreateHeader(fh);
  if (!sink.ok()) {
    LogWarning("Nie można utworzyć nagłówka ZIP", {{"filename", src.Name}});
    ++c->errors;
    return;
  }
  std::unique_ptr<zip::ReadCloser> in;
  if (!f.Open(&in).ok()) {
    LogWarning("Nie można otworzyć pliku", {{"filename", src.Name}});
    ++c->errors;
    return;
  }
  int64_t written = 0;
  Status s = Pump(in.get(), sink.value().get(), buf, &written);
  in->Close();
  in.reset();  // the entry's decompressor goes back before the next entry
  if (!s.ok()) {
    LogWarning("Dane pobrania",
               {{"filename", src.Name}, {"sizeExpected", src.UncompressedSize64}, {"sizeWritten", written}});
    ++c->errors;
    return;
  }
  ++c->ok;
  if (progress && c->ok % 100 == 0) {
    Env::Default()->WriteStdout("Wykonano: " + std::to_string(c->ok) + " z " + std::to_string(c->total) +
                                std::string(12, ' ') + "\r");
  }
}

// The write of the target failed: both log lines and the error returned.
Status WriteFailed(const std::string& target, const Status& cause) {
  LogError(cause.message());
  LogError("Zapis archiwum nie powiódł się", {{"filename", target}, {"error", cause.message()}});
  return Status::Error(JoinLine({"Zapis archiwum nie powiódł się: ", cause.message()}));
}

// Examines the target: an error when it cannot be examined, exists without
// `overwrite`, or cannot be replaced by a file. *exists tells whether it is
// there.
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

}  // namespace

Status ProcessZIP(const std::string& source, const std::string& target, bool overwrite, bool progress) {
  Env* env = Env::Default();

  // 1. The target: an existing one is replaced only by a complete copy.
  bool target_exists = false;
  Status s = CheckTarget(target, overwrite, &target_exists);
  if (!s.ok()) return s;

  if (progress) env->WriteStdout("Otwieram archiwum" + std::string(16, ' ') + "\r");

  // 2-4. The source, and a temporary file for the new archive.
  std::unique_ptr<File> src;
  s = env->OpenFile(source, OpenMode::kRead, &src);
  if (!s.ok()) return ArchiveError("Nie można otworzyć pliku archiwum : ", source, s);
  uint64_t src_size = 0;
  s = src->Size(&src_size);
  if (!s.ok()) return ArchiveError("Nie można odczytać metadanych pliku archiwum: ", source, s);
  PendingTarget pending(target);
  s = pending.Create();
  if (!s.ok()) return ArchiveError("Nie można utworzyć pliku archiwum : ", target, s);

  zip::FileSink sink(pending.file());
  std::unique_ptr<zip::Writer> writer = zip::NewWriter(&sink);
  env->WriteStdout("Odczytuję zawartość pliku archiwum: " + source + "\n");

  zip::FileReaderAt src_at(src.get());
  Result<std::unique_ptr<zip::Reader>> reader = zip::NewReader(&src_at, static_cast<int64_t>(src_size));
  if (!reader.ok()) return ArchiveError("Nie można odczytać zawartości archiwum: ", source, reader.status());

  // 5. Every listed entry, in directory order.
  Counters c;
  const std::vector<zip::File>& files = reader.value()->files();
  c.total = static_cast<int64_t>(files.size());
  std::vector<char> buf(kCopyBufferSize);
  for (const zip::File& f : files) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    CopyEntry(f, writer.get(), progress, &buf, &c);
  }

  // 6. The directory, the data on disk, then the target's name.
  if (progress) env->WriteStdout("Zamykam archiwum" + std::string(16, ' ') + "\n");
  s = writer->Close();
  writer.reset();
  if (s.ok()) s = pending.Finish();
  if (!s.ok()) return WriteFailed(target, s);
  s = pending.Replace();
  if (!s.ok()) {
    if (!target_exists) return WriteFailed(target, s);
    LogWarning(Format("Failed to remove file: %s", target.c_str()));
    return s;
  }
  LogInfo("Zakończono kopiowanie", {{"filename", target}, {"total", c.total}, {"ok", c.ok}, {"errors", c.errors}});
  return Status::OK();
}

}  // namespace trv::repack
