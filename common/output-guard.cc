#include "common/output-guard.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/optparse.h"
#include "common/path-parts.h"
#include "platform/env.h"

namespace trv {

namespace {

// How far from its end a ZIP file's end record may lie: the record and the
// longest comment.
constexpr uint64_t kEndWindow = 22 + 0xFFFF;
constexpr char kLocalHeader[] = {'P', 'K', 3, 4};
constexpr char kEndRecord[] = {'P', 'K', 5, 6};

// True when the regular file at `path` holds a ZIP archive, whole or not:
// it begins with a local header or an empty archive's end record, or an end
// record lies within its last bytes. A log or a report never holds these
// bytes: their texts escape control characters.
bool HoldsZip(Env* env, const std::string& path) {
  PathKind kind = PathKind::kOther;
  if (!env->GetPathKind(path, &kind, nullptr).ok() || kind != PathKind::kRegular) return false;
  std::unique_ptr<File> f;
  uint64_t size = 0;
  if (!env->OpenFile(path, OpenMode::kRead, &f).ok() || !f->Size(&size).ok()) return false;
  std::string head(4, '\0');
  size_t got = 0;
  bool zip = f->ReadAt(0, head.data(), head.size(), &got).ok() && got == head.size() &&
             (head.compare(0, 4, kLocalHeader, 4) == 0 || head.compare(0, 4, kEndRecord, 4) == 0);
  if (!zip && size >= sizeof kEndRecord) {
    uint64_t from = size > kEndWindow ? size - kEndWindow : 0;
    std::string tail(static_cast<size_t>(size - from), '\0');
    if (f->ReadAt(from, tail.data(), tail.size(), &got).ok()) {
      tail.resize(got);
      zip = tail.find(std::string(kEndRecord, sizeof kEndRecord)) != std::string::npos;
    }
  }
  f->Close().IgnoreError();  // only read
  return zip;
}

// A path made absolute, its folder spelt as the file system spells it (links
// resolved) where the folder exists, letters folded where the platform's
// names ignore their case: one text for one place, present or not.
std::string Place(Env* env, const std::string& path) {
  char sep = env->PathSeparator();
  std::string abs = path;
  env->AbsolutePath(path, &abs).IgnoreError();  // the path as given when it cannot be made absolute
  std::string folder = FolderOfPath(abs, sep), real;
  if (env->CanonicalPath(folder, &real).ok()) folder = real;
  std::string place = JoinPath(folder, BaseNameOfPath(abs, sep), sep);
  return sep == '\\' ? AsciiUpper(place) : place;
}

// The folder of a path as Place spells it.
std::string FolderPlace(Env* env, const std::string& folder) {
  char sep = env->PathSeparator();
  std::string abs = folder, real;
  env->AbsolutePath(folder, &abs).IgnoreError();  // as given when it cannot be made absolute
  if (env->CanonicalPath(abs, &real).ok()) abs = real;
  while (abs.size() > 1 && (abs.back() == sep || abs.back() == '/')) abs.pop_back();
  return sep == '\\' ? AsciiUpper(abs) : abs;
}

// True when `a` and `b` name one file: the same file where both exist, the
// same place otherwise.
bool SameFile(Env* env, const std::string& a, const std::string& b) {
  if (NameOneFile(env, a, b)) return true;
  FileId ia, ib;
  bool a_there = env->GetFileId(a, &ia).ok(), b_there = env->GetFileId(b, &ib).ok();
  if (a_there && b_there && ia.index != 0) return false;
  if (a_there != b_there) return false;
  return Place(env, a) == Place(env, b);
}

bool HasZipSuffix(const std::string& name) {
  return name.size() > 4 && AsciiUpper(name.substr(name.size() - 4)) == ".ZIP";
}

}  // namespace

Status GuardOutputFile(const std::string& what, const std::string& path, const ArchiveScope& scope) {
  if (path.empty()) return Status::OK();
  Env* env = Env::Default();
  const std::string given = "Plik podany w " + what + " (" + path + ")";
  for (const std::string& archive : scope.archives) {
    if (archive.empty() || !SameFile(env, path, archive)) continue;
    return Status::Error(given + " jest archiwum, na którym pracuje to uruchomienie (" + archive +
                         "); zapis do niego zniszczyłby archiwum. Podaj inny plik");
  }
  if (HoldsZip(env, path)) {
    return Status::Error(given +
                         " jest archiwum ZIP; program nie zapisuje do archiwum niczego poza jego wpisami. Podaj "
                         "inny plik");
  }
  char sep = env->PathSeparator();
  if (HasZipSuffix(BaseNameOfPath(path, sep))) {
    std::string folder = FolderPlace(env, FolderOfPath(path, sep));
    for (const std::string& f : scope.folders) {
      if (f.empty() || FolderPlace(env, f) != folder) continue;
      return Status::Error(given + " leży w katalogu archiwów " + f +
                           " i ma nazwę archiwum (*.zip), więc byłby wzięty za archiwum. Podaj inny plik lub inny "
                           "katalog");
    }
  }
  return Status::OK();
}

}  // namespace trv
