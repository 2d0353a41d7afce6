/*
 * Runs the start shared by the programs: RunProgram installs the Ctrl+C handler, lets `parse`
 * decide, logs the command line and then hands over to `run`. ParseOptionsOrExit is the usual core
 * of `parse`, and Report and PrintRunFailure write the lines the user sees.
 */
#include "program/program-shell.h"

#include "common/buildinfo.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/setup-logging.h"
#include "platform/env.h"

namespace trv {

int RunProgram(const std::vector<std::string>& args, const std::function<ParseOutcome()>& parse,
               const std::function<int()>& run) {
  createCtrlCHandler();
  ParseOutcome parsed = parse();
  // An exit code wins over `ok`: Exit ends the process, so the refusal check and the logging below
  // run only when there is no exit code.
  if (parsed.exit_code >= 0) Env::Default()->Exit(parsed.exit_code);
  if (!parsed.ok) return parsed.refusal_code;
  LogCommandLine(args);
  return run();
}

int ParseOptionsOrExit(OptionParser* parser, const std::vector<std::string>& args, const std::string& usage,
                       const bool* version, const BuildInfo& info) {
  Env* env = Env::Default();
  // The program path is dropped before parsing; an empty `args` gives an empty list.
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  OptionParser::Outcome po = parser->Parse(rest);
  if (po != OptionParser::Outcome::kOk) {
    std::string text;
    // Any other outcome that is not ok, such as help, prints the usage alone.
    if (po == OptionParser::Outcome::kError) text = parser->error() + "\n";
    env->WriteStderr(text + usage);
    return 2;
  }
  if (*version) {
    env->WriteStdout(info.VersionLine() + "\n");
    return 0;
  }
  return -1;
}

void Report(const std::string& message) {
  LogError(message);
  Env::Default()->WriteStdout(message + "\n");
}

void PrintRunFailure(const Status& status) { Env::Default()->WriteStdout(kRunFailurePrefix + status.message() + "\n"); }

}  // namespace trv
