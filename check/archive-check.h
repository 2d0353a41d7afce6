// Checking one archive without changing it.
//
// The archive is opened for reading and locked as a readout locks it, so
// that it is never read while a readout appends to it; an archive whose
// lock is held is not checked. Its central directory is read, and the whole
// file is read once by its local headers (zip/scan.h): every entry the
// directory lists must be found there whole, alone at its position, with the
// name, method, flags, CRC-32 and lengths the directory gives, and the end
// records must agree with each other and with the directory and end the
// file. An archive is called intact only when Python's zipfile, unzip and
// 7-Zip would each read every listed entry whole. device.json and
// timestamps.json are read with the agent's own readers and checked against
// the entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/journal-check.h"
#include "common/timepoint.h"

namespace trv::check {

// How many damaged entries' names an archive's outcome keeps; the log has
// them all.
inline constexpr size_t kListedDamaged = 20;

// kUnfinished: a recovery record of an unfinished readout lies beside the
// archive; the next readout resolves it (recovery_plan says how).
enum class Verdict { kIntact, kDamaged, kNotChecked, kUnfinished };

// What the check of one archive found. Texts are Polish, as the user sees
// them.
struct ArchiveCheck {
  std::string path;
  Verdict verdict = Verdict::kNotChecked;
  std::string not_checked;           // why it was not checked
  std::vector<std::string> damage;   // what is damaged, one finding each
  std::string recovery_record;       // path of a recovery record beside it, or ""
  std::string recovery_plan;         // what the next readout does with it, in a technician's words
  std::vector<std::string> remarks;    // worth knowing, not damage (a copy's file name)
  std::vector<std::string> leftovers;  // files other runs left beside it (check/leftovers.h)
  bool needs_attention = false;        // one of those files holds data a technician must look at
  uint64_t size = 0;
  int64_t entries = 0;            // listed in the central directory
  int64_t damaged_entries = 0;    // listed entries that do not read back whole
  // The first kListedDamaged of them by name, in the directory's order.
  std::vector<std::string> damaged_names;
  int64_t intact_by_headers = 0;  // whole entries found by local headers
  int64_t documents = 0;          // listed journal documents (<volume>/EJ0/DOC/...)
  int64_t fiscal_memory = 0;      // listed fiscal-memory files (FMEM/...)
  std::vector<int64_t> volumes;   // volume folders present, ascending
  TimePoint oldest, newest;       // of the documents with a real time; zero when there is none
  int64_t superseded = 0;         // whole older copies the directory no longer lists
  uint64_t reclaimable = 0;       // bytes outside the listed entries and the last directory
  uint64_t trailing = 0;          // bytes after the end record
  std::string uniq, device_name;  // from device.json; "" when it does not read
  Journal journal;                // the journal's numbering and age
};

struct CheckOptions {
  // The archive lies in the agent's folder of automatically named archives:
  // its file name must follow the unique number in device.json.
  bool automatic_name = false;
};

// Checks the archive at `path` into *out and logs every finding (field
// "archive"; per entry also "filename" and "error"). An interruption asked
// for while the archive is read ends the check at the next entry, with the
// archive not checked.
void CheckArchive(const std::string& path, const CheckOptions& options, ArchiveCheck* out);

// The Polish text of a problem the local-header scan reports.
std::string ProblemText(const std::string& problem);

}  // namespace trv::check
