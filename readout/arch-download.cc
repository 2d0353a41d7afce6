// The second half of the readout: download, archive update and summary.
#include <algorithm>

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "fsp/fsp-status.h"
#include "platform/env.h"
#include "readout/readout-run.h"
#include "zip/deflate-continue.h"

namespace trv {

namespace {

constexpr uint64_t kStoreBelow = 100;  // listed sizes below this are stored, not deflated

std::string Join(const std::vector<std::string>& texts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); i++) out += (i ? sep : "") + texts[i];
  return out;
}

// Passes an entry's bytes on, and tells whether the entry refused them (the
// archive's own write failed) rather than the text failing to come.
class EntryOut : public zip::Sink {
 public:
  explicit EntryOut(zip::Sink* entry) : entry_(entry) {}
  Status Write(const void* buf, size_t n) override {
    Status s = entry_->Write(buf, n);
    refused_ = refused_ || !s.ok();
    return s;
  }
  bool refused() const { return refused_; }

 private:
  zip::Sink* entry_;
  bool refused_ = false;
};

// The old timestamps.json stopped reading after the new one was started:
// what was written of it cannot stand, and the append is undone.
Status OldTimestampsUnreadable(const std::string& cause) {
  return Status::Error("nie można ponownie odczytać pliku timestamps.json z archiwum" +
                       (cause.empty() ? std::string() : ": " + cause));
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
  RecordTimestamp(place, name, d.ModifiedOrig);
}

Status ReadoutRun::WriteMetadata(zip::Writer* w) {
  Result<std::shared_ptr<zip::Sink>> entry = w->Create("device.json");
  if (!entry.ok()) {
    logFailedDownload("device.json");
  } else {
    std::string text = info_.ToJson("  ");
    if (!(*entry)->Write(text.data(), text.size()).ok()) logFailedDownload("device.json");
  }
  return WriteTimestamps(w);
}

Status ReadoutRun::WriteTimestamps(zip::Writer* w) {
  Status s;
  bool spoilt = false;
  if (ContinueTimestamps(w, &s, &spoilt)) {
    if (spoilt) return OldTimestampsUnreadable(s.message());
    if (!s.ok()) logFailedDownload("timestamps.json");
    return Status::OK();
  }
  // What changes in the old text is found before the new entry starts: an
  // old entry that no longer reads then leaves the archive the one it had.
  std::vector<std::pair<uint64_t, int64_t>> changed;
  if (viewed_ && !ViewedChanges(&changed).ok()) {
    LogWarning("Nie można ponownie odczytać pliku timestamps.json z archiwum", {{"archive", archive_.path()}});
    logFailedDownload("timestamps.json");
    return Status::OK();
  }
  Result<std::shared_ptr<zip::Sink>> entry = w->Create("timestamps.json");
  if (!entry.ok()) {
    logFailedDownload("timestamps.json");
    return Status::OK();
  }
  EntryOut out(entry->get());
  s = !viewed_ ? db_.WriteJson(&out) : WriteViewedTimestamps(changed, &out);
  // Only the old entry is read here: a failure that is not the archive's
  // own write is that entry no longer reading.
  if (!s.ok() && viewed_ && !out.refused()) return OldTimestampsUnreadable("");
  if (!s.ok()) logFailedDownload("timestamps.json");
  return Status::OK();
}

bool ReadoutRun::ContinueTimestamps(zip::Writer* w, Status* result, bool* spoilt) {
  // Only new elements at the end: the old text is kept up to its closing
  // "]}", and its compressed form with it, up to where that can be cut.
  if (!viewed_ || !viewed_plain_names_ || viewed_elements_ == 0) return false;
  for (const auto& [place, timestamp] : updates_) {
    if (facts_[place].has_element()) return false;
  }
  if (!continuation_.ready()) return false;
  std::string tail;
  zip::StringSink tail_sink(&tail);
  if (!WriteAddedTimestamps(&tail_sink).ok()) return false;
  // Everything but reading the old data on is checked before the entry
  // starts; what fails here is written whole instead.
  if (!continuation_.Prepare(tail).ok()) return false;
  // Written as Create would: deflated, no time, a data descriptor behind.
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = "timestamps.json";
  fh->Method = zip::kDeflate;
  fh->Flags = 0x8;
  Result<std::shared_ptr<zip::Sink>> entry = w->CreateRaw(fh);
  if (!entry.ok()) {
    *result = entry.status();
    return true;
  }
  uint32_t crc = 0;
  uint64_t size = 0;
  EntryOut out(entry->get());
  *result = continuation_.Write(&out, &crc, &size);
  *spoilt = !result->ok() && !out.refused();
  // Known once the data is written; the data descriptor carries them.
  if (result->ok()) *result = w->FinishRaw(crc, size);
  return true;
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
