// The program entry: the platform's main hands the process arguments, as
// UTF-8 (the program path first), to the program's own ProgramMain and ends
// the process with its result.
#pragma once

#include <string>
#include <vector>

namespace trv {

// Defined by each program.
int ProgramMain(const std::vector<std::string>& args);

}  // namespace trv
