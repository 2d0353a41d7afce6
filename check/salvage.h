// Rescuing what a damaged archive still holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace trv::check {

struct SalvageReport {
  int64_t found = 0;                    // local headers met
  int64_t rescued = 0;                  // entries written to the new archive
  int64_t superseded = 0;               // whole older copies of a rescued name, left out
  int64_t lost = 0;                     // local headers whose entry does not read back whole
  std::vector<std::string> lost_names;  // their names (as far as readable)
  uint64_t bytes = 0;                   // uncompressed bytes written
};

// Reads `source` from its first byte by its local headers, ignoring its
// central directory, and writes every entry that reads back whole into a
// new archive at `target`; where a name occurs more than once the last
// whole copy wins, and the winners keep the order of their copies. Each
// entry keeps its name, time and compression method; its compressed bytes
// are copied as stored, inflated once more on the way to prove them again.
// Memory holds a small record per whole entry, never an entry's data. The
// source is opened read-only
// and locked as a readout locks it. The new archive is written as
// journrezip writes its copy: a temporary file renamed to the target once
// complete and on disk; an existing target is replaced only with
// `overwrite` and while it is held locked as a readout locks it; without
// one, a file that appears at the target meanwhile is never replaced.
// Every rescued and lost name is logged; *report has the counts.
Status SalvageArchive(const std::string& source, const std::string& target, bool overwrite, SalvageReport* report);

}  // namespace trv::check
