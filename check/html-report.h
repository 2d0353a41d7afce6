// The check's page for the shop's owner, the accountant and an auditor:
// one self-contained HTML file in Polish that opens without a network,
// needs no script and prints on A4.
//
// A heading with the folder, the time of the check and the summary; an
// overview of every archive; then one section per archive, those that need
// attention first (damaged, not checked, unfinished or with files left for a
// technician, stale, with gaps, then intact), each with its device, status
// word (with a colour and a symbol, so that it reads without colour), figures,
// damaged entries and an inline SVG chart of the journal's documents per day
// over the last days of its period. Every text taken from a file is escaped;
// a byte that is not UTF-8 is shown as the JSON report writes it (\udcXX).
#pragma once

#include <string>
#include <vector>

#include "check/archive-check.h"
#include "check/check-report.h"
#include "check/leftovers.h"
#include "common/timepoint.h"

namespace trv::check {

// What one page shows; the vectors are the run's own, not copied.
struct PageInput {
  std::string folder;     // -katalog, or "" when only named archives were checked
  TimePoint checked_at;   // the time of the check, shown in the local zone
  bool all_well = false;  // the run ends with exit code 0
  const std::vector<ArchiveCheck>* checks = nullptr;
  const std::vector<std::string>* problems = nullptr;  // the folder's, as printed
  const std::vector<Leftover>* leftovers = nullptr;    // files left in the folder without their archive
  const CheckSummary* summary = nullptr;
};

// The whole page.
std::string HtmlPage(const PageInput& in);

// A text taken from outside as HTML text: "&", "<", ">", '"' and "'" as
// character references; a byte that is not valid UTF-8 as "\udcXX" and a
// control character as "\u00XX", each in a <span class="bajt"> that marks
// it apart from typed text.
std::string HtmlText(const std::string& text);

}  // namespace trv::check
