// The shell shared by the programs' entry code (journfetch, journrezip,
// journcheck): the first steps of a command line and the texts a program
// prints for the user around its run.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"

namespace trv {

class OptionParser;
struct BuildInfo;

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

// Prints the failure line of a run: "Błąd wykonania: ", one further blank
// and the error's text.
void PrintRunFailure(const Status& status);

}  // namespace trv
