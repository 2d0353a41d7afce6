/*
 * Turns how each child ended into a device outcome, then into the lines printed at the end, the
 * summary counts and the log fields. JudgeResult classifies a ChildEnd. JudgeDevice adds the error
 * text, the files, the archive and the uniq read from the archive's device.json.
 * NoteSharedArchives runs over all outcomes together and explains a failure on a locked archive by
 * the entry that held it. Summarize counts outcomes by result, and DeviceLine, SummaryLine,
 * DeviceFields and SummaryFields format them.
 */
#include "fleet/fleet-report.h"

#include <memory>
#include <optional>

#include "common/ctrlc-handler.h"
#include "common/json-reader.h"
#include "platform/env.h"
#include "zip/reader.h"

namespace trv::fleet {

namespace {

// The largest device.json read; the real one is a few hundred bytes.
constexpr size_t kMaxDeviceJson = 64 * 1024;

// Codes up to 0xFFFF print in decimal. Above that they print as eight upper-case hex digits, e.g.
// 65536 gives "0x00010000".
std::string ExitCodeText(int64_t code) {
  // Windows reports an unhandled exception as its status: 0xC0000005.
  if (code > 0xFFFF) return Format("0x%08llX", static_cast<unsigned long long>(code));
  return std::to_string(code);
}

// The first line of what a child that failed told: its failure line, or
// the refusal of a setting (its last line), or its log's last line.
std::string FailureText(const ChildEnd& end) {
  // Checked in order: a start failure, then an exit code of -1 (the run could not read it), then
  // the text the child told.
  if (!end.start_error.empty()) return "nie można uruchomić programu journfetch: " + end.start_error;
  if (end.exit_code < 0) return "nie wiadomo, jak zakończył się program journfetch";
  // 0, 1 and 2 are the program's own codes; any other is a crash.
  bool crashed = end.exit_code > 2;
  const ChildProgress& p = end.progress;
  // The child's failure line first, then its last standard-output line, then its last
  // standard-error line.
  std::string told = !p.failure().empty() ? p.failure() : !p.last_line().empty() ? p.last_line() : end.last_error_line;
  if (crashed) {
    std::string text =
        "program journfetch zakończył działanie awaryjnie (kod wyjścia " + ExitCodeText(end.exit_code) + ")";
    return told.empty() ? text : text + "; ostatni wypisany wiersz: " + told;
  }
  // Exit codes 1 and 2 with nothing told are shown as the bare code.
  return told.empty() ? "kod wyjścia " + ExitCodeText(end.exit_code) : told;
}

}  // namespace

DeviceResult JudgeResult(const ChildEnd& end) {
  // A start that failed still counts as started, so it falls through to kFailed below.
  if (!end.started) return DeviceResult::kNotStarted;
  // Success needs exit code 0 and no start error; a positive to_fetch makes it kFetched.
  if (end.start_error.empty() && end.exit_code == 0) {
    return end.progress.to_fetch() > 0 ? DeviceResult::kFetched : DeviceResult::kNothingNew;
  }
  // A child that reported the interruption text counts as interrupted whatever its exit code.
  if (end.progress.failure() == kInterruptedText) return DeviceResult::kInterrupted;
  // Interrupted before it could tell anything (before its own handler was
  // in place, the signal ended it).
  if (end.interrupted && end.progress.failure().empty()) return DeviceResult::kInterrupted;
  // Everything else fails: start errors, exit codes 1 and 2, crashes and an unknown exit code.
  return DeviceResult::kFailed;
}

std::string ProgressWord(DeviceResult result) {
  switch (result) {
    case DeviceResult::kFetched:
    case DeviceResult::kNothingNew:
      return "gotowe";
    case DeviceResult::kInterrupted:
    case DeviceResult::kNotStarted:
      return "przerwano";
    case DeviceResult::kFailed:
      return "błąd";
  }
  // Reached only for a value outside the enum.
  return "";
}

DeviceOutcome JudgeDevice(const std::string& entry, const ChildEnd& end, const std::string& configured_archive) {
  DeviceOutcome o;
  o.entry = entry;
  o.result = JudgeResult(end);
  o.exit_code = end.exit_code;
  o.millis = end.millis;
  o.archive = end.progress.archive();
  // Files count only for kFetched; other outcomes keep 0.
  if (o.result == DeviceResult::kFetched) o.files = end.progress.to_fetch();
  if (o.result == DeviceResult::kFailed) {
    o.error = FailureText(end);
    // When LockedArchivePath finds a path in the error, that path replaces the archive the child
    // reported.
    std::string locked = LockedArchivePath(o.error);
    if (!locked.empty()) o.archive = locked;
  }
  // The uniq is read only for a started device whose archive is known and whose error names no
  // locked archive. A locked one may get its uniq later from NoteSharedArchives.
  if (!o.archive.empty() && o.result != DeviceResult::kNotStarted && LockedArchivePath(o.error).empty()) {
    o.uniq = ArchiveUniq(o.archive);
  }
  // The configured path fills in only after the uniq step, so the uniq is never read from it
  // alone.
  if (o.archive.empty()) o.archive = configured_archive;
  return o;
}

void NoteSharedArchives(std::vector<DeviceOutcome>* outcomes) {
  for (DeviceOutcome& o : *outcomes) {
    // Only failures whose error names a locked archive are explained.
    if (o.result != DeviceResult::kFailed) continue;
    std::string locked = LockedArchivePath(o.error);
    if (locked.empty()) continue;
    for (const DeviceOutcome& other : *outcomes) {
      // A partner is another started outcome with the same archive text and no lock error of its
      // own; paths are compared as strings.
      if (&other == &o || other.archive != locked || !LockedArchivePath(other.error).empty()) continue;
      if (other.result == DeviceResult::kNotStarted) continue;
      o.error += " (to samo archiwum odczytywał w tym uruchomieniu wpis " + other.entry +
                 ": to samo urządzenie jest w dwóch wpisach pliku konfiguracyjnego)";
      if (o.uniq.empty()) o.uniq = other.uniq;
      // Only the first partner is named, so the note is added once.
      break;
    }
  }
}

std::string SecondsText(int64_t millis) {
  // Rounds to the nearest tenth, halves up: 12349 ms gives 123 tenths, "12,3"; 12350 gives "12,4".
  // A negative time gives "0,0".
  int64_t tenths = (millis < 0 ? 0 : millis + 50) / 100;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

std::string DeviceLine(const DeviceOutcome& o) {
  std::string line = o.entry + ": ";
  switch (o.result) {
    case DeviceResult::kFetched:
      line += "pobrano plików: " + std::to_string(o.files);
      break;
    case DeviceResult::kNothingNew:
      line += "bez nowych plików";
      break;
    case DeviceResult::kFailed:
      line += "BŁĄD: " + o.error;
      break;
    case DeviceResult::kInterrupted:
      line += "PRZERWANO (Ctrl-C)";
      break;
    case DeviceResult::kNotStarted:
      // A device that never started shows no archive or time.
      return line + "NIE URUCHOMIONO (przerwano Ctrl-C)";
  }
  line += "; archiwum: " + (o.archive.empty() ? std::string("nieustalone") : o.archive);
  line += "; czas: " + SecondsText(o.millis) + " s";
  return line;
}

FleetSummary Summarize(const std::vector<DeviceOutcome>& outcomes, int64_t millis) {
  FleetSummary s;
  // Every outcome counts in exactly one of the five totals; files add up over kFetched outcomes
  // only.
  s.devices = static_cast<int64_t>(outcomes.size());
  s.millis = millis;
  for (const DeviceOutcome& o : outcomes) {
    switch (o.result) {
      case DeviceResult::kFetched:
        ++s.fetched;
        s.files += o.files;
        break;
      case DeviceResult::kNothingNew:
        ++s.nothing_new;
        break;
      case DeviceResult::kFailed:
        ++s.failed;
        break;
      case DeviceResult::kInterrupted:
        ++s.interrupted;
        break;
      case DeviceResult::kNotStarted:
        ++s.not_started;
        break;
    }
  }
  return s;
}

std::string SummaryLine(const FleetSummary& s) {
  return "Podsumowanie: urządzeń " + std::to_string(s.devices) + ", z nowymi plikami " + std::to_string(s.fetched) +
         ", bez nowych plików " + std::to_string(s.nothing_new) + ", z błędem " + std::to_string(s.failed) +
         ", przerwanych " + std::to_string(s.interrupted) + ", nieuruchomionych " + std::to_string(s.not_started) +
         ", pobranych plików " + std::to_string(s.files) + ", czas " + SecondsText(s.millis) + " s";
}

namespace {

const char* ResultName(DeviceResult r) {
  switch (r) {
    case DeviceResult::kFetched:
      return "pobrano";
    case DeviceResult::kNothingNew:
      return "bez nowych plików";
    case DeviceResult::kFailed:
      return "błąd";
    case DeviceResult::kInterrupted:
      return "przerwano";
    case DeviceResult::kNotStarted:
      return "nie uruchomiono";
  }
  return "";
}

// Nearest whole second, halves up: 1499 gives 1, 1500 gives 2, and a negative time gives 0.
int64_t RoundedSeconds(int64_t millis) { return millis < 0 ? 0 : (millis + 500) / 1000; }

}  // namespace

LogFields DeviceFields(const DeviceOutcome& o) {
  // All nine fields are present even when empty or zero.
  return {{"entry", o.entry},
          {"uniq", o.uniq},
          {"result", ResultName(o.result)},
          {"files", o.files},
          {"seconds", RoundedSeconds(o.millis)},
          {"millis", o.millis},
          {"archive", o.archive},
          {"exitCode", o.exit_code},
          {"error", o.error}};
}

LogFields SummaryFields(const FleetSummary& s) {
  return {{"devices", s.devices}, {"withNewFiles", s.fetched},           {"nothingNew", s.nothing_new},
          {"failed", s.failed},   {"interrupted", s.interrupted},        {"notStarted", s.not_started},
          {"files", s.files},     {"seconds", RoundedSeconds(s.millis)}, {"millis", s.millis}};
}

std::string ArchiveUniq(const std::string& archive) {
  Env* env = Env::Default();
  std::unique_ptr<File> file;
  uint64_t size = 0;
  // Any failure, from opening the file to decoding the field, gives "" rather than an error.
  if (!env->OpenFile(archive, OpenMode::kRead, &file).ok() || !file->Size(&size).ok()) return "";
  zip::FileReaderAt src(file.get());
  const int64_t length = static_cast<int64_t>(size);
  // The directory streams by; only the last device.json's place is kept.
  std::optional<uint64_t> at;
  // The callback runs for each directory entry, and a later device.json overwrites an earlier
  // position.
  Status s = zip::ScanDirectory(&src, length, [&](const zip::PackedHeader& p, std::string_view text, uint64_t pos) {
    if (p.Name(text) == "device.json") at = pos;
    return Status::OK();
  });
  if (!s.ok() || !at) return "";
  zip::PackedHeader header;
  std::string text;
  // The header is read again at the kept position to open that entry.
  if (!zip::ReadDirectoryHeaderAt(&src, length, *at, &header, &text).ok()) return "";
  zip::File entry(&src, length, header, text);
  std::unique_ptr<zip::ReadCloser> stream;
  // The declared size is checked before opening; the loop checks the bytes actually read against
  // the same limit.
  if (entry.uncompressed_size() > kMaxDeviceJson || !entry.Open(&stream).ok()) return "";
  // Read to the stream's end, where its length and CRC-32 are checked.
  std::string json;
  char buf[4096];
  for (;;) {
    size_t got = 0;
    Status r = stream->Read(buf, sizeof buf, &got);
    // Bytes are kept before the status is looked at, so those that arrive with the end of data are
    // not lost.
    json.append(buf, got);
    if (r.IsEndOfData()) break;
    // A read error, or a read of nothing without end of data, gives up.
    if (!r.ok() || got == 0) return "";
    if (json.size() > kMaxDeviceJson) return "";
  }
  Result<JsonValue> doc = ParseJson(json);
  // device.json must be a JSON object.
  if (!doc.ok() || doc->type != JsonValue::Type::kObject) return "";
  std::string uniq;
  Status d =
      JsonForEachField(*doc, {"uniq"}, [&](int, const JsonValue& v) { return JsonDecodeString(v, "uniq", &uniq); });
  // A failure to decode "uniq" as a string gives "".
  return d.ok() ? uniq : "";
}

}  // namespace trv::fleet
