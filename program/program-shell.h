// The shell every program's run goes through: the Ctrl+C handler, the
// command line, the logged command line, then the program's own work.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace trv {

// What reading a command line decided.
struct ParseOutcome {
  bool ok = false;     // the run may go on
  int exit_code = -1;  // >= 0: end the process now with this code
};

// Installs the Ctrl+C handler and calls `parse`. An exit code from it ends
// the process with that code; a refused setting (reported by `parse`)
// gives 1. Otherwise logs the command line `args` (program path first) and
// returns what `run` returns.
int RunProgram(const std::vector<std::string>& args, const std::function<ParseOutcome()>& parse,
               const std::function<int()>& run);

}  // namespace trv
