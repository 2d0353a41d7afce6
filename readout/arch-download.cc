// The second half of the readout: download, archive update and summary.
#include <algorithm>

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "fsp/fsp-status.h"
#include "platform/env.h"
#include "readout/readout-run.h"

namespace trv {

namespace {

constexpr uint64_t kStoreBelow = 100;  // listed sizes below this are stored, not deflated

std::string Join(const std::vector<std::string>& texts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); i++) out += (i ? sep : "") + texts[i];
  return out;
}

}  // namespace

void ReadoutRun::logFailedDownload(const std::string& name) {
  failures_.push_back(Format("Zapis do archiwum nie powiódł się: %s", name.c_str()));
  LogWarning("Zapis do archiwum nie powiódł się", {{"filename", name}});
}

Status ReadoutRun::ArchiveWriteError(const Status& cause) {
  archive_.Rollback();
  LogError(cause.message());
  LogError("Zapis archiwum nie powiódł się", {{"filename", archive_.path()}, {"error", cause.message()}});
  return Status::Error("Zapis archiwum nie powiódł się:  " + cause.message() + "\n");
}

Status ReadoutRun::WriteEmptyArchive() {
  // A new archive with nothing to take gets an empty directory, so that it
  // reads as an archive next time.
  Status s = archive_.BeginWrite();
  if (!s.ok()) return ArchiveWriteError(s);
  sink_ = std::make_unique<zip::FileSink>(archive_.file());
  std::unique_ptr<zip::Writer> w = zip::NewWriter(sink_.get());
  return CloseArchive(w.get());
}

Status ReadoutRun::Outcome() {
  std::string text;
  if (!failures_.empty()) text = "Nie pobrano części plików:\n " + Join(failures_, ";") + "\n";
  if (!descriptor_failure_.empty()) {
    // Only the fiscal memory was taken: no success.
    std::string left_out = descriptor_failure_ +
                           ": pominięto elektroniczny dziennik (EJ0), bo bez tego pliku nie wiadomo, do którego "
                           "woluminu należą jego pliki";
    LogError(left_out, {{"archive", archive_.path()}});
    text += left_out;
  }
  if (!text.empty()) return Status::Error(text);
  if (Interrupted()) return Status::Interrupted(kInterruptedText);
  LogInfo("Zakończono poprawnie");
  Print("Zakończono poprawnie\n");
  return Status::OK();
}

Status ReadoutRun::Download() {
  if (download_.empty()) {
    if (archive_.created()) {
      Status s = WriteEmptyArchive();
      if (!s.ok()) return s;
    }
    return Outcome();
  }
  Print("Pobieranie plików\n");
  Status s = archive_.BeginWrite();
  if (!s.ok()) return ArchiveWriteError(s);
  sink_ = std::make_unique<zip::FileSink>(archive_.file());
  std::unique_ptr<zip::Writer> w =
      appending_ ? zip::AppendWriter(src_.get(), archive_size_, sink_.get()) : zip::NewWriter(sink_.get());

  // In byte order of the names.
  size_t i = 0;
  size_t total = download_.size();
  for (uint32_t place : download_) {
    if (Interrupted()) break;
    FetchAndAppend(w.get(), place, i++, total);
  }
  s = WriteMetadata(w.get());
  if (!s.ok()) return ArchiveWriteError(s);
  s = CloseArchive(w.get());
  if (!s.ok()) return s;
  return Outcome();
}

void ReadoutRun::FetchAndAppend(zip::Writer* w, uint32_t place, size_t index, size_t total) {
  auto [key, d] = device_.At(place);
  const std::string name = names_.Name(key);
  const std::string path(d.FileName);
  LogDebug("Pobieranie", {{"filename", path}});
  std::vector<uint8_t> data;
  FspStatus status = session_.fspGetFile(path, true, 0, &data);
  // An interrupted transfer is no failure of the device: the run ends with
  // the interruption.
  if (status == kFspInterrupted) return;
  // A copy shorter than the listing is incomplete: it must not supersede a
  // complete one in the archive.
  if (status != kFspOk || data.size() < d.Size) {
    failures_.push_back(Format("Pobieranie zakończone niepowodzeniem: %s", path.c_str()));
    LogWarning("Pobieranie zakończone niepowodzeniem", {{"filename", path}});
    return;
  }
  LogDebug("Wynik pobierania", {{"downloaded", static_cast<uint64_t>(data.size())}, {"expected", d.Size}});
  size_t interval = p_.ConnectionType == kSessionUdp ? 10 : 2;
  if ((index + 1) % interval == 0) {
    Print(Format("Postęp plików: %d of %d       \r", static_cast<int>(index + 1), static_cast<int>(total)));
  }
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = name;
  fh->Method = d.Size < kStoreBelow ? zip::kStore : zip::kDeflate;
  fh->SetModTime(inUTC(d.Modified));
  Result<std::shared_ptr<zip::Sink>> entry = w->CreateHeader(fh);
  if (!entry.ok()) {
    logFailedDownload(name);
    return;
  }
  Status s = data.empty() ? Status::OK() : (*entry)->Write(data.data(), data.size());
  if (!s.ok()) {
    logFailedDownload(name);
    LogWarning("Dane pobrania", {{"filename", name}, {"sizeExpected", d.Size}, {"sizeWritten", 0}});
    return;
  }
  // Only a file that reached the archive counts as taken: a failed one keeps
  // the time it had, so the next readout fetches it again.
  timestamps_.Record(place, name, d.ModifiedOrig);
}

Status ReadoutRun::WriteMetadata(zip::Writer* w) {
  Result<std::shared_ptr<zip::Sink>> entry = w->Create("device.json");
  if (!entry.ok()) {
    logFailedDownload("device.json");
  } else {
    std::string text = info_.ToJson("  ");
    if (!(*entry)->Write(text.data(), text.size()).ok()) logFailedDownload("device.json");
  }
  bool failed = false;
  Status s = timestamps_.Write(w, archive_.path(), &failed);
  if (failed) logFailedDownload("timestamps.json");
  return s;
}

Status ReadoutRun::CloseArchive(zip::Writer* w) {
  Status s = w->Close();
  if (s.ok()) s = archive_.Commit();
  // A record that outlived a committed archive is not a failed write: the
  // archive holds everything; the error says so.
  if (!s.ok() && archive_.committed()) return s;
  if (!s.ok()) return ArchiveWriteError(s);
  return Status::OK();
}

}  // namespace trv
