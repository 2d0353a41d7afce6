// The entry of journrezip: five options and two archive names, logging
// without Graylog, one copy of the source archive into the target, and the
// mapping of the outcome to an exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "program/program-shell.h"

namespace trv::repack {

struct CommandLineParameters {
  std::string SourceArchive;
  std::string TargetArchive;
  std::string LogFile;  // empty: the console
  uint32_t LogLevel = 0;
  bool Overwrite = false;
  bool Progress = false;
};

// The usage listing for the program started as `program_path`.
std::string RepackUsage(const std::string& program_path);

// Reads `args` (the program path first): options, then exactly two archive
// names. Sets the logger's level and sets up logging once the level is
// known. Reports a bad level, a wrong count of names or two names of one
// file, and returns ok = false. Version and a rejected command line give an
// exit code instead (0 and 2; the parser's line and the usage listing are
// already printed).
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params);

// The checks of the archive names, after the logging set-up: exactly two
// (source and target), not naming one file. Sets both names in *params;
// returns the problem as the text to report.
Status ValidateNames(const std::vector<std::string>& names, CommandLineParameters* params);

// Opens the log file when LogFile is set, then logs the run-start marker
// and the version line. No Graylog.
void SetupLogging(const CommandLineParameters& params);

// True when the two paths are equal as texts, or both exist and name one
// file (links, relative and absolute forms, letter case or short names
// where the file system ignores them).
bool SameFile(const std::string& a, const std::string& b);

// The copy as the entry calls it: source, target, overwrite, progress.
using CopyArchive = std::function<Status(const std::string&, const std::string&, bool, bool)>;

// Runs the tool with the process arguments (program path first) and the
// copy; returns the exit code (0 or 1), or ends the process with 0 or 2 for
// the version print and a rejected command line.
int mainWrapped(const std::vector<std::string>& args, const CopyArchive& copy);

}  // namespace trv::repack
