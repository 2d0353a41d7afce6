// Rescuing what a damaged archive still holds.
//
// The archive is read from its first byte by its local headers (zip/scan.h),
// and every entry that reads back whole is held against what vouches for it:
// the central directory, where it still opens (the entry lies at a position
// the directory lists, with the CRC-32, lengths and method listed there), or
// the structure around it (the entry begins the file, or begins where an
// entry vouched for ends, or right behind an end record whose directory lies
// right before it). Entries stored inside a damaged entry (a zip in a
// document, or any data that deflate stores as it is) expose local headers
// of their own; nothing vouches for those.
//
// Of each name the last vouched copy is written, except that before the
// end record the directory was found by, the directory tells which copy is
// current: a copy it does not list never wins there, and where its listed
// copy is lost the last whole copy before it is written as an older copy. A
// whole entry nothing vouches for, or whose name cannot be written as a
// document (empty, holding a zero byte, or a folder's name with data), is
// written under "niepotwierdzone/<position>/<name>", where it cannot be
// taken for a document. An entry the directory vouches for is written under
// the directory's name, whatever its local header says.
//
// timestamps.json is written again, without the elements of names that the
// new archive lacks or holds only in an older copy than the lost newest one,
// so that the agent's next readout takes those files again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "zip/struct.h"

namespace trv::check {

// The folder under which entries nothing vouches for are written.
inline constexpr char kUnconfirmedFolder[] = "niepotwierdzone/";

struct SalvageReport {
  int64_t found = 0;        // local headers met
  int64_t whole = 0;        // of them, entries that read back whole
  int64_t rescued = 0;      // entries written to the new archive (the unconfirmed among them)
  int64_t unconfirmed = 0;  // whole entries written under kUnconfirmedFolder
  int64_t superseded = 0;   // whole older copies of a written name, left out
  // Entries that could not be rescued: local headers whose entry does not
  // read back whole, and listed entries whose local header is missing.
  int64_t lost = 0;
  int64_t missing = 0;                  // of them, listed entries whose local header is missing
  std::vector<std::string> lost_names;  // their names (as far as readable)
  // Names written in an older copy because their newest copy was lost; the
  // new timestamps.json has no element for them.
  std::vector<std::string> older_kept;
  uint64_t bytes = 0;  // uncompressed bytes written
};

// Rescues the whole entries of the `size` bytes of `src` into a new
// archive. The local headers are scanned and the entries chosen first; only
// when at least one whole entry was found is `open_target` called for the
// sink of the new archive, which is then written and closed as an archive
// (the sink is the caller's to flush and close). Fails, without calling
// `open_target`, when the bytes hold no whole entry ("... nie jest
// archiwum ZIP ..." when they hold no local header at all). Counts add up:
// found + missing = whole + lost, and whole = rescued + superseded. Every
// rescued, unconfirmed, older and lost name is logged.
Status SalvageEntries(zip::ReaderAt* src, int64_t size, const std::string& source,
                      const std::function<Status(zip::Sink** out)>& open_target, SalvageReport* report);

// Rescues the archive at `source` into a new archive at `target` as
// SalvageEntries does. Memory holds a small record per whole entry, never an
// entry's data. The source is opened read-only and locked as a readout locks
// it. The new archive is written as journrezip writes its copy: a temporary
// file renamed to the target once complete and on disk; an existing target
// is replaced only with `overwrite` and while it is held locked as a readout
// locks it; without one, a file that appears at the target meanwhile is
// never replaced. *report has the counts.
Status SalvageArchive(const std::string& source, const std::string& target, bool overwrite, SalvageReport* report);

}  // namespace trv::check
