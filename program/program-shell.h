// The shell shared by the programs' entry code (journfetch, journrezip,
// journcheck): the run's steps (the Ctrl+C handler, the command line, the
// logged command line, then the program's own work) and the texts a program
// prints for the user around its run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"

namespace trv {

class OptionParser;
struct BuildInfo;

// What reading a command line decided.
struct ParseOutcome {
  bool ok = false;       // the run may go on
  int exit_code = -1;    // >= 0: end the process now with this code
  int refusal_code = 1;  // the run's exit code when a setting was refused (ok false, no exit_code)
};

// Installs the Ctrl+C handler and calls `parse`. An exit code from it ends
// the process with that code; a refused setting (reported by `parse`)
// gives its refusal_code. Otherwise logs the command line `args` (program path first) and
// returns what `run` returns.
int RunProgram(const std::vector<std::string>& args, const std::function<ParseOutcome()>& parse,
               const std::function<int()>& run);

// Step 1 and 2 of the programs' command lines: parses `args` (program path
// first) with `parser`. A rejected command line, or h/help, prints the
// parser's own line (if any) and `usage` on standard error and gives exit
// code 2; `*version` set by the parse prints the version line and gives 0.
// Returns -1 when the run goes on.
int ParseOptionsOrExit(OptionParser* parser, const std::vector<std::string>& args, const std::string& usage,
                       const bool* version, const BuildInfo& info);

// Reports a validation message: logged at error level and printed with a
// line end on standard output.
void Report(const std::string& message);

// What the failure line of a run starts with: "Błąd wykonania: " and one
// further blank.
inline constexpr char kRunFailurePrefix[] = "Błąd wykonania:  ";

// Prints the failure line of a run: kRunFailurePrefix and the error's text.
void PrintRunFailure(const Status& status);

}  // namespace trv
