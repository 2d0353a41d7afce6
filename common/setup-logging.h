// The part of the logging set-up shared by both programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "common/buildinfo.h"

namespace trv {

// When `log_file` is not empty, opens it for appending (created when
// missing, read and write for everyone) and sends all further log lines
// there alone; when it cannot be opened, warns
// "Nie można otworzyć pliku diagnostycznego -> " + path on the current
// output. Then logs the run-start marker and the version line at info level.
void SetupLogOutputs(const std::string& log_file, const BuildInfo& info);

// Logs "Exit code: %d" and the end marker at info level.
void LogRunEnd(int code);

// Parses the level name of option poziomlogu without regard to case:
// panic 0, fatal 1, error 2, warn or warning 3, info 4, debug 5, trace 6.
bool ParseLevelName(const std::string& name, uint32_t* level);

// Logs "Użyta linia poleceń: " and the arguments after the program path,
// joined by single blanks.
void LogCommandLine(const std::vector<std::string>& args);

}  // namespace trv
