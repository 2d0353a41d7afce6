// The entry of journcheck: checking archives (named, or every *.zip of a
// folder) with a line per archive, a summary, an optional JSON report, page
// and Graylog messages; or rescuing a damaged archive into a new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trv::check {

struct CommandLineParameters {
  std::vector<std::string> Archives;  // in the order they are checked
  std::string Folder;                 // -katalog, or ""
  std::string JsonFile;               // -json, or ""
  std::string HtmlFile;               // -html, or ""
  std::string LogServer;              // -graylog, or ""
  std::string LogFile;                // empty: the console
  bool Rescue = false;                // -odzyskaj: Archives holds source and target
  bool Overwrite = false;
  int64_t MaxAgeDays = -1;  // -maxwiek, or -1
};

// The usage listing for the program started as `program_path`.
std::string CheckUsage(const std::string& program_path);

// Runs the tool with the process arguments (program path first) and
// returns the exit code: 0 every archive intact and, with -maxwiek, current
// (or the rescue written); 1 any archive damaged, not checked or stale, a
// -katalog folder without archives or listing a name twice, an interrupted
// run, or a failed rescue; 2 a refused command line (the option parser's
// refusals end the process with 2 at once, a -maxwiek below 0 too), 0 after
// the version print.
int mainWrapped(const std::vector<std::string>& args);

}  // namespace trv::check
