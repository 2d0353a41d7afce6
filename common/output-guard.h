// The guard every program puts before a file it writes beside its work: a
// log file, a report, anything that is not an archive.
//
// Such a file is opened to append or replace, so an option that names an
// archive by mistake ("journcheck -json ARCHIWUM.zip INNE.zip", a log file
// given an archive's name) would write into the legal record or put a text
// in its place. So an output file is refused before any work when it is a
// ZIP archive by its bytes (whatever its name), when it names a file the
// run reads, checks or writes as an archive (also one not made yet), or
// when it is a "*.zip" in a folder of archives the run reads or checks.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace trv {

// The archives of one run, against which its output files are held.
struct ArchiveScope {
  std::vector<std::string> archives;  // archive files, present or to be made
  std::vector<std::string> folders;   // folders whose "*.zip" files are archives
};

// OK when the file at `path` (empty: none is written) may be opened as an
// output file; otherwise an error whose text is the Polish line that refuses
// it, naming the option by `what` (for example "opcji -json").
Status GuardOutputFile(const std::string& what, const std::string& path, const ArchiveScope& scope);

}  // namespace trv
