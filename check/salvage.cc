#include "check/salvage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "check/archive-check.h"
#include "common/archive-lock.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/pending-target.h"
#include "platform/env.h"
#include "readout/filedb.h"
#include "zip/reader.h"
#include "zip/scan.h"
#include "zip/writer.h"

namespace trv::check {

namespace {

constexpr char kTimestampsJson[] = "timestamps.json";
// The source is read for the copies in steps of this size.
constexpr size_t kReadWindowSize = 1 << 20;
// The new archive is written in steps of this size.
constexpr size_t kWriteBufferSize = 256 * 1024;

// True when the extra fields carry a modification time of their own.
bool HasTimeExtra(std::string_view extra) {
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

bool IsFolderName(std::string_view name) { return !name.empty() && name.back() == '/'; }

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
  if (cause.code() == Status::Code::kInterrupted) return cause;
  LogError(cause.message(), {{"archive", path}});
  return Status::Error(head + " " + path + " : " + cause.message());
}

// What becomes of a whole entry.
enum class Fate : uint8_t {
  kUndecided,
  kWritten,      // the copy of its name that is written
  kOlder,        // written, an older copy in place of a lost newest one
  kUnconfirmed,  // written under the folder of unconfirmed entries
  kSuperseded,   // left out: another copy of its name is written
};

// What the rescue keeps of one whole entry found by its local header.
struct Whole {
  std::string name;    // the directory's name when it lists the entry, else the local header's
  int64_t offset = 0;  // of the local header
  int64_t data = 0;    // of the data
  uint64_t csize = 0, usize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t dos_date = 0, dos_time = 0;
  bool non_utf8 = false;
  bool timed = false;  // an extra field gave the time: `modified` holds it
  TimePoint modified;
  bool listed = false;   // the directory lists it at its position
  bool chained = false;  // the structure around it vouches for it
  Fate fate = Fate::kUndecided;
  std::string why;  // why it is unconfirmed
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

// Takes the name and time of the directory record that lists the entry.
void TakeListed(const zip::File& f, Whole* w) {
  const zip::PackedHeader& p = f.packed();
  w->listed = true;
  w->name = f.name();
  w->non_utf8 = p.non_utf8;
  w->dos_date = p.mod_date;
  w->dos_time = p.mod_time;
  w->timed = HasTimeExtra(f.extra());
  w->modified = w->timed ? f.modified() : TimePoint();
}

// True when the whole entry the scan met at a listed entry's position is
// that entry: the same data, or the same name.
bool IsListed(const zip::LocalEntry& e, const zip::File& f) {
  const zip::FileHeader& l = e.header;
  const zip::PackedHeader& p = f.packed();
  bool same_data = l.CRC32 == p.crc32 && l.CompressedSize64 == p.compressed64 &&
                   l.UncompressedSize64 == p.uncompressed64 && l.Method == p.method;
  return same_data || l.Name == f.name();
}

// True when an end record lies at `at`, ends with its comment at `next`,
// and the directory it gives lies right before it (or before its zip64
// records): the end of an archive that later entries were appended to.
bool ArchiveEndsAt(zip::ReaderAt* src, int64_t at, int64_t next) {
  zip::EndRecords r;
  if (!zip::ReadEndRecords(src, next, &r).ok() || r.end_at != at || r.end_end != next) return false;
  uint64_t after = static_cast<uint64_t>(r.zip64_at >= 0 ? r.zip64_at : r.end_at);
  if (r.directory_offset > after || after - r.directory_offset != r.directory_size) return false;
  if (r.directory_size == 0) return r.records == 0;
  uint8_t sig[4];
  size_t got = 0;
  if (!src->ReadAt(r.directory_offset, sig, sizeof sig, &got).ok() || got != sizeof sig) return false;
  return (uint32_t{sig[0]} | uint32_t{sig[1]} << 8 | uint32_t{sig[2]} << 16 | uint32_t{sig[3]} << 24) ==
         zip::kDirectoryHeaderSignature;
}

// Why a name cannot be written as a document's, or "".
std::string UnwritableName(const Whole& w) {
  if (w.name.empty()) return "pusta nazwa";
  if (w.name.find('\0') != std::string::npos) return "nazwa z bajtem zerowym";
  if (IsFolderName(w.name) && w.usize > 0) return "nazwa folderu, a wpis ma dane";
  return "";
}

// The name of an unconfirmed entry: under the folder of unconfirmed entries
// and its position, so that it cannot be taken for a document.
std::string UnconfirmedName(const Whole& w) {
  std::string name = w.name;
  std::replace(name.begin(), name.end(), '\0', '_');
  if (w.usize > 0) {
    while (IsFolderName(name)) name.pop_back();
  }
  if (name.empty()) name = "bez-nazwy";
  return std::string(kUnconfirmedFolder) + std::to_string(w.offset) + "/" + name;
}

// The header of the new entry: the name, time and method of the found one,
// with flags, versions and time fields as the writer gives an entry it
// compresses itself; CRC-32 and sizes as the scan proved them, in the
// local header (no data descriptor).
std::shared_ptr<zip::FileHeader> NewHeader(const Whole& w, const std::string& name) {
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = name;
  bool valid = false, require = false;
  zip::DetectUTF8(name, &valid, &require);
  fh->NonUTF8 = w.non_utf8 || !valid;
  fh->Method = w.method;
  if (!fh->NonUTF8 && require) fh->Flags |= zip::kFlagUTF8;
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

// Copies one found entry into the new archive under `name`: its compressed
// bytes as they are stored, checked once more on the way. A folder (a
// folder's name and no data) is written as the writer writes one.
Status CopyEntry(zip::ReaderAt* src, const Whole& w, const std::string& name, zip::Writer* wr, zip::RawCopier* copier) {
  if (IsFolderName(name) && w.usize == 0) {
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = name;
    fh->NonUTF8 = w.non_utf8;
    fh->Method = w.method;
    if (w.timed) {
      fh->Modified = w.modified;
    } else {
      fh->ModifiedDate = w.dos_date;
      fh->ModifiedTime = w.dos_time;
    }
    return wr->CreateHeader(fh).status();
  }
  std::shared_ptr<zip::FileHeader> fh = NewHeader(w, name);
  Result<std::shared_ptr<zip::Sink>> sink = wr->CreateRaw(fh);
  if (!sink.ok()) return sink.status();
  return copier->Copy(src, w.data, w.method, w.csize, w.usize, w.crc, sink.value().get());
}

// The name an unconfirmed entry is written under: its name under the
// unconfirmed folder, with ".<n>" behind when a written document's name
// (`written`, sorted) or an unconfirmed entry's (`taken`, to which it is
// added) is the same.
std::string FreeUnconfirmedName(const Whole& w, const std::vector<std::string_view>& written,
                                std::unordered_set<std::string>* taken) {
  std::string name = UnconfirmedName(w);
  for (int n = 1; std::binary_search(written.begin(), written.end(), std::string_view(name)) || taken->count(name) > 0;
       ++n) {
    name = UnconfirmedName(w) + "." + std::to_string(n);
  }
  taken->insert(name);
  return name;
}

// Writes `text` deflated under the entry's name and time, in place of its
// data.
Status WriteText(zip::Writer* writer, const Whole& w, const std::string& text) {
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = w.name;
  fh->Method = zip::kDeflate;
  if (w.timed) {
    fh->Modified = w.modified;
  } else {
    fh->ModifiedDate = w.dos_date;
    fh->ModifiedTime = w.dos_time;
  }
  Result<std::shared_ptr<zip::Sink>> sink = writer->CreateHeader(fh);
  return sink.ok() ? sink.value()->Write(text.data(), text.size()) : sink.status();
}

// A local header whose entry was lost, or a listed entry whose local header
// is missing.
struct Lost {
  std::string name;
  int64_t offset = 0;
};

// A name the directory lists, with its listed copy.
struct ListedName {
  std::string_view name;
  int64_t offset;
  bool whole;  // an entry of its own reads back whole at the listed position
};

// The listed copy of `name` in `names` (sorted by name, then position): the
// last one when a name is listed twice; nullptr when it is not listed.
const ListedName* FindListed(const std::vector<ListedName>& names, std::string_view name) {
  auto it = std::upper_bound(names.begin(), names.end(), name,
                             [](std::string_view n, const ListedName& l) { return n < l.name; });
  if (it == names.begin() || (it - 1)->name != name) return nullptr;
  return &*(it - 1);
}

// The rescue of one source: the scan, the choice of the copies, the writing.
class Rescue {
 public:
  Rescue(zip::ReaderAt* src, int64_t size, const std::string& source, SalvageReport* report)
      : src_(src), size_(size), source_(source), report_(report) {}

  Status Scan();
  void Choose();
  Status Write(zip::Sink* out);

 private:
  // Opens the directory, when it opens, and orders its entries by position.
  void OpenDirectory();
  // Notes which listed entries lie at the position of the entry `e` met by
  // the scan (the scan meets them in order; *next_listed is where the
  // listed entries before it end): *listed is the one `e` is, *named any.
  void MatchListed(const zip::LocalEntry& e, size_t* next_listed, const zip::File** listed, const zip::File** named);
  void LoseMissingListed();
  // The names the directory lists, sorted by name, then position.
  std::vector<ListedName> ListedNames() const;
  // Marks the whole entries nothing vouches for, or whose names cannot be
  // written, unconfirmed; returns the others, copies of their names.
  // Before the end record the directory was found by (`end_record`), the
  // directory tells which copy of a name is current.
  std::vector<size_t> SortOutUnconfirmed(const std::vector<ListedName>& names, int64_t end_record);
  // Of each name's copies the last is written, the others superseded.
  void PickLastCopies(const std::vector<ListedName>& names, int64_t end_record, std::vector<size_t> copies);
  // The timestamps.json to write in place of the kept copy's text, when the
  // kept copy names entries that the new archive lacks or holds only in an
  // older copy; false to copy it as it is.
  bool NewTimestamps(const Whole& w, const std::vector<std::string_view>& written, std::string* json);

  zip::ReaderAt* src_;
  int64_t size_;
  const std::string& source_;
  SalvageReport* report_;

  std::unique_ptr<zip::Reader> dir_;  // the directory, when it opens
  std::vector<size_t> by_offset_;     // its entries by position
  std::vector<bool> found_at_;        // an entry of its own lies at the listed entry's position
  std::vector<bool> whole_at_;        // and reads back whole
  std::vector<Whole> whole_;
  std::vector<Lost> lost_;
};

Status Rescue::Scan() {
  OpenDirectory();
  zip::LocalScanner scanner(src_, size_);
  size_t next_listed = 0;
  int64_t chain = 0;  // where the next entry that the structure vouches for begins
  for (;;) {
    zip::LocalEntry e;
    Status s = scanner.Next(&e);
    if (s.IsEndOfData()) break;
    if (!s.ok()) return ArchiveError("Nie można odczytać zawartości archiwum:", source_, s);
    ++report_->found;
    if (e.end_record_before >= 0 && ArchiveEndsAt(src_, e.end_record_before, e.offset)) chain = e.offset;
    const zip::File* listed = nullptr;  // the listed entry this entry is
    const zip::File* named = nullptr;   // any listed entry at its position
    MatchListed(e, &next_listed, &listed, &named);
    if (!e.intact) {
      lost_.push_back({named ? std::string(named->name()) : e.header.Name, e.offset});
      LogWarning("Utracono",
                 {{"filename", lost_.back().name}, {"offset", e.offset}, {"error", ProblemText(e.problem)}});
      continue;
    }
    ++report_->whole;
    Whole w = Keep(&e);
    if (listed) TakeListed(*listed, &w);
    w.chained = e.offset == chain;
    if (w.listed || w.chained) chain = e.end;
    whole_.push_back(std::move(w));
  }
  LoseMissingListed();
  report_->lost = static_cast<int64_t>(lost_.size());
  for (const Lost& l : lost_) report_->lost_names.push_back(l.name);
  return Status::OK();
}

void Rescue::OpenDirectory() {
  Result<std::unique_ptr<zip::Reader>> dir = zip::NewReader(src_, size_);
  if (dir.ok()) {
    dir_ = std::move(dir.value());
    const std::vector<zip::File>& files = dir_->files();
    by_offset_.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) by_offset_[i] = i;
    std::stable_sort(by_offset_.begin(), by_offset_.end(),
                     [&](size_t x, size_t y) { return files[x].header_offset() < files[y].header_offset(); });
    found_at_.assign(files.size(), false);
    whole_at_.assign(files.size(), false);
  } else {
    LogWarning("Katalog centralny nieczytelny; wpisy potwierdza tylko układ archiwum",
               {{"archive", source_}, {"error", dir.status().message()}});
  }
}

void Rescue::MatchListed(const zip::LocalEntry& e, size_t* next_listed, const zip::File** listed,
                         const zip::File** named) {
  if (!dir_) return;
  const std::vector<zip::File>& files = dir_->files();
  while (*next_listed < by_offset_.size() && files[by_offset_[*next_listed]].header_offset() < e.offset) {
    ++*next_listed;
  }
  for (size_t k = *next_listed; k < by_offset_.size(); ++k) {
    size_t i = by_offset_[k];
    if (files[i].header_offset() != e.offset) break;
    if (*named == nullptr) *named = &files[i];
    if (e.intact && IsListed(e, files[i])) {
      found_at_[i] = whole_at_[i] = true;
      if (*listed == nullptr) *listed = &files[i];
    } else if (!e.intact) {
      found_at_[i] = true;
    }
  }
}

void Rescue::LoseMissingListed() {
  if (!dir_) return;
  const std::vector<zip::File>& files = dir_->files();
  for (size_t i = 0; i < files.size(); ++i) {
    if (found_at_[i]) continue;
    lost_.push_back({std::string(files[i].name()), files[i].header_offset()});
    ++report_->missing;
    LogWarning("Utracono", {{"filename", lost_.back().name},
                            {"offset", files[i].header_offset()},
                            {"error", "brak nagłówka lokalnego wpisu"}});
  }
}

std::vector<ListedName> Rescue::ListedNames() const {
  std::vector<ListedName> names;
  if (!dir_) return names;
  const std::vector<zip::File>& files = dir_->files();
  names.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    names.push_back({files[i].name(), files[i].header_offset(), static_cast<bool>(whole_at_[i])});
  }
  std::sort(names.begin(), names.end(), [](const ListedName& a, const ListedName& b) {
    return a.name != b.name ? a.name < b.name : a.offset < b.offset;
  });
  return names;
}

std::vector<size_t> Rescue::SortOutUnconfirmed(const std::vector<ListedName>& names, int64_t end_record) {
  std::vector<size_t> copies;
  for (size_t i = 0; i < whole_.size(); ++i) {
    Whole& w = whole_[i];
    w.why = UnwritableName(w);
    if (w.why.empty() && !w.listed) {
      if (!w.chained) {
        w.why = "nic nie potwierdza wpisu: ani katalog centralny, ani układ archiwum";
      } else if (dir_ && w.offset < end_record) {
        const ListedName* l = FindListed(names, w.name);
        if (l == nullptr) {
          w.why = "katalog centralny nie zna tej nazwy";
        } else if (w.offset > l->offset) {
          w.why = "katalog centralny podaje wcześniejszą kopię tej nazwy";
        }
      }
    }
    if (!w.why.empty()) {
      w.fate = Fate::kUnconfirmed;
      ++report_->unconfirmed;
    } else {
      copies.push_back(i);
    }
  }
  return copies;
}

// The last copy is an older copy when the directory lists a later one that
// is lost, or when a later local header of the name (behind the directory's
// end record) does not read back whole.
void Rescue::PickLastCopies(const std::vector<ListedName>& names, int64_t end_record, std::vector<size_t> copies) {
  std::stable_sort(copies.begin(), copies.end(), [&](size_t a, size_t b) { return whole_[a].name < whole_[b].name; });
  std::vector<size_t> written;  // by name
  for (size_t k = 0; k < copies.size(); ++k) {
    Whole& w = whole_[copies[k]];
    if (k + 1 < copies.size() && whole_[copies[k + 1]].name == w.name) {
      w.fate = Fate::kSuperseded;
      ++report_->superseded;
      continue;
    }
    w.fate = Fate::kWritten;
    written.push_back(copies[k]);
    const ListedName* l = FindListed(names, w.name);
    if (l != nullptr && !l->whole && w.offset < l->offset) w.fate = Fate::kOlder;
  }
  for (const Lost& l : lost_) {
    if (l.offset < end_record) continue;
    auto it = std::lower_bound(written.begin(), written.end(), l.name,
                               [&](size_t i, const std::string& n) { return whole_[i].name < n; });
    if (it != written.end() && whole_[*it].name == l.name && whole_[*it].offset < l.offset) {
      whole_[*it].fate = Fate::kOlder;
    }
  }
}

void Rescue::Choose() {
  std::vector<ListedName> names = ListedNames();
  int64_t end_record = dir_ ? dir_->end_records().end_at : -1;
  PickLastCopies(names, end_record, SortOutUnconfirmed(names, end_record));
  for (const Whole& w : whole_) {
    if (w.fate != Fate::kOlder) continue;
    report_->older_kept.push_back(w.name);
    LogWarning("Zachowano starszą kopię wpisu: najnowsza utracona", {{"filename", w.name}, {"offset", w.offset}});
  }
}

bool Rescue::NewTimestamps(const Whole& w, const std::vector<std::string_view>& written, std::string* json) {
  auto h = std::make_shared<zip::FileHeader>();
  h->Name = w.name;
  h->Method = w.method;
  h->CRC32 = w.crc;
  h->CompressedSize64 = w.csize;
  h->UncompressedSize64 = w.usize;
  zip::File f(h, src_, size_, w.offset);
  FileDB db;
  if (!loadJSON(f, &db).ok()) return false;  // copied as it is; the agent reads it as it reads any
  std::vector<std::string_view> older(report_->older_kept.begin(), report_->older_kept.end());
  std::sort(older.begin(), older.end());
  FileDB kept;
  for (const FileDBItem& item : db.items()) {
    if (std::binary_search(written.begin(), written.end(), std::string_view(item.Filename)) &&
        !std::binary_search(older.begin(), older.end(), std::string_view(item.Filename))) {
      kept.Record(item.Filename, item.Timestamp);
    }
  }
  if (kept.size() == db.size()) return false;
  LogWarning("Plik timestamps.json zapisany bez nazw, których najnowszych kopii brak w nowym archiwum",
             {{"filename", w.name}, {"dropped", static_cast<int64_t>(db.size() - kept.size())}});
  *json = kept.ToJson();
  return true;
}

Status Rescue::Write(zip::Sink* out) {
  std::vector<std::string_view> written;
  for (const Whole& w : whole_) {
    if (w.fate == Fate::kWritten || w.fate == Fate::kOlder) written.push_back(w.name);
  }
  std::sort(written.begin(), written.end());
  std::unordered_set<std::string> unconfirmed;  // names given to unconfirmed entries

  std::unique_ptr<zip::Writer> writer = zip::NewWriter(out);
  zip::RawCopier copier;
  WindowReaderAt window(src_, kReadWindowSize);
  bool info = Logger::Get().Enabled(Level::kInfo);
  bool debug = Logger::Get().Enabled(Level::kDebug);
  for (const Whole& w : whole_) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    if (w.fate == Fate::kSuperseded) {
      if (debug) LogDebug("Starsza kopia pominięta", {{"filename", w.name}, {"offset", w.offset}});
      continue;
    }
    std::string name = w.name;
    std::string json;
    Status s;
    if (w.fate == Fate::kUnconfirmed) {
      name = FreeUnconfirmedName(w, written, &unconfirmed);
      LogWarning("Wpis zapisany w folderze " + std::string(kUnconfirmedFolder),
                 {{"filename", name}, {"offset", w.offset}, {"error", w.why}});
      s = CopyEntry(&window, w, name, writer.get(), &copier);
    } else if (w.name == kTimestampsJson && NewTimestamps(w, written, &json)) {
      s = WriteText(writer.get(), w, json);
    } else {
      s = CopyEntry(&window, w, name, writer.get(), &copier);
    }
    if (s.code() == Status::Code::kInterrupted) return s;
    if (!s.ok()) {
      LogError("Zapis archiwum nie powiódł się", {{"filename", name}, {"error", s.message()}});
      return Status::Error("Zapis archiwum nie powiódł się: " + s.message());
    }
    ++report_->rescued;
    uint64_t size = json.empty() ? w.usize : json.size();
    report_->bytes += size;
    if (info) LogInfo("Odzyskano", {{"filename", name}, {"size", size}});
  }
  Status s = writer->Close();
  if (!s.ok()) {
    LogError("Zapis archiwum nie powiódł się", {{"error", s.message()}});
    return Status::Error("Zapis archiwum nie powiódł się: " + s.message());
  }
  return Status::OK();
}

}  // namespace

Status SalvageEntries(zip::ReaderAt* src, int64_t size, const std::string& source,
                      const std::function<Status(zip::Sink** out)>& open_target, SalvageReport* report) {
  *report = SalvageReport();
  Rescue rescue(src, size, source, report);
  Status s = rescue.Scan();
  if (!s.ok()) return s;
  if (report->whole == 0) {
    std::string text = report->found == 0
                           ? "Plik " + source + " nie jest archiwum ZIP: nie ma w nim żadnego nagłówka wpisu"
                           : "W pliku " + source +
                                 " nie ma żadnego całego wpisu (uszkodzonych: " + std::to_string(report->found) + ")";
    text += " - nie ma czego odzyskać";
    LogError(text, {{"archive", source}});
    return Status::Error(text);
  }
  rescue.Choose();
  zip::Sink* out = nullptr;
  s = open_target(&out);
  if (!s.ok()) return s;
  return rescue.Write(out);
}

namespace {

// A failure to write or place the new archive, logged and worded.
Status WriteFailed(const std::string& target, const Status& cause) {
  LogError("Zapis archiwum nie powiódł się", {{"filename", target}, {"error", cause.message()}});
  return Status::Error("Zapis archiwum nie powiódł się: " + cause.message());
}

// Holds the source, and an existing target, as a readout holds an archive:
// the target is never replaced under a readout appending to it. A target
// gone meanwhile clears *target_exists: the rescue then takes only a free
// name.
Status HoldArchives(Env* env, const std::string& source, const std::string& target, bool* target_exists,
                    std::unique_ptr<File>* src, std::unique_ptr<File>* old_target) {
  for (const std::string* path : {&source, &target}) {
    if (path == &target && !*target_exists) break;
    std::unique_ptr<File>& f = path == &source ? *src : *old_target;
    bool in_use = false;
    Status s = OpenLocked(env, *path, OpenMode::kRead, &f, &in_use);
    if (s.IsNotFound() && path == &target) {
      *target_exists = false;
      break;
    }
    if (!s.ok()) return ArchiveError("Nie można otworzyć pliku archiwum :", *path, s);
    if (in_use) {
      std::string text = ArchiveInUseText(*path);
      LogError(text, {{"archive", *path}});
      return Status::Error(text);
    }
  }
  return Status::OK();
}

// Puts the finished new archive under the target's name: never over a file
// that appeared meanwhile under a free name, in place of the old target
// otherwise.
Status PutInPlace(PendingTarget* pending, const std::string& target, bool target_exists,
                  std::unique_ptr<File>* old_target) {
  Status s;
  if (!target_exists) {
    s = pending->Place();
    if (s.IsExists()) {
      pending->Discard();
      std::string text = "Plik docelowy " + target +
                         " pojawił się w trakcie odzyskiwania i pozostawiono go bez zmian; "
                         "odzyskanych wpisów nie zapisano";
      LogError(text, {{"filename", target}});
      return Status::Error(text);
    }
  } else {
    s = pending->Replace();
    if (!s.ok() && *old_target) {
      // Some systems refuse to replace a file that is open, even by us: let
      // go of the old target and replace it at once.
      (*old_target)->Close().IgnoreError();  // the second Replace's status decides
      old_target->reset();
      s = pending->Replace();
    }
  }
  return s.ok() ? s : WriteFailed(target, s);
}

}  // namespace

Status SalvageArchive(const std::string& source, const std::string& target, bool overwrite, SalvageReport* report) {
  Env* env = Env::Default();
  *report = SalvageReport();

  bool target_exists = false;
  Status s = CheckTarget(target, overwrite, &target_exists);
  if (!s.ok()) return s;
  std::unique_ptr<File> src, old_target;
  s = HoldArchives(env, source, target, &target_exists, &src, &old_target);
  if (!s.ok()) return s;
  uint64_t src_size = 0;
  s = src->Size(&src_size);
  if (!s.ok()) return ArchiveError("Nie można odczytać metadanych pliku archiwum:", source, s);
  int64_t size = static_cast<int64_t>(src_size);
  zip::FileReaderAt at(src.get());

  // The new archive is created only once there is something to rescue.
  PendingTarget pending(target);
  std::unique_ptr<zip::FileSink> sink;
  std::unique_ptr<zip::BufferedSink> buffered;
  auto open_target = [&](zip::Sink** out) {
    Status c = pending.Create();
    if (!c.ok()) return ArchiveError("Nie można utworzyć pliku archiwum :", target, c);
    sink = std::make_unique<zip::FileSink>(pending.file());
    buffered = std::make_unique<zip::BufferedSink>(sink.get(), kWriteBufferSize);
    *out = buffered.get();
    return Status::OK();
  };
  s = SalvageEntries(&at, size, source, open_target, report);
  if (!s.ok()) return s;
  s = buffered->Flush();
  if (s.ok()) s = pending.Finish();
  if (!s.ok()) return WriteFailed(target, s);
  s = PutInPlace(&pending, target, target_exists, &old_target);
  if (!s.ok()) return s;
  LogInfo("Zakończono odzyskiwanie", {{"archive", source},
                                      {"filename", target},
                                      {"rescued", report->rescued},
                                      {"lost", report->lost},
                                      {"superseded", report->superseded},
                                      {"unconfirmed", report->unconfirmed},
                                      {"older", static_cast<int64_t>(report->older_kept.size())}});
  return Status::OK();
}

}  // namespace trv::check
