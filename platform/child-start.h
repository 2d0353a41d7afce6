// The platform's side of Env::StartChild and Env::StdoutConsoleColumns,
// defined by child-process_posix.cc or child-process_windows.cc
// (platform/ only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/child-process.h"

namespace trv {

// Starts argv[0] (a path) with the arguments as a child process.
Status StartChildProcess(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child);

// The columns of the console that standard output writes to, 0 when it
// writes elsewhere (a file, a pipe).
int StdoutConsoleColumns();

}  // namespace trv
