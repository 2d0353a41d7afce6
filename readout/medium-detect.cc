/*
 * Finds the journal medium's descriptor by looking up six base names in one walk over the listing
 * and choosing among them by precedence; TakesPartInDetection matches paths against the same
 * names.
 */
#include "readout/medium-detect.h"

#include <utility>

namespace trv {

namespace {

// The names looked for, in one walk over the listing.
enum : size_t { kBackupNfo, kBackupNfoLower, kTrelvoDat, kStartDat, kMediumDat, kRecidxDat, kLookedCount };
constexpr std::string_view kLooked[kLookedCount] = {"BACKUP.NFO", "backup.nfo", "TRELVO.DAT",
                                                    "START.DAT",  "MEDIUM.DAT", "RECIDX.DAT"};

}  // namespace

MediumFiles DetectMedium(const FileDir& listing) {
  std::string keys[kLookedCount];
  bool has[kLookedCount];
  listing.ContainsBaseFiles(kLooked, kLookedCount, keys, has);
  MediumFiles m;
  m.old_type = has[kBackupNfo] || has[kBackupNfoLower];
  m.has_index = has[kRecidxDat];
  // TRELVO.DAT wins whenever it is listed; otherwise old-type media use START.DAT and others
  // MEDIUM.DAT, so a medium listing BACKUP.NFO and MEDIUM.DAT only is not found.
  size_t pick = has[kTrelvoDat] ? kTrelvoDat : m.old_type ? kStartDat : kMediumDat;
  m.found = has[pick];
  if (m.found) m.descriptor = std::move(keys[pick]);
  return m;
}

bool TakesPartInDetection(std::string_view path) {
  if (path.empty()) return false;
  for (std::string_view name : kLooked) {
    // The last byte first: most paths differ there already.
    if (path.back() != name.back() || path.size() < name.size()) continue;
    // The size check above keeps this offset from wrapping.
    if (path.compare(path.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

}  // namespace trv
