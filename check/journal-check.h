// What an archive's directory tells of the electronic journal it holds, and
// whether the archive is current.
//
// Per volume folder, the documents under "<volume>/EJ0/DOC/" are numbered
// by their names as the readout's number range reads them; the numbers
// missing between the first (or the first the volume's archived medium
// descriptor gives) and the last are counted, the lowest of them listed.
// Names that give no number are counted apart. The newest document's time
// is its entry's modification time. Everything comes from the listed names
// and times, and from the small descriptor entry of each volume; a gap is
// not damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/day-counts.h"
#include "common/timepoint.h"

namespace trv::zip {
class Reader;
}

namespace trv::check {

// How many of a volume's missing numbers are listed; the rest are counted.
inline constexpr size_t kListedMissing = 10;

struct JournalVolume {
  int64_t volume = 0;
  int64_t documents = 0;               // distinct document numbers
  int64_t first = 0, last = 0;         // the lowest and highest; 0 without documents
  int64_t descriptor_first = 0;        // the medium descriptor's first number; 0 when unknown
  uint64_t missing = 0;                // numbers absent from the start to the last
  std::vector<int64_t> first_missing;  // the lowest of them, at most kListedMissing
  int64_t foreign = 0;                 // files under DOC whose names give no number
};

// a + b, or the largest count where that would not fit: counts of missing
// numbers can reach it with made-up names.
inline uint64_t AddCounts(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct Journal {
  bool read = false;                   // the directory was read: the figures below hold
  std::vector<JournalVolume> volumes;  // every volume folder, ascending
  int64_t documents = 0;               // over all volumes
  uint64_t missing = 0;                // over all volumes, at most UINT64_MAX
  int64_t foreign = 0;
  TimePoint newest;  // the newest numbered document's entry time; zero when none
  DayCounts days;    // the numbered documents per day of their entries' dates, up to the newest

  // Set by JudgeCurrency.
  bool age_known = false;     // there is a newest document
  int64_t age_days = 0;       // calendar days from its date to today's, local time
  int64_t max_age_days = -1;  // the limit asked for; -1: none
  bool stale = false;         // older than the limit, or no document to tell
};

// Reads the journal figures of the entries `reader` lists into *out,
// reading each volume's medium descriptor entry; logs what it finds amiss
// (field "archive" = `archive`). Any names and any bytes are taken.
void ReadJournal(const zip::Reader& reader, const std::string& archive, Journal* out);

// The age of the newest document: calendar days from the date its entry
// shows to the date of `now` on the machine's local calendar; and, with
// `max_age_days` >= 0, the verdict: stale when the age is above it, or when
// there is no document to tell. Does nothing to a journal that was not read.
void JudgeCurrency(const TimePoint& now, int64_t max_age_days, const std::string& archive, Journal* j);

}  // namespace trv::check
