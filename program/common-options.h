// The options every program of the family declares alike: the log file,
// the log level and the version print.
#pragma once

#include <string>

namespace trv {

class OptionParser;

struct LoggingOptions {
  std::string logplik;     // the log file; empty: the console
  std::string poziomlogu;  // the level's name, as given
  bool wersja = false;     // print the version line and end
};

// Declares -logplik, -poziomlogu and -wersja on `parser`, bound to `options`.
// `logplik_help` replaces the help text of -logplik when given.
void DeclareLoggingOptions(OptionParser* parser, LoggingOptions* options, const char* logplik_help = nullptr);

// The refusal of a level name that ParseLevelName does not know.
std::string BadLevelMessage(const std::string& name);

}  // namespace trv
