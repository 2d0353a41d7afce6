#include "check/archive-check.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "check/leftovers.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/path-parts.h"
#include "platform/env.h"
#include "readout/archive-file.h"
#include "readout/entry-names.h"
#include "readout/filedb.h"
#include "readout/recovery.h"
#include "zip/reader.h"
#include "zip/scan.h"

namespace trv::check {

namespace {

constexpr char kDeviceJson[] = "device.json";
constexpr char kTimestampsJson[] = "timestamps.json";
// How many names a console finding quotes; the log has them all.
constexpr size_t kQuotedNames = 3;

std::string Join(const std::vector<int64_t>& list) {
  std::string out;
  for (int64_t v : list) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out.empty() ? "brak" : out;
}

// "<count> (<name>, <name>, ...)": the first few names of a list.
std::string CountWithNames(const std::vector<std::string>& names) {
  std::string out = std::to_string(names.size()) + " (";
  for (size_t i = 0; i < names.size() && i < kQuotedNames; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kQuotedNames) out += ", ...";
  return out + ")";
}

void AddDamage(ArchiveCheck* out, const std::string& text) {
  out->damage.push_back(text);
  LogError("Archiwum uszkodzone: " + text, {{"archive", out->path}});
}

void NotChecked(ArchiveCheck* out, const std::string& why, const Status& cause) {
  out->verdict = Verdict::kNotChecked;
  out->not_checked = why;
  LogError("Archiwum niesprawdzone: " + why, {{"archive", out->path}, {"error", cause.message()}});
}

// The record's path when an unfinished readout left one beside the archive.
std::string FindRecoveryRecord(Env* env, const std::string& path) {
  std::string real;
  std::vector<std::string> candidates{ArchiveFile::RecordPath(path)};
  if (env->CanonicalPath(path, &real).ok()) candidates.push_back(ArchiveFile::RecordPath(real));
  for (const std::string& c : candidates) {
    bool is_dir = false;
    if (env->Stat(c, nullptr, &is_dir).ok() && !is_dir) return c;
  }
  return "";
}

// device.json: readable, naming the archive's device and its volumes.
void CheckDeviceJson(const zip::File& device, const CheckOptions& options, ArchiveCheck* out) {
  ArchDeviceInfo info;
  Status s = loadJSON(device, &info);
  if (!s.ok()) {
    AddDamage(out, "plik device.json nieczytelny: " + s.message());
    return;
  }
  // A copy beside the agent's archive (Explorer's "... - kopia.zip", a
  // repack, a rescue) is named otherwise; its contents decide.
  out->uniq = info.Uniq;
  out->device_name = info.Name;
  if (options.automatic_name) {
    std::string expected = ArchiveFileName(info.Uniq);
    if (info.Uniq.empty() || expected != BaseNameOfPath(out->path, Env::Default()->PathSeparator())) {
      std::string remark = info.Uniq.empty()
                               ? "brak numeru unikatowego w device.json, nazwa pliku nie jest nazwą automatyczną"
                               : "nazwa pliku inna niż nazwa automatyczna " + expected +
                                     " (odczyt z opcją -katalog nie dopisuje do tego pliku)";
      out->remarks.push_back(remark);
      LogWarning("Archiwum: " + remark, {{"archive", out->path}});
    }
  }
  std::vector<int64_t> declared = info.Volids;
  std::sort(declared.begin(), declared.end());
  declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
  // device.json lists the volumes the archive had when the readout that
  // wrote it began: a volume that readout added first is not in it yet.
  if (!std::includes(out->volumes.begin(), out->volumes.end(), declared.begin(), declared.end())) {
    AddDamage(out, "woluminy w device.json (" + Join(declared) + ") nie odpowiadają folderom woluminów (" +
                       Join(out->volumes) + ")");
  }
}

// timestamps.json: readable, every name it holds an entry of the archive.
void CheckTimestampsJson(const zip::Reader& reader, const zip::File& stamps, ArchiveCheck* out) {
  FileDB db;
  Status s = loadJSON(stamps, &db);
  if (!s.ok()) {
    AddDamage(out, "plik timestamps.json nieczytelny: " + s.message());
    return;
  }
  // The records mostly follow the order of the entries: each name is
  // first looked for where the one before it was found, and only otherwise
  // among all listed names, sorted once when first needed.
  const std::vector<zip::File>& files = reader.files();
  size_t next = 0;
  std::vector<std::pair<std::string_view, size_t>> sorted;  // name, position in the list
  auto listed = [&](std::string_view name) {
    if (next < files.size() && files[next].name() == name) {
      ++next;
      return true;
    }
    if (sorted.empty()) {
      sorted.reserve(files.size());
      for (size_t i = 0; i < files.size(); ++i) sorted.emplace_back(files[i].name(), i);
      std::sort(sorted.begin(), sorted.end());
    }
    auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(name, size_t{0}));
    if (it == sorted.end() || it->first != name) return false;
    next = it->second + 1;  // go on behind it
    return true;
  };
  std::vector<std::string> missing;
  for (const FileDBItem& item : db.items()) {
    if (!listed(item.Filename)) {
      missing.push_back(item.Filename);
      LogError("Nazwa z timestamps.json nie jest wpisem archiwum",
               {{"archive", out->path}, {"filename", item.Filename}});
    }
  }
  if (!missing.empty()) AddDamage(out, "nazwy z timestamps.json bez wpisu w archiwum: " + CountWithNames(missing));
}

// Cross-checks of device.json and timestamps.json with the entries.
void CheckRecords(const zip::Reader& reader, const CheckOptions& options, ArchiveCheck* out) {
  const zip::File* device = nullptr;
  const zip::File* stamps = nullptr;
  for (const zip::File& f : reader.files()) {
    if (f.name() == kDeviceJson) device = &f;
    if (f.name() == kTimestampsJson) stamps = &f;
  }
  if (device == nullptr) {
    AddDamage(out, "brak pliku device.json");
  } else {
    CheckDeviceJson(*device, options, out);
  }
  if (stamps == nullptr) {
    AddDamage(out, "brak pliku timestamps.json");
  } else {
    CheckTimestampsJson(reader, *stamps, out);
  }
}

// Counts the journal documents, fiscal-memory files, volumes and the
// documents' times of the listed entries. A time before 1980 (the Unix
// epoch of a file the device lists without a time, a zero DOS date) is no
// real time and stays out of the period.
void CountEntries(const zip::Reader& reader, ArchiveCheck* out) {
  static const int64_t kFirstRealTime = TimePoint::FromCivil(1980, 1, 1, 0, 0, 0, 0, Zone::UTC()).Unix();
  std::set<int64_t> volumes;
  int64_t last_volume = -1;  // most entries follow one of the same volume
  for (const zip::File& f : reader.files()) {
    std::string_view name = f.name();
    int64_t volume = 0;
    bool journal = VolumeOf(name, &volume);
    if (journal && volume != last_volume) {
      volumes.insert(volume);
      last_volume = volume;
    }
    if (name.empty() || name.back() == '/') continue;
    if (name.compare(0, 5, "FMEM/") == 0) {
      ++out->fiscal_memory;
      continue;
    }
    // Behind the volume number: "EJ0/DOC/<document>".
    if (!journal || name.compare(name.find('/') + 1, 8, "EJ0/DOC/") != 0) continue;
    ++out->documents;
    TimePoint modified = f.modified();
    if (modified.Unix() < kFirstRealTime) continue;
    if (out->oldest.IsZero() || modified.Before(out->oldest)) out->oldest = modified;
    if (out->newest.IsZero() || modified.After(out->newest)) out->newest = modified;
  }
  out->volumes.assign(volumes.begin(), volumes.end());
}

// The highest "version needed to extract" (its low byte) that the common
// readers accept: Info-ZIP's unzip 6.0 skips entries that need more than 4.6.
constexpr unsigned kMaxNeededVersion = 46;

// The flag bits that the readers hold equal in an entry's local header and
// its directory record: all but bit 15 and, for deflate data, the two bits
// of the compressor's options.
uint16_t ComparedFlags(uint16_t method) { return method == zip::kDeflate ? 0x7ff9 : 0x7fff; }

// What the scan met at a listed entry's position.
enum Met : uint8_t {
  kNotMet,
  kMetWhole,
  kMetDamaged,     // a local header whose entry does not read back whole
  kNameDiffers,    // whole, but the local header gives another name,
  kMethodDiffers,  // another method,
  kFlagsDiffer,    // other flags,
  kDataDiffers,    // the data another CRC-32 or length than the directory,
  kExtraBroken,    // the local header's extra data is malformed,
  kSharedHeader,   // whole, but another listed entry has the same local header,
  kOverDirectory,  // or its data runs into the directory
};

// True when every extra field fits in the extra data: the readers refuse a
// field whose length runs past its end.
bool ExtraWellFormed(std::string_view extra) {
  size_t i = 0;
  while (extra.size() - i >= 4) {
    size_t len = static_cast<uint8_t>(extra[i + 2]) | static_cast<uint8_t>(extra[i + 3]) << 8;
    if (len > extra.size() - i - 4) return false;
    i += 4 + len;
  }
  return true;
}

std::string MetText(Met met) {
  switch (met) {
    case kNameDiffers:
      return "nazwa w nagłówku lokalnym niezgodna z katalogiem centralnym";
    case kMethodDiffers:
      return "metoda kompresji w nagłówku lokalnym niezgodna z katalogiem centralnym";
    case kFlagsDiffer:
      return "flagi w nagłówku lokalnym niezgodne z katalogiem centralnym";
    case kDataDiffers:
      return "suma kontrolna CRC-32 lub długość danych niezgodna z katalogiem centralnym";
    case kExtraBroken:
      return "uszkodzone pole dodatkowe w nagłówku lokalnym";
    case kSharedHeader:
      return "ten sam nagłówek lokalny co inny wpis";
    case kOverDirectory:
      return "dane wpisu zachodzą na katalog centralny";
    default:
      return "";
  }
}

// Holds a whole entry the scan met at a listed entry's position against
// the listed entry.
Met Compare(const zip::LocalEntry& e, const zip::File& f) {
  const zip::FileHeader& l = e.header;
  const zip::PackedHeader& h = f.packed();
  if (l.Name != f.name()) return kNameDiffers;
  if (l.Method != h.method) return kMethodDiffers;
  if ((l.Flags ^ h.flags) & ComparedFlags(h.method)) return kFlagsDiffer;
  if (l.CRC32 != h.crc32 || l.CompressedSize64 != h.compressed64 || l.UncompressedSize64 != h.uncompressed64) {
    return kDataDiffers;
  }
  if (!ExtraWellFormed(l.Extra)) return kExtraBroken;
  return kMetWhole;
}

// Why a listed entry that the scan did not meet at its position is not
// there: the scan passes over whole entries only, so a local header that it
// did not meet lies inside one.
std::string NotMetText(zip::ReaderAt* at, int64_t size, const zip::File& f) {
  int64_t offset = f.header_offset();
  uint8_t sig[4];
  size_t got = 0;
  if (offset + static_cast<int64_t>(zip::kFileHeaderLen) > size ||
      !at->ReadAt(static_cast<uint64_t>(offset), sig, sizeof sig, &got).ok() || got < sizeof sig) {
    return "nagłówek lokalny poza końcem pliku";
  }
  uint32_t v = uint32_t{sig[0]} | uint32_t{sig[1]} << 8 | uint32_t{sig[2]} << 16 | uint32_t{sig[3]} << 24;
  if (v != zip::kFileHeaderSignature) return "brak nagłówka lokalnego";
  return "wpis zachodzi na dane innego wpisu";
}

// What the directory record alone says against the entry, or "".
std::string RecordText(const zip::File& f) {
  const zip::PackedHeader& h = f.packed();
  if (h.flags & (zip::kFlagEncrypted | zip::kFlagStrongEncryption)) return "wpis zaszyfrowany";
  if (h.flags & zip::kFlagPatched) return "wpis w postaci danych łatanych, nieobsługiwanej";
  unsigned needed = h.reader & 0xff;
  if (needed > kMaxNeededVersion) {
    return "wymagana wersja programu rozpakowującego " + std::to_string(needed / 10) + "." +
           std::to_string(needed % 10) + " wyższa niż obsługiwana 4.6";
  }
  if (h.disk != 0) return "wpis na innym dysku (" + std::to_string(h.disk) + ")";
  if (!ExtraWellFormed(f.extra())) return "uszkodzone pole dodatkowe wpisu w katalogu centralnym";
  return "";
}

std::string Number(uint64_t v) { return std::to_string(v); }

// The locator and the zip64 end record it names, against each other and
// the end record.
void CheckZip64Records(const zip::EndRecords& r, ArchiveCheck* out) {
  const zip::EndOfDirectory& e = r.end;
  const zip::Zip64Locator& l = r.locator;
  const zip::Zip64EndOfDirectory& z = r.zip64;
  if (l.disk != 0 || l.disks != 1) AddDamage(out, "lokalizator rekordu końca zip64 podaje archiwum wieloczęściowe");
  if (r.zip64_at < 0) {
    AddDamage(out, "brak rekordu końca zip64 tam, gdzie wskazuje lokalizator");
  } else {
    if (z.length != zip::kDirectory64EndLen - 12 ||
        r.zip64_at + static_cast<int64_t>(zip::kDirectory64EndLen) != r.locator_at) {
      AddDamage(out, "rekord końca zip64 niezgodny z lokalizatorem (długość " + Number(z.length) + ")");
    }
    if (z.disk != 0 || z.directory_disk != 0) {
      AddDamage(out, "rekord końca zip64 podaje archiwum wieloczęściowe");
    }
    // Each field of the end record is saturated or the zip64 record's.
    struct Field {
      const char* name;
      uint64_t v32, saturated, v64;
    };
    const Field fields[] = {
        {"numer dysku", e.disk, zip::kUint16Max, z.disk},
        {"dysk katalogu", e.directory_disk, zip::kUint16Max, z.directory_disk},
        {"liczba wpisów na dysku", e.records_on_disk, zip::kUint16Max, z.records_on_disk},
        {"liczba wpisów", e.records, zip::kUint16Max, z.records},
        {"rozmiar katalogu", e.directory_size, zip::kUint32Max, z.directory_size},
        {"położenie katalogu", e.directory_offset, zip::kUint32Max, z.directory_offset},
    };
    for (const Field& f : fields) {
      if (f.v32 != f.saturated && f.v32 != f.v64) {
        AddDamage(out, "rekord końca archiwum niezgodny z rekordem końca zip64: " + std::string(f.name) + " " +
                           Number(f.v32) + ", w zip64 " + Number(f.v64));
      }
    }
  }
}

// Holds the end records against each other and the directory as read:
// every field that Python's zipfile, unzip or 7-Zip reads.
void CheckEndRecords(const zip::Reader& reader, ArchiveCheck* out) {
  const zip::EndRecords& r = reader.end_records();
  const zip::EndOfDirectory& e = r.end;
  // With a zip64 record, the end record's fields are held against it below.
  if (r.zip64_at < 0 && e.disk != 0) {
    AddDamage(out, "rekord końca archiwum podaje numer dysku " + Number(e.disk) + " (archiwum wieloczęściowe)");
  }
  if (r.zip64_at < 0 && e.records_on_disk != e.records) {
    AddDamage(out, "liczba wpisów na dysku w rekordzie końca archiwum (" + Number(e.records_on_disk) +
                       ") różna od liczby wszystkich wpisów (" + Number(e.records) + ")");
  }
  if (r.locator_at >= 0) CheckZip64Records(r, out);
  uint64_t headers = reader.files().size();
  if (r.records != headers) {
    AddDamage(out, "liczba wpisów w rekordzie końca archiwum (" + Number(r.records) +
                       ") różna od liczby nagłówków katalogu centralnego (" + Number(headers) + ")");
  }
  uint64_t read = static_cast<uint64_t>(reader.directory_end()) - r.directory_offset;
  if (r.directory_size != read) {
    AddDamage(out, "rozmiar katalogu centralnego w rekordzie końca archiwum (" + Number(r.directory_size) +
                       ") różny od rzeczywistego (" + Number(read) + ")");
  }
  int64_t next = r.zip64_at >= 0 ? std::min(r.zip64_at, r.end_at) : r.end_at;
  if (reader.directory_end() != next) {
    AddDamage(out, "katalog centralny nie kończy się tuż przed rekordem końca archiwum (koniec katalogu: " +
                       Number(reader.directory_end()) + ", rekord: " + Number(next) + ")");
  }
}

}  // namespace

std::string ProblemText(const std::string& problem) {
  static const std::unordered_map<std::string, std::string> kTexts = {
      {"local header cut short", "urwany nagłówek lokalny"},
      {"encrypted entry", "wpis zaszyfrowany"},
      {"unsupported compression method", "nieobsługiwana metoda kompresji"},
      {"invalid name", "niepoprawna nazwa"},
      {"data cut short", "dane urwane"},
      {"invalid compressed data", "niepoprawne dane skompresowane"},
      {"wrong length", "niewłaściwa długość danych"},
      {"checksum error", "błąd sumy kontrolnej CRC-32"},
      {"data descriptor cut short", "urwany deskryptor danych"},
      {"data descriptor does not match the data", "deskryptor danych niezgodny z danymi"},
  };
  auto it = kTexts.find(problem);
  return it == kTexts.end() ? problem : it->second;
}

namespace {

// The files killed runs and the recovery left beside the archive.
void NoteLeftovers(const std::string& path, ArchiveCheck* out) {
  for (const Leftover& l : LeftoversOf(path)) {
    out->leftovers.push_back(LeftoverRemark(l));
    out->needs_attention = out->needs_attention || LeftoverNeedsAttention(l, true);
    LogWarning("Pozostałość obok archiwum", {{"archive", path}, {"filename", l.path}});
  }
}

// Opens the archive for reading and takes the readout's lock; false, with
// the archive not checked, when either fails or another run holds the lock.
bool OpenUnlessInUse(Env* env, const std::string& path, std::unique_ptr<File>* file, ArchiveCheck* out) {
  Status s = env->OpenFile(path, OpenMode::kRead, file);
  if (!s.ok()) {
    NotChecked(out, "nie można otworzyć pliku: " + s.message(), s);
    return false;
  }
  bool locked = false;
  s = (*file)->TryLockExclusive(&locked);
  if (!s.ok()) {
    NotChecked(out, "nie można zablokować pliku: " + s.message(), s);
    return false;
  }
  if (!locked) {
    NotChecked(out, "archiwum jest właśnie używane przez inne uruchomienie journfetch, journrezip lub journcheck",
               Status::Error("locked"));
    return false;
  }
  return true;
}

// A recovery record of an unfinished readout, and what the next readout
// does with it: the readout's own decision.
void NoteRecoveryRecord(Env* env, File* file, const std::string& path, ArchiveCheck* out) {
  out->recovery_record = FindRecoveryRecord(env, path);
  if (out->recovery_record.empty()) return;
  std::string record;
  RecoveryPlan plan;
  FileId id;
  bool id_known = file->GetId(&id).ok() && id.index != 0;
  std::unique_ptr<File> rf;
  Status s = env->OpenFile(out->recovery_record, OpenMode::kRead, &rf);
  if (s.ok()) {
    record.assign(128, '\0');
    size_t got = 0;
    s = rf->ReadAt(0, record.data(), record.size(), &got);
    record.resize(got);
    rf->Close().IgnoreError();  // only read
  }
  if (s.ok()) s = PlanRecovery(file, id_known ? &id : nullptr, record, &plan);
  out->recovery_plan =
      s.ok() ? DescribeRecoveryPlan(plan) : "nie można ustalić, co zrobi z nim następny odczyt: " + s.message();
  LogWarning("Plik odzyskiwania nieukończonego odczytu: " + out->recovery_plan,
             {{"archive", path}, {"filename", out->recovery_record}});
}

// What the scan by local headers found of the listed entries and beyond.
struct LocalFindings {
  std::vector<uint8_t> met;                              // per listed entry, a Met
  std::vector<std::pair<size_t, std::string>> problems;  // listed entry, why its local entry is damaged
  std::vector<size_t> by_offset;                         // listed entries by position
  uint64_t listed_bytes = 0;                             // of the listed entries met whole
  int64_t listed_whole = 0;                              // listed entries met whole at their positions
  int64_t listed_end = 0;                                // where the last of them ends
  int64_t whole_after = 0;  // whole entries behind the end record the directory was found by
  int64_t last_end = 0;     // where the last whole entry ends
};

// Reads the whole file by its local headers. The scan meets the entries in
// the order of their positions; each local header is held against the
// listed entries (`files`, or none when the directory does not read) at its
// position as it is met. Returns an error of the scan (Status::Interrupted
// when the user asked the run to stop).
Status ScanLocalHeaders(zip::LocalScanner* scanner, const std::vector<zip::File>* files, int64_t end_end,
                        const std::string& path, ArchiveCheck* out, LocalFindings* found) {
  found->met.assign(files ? files->size() : 0, kNotMet);
  found->by_offset.resize(found->met.size());
  for (size_t i = 0; i < found->by_offset.size(); ++i) found->by_offset[i] = i;
  if (files) {
    std::stable_sort(found->by_offset.begin(), found->by_offset.end(),
                     [files](size_t x, size_t y) { return (*files)[x].header_offset() < (*files)[y].header_offset(); });
  }
  const std::vector<size_t>& by_offset = found->by_offset;
  size_t next_listed = 0;
  bool debug = Logger::Get().Enabled(Level::kDebug);
  for (;;) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    zip::LocalEntry e;
    Status s = scanner->Next(&e);
    if (s.IsEndOfData()) return Status::OK();
    if (!s.ok()) return s;
    if (!e.intact && debug) {
      LogDebug("Uszkodzony wpis wg nagłówka lokalnego",
               {{"archive", path}, {"filename", e.header.Name}, {"offset", e.offset}, {"error", e.problem}});
    }
    if (e.intact) {
      ++out->intact_by_headers;
      found->last_end = std::max(found->last_end, e.end);
      if (e.offset >= end_end) ++found->whole_after;
    }
    while (next_listed < by_offset.size() && (*files)[by_offset[next_listed]].header_offset() < e.offset) {
      ++next_listed;
    }
    for (size_t k = next_listed; k < by_offset.size(); ++k) {
      size_t i = by_offset[k];
      const zip::File& f = (*files)[i];
      if (f.header_offset() != e.offset) break;
      if (!e.intact) {
        found->met[i] = kMetDamaged;
        found->problems.emplace_back(i, ProblemText(e.problem));
        continue;
      }
      found->met[i] = Compare(e, f);
      if (found->met[i] == kMetWhole) {
        found->listed_bytes += static_cast<uint64_t>(e.end - e.offset);
        found->listed_end = std::max(found->listed_end, e.end);
        ++found->listed_whole;
      }
    }
  }
}

// Every listed entry: its record, and the whole entry the scan met at its
// position, alone there and ending before the directory.
void CheckListedEntries(const zip::Reader& dir, zip::ReaderAt* at, int64_t size, LocalFindings* found,
                        ArchiveCheck* out) {
  const std::vector<zip::File>& files = dir.files();
  const std::vector<size_t>& by_offset = found->by_offset;
  std::vector<uint8_t>& met = found->met;
  for (size_t k = 0; k < by_offset.size(); ++k) {
    size_t i = by_offset[k];
    int64_t offset = files[i].header_offset();
    if (met[i] != kMetWhole) continue;
    if ((k > 0 && files[by_offset[k - 1]].header_offset() == offset) ||
        (k + 1 < by_offset.size() && files[by_offset[k + 1]].header_offset() == offset)) {
      met[i] = kSharedHeader;
    } else if (k + 1 == by_offset.size() &&
               found->listed_end > static_cast<int64_t>(dir.end_records().directory_offset)) {
      met[i] = kOverDirectory;
    }
  }
  std::unordered_map<size_t, std::string> problem_of(found->problems.begin(), found->problems.end());
  std::vector<std::string> damaged;
  for (size_t i = 0; i < files.size(); ++i) {
    const zip::File& f = files[i];
    std::string error = RecordText(f);
    if (error.empty() && met[i] == kNotMet) error = NotMetText(at, size, f);
    if (error.empty() && met[i] == kMetDamaged) error = problem_of[i];
    if (error.empty()) error = MetText(static_cast<Met>(met[i]));
    if (error.empty()) continue;
    damaged.emplace_back(f.name());
    LogError("Wpis archiwum uszkodzony", {{"archive", out->path}, {"filename", damaged.back()}, {"error", error}});
  }
  out->damaged_entries = static_cast<int64_t>(damaged.size());
  out->damaged_names.assign(damaged.begin(), damaged.begin() + std::min(damaged.size(), kListedDamaged));
  if (!damaged.empty()) AddDamage(out, "uszkodzone wpisy: " + CountWithNames(damaged));
  out->superseded = out->intact_by_headers - found->listed_whole;
}

// Bytes after the end record, and what a repack would leave behind. Behind
// an end record found before the last one (a later one cut short or
// damaged) lie entries that the directory read does not list.
void CheckTail(const zip::Reader& dir, const zip::LocalScanner& scanner, const LocalFindings& found,
               ArchiveCheck* out) {
  int64_t size = static_cast<int64_t>(out->size);
  out->trailing = static_cast<uint64_t>(size - dir.end_records().end_end);
  if (out->trailing > 0) {
    if (scanner.last_end_record() > dir.end_records().end_at || found.whole_after > 0) {
      AddDamage(out,
                "ostatni rekord końca archiwum urwany lub uszkodzony: katalog centralny odczytany z "
                "wcześniejszego, za którym jest " +
                    std::to_string(out->trailing) + " bajtów (całych wpisów: " + std::to_string(found.whole_after) +
                    "), do odzyskania: journcheck -odzyskaj");
    } else {
      AddDamage(out, std::to_string(out->trailing) + " bajtów za rekordem końca archiwum");
    }
  }
  uint64_t tail = found.last_end <= size ? static_cast<uint64_t>(size - found.last_end) : 0;
  uint64_t kept = found.listed_bytes + tail;
  out->reclaimable = out->size > kept ? out->size - kept : 0;
}

// The verdict from what was found, logged with the figures.
void Conclude(ArchiveCheck* out) {
  out->verdict = out->damage.empty() ? Verdict::kIntact : Verdict::kDamaged;
  if (!out->recovery_record.empty()) out->verdict = Verdict::kUnfinished;
  LogInfo(out->verdict == Verdict::kIntact       ? "Archiwum nienaruszone"
          : out->verdict == Verdict::kUnfinished ? "Archiwum z nieukończonym odczytem"
                                                 : "Archiwum uszkodzone",
          {{"archive", out->path},
           {"entries", out->entries},
           {"documents", out->documents},
           {"damaged", out->damaged_entries},
           {"superseded", out->superseded},
           {"reclaimable", out->reclaimable},
           {"trailing", out->trailing}});
}

}  // namespace

void CheckArchive(const std::string& path, const CheckOptions& options, ArchiveCheck* out) {
  Env* env = Env::Default();
  *out = ArchiveCheck();
  out->path = path;
  NoteLeftovers(path, out);
  std::unique_ptr<File> file;
  if (!OpenUnlessInUse(env, path, &file, out)) return;
  NoteRecoveryRecord(env, file.get(), path, out);
  Status s = file->Size(&out->size);
  if (!s.ok()) return NotChecked(out, "nie można odczytać rozmiaru pliku: " + s.message(), s);
  int64_t size = static_cast<int64_t>(out->size);
  zip::FileReaderAt at(file.get());

  // The central directory, then the whole file by its local headers.
  Result<std::unique_ptr<zip::Reader>> reader = zip::NewReader(&at, size);
  const std::vector<zip::File>* files = reader.ok() ? &reader.value()->files() : nullptr;
  int64_t end_end = reader.ok() ? reader.value()->end_records().end_end : size;
  zip::LocalScanner scanner(&at, size);
  LocalFindings found;
  s = ScanLocalHeaders(&scanner, files, end_end, path, out, &found);
  if (s.code() == Status::Code::kInterrupted) return NotChecked(out, s.message(), s);
  if (!s.ok()) return NotChecked(out, "błąd odczytu pliku: " + s.message(), s);
  if (!reader.ok()) {
    LogError("Nie można odczytać katalogu centralnego", {{"archive", path}, {"error", reader.status().message()}});
    AddDamage(out, "katalog centralny nieczytelny (" + reader.status().message() +
                       "); całych wpisów wg nagłówków "
                       "lokalnych: " +
                       std::to_string(out->intact_by_headers) + ", do odzyskania: journcheck -odzyskaj");
    out->verdict = out->recovery_record.empty() ? Verdict::kDamaged : Verdict::kUnfinished;
    return;
  }
  const zip::Reader& dir = *reader.value();

  // The end records, every listed entry, the bytes behind, then the two
  // records and the counts.
  out->entries = static_cast<int64_t>(files->size());
  CheckEndRecords(dir, out);
  CheckListedEntries(dir, &at, size, &found, out);
  CheckTail(dir, scanner, found, out);
  CountEntries(dir, out);
  ReadJournal(dir, path, &out->journal);
  CheckRecords(dir, options, out);
  Conclude(out);
}

}  // namespace trv::check
