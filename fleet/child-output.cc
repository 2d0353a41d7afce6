#include "fleet/child-output.h"

#include "common/archive-lock.h"
#include "program/program-shell.h"

namespace trv::fleet {

namespace {

// What journfetch prints at the steps of a readout (readout/arch-processor.cc,
// readout/arch-download.cc). The end-to-end tests run the real program and
// hold these against what it prints.
constexpr std::string_view kListing = "Odczytuję listę plików z urządzenia";
constexpr std::string_view kFound = "Odnaleziono: ";
constexpr std::string_view kCreated = "Utworzono plik archiwum: ";
constexpr std::string_view kOpened = "Odczytuję zawartość pliku archiwum: ";
constexpr std::string_view kSelecting = "Wyznaczanie zestawu plików do pobrania";
constexpr std::string_view kToFetch = "Plików do pobrania: ";
constexpr std::string_view kProgress = "Postęp plików: ";
constexpr std::string_view kFinished = "Zakończono poprawnie";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The decimal number at the start of `s` (at most 18 digits), and where it
// ends; false when `s` starts with no digit.
bool LeadingNumber(std::string_view s, int64_t* value, size_t* end = nullptr) {
  size_t i = 0;
  int64_t v = 0;
  while (i < s.size() && i < 18 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (i == 0) return false;
  *value = v;
  if (end != nullptr) *end = i;
  return true;
}

// The start of the UTF-8 character at or before `pos`.
size_t CharStart(const std::string& s, size_t pos) {
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace

void LineSplitter::Emit(const Sink& sink, Kind kind) {
  sink(pending_, kind);
  pending_.clear();
}

void LineSplitter::Feed(std::string_view bytes, const Sink& sink) {
  for (char c : bytes) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        // "\r\n": the line ended the Windows way. Its text went on as a
        // progress line at once, so that the state never waits for the next
        // byte; it is a whole line as well.
        sink(cr_text_, Kind::kLine);
        cr_text_.clear();
        continue;
      }
      cr_text_.clear();
    }
    if (c == '\n') {
      Emit(sink, Kind::kLine);
    } else if (c == '\r') {
      pending_cr_ = true;
      cr_text_ = pending_;
      Emit(sink, Kind::kProgress);
    } else {
      pending_.push_back(c);
      if (pending_.size() >= kMaxLine) {
        // Cut before the character the limit falls in; it starts the rest.
        size_t cut = CharStart(pending_, pending_.size() - 1);
        if (cut == 0) cut = pending_.size();
        std::string rest = pending_.substr(cut);
        pending_.resize(cut);
        Emit(sink, Kind::kLine);
        pending_ = std::move(rest);
      }
    }
  }
}

void LineSplitter::Finish(const Sink& sink) {
  pending_cr_ = false;
  cr_text_.clear();
  if (!pending_.empty()) Emit(sink, Kind::kLine);
}

void ChildProgress::Note(std::string_view text, LineSplitter::Kind kind) {
  int64_t n = 0;
  size_t end = 0;
  if (kind == LineSplitter::Kind::kProgress) {
    if (StartsWith(text, kFound) && LeadingNumber(text.substr(kFound.size()), &n)) {
      found_ = n;
    } else if (StartsWith(text, kProgress) && LeadingNumber(text.substr(kProgress.size()), &n, &end)) {
      fetched_ = n;
      phase_ = Phase::kDownloading;
      std::string_view rest = text.substr(kProgress.size() + end);
      if (StartsWith(rest, " of ") && LeadingNumber(rest.substr(4), &n)) to_fetch_ = n;
    }
    return;
  }
  if (phase_ == Phase::kFailed) return;  // the failure's text goes on over more lines
  last_line_ = std::string(text);
  if (StartsWith(text, kRunFailurePrefix)) {
    phase_ = Phase::kFailed;
    failure_ = std::string(text.substr(std::string_view(kRunFailurePrefix).size()));
  } else if (text == kListing) {
    phase_ = Phase::kListing;
  } else if (StartsWith(text, kCreated)) {
    archive_ = std::string(text.substr(kCreated.size()));
    phase_ = Phase::kArchive;
  } else if (StartsWith(text, kOpened)) {
    archive_ = std::string(text.substr(kOpened.size()));
    phase_ = Phase::kArchive;
  } else if (text == kSelecting) {
    phase_ = Phase::kSelecting;
  } else if (StartsWith(text, kToFetch) && LeadingNumber(text.substr(kToFetch.size()), &n)) {
    to_fetch_ = n;
    fetched_ = 0;
    phase_ = Phase::kDownloading;
  } else if (text == kFinished) {
    phase_ = Phase::kFinished;
  }
}

std::string ChildProgress::Short() const {
  switch (phase_) {
    case Phase::kStarting:
      return "start";
    case Phase::kListing:
      return found_ >= 0 ? "lista " + std::to_string(found_) : "lista";
    case Phase::kArchive:
      return "archiwum";
    case Phase::kSelecting:
      return "wybór plików";
    case Phase::kDownloading:
      return std::to_string(fetched_) + "/" + std::to_string(to_fetch_ < 0 ? 0 : to_fetch_);
    case Phase::kFinished:
      return "gotowe";
    case Phase::kFailed:
      return "błąd";
  }
  return "";
}

std::string LockedArchivePath(std::string_view error) {
  // The text around the path, as every program words it.
  static const std::string probe = ArchiveInUseText("\x01");
  static const std::string before = probe.substr(0, probe.find('\x01'));
  static const std::string after = probe.substr(probe.find('\x01') + 1);
  if (error.size() <= before.size() + after.size() || !StartsWith(error, before) ||
      error.substr(error.size() - after.size()) != after) {
    return "";
  }
  return std::string(error.substr(before.size(), error.size() - before.size() - after.size()));
}

}  // namespace trv::fleet
