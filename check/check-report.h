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
  int64_t damaged_entries = 0;
  uint64_t bytes = 0;
  uint64_t reclaimable = 0;
  int64_t millis = 0;  // duration of the run
};

// Adds one archive's outcome to the summary.
void AddToSummary(const ArchiveCheck& c, CheckSummary* s);

// "<path>: nienaruszone - ...", "<path>: USZKODZONE - ...",
// "<path>: NIESPRAWDZONE - ..." or "<path>: NIEDOKOŃCZONY ODCZYT - ...",
// with the remarks on files left beside it and its line feed.
std::string ArchiveLine(const ArchiveCheck& c);

// "Podsumowanie: archiwów N, nienaruszonych A, uszkodzonych B,
// niesprawdzonych C" (and ", z nieukończonym odczytem D" when there are
// such), with its line feed.
std::string SummaryLine(const CheckSummary& s);

// The summary's figures as log fields (sent to Graylog as numbers).
LogFields SummaryFields(const CheckSummary& s);

// The whole report as one JSON object: "archiwa" (one object per archive)
// and "podsumowanie".
std::string ReportJson(const std::vector<ArchiveCheck>& checks, const CheckSummary& s);

}  // namespace trv::check
