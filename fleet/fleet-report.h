// The outcome of each device of a run and the run's summary: the lines
// journall prints at the end, the log entries and the Graylog fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/logger.h"
#include "fleet/fleet-run.h"

namespace trv::fleet {

enum class DeviceResult {
  kFetched,      // read, new files fetched
  kNothingNew,   // read, nothing new on the device
  kFailed,       // the readout failed (or its program could not start)
  kInterrupted,  // stopped by Ctrl-C
  kNotStarted,   // never started: Ctrl-C came first
};

// What a child's end tells of its device.
DeviceResult JudgeResult(const ChildEnd& end);

// The word for a device's place in the progress line once its child ended:
// "gotowe", "przerwano" or "błąd".
std::string ProgressWord(DeviceResult result);

// One device's outcome, as the summary gives it.
struct DeviceOutcome {
  std::string entry;
  DeviceResult result = DeviceResult::kNotStarted;
  int64_t files = 0;    // files fetched (kFetched)
  std::string archive;  // the archive's path, "" when not known
  std::string uniq;     // the device's unique number, "" when not known
  std::string error;    // kFailed: the first line of the failure
  int64_t exit_code = -1;
  int64_t millis = 0;
};

// The outcome of `entry` from its child's end. `configured_archive` is the
// entry's "archiwum" ("" with automatic names), taken when the child did
// not tell its archive.
DeviceOutcome JudgeDevice(const std::string& entry, const ChildEnd& end, const std::string& configured_archive);

// A device that found its archive locked while another entry of the same
// run had that archive open: the same device named by two entries, which
// the archive's lock served one after the other. Its error says so.
void NoteSharedArchives(std::vector<DeviceOutcome>* outcomes);

// "Kasa1: pobrano plików: 120; archiwum: C:\...\ABC_12345678__.zip; czas:
// 12,3 s" (no line end).
std::string DeviceLine(const DeviceOutcome& outcome);

struct FleetSummary {
  int64_t devices = 0, fetched = 0, nothing_new = 0, failed = 0, interrupted = 0, not_started = 0;
  int64_t files = 0;
  int64_t millis = 0;
};
FleetSummary Summarize(const std::vector<DeviceOutcome>& outcomes, int64_t millis);

// "Podsumowanie: urządzeń 3, z nowymi plikami 1, ..." (no line end).
std::string SummaryLine(const FleetSummary& summary);

// The fields of a device's log entry and Graylog message: entry, uniq,
// result, files, seconds, millis, archive, exitCode, error.
LogFields DeviceFields(const DeviceOutcome& outcome);
// The fields of the summary: devices, withNewFiles, nothingNew, failed,
// interrupted, notStarted, files, seconds, millis.
LogFields SummaryFields(const FleetSummary& summary);

// "12,3": milliseconds as seconds with one decimal, a comma before it.
std::string SecondsText(int64_t millis);

// The device's unique number as the archive's device.json records it (the
// last copy of that entry), "" when the archive or the entry does not read.
std::string ArchiveUniq(const std::string& archive);

}  // namespace trv::fleet
