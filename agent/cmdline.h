// The agent's command line and configuration: the 21 options, the merge
// with a configuration entry, and the validation of the settings in their
// fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program/config-file.h"
#include "base/status.h"
#include "program/common-options.h"
#include "program/program-shell.h"
#include "readout/readout-params.h"

namespace trv {

// The validated settings of a run: the readout's own record, handed to the
// engine as it is, and the logging set-up.
struct CommandLineParameters {
  ReadoutParams Readout;
  std::string LogFile;
  uint32_t LogLevel = 0;
  std::string LogServer;
};

// The options as given on the command line.
struct AgentOptions {
  LoggingOptions logging;  // -logplik, -poziomlogu, -wersja
  ConfigFileItem device;   // -rodzaj, -parametry, -protokol, -archiwum, -nazwa, -logkom, -logkomplik, -bezfm
  std::string katalog, graylog, plikkonfig, konfiguracja, oddaty, dodaty;
  bool zakresnum = false, zakresdat = false;
  int64_t odnumeru = 0, donumeru = 0;
};

// The settings of a run before their checks: the device entry and the
// global settings taken either from the command line or from the
// configuration file, the read ranges always from the command line.
struct AgentSettings {
  ConfigFileItem device;
  std::string LogServer;
  std::string ArchivesFolder;
  std::string LogFile;
  std::string LogLevel;
  bool zakresnum = false, zakresdat = false;
  int64_t odnumeru = 0, donumeru = 0;
  std::string oddaty, dodaty;
};

// The usage listing for the program started as `program_path`.
std::string AgentUsage(const std::string& program_path);

// Reads `args` (the program path first), merges the command line with the
// configuration entry, sets the logger's level, sets up logging once the
// level is known, and validates the settings in order. Reports the first
// problem (error log and standard output) and returns ok = false. Version
// and a rejected command line give an exit code instead.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params);

// The merge, without any input or output: `entry` (an entry of `file`) and
// the file's global settings when a configuration is used, the command
// line's settings when both are null (-graylog, -katalog and -logplik count
// only then). The file's level is read over -poziomlogu, so a file without
// one keeps the option's. The read ranges always come from the command line.
AgentSettings MergeSettings(const AgentOptions& options, const ConfigFile* file, const ConfigFileItem* entry);

// The checks after the logging set-up, in their fixed order: connection
// kind, number range, date range, the two ranges together, connection
// parameters (a host name is resolved), protocol, archive name and folder.
// Fills params->Readout; returns the first problem as the text to report.
// A read range switches the fiscal memory off, with a notice on standard
// output and in the log when it was on.
Status ValidateSettings(const AgentSettings& settings, CommandLineParameters* params);

// The serial check: (\\.\)*COM<n>,<speed>,<7|8>,<N|E|O>,<1|2>,<H|R|S|N>.
bool SerialParamsValid(const std::string& params);

// The IP check: a literal address must be global unicast; a name is
// resolved (first IPv4 address preferred). An IPv6 address (given or
// resolved) is refused with kIpv6Refused, an IPv4-mapped one taken as IPv4.
// On success *params becomes the address's canonical text, with ":" and the
// port when one was given.
Status CheckIpParams(std::string* params);

// The error of an IPv6 device address.
inline constexpr const char* kIpv6Refused = "Adresy IPv6 nie są obsługiwane, należy podać adres IPv4 lub nazwę hosta";

}  // namespace trv
