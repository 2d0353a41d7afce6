// The agent's logging set-up.
#pragma once

namespace trv {

struct CommandLineParameters;

// Installs the Graylog hook when LogServer is set (extra field "trelvo" =
// "journfetch"), opens the log file when LogFile is set, then logs the
// run-start marker and the version line.
void SetupLogging(const CommandLineParameters& params);

}  // namespace trv
