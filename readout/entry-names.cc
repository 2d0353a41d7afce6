/*
 * Maps device paths to archive entry names and back: journal paths get the volume folder that
 * TakeJournal sets, and other paths stay unchanged. The free functions read the volume and the
 * document number out of an entry name.
 */
#include "readout/entry-names.h"

#include <charconv>

#include "common/logger.h"

namespace trv {

namespace {

constexpr std::string_view kJournal = "EJ0";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool IsJournalPath(std::string_view path) { return StartsWith(path, kJournal); }

void EntryNames::TakeJournal(uint32_t volume) {
  folder_ = Format("%u/", volume);
  journal_ = true;
}

void EntryNames::Name(std::string_view path, std::string* name) const {
  name->clear();
  // After TakeJournal(7), "EJ0/DOC/00000005.XML" becomes "7/EJ0/DOC/00000005.XML".
  if (IsJournalPath(path)) name->assign(folder_);
  name->append(path);
}

std::string EntryNames::Name(std::string_view path) const {
  std::string name;
  Name(path, &name);
  return name;
}

bool EntryNames::PathOf(std::string_view name, std::string_view* path) const {
  if (StartsWith(name, folder_)) {
    *path = name.substr(folder_.size());
    // Before TakeJournal the folder is "0/", so "0/EJ0/x" gives false.
    return journal_ && IsJournalPath(*path);
  }
  // A journal path is never its own entry name.
  *path = name;
  return !IsJournalPath(name);
}

bool VolumeOf(std::string_view name, int64_t* volume) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') digits++;
  // compare() with a count of 5 cut short at the end compares a shorter text, so "7/EJ0" without
  // the trailing slash fails.
  if (digits == 0 || name.compare(digits, 5, "/EJ0/") != 0) return false;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + digits, *volume);
  return ec == std::errc();
}

bool DocumentNumber(std::string_view name, int64_t* number) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  base = base.substr(0, base.find('.'));
  size_t zeros = base.find_first_not_of('0');
  // "00000005" reads as 5, and an all-zero base such as "0000" leaves an empty text, which
  // from_chars refuses.
  base = zeros == std::string_view::npos ? std::string_view() : base.substr(zeros);
  // A decimal number with an optional sign, the whole text, in range.
  const char* b = base.data();
  const char* e = b + base.size();
  // from_chars accepts '-' but not '+', so '+' is stepped over by hand, and "+-5" is refused.
  if (b != e && *b == '+') {
    b++;
    if (b == e || *b == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(b, e, *number);
  return ec == std::errc() && ptr == e;
}

std::string ArchiveFileName(const std::string& uniq) {
  std::string name = uniq + ".zip";
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

}  // namespace trv
