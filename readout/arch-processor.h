// processFSP: one readout of one device into its ZIP archive.
//
// Connects to the device, lists FMEM and EJ0, reads the medium descriptor,
// opens (or creates) the archive and reads what it holds, selects the files
// the archive lacks or holds in an older version, downloads and appends
// them with device.json and timestamps.json, and closes the archive. It
// prints its progress on standard output and logs through the process-wide
// logger; the interruption flag is read at fixed check points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "common/timepoint.h"
#include "fsp/fsp-proto.h"
#include "readout/entry-names.h"
#include "readout/readout-params.h"

namespace trv {

class Env;

struct ReadoutOptions {
  // Files and console; Env::Default() when null.
  Env* env = nullptr;
};

// Performs the whole readout. OK on success; otherwise the error's text is
// what the user is shown. The session's transport comes from `factory`.
Status processFSP(const ReadoutParams& params, const FSPTransportFactory& factory = DefaultTransportFactory(),
                  const ReadoutOptions& options = {});

// True when the clock texts of a and b, each in its own zone, are equal.
bool specialDateCompare(const TimePoint& a, const TimePoint& b);
// The calendar date and clock time that t shows in its zone, taken as UTC;
// the zero time when that clock text does not read back.
TimePoint inUTC(const TimePoint& t);

// Checks a unique number for use as an archive's file name: empty, or
// anything that would leave the folder or name something other than a plain
// file (separators, "..", drive or device names, reserved or control
// characters) is refused with the Polish error text.
Status CheckUniqForFileName(const std::string& uniq);
// `folder` joined with `name` by the separator `sep` and normalised (empty
// and "." elements dropped, ".." resolved, the separator made uniform).
std::string JoinCleanPath(const std::string& folder, const std::string& name, char sep);

}  // namespace trv
