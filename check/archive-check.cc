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

// The base name of a path on this platform.
std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of(Env::Default()->PathSeparator() == '\\' ? "\\/:" : "/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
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
    ArchDeviceInfo info;
    Status s = loadJSON(*device, &info);
    if (!s.ok()) {
      AddDamage(out, "plik device.json nieczytelny: " + s.message());
    } else {
      // A copy beside the agent's archive (Explorer's "... - kopia.zip", a
      // repack, a rescue) is named otherwise; its contents decide.
      out->uniq = info.Uniq;
      out->device_name = info.Name;
      if (options.automatic_name) {
        std::string expected = ArchiveFileName(info.Uniq);
        if (info.Uniq.empty() || expected != BaseName(out->path)) {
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
  }
  if (stamps == nullptr) {
    AddDamage(out, "brak pliku timestamps.json");
    return;
  }
  FileDB db;
  Status s = loadJSON(*stamps, &db);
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

// Reads an entry the scan did not meet at its listed position; true when
// it reads back whole.
bool ReadsWhole(const zip::File& f, std::string* error) {
  std::unique_ptr<zip::ReadCloser> in;
  Status s = f.Open(&in);
  std::vector<char> buf(64 * 1024);
  while (s.ok()) {
    size_t got = 0;
    s = in->Read(buf.data(), buf.size(), &got);
  }
  if (s.IsEndOfData()) return true;
  *error = s.message();
  return false;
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

void CheckArchive(const std::string& path, const CheckOptions& options, ArchiveCheck* out) {
  Env* env = Env::Default();
  *out = ArchiveCheck();
  out->path = path;
  for (const Leftover& l : LeftoversOf(path)) {
    out->leftovers.push_back(LeftoverRemark(l));
    out->needs_attention = out->needs_attention || LeftoverNeedsAttention(l, true);
    LogWarning("Pozostałość obok archiwum", {{"archive", path}, {"filename", l.path}});
  }

  // 1. Open for reading and take the readout's lock, or leave it be.
  std::unique_ptr<File> file;
  Status s = env->OpenFile(path, OpenMode::kRead, &file);
  if (!s.ok()) return NotChecked(out, "nie można otworzyć pliku: " + s.message(), s);
  bool locked = false;
  s = file->TryLockExclusive(&locked);
  if (!s.ok()) return NotChecked(out, "nie można zablokować pliku: " + s.message(), s);
  if (!locked) {
    return NotChecked(out,
                      "archiwum jest właśnie używane przez inne uruchomienie journfetch, journrezip lub journcheck",
                      Status::Error("locked"));
  }

  // 2. A recovery record of an unfinished readout, and what the next
  // readout does with it: the readout's own decision.
  out->recovery_record = FindRecoveryRecord(env, path);
  if (!out->recovery_record.empty()) {
    std::string record;
    RecoveryPlan plan;
    FileId id;
    bool id_known = file->GetId(&id).ok() && id.index != 0;
    std::unique_ptr<File> rf;
    s = env->OpenFile(out->recovery_record, OpenMode::kRead, &rf);
    if (s.ok()) {
      record.assign(128, '\0');
      size_t got = 0;
      s = rf->ReadAt(0, record.data(), record.size(), &got);
      record.resize(got);
      rf->Close().IgnoreError();  // only read
    }
    if (s.ok()) s = PlanRecovery(file.get(), id_known ? &id : nullptr, record, &plan);
    out->recovery_plan =
        s.ok() ? DescribeRecoveryPlan(plan) : "nie można ustalić, co zrobi z nim następny odczyt: " + s.message();
    LogWarning("Plik odzyskiwania nieukończonego odczytu: " + out->recovery_plan,
               {{"archive", path}, {"filename", out->recovery_record}});
  }

  s = file->Size(&out->size);
  if (!s.ok()) return NotChecked(out, "nie można odczytać rozmiaru pliku: " + s.message(), s);
  int64_t size = static_cast<int64_t>(out->size);
  zip::FileReaderAt at(file.get());

  // 3. The central directory.
  Result<std::unique_ptr<zip::Reader>> reader = zip::NewReader(&at, size);

  // 4. The whole file by its local headers. The scan meets the entries in
  // the order of their positions; each whole one is held against the
  // listed entries at its position as it is met.
  const std::vector<zip::File>* files = reader.ok() ? &reader.value()->files() : nullptr;
  enum : uint8_t { kNotMet, kMetWhole, kMetOther };
  std::vector<uint8_t> met(files ? files->size() : 0, kNotMet);
  std::vector<size_t> by_offset(met.size());  // listed entries by position
  for (size_t i = 0; i < by_offset.size(); ++i) by_offset[i] = i;
  if (files) {
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [files](size_t x, size_t y) { return (*files)[x].header_offset() < (*files)[y].header_offset(); });
  }
  size_t next_listed = 0;
  uint64_t listed_bytes = 0;
  int64_t listed_whole = 0;  // listed entries met whole at their positions
  zip::LocalScanner scanner(&at, size);
  int64_t last_end = 0;
  bool debug = Logger::Get().Enabled(Level::kDebug);
  for (;;) {
    if (Interrupted()) {
      return NotChecked(out, kInterruptedText, Status::Interrupted(kInterruptedText));
    }
    zip::LocalEntry e;
    s = scanner.Next(&e);
    if (s.IsEndOfData()) break;
    if (!s.ok()) return NotChecked(out, "błąd odczytu pliku: " + s.message(), s);
    if (!e.intact) {
      if (debug) {
        LogDebug("Uszkodzony wpis wg nagłówka lokalnego",
                 {{"archive", path}, {"filename", e.header.Name}, {"offset", e.offset}, {"error", e.problem}});
      }
      continue;
    }
    ++out->intact_by_headers;
    last_end = std::max(last_end, e.end);
    const zip::FileHeader& l = e.header;
    while (next_listed < by_offset.size() && (*files)[by_offset[next_listed]].header_offset() < e.offset) {
      ++next_listed;
    }
    for (size_t k = next_listed; k < by_offset.size(); ++k) {
      const zip::File& f = (*files)[by_offset[k]];
      if (f.header_offset() != e.offset) break;
      const zip::PackedHeader& h = f.packed();
      if (l.Name != f.name() || l.CRC32 != h.crc32 || l.CompressedSize64 != h.compressed64 ||
          l.UncompressedSize64 != h.uncompressed64 || l.Method != h.method) {
        met[by_offset[k]] = kMetOther;
      } else {
        met[by_offset[k]] = kMetWhole;
        listed_bytes += static_cast<uint64_t>(e.end - e.offset);
        ++listed_whole;
      }
    }
  }

  if (!reader.ok()) {
    LogError("Nie można odczytać katalogu centralnego", {{"archive", path}, {"error", reader.status().message()}});
    AddDamage(out, "katalog centralny nieczytelny (" + reader.status().message() +
                       "); całych wpisów wg nagłówków "
                       "lokalnych: " +
                       std::to_string(out->intact_by_headers) + ", do odzyskania: journcheck -odzyskaj");
    out->verdict = out->recovery_record.empty() ? Verdict::kDamaged : Verdict::kUnfinished;
    return;
  }

  // 5. Every listed entry must be one the scan found whole.
  out->entries = static_cast<int64_t>(files->size());
  std::vector<std::string> damaged;
  for (size_t i = 0; i < files->size(); ++i) {
    if (met[i] == kMetWhole) continue;
    const zip::File& f = (*files)[i];
    std::string error;
    if (met[i] == kMetOther) {
      error = "nagłówek lokalny lub dane niezgodne z katalogiem centralnym";
    } else if (!ReadsWhole(f, &error)) {
      // Not met at its position (an unusual layout): read as listed.
      if (error.empty()) error = "brak nagłówka lokalnego";
    }
    if (!error.empty()) {
      damaged.emplace_back(f.name());
      LogError("Wpis archiwum uszkodzony", {{"archive", path}, {"filename", damaged.back()}, {"error", error}});
    }
  }
  out->damaged_entries = static_cast<int64_t>(damaged.size());
  if (!damaged.empty()) AddDamage(out, "uszkodzone wpisy: " + CountWithNames(damaged));
  out->superseded = out->intact_by_headers - listed_whole;

  // 6. Bytes after the end record, and what a repack would leave behind.
  int64_t end_record = scanner.last_end_record();
  if (end_record >= 0) {
    uint8_t rec[zip::kDirectoryEndLen];
    size_t got = 0;
    if (at.ReadAt(static_cast<uint64_t>(end_record), rec, sizeof rec, &got).ok() && got == sizeof rec) {
      int64_t comment = rec[20] | rec[21] << 8;
      int64_t after = end_record + static_cast<int64_t>(sizeof rec) + comment;
      if (after <= size) out->trailing = static_cast<uint64_t>(size - after);
    }
  }
  if (out->trailing > 0) {
    AddDamage(out, std::to_string(out->trailing) + " bajtów za rekordem końca archiwum");
  }
  uint64_t tail = last_end <= size ? static_cast<uint64_t>(size - last_end) : 0;
  uint64_t kept = listed_bytes + tail;
  out->reclaimable = out->size > kept ? out->size - kept : 0;

  // 7. The two records and the counts.
  CountEntries(*reader.value(), out);
  ReadJournal(*reader.value(), path, &out->journal);
  CheckRecords(*reader.value(), options, out);

  out->verdict = out->damage.empty() ? Verdict::kIntact : Verdict::kDamaged;
  if (!out->recovery_record.empty()) out->verdict = Verdict::kUnfinished;
  LogInfo(out->verdict == Verdict::kIntact       ? "Archiwum nienaruszone"
          : out->verdict == Verdict::kUnfinished ? "Archiwum z nieukończonym odczytem"
                                                 : "Archiwum uszkodzone",
          {{"archive", path},
           {"entries", out->entries},
           {"documents", out->documents},
           {"damaged", out->damaged_entries},
           {"superseded", out->superseded},
           {"reclaimable", out->reclaimable},
           {"trailing", out->trailing}});
}

}  // namespace trv::check
