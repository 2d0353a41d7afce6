// Medium detection: which listed file is the journal medium's descriptor,
// and whether the medium is old-type.
//
// The readout detects the medium in the device's listing; journcheck does
// the same among a volume's archived files, so that both take the same
// descriptor.
#pragma once

#include <string>
#include <string_view>

#include "readout/zip-handler.h"

namespace trv {

struct MediumFiles {
  bool old_type = false;   // "BACKUP.NFO" or "backup.nfo" is listed
  bool has_index = false;  // "RECIDX.DAT" is listed
  bool found = false;      // a descriptor is listed
  std::string descriptor;  // its path
};

// Detects the medium among the paths of `listing` (each name matched at the
// end of a path, byte for byte; FileDir::ContainsBaseFile picks among
// several): the descriptor is "TRELVO.DAT", failing that "START.DAT" on an
// old-type medium or "MEDIUM.DAT" on a new-type one.
MediumFiles DetectMedium(const FileDir& listing);

// True when `path` ends with one of the names detection looks for: only
// such paths can change what DetectMedium finds.
bool TakesPartInDetection(std::string_view path);

}  // namespace trv
