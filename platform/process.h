// Running another program and collecting what it prints (used by the
// end-to-end tests and the demo tools).
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace trv {

struct ProcessResult {
  int exit_code = -1;
  std::string out;  // standard output bytes
  std::string err;  // standard error bytes
};

// Runs argv[0] with the arguments (UTF-8; passed as UTF-16 on Windows),
// in `cwd` when not empty, with `input` on standard input, and waits for it.
Status RunProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input,
                  ProcessResult* result);

// Runs a whole command line as a shell hands it over: on Windows the line
// goes to the program as it is and the program's C runtime splits it into
// arguments (as after cmd.exe); elsewhere /bin/sh runs it.
Status RunCommandLine(const std::string& command_line, const std::string& cwd, const std::string& input,
                      ProcessResult* result);

}  // namespace trv
