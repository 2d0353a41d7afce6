/*
 * Reads a device over FSP and brings its zip archive up to date. ReadoutRun::Run opens the
 * session, then Steps walks the device's FMEM and EJ0 folders into device_, detects the medium and
 * reads its descriptor, opens and scans the existing archive, selects the files to fetch and
 * downloads them. The order matters: Medium fixes the places in device_, ScanArchive then sizes
 * facts_ by those places, and Select indexes facts_ by them. With an archives folder, the
 * archive's path depends on the unique number read from the descriptor. Free helpers check that
 * number as a file name and build the archive path.
 */
#include "readout/arch-processor.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <iterator>

#include "common/archive-lock.h"
#include "common/ctrlc-handler.h"
#include "common/json-writer.h"
#include "common/logger.h"
#include "fsp/fsp-status.h"
#include "platform/env.h"
#include "readout/arch-trelvo-dat.h"
#include "readout/medium-detect.h"
#include "readout/readout-run.h"

namespace trv {

namespace {

const char* const kFirmwareNames[] = {"FIRMWARE.DAT", "FIRMWARE.OLD", "FIRMWARE.ENC", "FIRMWARE.NFE"};
const char* const kAddedWithoutFmem[] = {"FMEM/CERT.DAT", "FMEM/CERT.DAT.SIG", "FMEM/ECR_DATA.DAT",
                                         "FMEM/ECR_DATA.DAT.SIG"};
constexpr int64_t kDefaultUdpPort = 2121;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A decimal integer with an optional sign, the whole text, in range.
bool ParseInt64(const std::string& text, int64_t* v) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') {
    b++;
    if (b == e || *b == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(b, e, *v);
  return ec == std::errc() && ptr == e;
}

// "<head> <path>  : <cause>\n", the form of the archive errors.
std::string ArchiveErrorText(const std::string& head, const std::string& path, const std::string& cause) {
  return head + " " + path + " " + " : " + " " + cause + "\n";
}

bool ContainsInt(const std::vector<int64_t>& list, int64_t v) {
  for (int64_t x : list) {
    if (x == v) return true;
  }
  return false;
}

// Compared in upper case, so "com1" and "Lpt9" match, while "COM10" does not because it has five
// characters; only ASCII a-z are raised.
bool IsReservedDeviceName(std::string base) {
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : kNames) {
    if (base == n) return true;
  }
  return base.size() == 4 && (StartsWith(base, "COM") || StartsWith(base, "LPT")) && base[3] >= '0' && base[3] <= '9';
}

}  // namespace

// Equal exactly when the ClockText of both is the same text; nothing else of the two time points
// is compared.
bool specialDateCompare(const TimePoint& a, const TimePoint& b) { return a.ClockText() == b.ClockText(); }

// The clock text of `t` is read again as UTC; when that parse fails, the default TimePoint comes
// back.
TimePoint inUTC(const TimePoint& t) {
  Result<TimePoint> r = ParseClockTextUTC(t.ClockText());
  return r.ok() ? *r : TimePoint();
}

Status CheckUniqForFileName(const std::string& uniq) {
  if (uniq.empty()) {
    return Status::Error(
        "Brak numeru unikatowego urządzenia: nie można nadać nazwy plikowi archiwum w katalogu archiwów");
  }
  bool bad = uniq.find("..") != std::string::npos;
  for (unsigned char c : uniq) {
    if (c < 0x20 || c == 0x7f || std::string("/\\:<>\"|?*").find(static_cast<char>(c)) != std::string::npos) {
      bad = true;
    }
  }
  std::string base = ArchiveFileName(uniq);
  // The name is cut at its first dot, so a reserved name such as NUL is caught whatever follows
  // it; a number ending in a dot is refused as well.
  base = base.substr(0, base.find('.'));
  if (bad || IsReservedDeviceName(base) || uniq.back() == '.') {
    return Status::Error("Numer unikatowy urządzenia " + JsonQuote(uniq) + " nie może być nazwą pliku archiwum");
  }
  return Status::OK();
}

std::string JoinCleanPath(const std::string& folder, const std::string& name, char sep) {
  // Both '/' and `sep` split the path, and the result uses `sep` alone. Example with sep '\\':
  // "C:\arch" and "..\x.zip" give "C:\x.zip", the ".." taking back "arch".
  std::string path = folder.empty() ? name : folder + sep + name;
  auto is_sep = [&](char c) { return c == '/' || c == sep; };
  std::string volume;
  size_t i = 0;
  // A drive prefix such as "C:" is kept as the volume, and the character after it decides whether
  // the path is rooted.
  if (sep == '\\' && path.size() >= 2 && path[1] == ':') {
    volume = path.substr(0, 2);
    i = 2;
  } else if (sep == '\\' && path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // \\server\share stays the root of a network path.
    size_t end = 2;
    // Takes the server and the share. For "\\srv\share\a", end stops after "srv\" on the first
    // pass and at the separator after "share" on the second, so the volume is "\\srv\share" and
    // "a" is left.
    for (int parts = 0; parts < 2 && end < path.size(); parts++) {
      while (end < path.size() && !is_sep(path[end])) end++;
      if (parts == 0 && end < path.size()) end++;
    }
    volume = path.substr(0, end);
    for (char& c : volume) c = c == '/' ? '\\' : c;
    i = end;
  }
  bool rooted = i < path.size() && is_sep(path[i]);
  std::vector<std::string> parts;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !is_sep(path[j])) j++;
    std::string el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // A ".." that would climb above the root is dropped, so "/../a" gives "/a". In a relative
      // path a leading ".." is kept, so "../a" stays "../a".
      if (rooted) continue;
    }
    parts.push_back(el);
  }
  std::string out = volume + (rooted ? std::string(1, sep) : std::string());
  for (size_t k = 0; k < parts.size(); k++) out += (k ? std::string(1, sep) : std::string()) + parts[k];
  // An empty result stands for the current folder.
  return out.empty() ? "." : out;
}

ReadoutRun::ReadoutRun(const ReadoutParams& params, const FSPTransportFactory& factory, Env* env)
    : p_(params), env_(env), session_(factory), archive_(env) {}

void ReadoutRun::Print(const std::string& text) { env_->WriteStdout(text); }

// The archive and the session are closed after Steps whatever it returns; a failed Start returns
// before reaching them.
Status ReadoutRun::Run() {
  Status s = Start();
  if (!s.ok()) return s;
  s = Steps();
  archive_.Close();
  session_.closeSession();
  return s;
}

Status ReadoutRun::Start() {
  info_.Name = p_.DeviceName;
  if (p_.ConnectionType == kSessionUdp) {
    info_.Comm.Type = "ip";
    info_.Comm.Port = kDefaultUdpPort;
    size_t colon = p_.ConnectionParams.find(':');
    info_.Comm.IP = p_.ConnectionParams.substr(0, colon);
    if (colon != std::string::npos) {
      size_t next = p_.ConnectionParams.find(':', colon + 1);
      std::string port = p_.ConnectionParams.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
      int64_t value = -1;
      // Any text that is not a whole decimal in 0..65535 ends the run before the session is
      // opened.
      if (!ParseInt64(port, &value) || value < 0 || value > 65535) {
        LogError("Niewłaściwy numer portu", {{"port", port}});
        return Status::Error("Niewłaściwy numer portu :  " + port + "\n");
      }
      info_.Comm.Port = value;
    }
  } else {
    info_.Comm.Type = "serial";
  }
  Print("Odczytuję listę plików z urządzenia\n");
  if (p_.CommDebugLevel > 0) session_.setDebug(static_cast<int>(p_.CommDebugLevel), p_.CommLogFile);
  if (session_.openSession(p_.ConnectionType, p_.ConnectionParams, p_.ConnectionPassword) != kFspOk) {
    LogError("Nie można połączyć się z urządzeniem",
             {{"conntype", p_.ConnectionType}, {"connparams", p_.ConnectionParams}});
    return Status::Error("Nie można połączyć się z urządzeniem");
  }
  return Status::OK();
}

Status ReadoutRun::Steps() {
  Status s = Walk();
  if (s.ok()) s = Medium();
  if (s.ok()) s = OpenArchive();
  if (!s.ok()) return s;
  Select();
  if (InterruptedRemovingNew()) return Status::Interrupted(kInterruptedText);
  return Download();
}

Status ReadoutRun::Walk() {
  std::vector<std::string> work;
  // FMEM is walked before EJ0 unless NoFM is set; fmem_ may be cleared below when FMEM turns out
  // absent or empty.
  if (!p_.NoFM) work.push_back("FMEM");
  work.push_back("EJ0");
  fmem_ = !p_.NoFM;
  std::string path;
  std::vector<std::string> subdirs;
  while (!work.empty()) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    std::string dir = work.front();
    work.erase(work.begin());
    // The entries go into the device view as the listing arrives; a listing
    // that fails takes back what it put there.
    FileDir::Mark mark = device_.mark();
    size_t listed = 0;
    subdirs.clear();
    FspStatus status = session_.fspVisitDirlisting(dir, [&](const FSPEntryView& e) {
      // Every entry counts, "." and ".." included, so listed stays zero only when the listing
      // returned nothing at all.
      listed++;
      if (e.filetype == 2) {
        if (e.filename != "." && e.filename != "..") subdirs.push_back(dir + "/" + std::string(e.filename));
        return;
      }
      // Firmware files are never put in the device view.
      for (const char* f : kFirmwareNames) {
        if (e.filename == f) return;
      }
      path.assign(dir).append("/").append(e.filename);
      device_.Set(path, FileDirItem{path, TimePoint::FromUnix(e.modtime, 0, Zone::Local()), e.size, false, e.modtime});
    });
    // A failed listing, whether interrupted or not, takes its entries back before anything else is
    // decided.
    if (status != kFspOk) device_.DropSince(mark);
    if (status == kFspInterrupted) return Status::Interrupted(kInterruptedText);
    if (status != kFspOk) {
      // A directory error on a path starting with FMEM only clears fmem_, and the walk goes on;
      // any other failure ends the run with the status number.
      if (StartsWith(dir, "FMEM") && status == kFspDirError) {
        fmem_ = false;
        continue;
      }
      LogError("Przeszukiwanie katalogu nie powiodło się", {{"archive", dir}, {"code", FspStatusNumber(status)}});
      return Status::Error(
          Format("Przeszukiwanie katalogu nie powiodło się: %s, błąd %d", dir.c_str(), FspStatusNumber(status)));
    }
    // Only the top FMEM folder counts as absent when it is empty.
    if (dir == "FMEM" && listed == 0) {
      fmem_ = false;
      continue;
    }
    // Each subdirectory goes to the front: the last listed is walked first.
    for (std::string& sub : subdirs) work.insert(work.begin(), std::move(sub));
    Print(Format("Odnaleziono: %d       \r", static_cast<int>(device_.size())));
  }
  return Status::OK();
}

Status ReadoutRun::Medium() {
  // The names put in below take no part in detection.
  MediumFiles medium = DetectMedium(device_);
  if (!medium.found) LogWarning("Brakujący plik opisu medium, kopia zostanie pominięta");
  // With a new-type medium and no FMEM, these names are added with zero time and size, so the
  // later steps treat them as device files.
  if (!medium.old_type && !fmem_) {
    for (const char* name : kAddedWithoutFmem) {
      device_.Set(name, FileDirItem{name, TimePoint::FromUnix(0, 0, Zone::Local()), 0, false, 0});
    }
  }
  // The device view is complete: what is learnt of its files is kept by
  // their places from here on.
  device_.FixPlaces();
  info_.OldType = medium.old_type;
  info_.Fm = medium.has_index;
  info_.Pm = medium.found;
  // Without a descriptor file the run goes on with Pm false and no volume read.
  if (!medium.found) return Status::OK();
  return ReadDescriptor(medium.descriptor);
}

Status ReadoutRun::ReadDescriptor(const std::string& path) {
  bool oldtype = info_.OldType;
  std::vector<uint8_t> data;
  FspStatus status = session_.fspGetFile(path, true, 0, &data);
  if (status == kFspInterrupted) return Status::Interrupted(kInterruptedText);
  FileDirItem listed;
  // A copy shorter than its listed size is treated as a failed fetch.
  if (status == kFspOk && device_.Find(path, &listed) && data.size() < listed.Size) status = kFspFileFailed;
  if (status != kFspOk) {
    // Without the descriptor the journal's volume is unknown: its files are
    // left out of this readout rather than archived under a made-up volume,
    // and the run ends with an error that says so.
    LogInfo(Format("Pobieranie zakończone błędem: %s", path.c_str()));
    LogWarning("Nie pobrano pliku opisu medium, kopia zostanie pominięta", {{"filename", path}});
    descriptor_failure_ = Format("Nie pobrano pliku opisu medium %s (błąd %d)", path.c_str(), FspStatusNumber(status));
    return Status::OK();
  }
  TrelvoDat dat;
  // A descriptor that does not parse ends the run, unlike one that could not be fetched.
  if (!dat.FromMedium(data, oldtype)) {
    LogError(oldtype ? "Deskryptor nośnika niepoprawny (stary rodzaj)" : "Deskryptor nośnika niepoprawny (nowy rodzaj)",
             {{"filename", path}});
    return Status::Error(Format("Deskryptor nośnika (%s) jest niepoprawny", path.c_str()));
  }
  // The number is joined whole: it may hold zero bytes.
  LogInfo(Format("Wolumin nr %u dla urządzenia o nr. unikatowym ", dat.VolId) + dat.Uniq,
          {{"volume", dat.VolId}, {"uniq", dat.Uniq}});
  names_.TakeJournal(dat.VolId);
  // OpenArchive names the archive after this number, and CheckDeviceJson compares the archive's
  // number with it.
  info_.Uniq = dat.Uniq;
  info_.DeviceType = dat.DevType;
  return Status::OK();
}

bool ReadoutRun::InterruptedRemovingNew() {
  // The archive is closed before the interruption is reported.
  if (!Interrupted()) return false;
  archive_.Close();
  return true;
}

Status ReadoutRun::OpenArchive() {
  std::string path = p_.ArchiveFile;
  // With an archives folder, the file is named after the device's unique number, which must pass
  // CheckUniqForFileName first; without one, ArchiveFile is used as given.
  if (!p_.ArchivesFolder.empty()) {
    Status s = CheckUniqForFileName(info_.Uniq);
    if (!s.ok()) {
      // Without its descriptor the device's number is unknown: that is the
      // fault to tell.
      if (!descriptor_failure_.empty()) {
        s = Status::Error(descriptor_failure_ +
                          ": brak numeru unikatowego urządzenia, nie można nadać nazwy plikowi archiwum w katalogu "
                          "archiwów");
      }
      LogError(s.message(), {{"uniq", info_.Uniq}});
      return s;
    }
    path = JoinCleanPath(p_.ArchivesFolder, ArchiveFileName(info_.Uniq), env_->PathSeparator());
  }
  if (Interrupted()) return Status::Interrupted(kInterruptedText);
  ArchiveFile::Failure failure;
  Status s = archive_.Open(path, &failure);
  if (!s.ok()) {
    // A locked archive gets its own text; the other failures say whether creating or opening the
    // file failed.
    if (failure == ArchiveFile::Failure::kLocked) {
      std::string text = ArchiveInUseText(path);
      LogError(text, {{"archive", path}});
      return Status::Error(text);
    }
    LogError(s.message(), {{"archive", path}});
    return Status::Error(ArchiveErrorText(failure == ArchiveFile::Failure::kCreate
                                              ? "Nie można utworzyć pliku archiwum : "
                                              : "Nie można otworzyć pliku archiwum : ",
                                          path, s.message()));
  }
  if (!archive_.recovery_note().empty()) {
    LogWarning("Przywrócono plik archiwum do stanu sprzed nieukończonego odczytu",
               {{"archive", path}, {"length", archive_.recovery_note()}});
  }
  // Only an archive that already existed is scanned; a new one leaves appending_ false, so
  // Download writes a fresh archive.
  if (archive_.created()) {
    Print(Format("Utworzono plik archiwum: %s\n", path.c_str()));
  } else {
    s = ScanArchive();
    if (!s.ok()) return s;
  }
  uint64_t end = 0;
  // The file position is moved to the end; a failure here is reported as an opening failure.
  s = archive_.file()->SeekEnd(&end);
  if (!s.ok()) {
    LogError(s.message(), {{"archive", path}});
    return Status::Error(ArchiveErrorText("Nie można otworzyć pliku archiwum : ", path, s.message()));
  }
  if (InterruptedRemovingNew()) return Status::Interrupted(kInterruptedText);
  return Status::OK();
}

Status ReadoutRun::ScanArchive() {
  const std::string& path = archive_.path();
  uint64_t size = 0;
  Status s = archive_.file()->Size(&size);
  if (!s.ok()) {
    LogError(s.message(), {{"archive", path}});
    return Status::Error(ArchiveErrorText("Nie można odczytać metadanych pliku archiwum: ", path, s.message()));
  }
  Print(Format("Odczytuję zawartość pliku archiwum: %s\n", path.c_str()));
  src_ = std::make_unique<zip::FileReaderAt>(archive_.file());
  // The directory streams by once: each entry is matched to its device file
  // as it comes, and only device.json and timestamps.json are kept.
  facts_.assign(device_.size(), FileFacts());
  // facts_ has just been sized to one slot per device place, and the timestamps get the same
  // device view, names and facts while the entries stream by.
  timestamps_.Begin(&device_, &names_, &facts_);
  std::vector<zip::File> metadata;
  // hint carries PlaceOf's position from one entry to the next.
  size_t hint = 0;
  const int64_t length = static_cast<int64_t>(size);
  int64_t end_record_end = -1;
  s = zip::ScanDirectory(
      src_.get(), length,
      [&](const zip::PackedHeader& p, std::string_view text, uint64_t pos) {
        std::string_view name = p.Name(text);
        int64_t volume = 0;
        // Each volume number met in the entry names is noted once.
        if (VolumeOf(name, &volume) && !ContainsInt(info_.Volids, volume)) info_.Volids.push_back(volume);
        if (name == "device.json" || name == "timestamps.json") metadata.emplace_back(src_.get(), length, p, text);
        NoteArchived(name, p.uncompressed64, pos, &hint);
        timestamps_.NoteEntry(name);
        return Status::OK();
      },
      4096, &end_record_end);
  // An end record that does not end at the file's end refuses the run, even when the scan itself
  // failed. For example, a 10000-byte file whose end record ends at 9800 is refused. A value of -1
  // means no end record was found, and then the scan's own status decides.
  if (end_record_end >= 0 && end_record_end != length) {
    // The newest end record is cut short or claims bytes that are not there:
    // the one found belongs to an earlier readout, and a directory built on
    // it would leave the newest documents out for good.
    std::string text = "Archiwum " + path +
                       " jest uszkodzone: nie kończy się zapisem końca katalogu (koniec pliku jest ucięty lub "
                       "uszkodzony), więc katalog może pomijać najnowsze pliki. Do archiwum niczego nie dopisano; "
                       "odzyskaj je poleceniem: journcheck -odzyskaj " +
                       path + " NOWE.zip";
    LogError(text, {{"archive", path}, {"size", length}, {"directoryEnd", end_record_end}});
    return Status::Error(text);
  }
  if (!s.ok()) {
    LogError(s.message(), {{"archive", path}});
    return Status::Error(ArchiveErrorText("Nie można odczytać zawartości archiwum: ", path, s.message()));
  }
  // Appending is chosen only after a clean scan; archive_size_ is the length the appending writer
  // starts from.
  archive_size_ = length;
  appending_ = true;
  // The metadata is read only after the scan, and a device.json holding a different number stops
  // the run before any file is selected.
  for (const zip::File& f : metadata) {
    if (f.name() == "device.json") {
      s = CheckDeviceJson(f);
      if (!s.ok()) return s;
    } else {
      timestamps_.Load(f);
    }
  }
  return Status::OK();
}

void ReadoutRun::NoteArchived(std::string_view name, uint64_t size, uint64_t pos, size_t* hint) {
  std::string_view key;
  size_t place = 0;
  // Entries whose name maps to no device file are ignored.
  if (!names_.PathOf(name, &key) || !device_.PlaceOf(key, &place, hint)) return;
  // A later entry of the name is the one that counts.
  facts_[place].SetEntry(pos, size == device_.SizeAt(place));
}

Status ReadoutRun::CheckDeviceJson(const zip::File& entry) {
  ArchDeviceInfo stored;
  Status s = loadJSON(entry, &stored);
  // An unreadable device.json only warns and skips the check. A stored number that is empty, or
  // equal after RepairUtf8 on both sides, passes as well.
  if (!s.ok()) {
    LogWarning(s.message() + " - Plik device.json niepoprawny, nie sprawdzono nr. unikatowego");
    return Status::OK();
  }
  // Compared as device.json would store the device's number.
  if (stored.Uniq.empty() || RepairUtf8(stored.Uniq) == RepairUtf8(info_.Uniq)) return Status::OK();
  const std::string& path = archive_.path();
  // In both cases below, the archive is closed before the run fails.
  if (!descriptor_failure_.empty()) {
    // The device's number is unknown, not different: say why.
    std::string text = descriptor_failure_ + ": bez numeru unikatowego urządzenia nie można sprawdzić, czy archiwum " +
                       path + " (numer unikatowy w archiwum: " + stored.Uniq +
                       ") należy do tego urządzenia. Archiwum pozostawiono bez zmian";
    LogError(text, {{"archive", path}});
    archive_.Close();
    return Status::Error(text);
  }
  // Joined whole, not through a format: the numbers may hold zero bytes.
  LogError("Niezgodność numerów unikatowych. W archiwum " + stored.Uniq + ", urządzenie " + info_.Uniq,
           {{"archive", path}});
  archive_.Close();
  return Status::Error("Niezgodność numerów unikatowych. W archiwum " + path + " - " + stored.Uniq + ", urządzenie " +
                       info_.Uniq);
}

TimePoint ReadoutRun::ArchivedModified(FileFacts facts) const {
  // The directory header is read again at the stored position; its time comes from the date and
  // time fields and the extra data.
  zip::PackedHeader p;
  std::string text;
  // A header that cannot be read again gives the zero time: the file is
  // then taken again rather than skipped.
  if (!zip::ReadDirectoryHeaderAt(src_.get(), archive_size_, facts.position(), &p, &text).ok()) {
    return TimePoint();
  }
  return zip::DecodeModified(p.mod_date, p.mod_time, p.Extra(text));
}

bool ReadoutRun::SameVersion(const std::string& name, uint32_t place, FileFacts facts, const FileDirItem& d) {
  // The entry's time is read again only when it is asked for.
  bool trace = Logger::Get().Enabled(Level::kTrace);
  // With tracing on, the archived time is read up front for the log line and reused below.
  TimePoint modified;
  if (trace) {
    modified = ArchivedModified(facts);
    LogTrace("OM: " + modified.ToString() + " NM: " + d.Modified.ToString() +
             " ZOfs: " + Format("%d", d.Modified.OffsetSeconds()) + " F: " + std::string(d.FileName) + " R: " +
             (specialDateCompare(modified, d.Modified) ? "true" : "false") + " U:" + inUTC(d.Modified).ToString());
  }
  ReadoutTimestamps::Stored stored = timestamps_.StoredFor(place, name);
  // A time stored by an earlier readout decides first; the archive entry's own time is compared
  // only when none is stored.
  if (stored != ReadoutTimestamps::Stored::kNone) return stored == ReadoutTimestamps::Stored::kSame;
  if (!trace) modified = ArchivedModified(facts);
  if (!specialDateCompare(modified, d.Modified)) return false;
  // A match is recorded, so the next readout can decide from the stored time.
  timestamps_.Record(place, name, d.ModifiedOrig);
  return true;
}

void ReadoutRun::OrderDownloads() {
  // Within each group the names keep device_'s order: the journal's all
  // carry the same folder in front.
  std::vector<uint32_t> journal, other;
  for (uint32_t i : download_) (IsJournalPath(device_.KeyAt(i)) ? journal : other).push_back(i);
  // With only one group, nothing changes. std::merge needs both lists already in name order, and
  // on equal names it keeps the journal's entry first.
  if (journal.empty() || other.empty()) return;
  auto name_less = [&](uint32_t a, uint32_t b) {
    return names_.Name(device_.KeyAt(a)) < names_.Name(device_.KeyAt(b));
  };
  download_.clear();
  std::merge(journal.begin(), journal.end(), other.begin(), other.end(), std::back_inserter(download_), name_less);
}

void ReadoutRun::Select() {
  Print("Wyznaczanie zestawu plików do pobrania\n");
  size_t skipped = 0;
  std::string name;
  uint32_t place = 0;
  for (const auto& [key, d] : device_.items()) {
    // place counts every item, skipped ones too, so it stays the item's index in device_ and in
    // facts_.
    uint32_t at = place++;
    if (IsJournalPath(key) && !names_.journal()) {
      skipped++;
      continue;
    }
    names_.Name(key, &name);
    // facts_ is empty when the archive was new and never scanned.
    FileFacts facts = facts_.empty() ? FileFacts() : facts_[at];
    if (facts.has_entry()) {
      bool same_size = facts.same_size();
      bool current;
      // FMEM files other than signatures are judged by size alone. The rest must also pass
      // SameVersion, which runs before the size test and may record a time.
      if (StartsWith(key, "FMEM") && !EndsWith(key, ".SIG")) {
        current = same_size;
      } else {
        current = SameVersion(name, at, facts, d) && same_size;
      }
      if (current) {
        skipped++;
        continue;
      }
    }
    int64_t number = 0;
    // The number range applies only to names under the document folder whose number can be read;
    // both ends are inclusive.
    if (p_.RangeNum && name.find(kDocumentFolder) != std::string::npos && DocumentNumber(name, &number) &&
        (number < p_.NumFrom || number > p_.NumTo)) {
      skipped++;
      continue;
    }
    if (p_.RangeDate && (d.Modified.Before(p_.DateFrom) || d.Modified.After(p_.DateTo))) {
      skipped++;
      continue;
    }
    download_.push_back(at);
  }
  // The order is fixed before the counts are printed, and Download fetches in this order.
  OrderDownloads();
  int toread = static_cast<int>(download_.size());
  int toskip = static_cast<int>(skipped);
  LogInfo("Plików do pobrania", {{"toread", toread}, {"toskip", toskip}});
  Print(Format("Plików do pobrania: %d, Plików do pominięcia: %d\n", toread, toskip));
  LogInfo(info_.ToJson(" "));
}

Status processFSP(const ReadoutParams& params, const FSPTransportFactory& factory, const ReadoutOptions& options) {
  // A null env in the options falls back to the default environment.
  ReadoutRun run(params, factory, options.env != nullptr ? options.env : Env::Default());
  return run.Run();
}

}  // namespace trv
