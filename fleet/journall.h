// The entry of journall: every entry of the configuration file's "devices"
// read in one run, each by `journfetch -plikkonfig F -konfiguracja NAME`
// started beside journall's own executable, a few at a time; then one line
// per device and a summary, on standard output, in the log and to Graylog.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trv::fleet {

struct CommandLineParameters {
  std::string ConfigFile;             // -plikkonfig, as given
  std::vector<std::string> Entries;   // the entries to read, in the file's order
  std::vector<std::string> Archives;  // each entry's "archiwum" ("" with automatic names)
  int64_t AtOnce = 4;                 // -naraz
  std::string LogFile;                // -logplik, else the file's "logplik"
  std::string LogServer;              // the file's "graylog"
  std::string Program;                // the journfetch beside journall
};

// The usage listing for the program started as `program_path`.
std::string FleetUsage(const std::string& program_path);

// Runs journall with the process arguments (program path first) and returns
// the exit code: 0 when every device's readout ended with 0; 1 otherwise
// (a readout failed or was interrupted, a device not started after Ctrl-C),
// and for two entries naming one archive file or a missing journfetch; 2 for
// a refused command line or a configuration file that cannot be used (the
// option parser's refusals end the process with 2 at once), 0 after the
// version print.
int mainWrapped(const std::vector<std::string>& args);

}  // namespace trv::fleet
