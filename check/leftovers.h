// The files that the package's runs leave beside archives: a killed first
// readout's new archive ("<archive>.nowy"), a killed journrezip's or
// rescue's copy ("<target>.<8 hex digits>.tmp"), the bytes a readout's
// recovery set aside ("<archive>.<8 hex digits>.odlozone"), such a side
// file left unfinished ("<archive>.<8 hex digits>.odlozone.tmp") and a
// recovery record whose archive is not there ("<archive>.odzysk"). Each is
// told by its name only; a file another run holds locked is in use, not
// left over, unless it is the archive's own file under a second name (a
// rename killed between its link and its unlink leaves one). What each line
// says is what the next run of the package really does with it: it removes
// names only, so a file with other names keeps them and its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trv::check {

enum class LeftoverKind {
  kNewArchive,  // an unfinished first readout: removed by the next readout of its archive
  kCopy,        // an unfinished copy: removed by the next copy to its target
  kSideFile,    // set aside by a readout's recovery: for a technician to look at
  kSidePart,    // a side file left unfinished: removed by the next readout of its archive
  kRecord,      // a recovery record without its archive
};

struct Leftover {
  LeftoverKind kind = LeftoverKind::kCopy;
  std::string path;
  std::string archive;  // the archive (or target) it belongs to
  uint64_t size = 0;
  uint32_t links = 1;           // the names its file has
  bool archive_itself = false;  // a second name of the archive's own file
};

// The leftovers beside the archive at `archive_path` that belong to it
// (not its own recovery record, which the archive's check reports).
std::vector<Leftover> LeftoversOf(const std::string& archive_path);

// The leftovers in `folder` whose archive is not there.
std::vector<Leftover> LeftoversWithoutArchive(const std::string& folder);

// The remark on its archive's line, in parentheses.
std::string LeftoverRemark(const Leftover& l);

// The line of a leftover without its archive, "<path>: <STATUS> - ...",
// with its line feed.
std::string LeftoverLine(const Leftover& l);

// True when it calls for a technician (the check then ends with exit code
// 1): bytes set aside; without its archive also an unfinished first
// readout or a record (the device's files are in no archive yet). A stale
// copy, or an unfinished side file, only takes room.
bool LeftoverNeedsAttention(const Leftover& l, bool archive_there);

}  // namespace trv::check
