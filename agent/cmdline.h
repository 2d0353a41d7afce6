// The agent's command line and configuration: the 21 options, the merge
// with a configuration entry, and the validation of the settings in their
// fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/setup-logging.h"  // ParseLevelName
#include "common/timepoint.h"
#include "readout/readout-params.h"

namespace trv {

struct CommandLineParameters {
  int64_t DeviceProtocol = 0;  // 2 printer library, 3 UDP, 4 cash-register library
  std::string PortParams;
  std::string CommPassword;
  std::string Archive;
  std::string ArchiveFolder;
  std::string DeviceComment;
  std::string CommDebugPath;
  int64_t CommDebugLevel = 0;  // 0 or 2147483647
  std::string LogFile;
  uint32_t LogLevel = 0;
  std::string LogServer;
  bool NoFM = false;
  bool RangeNum = false;
  int64_t NumFrom = 0;
  int64_t NumTo = 0;
  bool RangeDate = false;
  TimePoint DateFrom;
  TimePoint DateTo;
};

struct ParseOutcome {
  bool ok = false;     // the run may go on
  int exit_code = -1;  // >= 0: end the process now with this code
};

// The usage listing for the program started as `program_path`.
std::string AgentUsage(const std::string& program_path);

// Reads `args` (the program path first), merges the command line with the
// configuration entry, sets the logger's level, sets up logging once the
// level is known, and validates the settings in order. Reports the first
// problem (error log and standard output) and returns ok = false. Version
// and a rejected command line give an exit code instead.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params);

// The serial check: (\\.\)*COM<n>,<speed>,<7|8>,<N|E|O>,<1|2>,<H|R|S|N>.
bool SerialParamsValid(const std::string& params);

// The IP check: a literal address must be global unicast; a name is
// resolved (first IPv4 address preferred). An IPv6 address (given or
// resolved) is refused with kIpv6Refused, an IPv4-mapped one taken as IPv4.
// On success *params becomes the address's canonical text, with ":" and the
// port when one was given.
Status CheckIpParams(std::string* params);

// The error of an IPv6 device address.
inline constexpr const char* kIpv6Refused =
    "Adresy IPv6 nie są obsługiwane, należy podać adres IPv4 lub nazwę hosta";

// The readout parameters made from the validated settings.
ReadoutParams MakeReadoutParams(const CommandLineParameters& p);

}  // namespace trv
