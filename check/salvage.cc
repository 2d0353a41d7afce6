#include "check/salvage.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "check/archive-check.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/pending-target.h"
#include "platform/env.h"
#include "zip/reader.h"
#include "zip/scan.h"
#include "zip/writer.h"

namespace trv::check {

namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;

// True when the extra fields carry a modification time of their own.
bool HasTimeExtra(const std::string& extra) {
  for (size_t i = 0; i + 4 <= extra.size();) {
    uint16_t tag = static_cast<uint16_t>(static_cast<uint8_t>(extra[i]) | static_cast<uint8_t>(extra[i + 1]) << 8);
    size_t len = static_cast<uint8_t>(extra[i + 2]) | static_cast<uint8_t>(extra[i + 3]) << 8;
    if (tag == zip::kExtTimeExtraId || tag == zip::kNtfsExtraId || tag == zip::kUnixExtraId ||
        tag == zip::kInfoZipUnixExtraId) {
      return true;
    }
    i += 4 + len;
  }
  return false;
}

Status ArchiveError(const std::string& head, const std::string& path, const Status& cause) {
  LogError(cause.message(), {{"archive", path}});
  return Status::Error(head + " " + path + " : " + cause.message());
}

// Copies one found entry into the new archive, with its name, time and
// method. `written` gets the uncompressed bytes.
Status CopyEntry(zip::ReaderAt* src, int64_t size, const zip::LocalEntry& e, zip::Writer* w,
                 std::vector<char>* buf, uint64_t* written) {
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = e.header.Name;
  fh->NonUTF8 = e.header.NonUTF8;
  fh->Method = e.header.Method;
  if (HasTimeExtra(e.header.Extra)) {
    fh->Modified = e.header.Modified;
  } else {
    fh->ModifiedDate = e.header.ModifiedDate;
    fh->ModifiedTime = e.header.ModifiedTime;
  }
  Result<std::shared_ptr<zip::Sink>> sink = w->CreateHeader(fh);
  if (!sink.ok()) return sink.status();
  std::unique_ptr<zip::ReadCloser> in;
  Status s = zip::OpenLocalEntry(src, size, e, &in);
  if (!s.ok()) return s;
  for (;;) {
    size_t got = 0;
    Status r = in->Read(buf->data(), buf->size(), &got);
    if (got > 0) {
      s = sink.value()->Write(buf->data(), got);
      if (!s.ok()) return s;
      *written += got;
    }
    if (r.IsEndOfData()) return Status::OK();
    if (!r.ok()) return r;
  }
}

}  // namespace

Status SalvageArchive(const std::string& source, const std::string& target, bool overwrite,
                      SalvageReport* report) {
  Env* env = Env::Default();
  *report = SalvageReport();

  bool target_exists = false;
  Status s = CheckTarget(target, overwrite, &target_exists);
  if (!s.ok()) return s;

  std::unique_ptr<File> src;
  s = env->OpenFile(source, OpenMode::kRead, &src);
  if (!s.ok()) return ArchiveError("Nie można otworzyć pliku archiwum :", source, s);
  bool locked = false;
  s = src->TryLockExclusive(&locked);
  if (!s.ok()) return ArchiveError("Nie można otworzyć pliku archiwum :", source, s);
  if (!locked) {
    std::string text = "Plik archiwum " + source + " jest właśnie zapisywany przez inny odczyt";
    LogError(text, {{"archive", source}});
    return Status::Error(text);
  }
  uint64_t src_size = 0;
  s = src->Size(&src_size);
  if (!s.ok()) return ArchiveError("Nie można odczytać metadanych pliku archiwum:", source, s);
  int64_t size = static_cast<int64_t>(src_size);
  zip::FileReaderAt at(src.get());

  // 1. Every local header; the last whole copy of a name wins.
  std::vector<zip::LocalEntry> whole;
  std::unordered_map<std::string, size_t> last;
  zip::LocalScanner scanner(&at, size);
  for (;;) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    zip::LocalEntry e;
    s = scanner.Next(&e);
    if (s.IsEndOfData()) break;
    if (!s.ok()) return ArchiveError("Nie można odczytać zawartości archiwum:", source, s);
    ++report->found;
    if (!e.intact) {
      ++report->lost;
      report->lost_names.push_back(e.header.Name);
      LogWarning("Utracono", {{"filename", e.header.Name}, {"offset", e.offset}, {"error", ProblemText(e.problem)}});
      continue;
    }
    last[e.header.Name] = whole.size();
    whole.push_back(std::move(e));
  }

  // 2. The new archive, the winners in the order of their copies.
  PendingTarget pending(target);
  s = pending.Create();
  if (!s.ok()) return ArchiveError("Nie można utworzyć pliku archiwum :", target, s);
  zip::FileSink sink(pending.file());
  std::unique_ptr<zip::Writer> writer = zip::NewWriter(&sink);
  std::vector<char> buf(kCopyBufferSize);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    const zip::LocalEntry& e = whole[i];
    if (last[e.header.Name] != i) {
      ++report->superseded;
      LogDebug("Starsza kopia pominięta", {{"filename", e.header.Name}, {"offset", e.offset}});
      continue;
    }
    s = CopyEntry(&at, size, e, writer.get(), &buf, &report->bytes);
    if (!s.ok()) {
      LogError("Zapis archiwum nie powiódł się", {{"filename", target}, {"error", s.message()}});
      return Status::Error("Zapis archiwum nie powiódł się: " + s.message());
    }
    ++report->rescued;
    LogInfo("Odzyskano", {{"filename", e.header.Name}, {"size", e.header.UncompressedSize64}});
  }
  s = writer->Close();
  writer.reset();
  if (s.ok()) s = pending.Finish();
  if (s.ok()) s = pending.Replace();
  if (!s.ok()) {
    LogError("Zapis archiwum nie powiódł się", {{"filename", target}, {"error", s.message()}});
    return Status::Error("Zapis archiwum nie powiódł się: " + s.message());
  }
  LogInfo("Zakończono odzyskiwanie", {{"archive", source},
                                      {"filename", target},
                                      {"rescued", report->rescued},
                                      {"lost", report->lost},
                                      {"superseded", report->superseded}});
  return Status::OK();
}

}  // namespace trv::check
