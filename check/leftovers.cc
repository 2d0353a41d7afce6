/*
 * Finds the files that runs leave beside archives and turns each into a remark, a report line or
 * an exit-code decision. Find lists a folder in name order, and Classify sorts each name by its
 * suffix and takes the archive name in front of it. A folder-wide scan keeps only leftovers whose
 * archive is missing; a per-archive scan keeps that archive's own. For new archives, copies and
 * side parts, a file another run holds locked is skipped. The exception is a second name of the
 * archive's own file, which is kept. Each kept leftover gets its size and name count, and the
 * wording functions read only these fields.
 */
#include "check/leftovers.h"

#include <algorithm>
#include <memory>

#include "common/path-parts.h"
#include "common/pending-target.h"
#include "platform/env.h"
#include "readout/archive-file.h"
#include "readout/recovery.h"

namespace trv::check {

namespace {

constexpr char kNewSuffix[] = ".nowy";
constexpr char kRecordSuffix[] = ".odzysk";
constexpr char kSideSuffix[] = ".odlozone";
constexpr char kSidePartSuffix[] = ".odlozone.tmp";
constexpr char kCopySuffix[] = ".tmp";
// The dot plus eight hex digits before a suffix. For "x.zip.0123abcd.tmp" the tail is 9 + 4 = 13
// characters, which leaves "x.zip" as the archive name.
constexpr size_t kHexPart = 1 + 8;  // ".<8 hex digits>"

bool EndsWith(const std::string& s, const std::string& suffix) {
  // Strictly longer, so a name that is only the suffix (".nowy") is not matched and never yields
  // an empty archive name.
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Join(const std::string& folder, const std::string& name) {
  return JoinPath(folder, name, Env::Default()->PathSeparator());
}

uint64_t SizeOf(const std::string& path) {
  uint64_t size = 0;
  Env::Default()->Stat(path, &size, nullptr).IgnoreError();  // 0 when it cannot be read: only shown
  return size;
}

// True when nobody holds the file locked: no run is writing it.
bool Unlocked(const std::string& path) {
  std::unique_ptr<File> f;
  // A file that cannot be opened counts as held, so Find drops it rather than report it.
  if (!Env::Default()->OpenFile(path, OpenMode::kRead, &f).ok()) return false;
  bool locked = false;
  // Free only when the lock call succeeds and actually takes the lock; a failing call counts as
  // held.
  bool free = f->TryLockExclusive(&locked).ok() && locked;
  f->Close().IgnoreError();  // only read
  return free;
}

// The number of names the file at `path` has (1 when it cannot be told).
uint32_t LinksOf(const std::string& path) {
  std::unique_ptr<File> f;
  uint32_t links = 1;
  if (Env::Default()->OpenFile(path, OpenMode::kRead, &f).ok()) {
    f->LinkCount(&links).IgnoreError();  // 1 when it cannot be told: only shown
    f->Close().IgnoreError();            // only read
  }
  return links;
}

// What `name` in a folder is, and the archive's name it belongs to; false
// for any other name.
bool Classify(const std::string& name, LeftoverKind* kind, std::string* archive) {
  if (EndsWith(name, kNewSuffix)) {
    *kind = LeftoverKind::kNewArchive;
    *archive = name.substr(0, name.size() - (sizeof kNewSuffix - 1));
    return true;
  }
  if (EndsWith(name, kRecordSuffix)) {
    *kind = LeftoverKind::kRecord;
    *archive = name.substr(0, name.size() - (sizeof kRecordSuffix - 1));
    return true;
  }
  // Checked before the loop below, because such a name also ends with the copy suffix ".tmp".
  size_t part_tail = kHexPart + std::char_traits<char>::length(kSidePartSuffix);
  // Requiring more than the tail keeps the base name non-empty.
  if (EndsWith(name, kSidePartSuffix) && name.size() > part_tail) {
    std::string base = name.substr(0, name.size() - part_tail);
    // A name the helper rejects falls through to the loop, where ".tmp" can still match it as a
    // copy.
    if (IsUnfinishedSideFileName(base, name)) {
      *kind = LeftoverKind::kSidePart;
      *archive = base;
      return true;
    }
  }
  for (const char* suffix : {kSideSuffix, kCopySuffix}) {
    size_t tail = kHexPart + std::char_traits<char>::length(suffix);
    if (!EndsWith(name, suffix) || name.size() <= tail) continue;
    std::string base = name.substr(0, name.size() - tail);
    // Comparing `suffix` with kSideSuffix compares pointers; this works because the loop walks
    // these same two arrays.
    bool matches = suffix == kSideSuffix ? IsSideFileName(base, name) : IsPendingFileName(base, name);
    if (!matches) continue;
    *kind = suffix == kSideSuffix ? LeftoverKind::kSideFile : LeftoverKind::kCopy;
    *archive = base;
    return true;
  }
  return false;
}

std::vector<Leftover> Find(const std::string& folder, const std::string& only_archive) {
  std::vector<Leftover> out;
  std::vector<std::string> names;
  // An unreadable folder yields no leftovers rather than an error.
  if (!Env::Default()->ListDir(folder, &names).ok()) return out;
  // Sorted so that leftovers are reported in name order whatever order the platform lists them in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Leftover l;
    if (!Classify(name, &l.kind, &l.archive)) continue;
    if (l.archive.empty()) continue;
    bool archive_there = Env::Default()->Stat(Join(folder, l.archive), nullptr, nullptr).ok();
    // With no archive given, a leftover is dropped when its archive exists. With one given, every
    // leftover of another archive is dropped, whether or not its own archive exists. Example:
    // scanning for "a.zip" keeps "a.zip.nowy" but drops "b.zip.nowy".
    if (only_archive.empty() ? archive_there : l.archive != only_archive) continue;
    // The archive's own record is its check's to report.
    if (!only_archive.empty() && l.kind == LeftoverKind::kRecord) continue;
    l.path = Join(folder, name);
    l.archive = Join(folder, l.archive);
    // Only the kinds a run may still be writing are tested for a lock. Side files and records are
    // reported even while locked.
    if (l.kind == LeftoverKind::kNewArchive || l.kind == LeftoverKind::kCopy || l.kind == LeftoverKind::kSidePart) {
      // The archive's own file under a second name looks held while a run
      // holds the archive; it is no run's work in progress all the same.
      l.archive_itself = archive_there && NameOneFile(Env::Default(), l.path, l.archive);
      // A locked file that is not the archive itself belongs to a run in progress, so it is not a
      // leftover.
      if (!l.archive_itself && !Unlocked(l.path)) continue;
      l.links = LinksOf(l.path);
    }
    // Taken from the leftover's own path; it shows 0 when the file cannot be stat-ed.
    l.size = SizeOf(l.path);
    out.push_back(std::move(l));
  }
  return out;
}

// For example, 4096 becomes "4096 B".
std::string Bytes(uint64_t n) { return std::to_string(n) + " B"; }

// What a file with more names than this one keeps, for a remark or a line.
std::string OtherNames(const Leftover& l) {
  // Used only when links is above 1, so the count shown is at least 2.
  return "ten sam plik ma też inną nazwę (liczba nazw: " + std::to_string(l.links) +
         "), więc usuwana jest tylko ta nazwa, a zawartość pliku pozostaje bez zmian";
}

}  // namespace

std::vector<Leftover> LeftoversOf(const std::string& archive_path) {
  char sep = Env::Default()->PathSeparator();
  // The base name filters the folder's leftovers down to this archive's.
  return Find(FolderOfPath(archive_path, sep), BaseNameOfPath(archive_path, sep));
}

std::vector<Leftover> LeftoversWithoutArchive(const std::string& folder) { return Find(folder, ""); }

std::string LeftoverRemark(const Leftover& l) {
  // A second name of the archive is worded the same whatever its kind, because removing it leaves
  // the archive's bytes alone.
  if (l.archive_itself) {
    return "(druga nazwa pliku tego archiwum, pozostawiona przez przerwaną zmianę nazwy: " + l.path +
           "; następny odczyt lub kopia do tego pliku usunie tylko tę nazwę, archiwum pozostanie bez zmian; można "
           "ją też usunąć ręcznie)";
  }
  // Appended only for the new archive, copy and side-part remarks; the side-file remark ignores
  // it.
  std::string names = l.links > 1 ? "; " + OtherNames(l) : "";
  switch (l.kind) {
    case LeftoverKind::kNewArchive:
      return "(pozostałość nieukończonego pierwszego odczytu: " + l.path + ", " + Bytes(l.size) +
             "; następny odczyt ją usunie" + names + ")";
    case LeftoverKind::kCopy:
      return "(pozostałość przerwanej kopii journrezip lub journcheck -odzyskaj: " + l.path + ", " + Bytes(l.size) +
             "; usunie ją następna kopia do tego pliku, można ją też usunąć ręcznie" + names + ")";
    case LeftoverKind::kSidePart:
      return "(niedokończony plik danych odłożonych przez przerwany odczyt: " + l.path + ", " + Bytes(l.size) +
             "; to niepełna kopia, następny odczyt tego archiwum ją usunie" + names + ")";
    case LeftoverKind::kSideFile:
      return "(dane odłożone przez odczyt: " + l.path + ", " + Bytes(l.size) +
             " dopisanych za zapisaną długością archiwum, nie wszystkie dają się odczytać; odzyskaj z nich całe wpisy: "
             "journcheck -odzyskaj " +
             l.path + " NOWE.zip, a po sprawdzeniu usuń ten plik)";
    case LeftoverKind::kRecord:
      // A record leaves the switch and gets the plain text after it.
      break;
  }
  return "(plik odzyskiwania: " + l.path + ")";
}

std::string LeftoverLine(const Leftover& l) {
  // Unlike the remark, this has no branch for archive_itself.
  std::string line = l.path + ": ";
  switch (l.kind) {
    case LeftoverKind::kNewArchive:
      line += "NIEDOKOŃCZONY ODCZYT - pierwszy odczyt archiwum " + l.archive + " nie został ukończony (" +
              Bytes(l.size) +
              "); następny odczyt usunie ten plik i zapisze archiwum od nowa z plików, które urządzenie nadal ma";
      // A second name of an archive since given a name of its own.
      if (l.links > 1) line += "; " + OtherNames(l) + " (na przykład archiwum, któremu nadano nową nazwę)";
      break;
    case LeftoverKind::kSidePart:
      line += "POZOSTAŁOŚĆ - niedokończony plik danych odłożonych przez przerwany odczyt archiwum " + l.archive +
              ", którego nie ma w katalogu (" + Bytes(l.size) +
              "); to niepełna kopia, następny odczyt tego archiwum ją usunie, można ją też usunąć ręcznie";
      break;
    case LeftoverKind::kRecord:
      line += "NIEDOKOŃCZONY ODCZYT - plik odzyskiwania archiwum " + l.archive +
              ", którego nie ma w katalogu; następny odczyt tego archiwum tylko go usunie";
      break;
    case LeftoverKind::kSideFile:
      line += "DANE ODŁOŻONE - " + Bytes(l.size) + " odłożonych przez odczyt archiwum " + l.archive +
              ", którego nie ma w katalogu; odzyskaj z nich całe wpisy: journcheck -odzyskaj " + l.path + " NOWE.zip";
      break;
    case LeftoverKind::kCopy:
      line += "POZOSTAŁOŚĆ - przerwana kopia journrezip lub journcheck -odzyskaj do " + l.archive + " (" +
              Bytes(l.size) + "); usunie ją następna kopia do tego pliku, można ją też usunąć ręcznie";
      if (l.links > 1) line += "; " + OtherNames(l);
      break;
  }
  // Each kind appends its text, so every line ends with exactly one line feed.
  return line + "\n";
}

bool LeftoverNeedsAttention(const Leftover& l, bool archive_there) {
  if (l.kind == LeftoverKind::kSideFile) return true;
  // A side file always needs attention, while a copy or side part never does. A new archive or a
  // record needs it only when its archive is gone. For example, "a.zip.nowy" with a.zip present
  // gives false, and with a.zip missing gives true.
  return !archive_there && l.kind != LeftoverKind::kCopy && l.kind != LeftoverKind::kSidePart;
}

}  // namespace trv::check
