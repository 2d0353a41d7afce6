// The texts of a check run: one console line per archive, the closing
// summary and the JSON report for monitoring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/archive-check.h"
#include "common/logger.h"

namespace trv::check {

struct CheckSummary {
  int64_t archives = 0;
  int64_t intact = 0;
  int64_t damaged = 0;
  int64_t not_checked = 0;
  int64_t unfinished = 0;  // with a recovery record of an unfinished readout
  int64_t entries = 0;
  int64_t documents = 0;
  int64_t fiscal_memory = 0;
  int64_t damaged_entries = 0;
  uint64_t bytes = 0;
  uint64_t reclaimable = 0;
  int64_t millis = 0;         // duration of the run
  uint64_t missing = 0;       // journal document numbers missing
  int64_t with_gaps = 0;      // archives with any missing
  int64_t max_age_days = -1;  // the -maxwiek limit; -1: none
  int64_t stale = 0;          // archives older than it
};

// Adds one archive's outcome to the summary.
void AddToSummary(const ArchiveCheck& c, CheckSummary* s);

// "<path>: nienaruszone - ...", "<path>: USZKODZONE - ...",
// "<path>: NIESPRAWDZONE - ..." or "<path>: NIEDOKOŃCZONY ODCZYT - ...",
// with the remarks and its line feed; a stale archive has
// ", NIEAKTUALNE (...)" after its status word.
std::string ArchiveLine(const ArchiveCheck& c);

// "Podsumowanie: archiwów N, nienaruszonych A, uszkodzonych B,
// niesprawdzonych C" (and ", z nieukończonym odczytem D" when there are
// such; with a limit of age also ", nieaktualnych E"), with its line feed.
std::string SummaryLine(const CheckSummary& s);

// The summary's figures as log fields (sent to Graylog as numbers).
LogFields SummaryFields(const CheckSummary& s);

// One archive's outcome as log fields, for its own message to Graylog:
// archive, uniq, name, status (as the JSON's "stan"), the counts, and the
// journal's figures.
LogFields ArchiveFields(const ArchiveCheck& c);

// The whole report as one JSON object: "archiwa" (one object per archive),
// "problemy" (`problems`: what was wrong outside the archives, such as a
// folder without archives) and "podsumowanie". A byte of a text (a file
// name) that is not valid UTF-8 is written as the escape \udcXX of its
// value XX (80 to ff), as Python's "surrogateescape" reads it back; valid
// UTF-8 never yields such an escape, so the bytes are recoverable and the
// report stays UTF-8.
std::string ReportJson(const std::vector<ArchiveCheck>& checks, const std::vector<std::string>& problems,
                       const CheckSummary& s);

// The quoted JSON string of `text` as ReportJson writes every text.
std::string ReportJsonString(const std::string& text);

}  // namespace trv::check
