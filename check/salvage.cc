#include "check/salvage.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "check/archive-check.h"
#include "common/archive-lock.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/pending-target.h"
#include "platform/env.h"
#include "zip/reader.h"
#include "zip/scan.h"
#include "zip/writer.h"

namespace trv::check {

namespace {

// The source is read for the copies in steps of this size.
constexpr size_t kReadWindowSize = 1 << 20;
// The new archive is written in steps of this size.
constexpr size_t kWriteBufferSize = 256 * 1024;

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

// A source read through a window of its bytes: the copies read it in
// order of position, mostly in small pieces.
class WindowReaderAt : public zip::ReaderAt {
 public:
  WindowReaderAt(zip::ReaderAt* src, size_t capacity) : src_(src), buf_(capacity) {}

  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    if (n >= buf_.size()) return src_->ReadAt(offset, buf, n, got);
    if (offset < start_ || offset - start_ + n > len_) {
      size_t filled = 0;
      Status s = src_->ReadAt(offset, buf_.data(), buf_.size(), &filled);
      if (!s.ok()) {
        len_ = 0;
        return s;
      }
      start_ = offset;
      len_ = filled;
    }
    size_t have = offset - start_ < len_ ? len_ - static_cast<size_t>(offset - start_) : 0;
    *got = std::min(n, have);
    if (*got > 0) std::memcpy(buf, buf_.data() + (offset - start_), *got);
    return Status::OK();
  }

 private:
  zip::ReaderAt* src_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

Status ArchiveError(const std::string& head, const std::string& path, const Status& cause) {
  LogError(cause.message(), {{"archive", path}});
  return Status::Error(head + " " + path + " : " + cause.message());
}

// What the rescue keeps of one whole entry found by its local header.
struct Whole {
  std::string name;
  int64_t offset = 0;  // of the local header
  int64_t data = 0;    // of the data
  uint64_t csize = 0, usize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t dos_date = 0, dos_time = 0;
  bool non_utf8 = false;
  bool timed = false;  // an extra field gave the time: `modified` holds it
  TimePoint modified;
};

Whole Keep(zip::LocalEntry* e) {
  Whole w;
  zip::FileHeader& h = e->header;
  w.name = std::move(h.Name);
  w.offset = e->offset;
  w.data = e->data;
  w.csize = h.CompressedSize64;
  w.usize = h.UncompressedSize64;
  w.crc = h.CRC32;
  w.method = h.Method;
  w.dos_date = h.ModifiedDate;
  w.dos_time = h.ModifiedTime;
  w.non_utf8 = h.NonUTF8;
  w.timed = HasTimeExtra(h.Extra);
  if (w.timed) w.modified = h.Modified;
  return w;
}

// The header of the new entry: the name, time and method of the found one,
// with flags, versions and time fields as the writer gives an entry it
// compresses itself; CRC-32 and sizes as the scan proved them, in the
// local header (no data descriptor).
std::shared_ptr<zip::FileHeader> NewHeader(const Whole& w) {
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = w.name;
  fh->NonUTF8 = w.non_utf8;
  fh->Method = w.method;
  bool valid = false, require = false;
  zip::DetectUTF8(w.name, &valid, &require);
  if (!w.non_utf8 && require && valid) fh->Flags |= 0x800;
  fh->CreatorVersion = zip::kZipVersion20;
  fh->CRC32 = w.crc;
  fh->CompressedSize64 = w.csize;
  fh->UncompressedSize64 = w.usize;
  fh->ReaderVersion = fh->IsZip64() ? zip::kZipVersion45 : zip::kZipVersion20;
  if (w.timed) {
    // Kept in an extended timestamp, as the writer keeps a set time.
    fh->Modified = w.modified;
    zip::TimeToMsDosTime(w.modified, &fh->ModifiedDate, &fh->ModifiedTime);
    uint32_t t = static_cast<uint32_t>(w.modified.Unix());
    const uint8_t ext[9] = {0x55,
                            0x54,
                            5,
                            0,
                            1,
                            static_cast<uint8_t>(t),
                            static_cast<uint8_t>(t >> 8),
                            static_cast<uint8_t>(t >> 16),
                            static_cast<uint8_t>(t >> 24)};
    fh->Extra.assign(reinterpret_cast<const char*>(ext), sizeof ext);
  } else {
    fh->ModifiedDate = w.dos_date;
    fh->ModifiedTime = w.dos_time;
  }
  return fh;
}

// Copies one found entry into the new archive: its compressed bytes as
// they are stored, checked once more on the way. A folder is written as the
// writer writes one, with no data.
Status CopyEntry(zip::ReaderAt* src, const Whole& w, zip::Writer* wr, zip::RawCopier* copier) {
  if (!w.name.empty() && w.name.back() == '/') {
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = w.name;
    fh->NonUTF8 = w.non_utf8;
    fh->Method = w.method;
    if (w.timed) {
      fh->Modified = w.modified;
    } else {
      fh->ModifiedDate = w.dos_date;
      fh->ModifiedTime = w.dos_time;
    }
    Result<std::shared_ptr<zip::Sink>> sink = wr->CreateHeader(fh);
    if (!sink.ok()) return sink.status();
    return w.usize == 0 ? Status::OK() : Status::Error("zip: write to directory");
  }
  std::shared_ptr<zip::FileHeader> fh = NewHeader(w);
  Result<std::shared_ptr<zip::Sink>> sink = wr->CreateRaw(fh);
  if (!sink.ok()) return sink.status();
  return copier->Copy(src, w.data, w.method, w.csize, w.usize, w.crc, sink.value().get());
}

}  // namespace

Status SalvageArchive(const std::string& source, const std::string& target, bool overwrite, SalvageReport* report) {
  Env* env = Env::Default();
  *report = SalvageReport();

  bool target_exists = false;
  Status s = CheckTarget(target, overwrite, &target_exists);
  if (!s.ok()) return s;

  // The source, and an existing target, are held as a readout holds an
  // archive: the target is never replaced under a readout appending to it.
  std::unique_ptr<File> src, old_target;
  for (const std::string* path : {&source, &target}) {
    if (path == &target && !target_exists) break;
    std::unique_ptr<File>& f = path == &source ? src : old_target;
    bool in_use = false;
    s = OpenLocked(env, *path, OpenMode::kRead, &f, &in_use);
    if (s.IsNotFound() && path == &target) {
      target_exists = false;  // gone meanwhile: the rescue then takes only a free name
      break;
    }
    if (!s.ok()) return ArchiveError("Nie można otworzyć pliku archiwum :", *path, s);
    if (in_use) {
      std::string text = ArchiveInUseText(*path);
      LogError(text, {{"archive", *path}});
      return Status::Error(text);
    }
  }
  uint64_t src_size = 0;
  s = src->Size(&src_size);
  if (!s.ok()) return ArchiveError("Nie można odczytać metadanych pliku archiwum:", source, s);
  int64_t size = static_cast<int64_t>(src_size);
  zip::FileReaderAt at(src.get());

  // 1. Every local header.
  std::vector<Whole> whole;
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
    whole.push_back(Keep(&e));
  }

  // 2. The last whole copy of a name wins: sorted by name, each name's
  // copies stay in the order of their positions.
  std::vector<bool> wins(whole.size(), true);
  {
    std::vector<size_t> by_name(whole.size());
    for (size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::stable_sort(by_name.begin(), by_name.end(), [&](size_t x, size_t y) { return whole[x].name < whole[y].name; });
    for (size_t k = 0; k + 1 < by_name.size(); ++k) {
      if (whole[by_name[k]].name == whole[by_name[k + 1]].name) wins[by_name[k]] = false;
    }
  }

  // 3. The new archive, the winners in the order of their copies.
  PendingTarget pending(target);
  s = pending.Create();
  if (!s.ok()) return ArchiveError("Nie można utworzyć pliku archiwum :", target, s);
  zip::FileSink sink(pending.file());
  zip::BufferedSink buffered(&sink, kWriteBufferSize);
  std::unique_ptr<zip::Writer> writer = zip::NewWriter(&buffered);
  zip::RawCopier copier;
  WindowReaderAt window(&at, kReadWindowSize);
  bool info = Logger::Get().Enabled(Level::kInfo);
  bool debug = Logger::Get().Enabled(Level::kDebug);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    const Whole& w = whole[i];
    if (!wins[i]) {
      ++report->superseded;
      if (debug) LogDebug("Starsza kopia pominięta", {{"filename", w.name}, {"offset", w.offset}});
      continue;
    }
    s = CopyEntry(&window, w, writer.get(), &copier);
    if (!s.ok()) {
      LogError("Zapis archiwum nie powiódł się", {{"filename", target}, {"error", s.message()}});
      return Status::Error("Zapis archiwum nie powiódł się: " + s.message());
    }
    ++report->rescued;
    report->bytes += w.usize;
    if (info) LogInfo("Odzyskano", {{"filename", w.name}, {"size", w.usize}});
  }
  s = writer->Close();
  writer.reset();
  if (s.ok()) s = buffered.Flush();
  if (s.ok()) s = pending.Finish();
  if (s.ok() && !target_exists) {
    // Never over a file that appeared meanwhile.
    s = pending.Place();
    if (s.IsExists()) {
      pending.Discard();
      std::string text = "Plik docelowy " + target +
                         " pojawił się w trakcie odzyskiwania i pozostawiono go bez zmian; "
                         "odzyskanych wpisów nie zapisano";
      LogError(text, {{"filename", target}});
      return Status::Error(text);
    }
  } else if (s.ok()) {
    s = pending.Replace();
    if (!s.ok() && old_target) {
      // Some systems refuse to replace a file that is open, even by us: let
      // go of the old target and replace it at once.
      old_target->Close().IgnoreError();  // the second Replace's status decides
      old_target.reset();
      s = pending.Replace();
    }
  }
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
