#include "program/program-shell.h"

#include "common/ctrlc-handler.h"
#include "common/setup-logging.h"
#include "platform/env.h"

namespace trv {

int RunProgram(const std::vector<std::string>& args, const std::function<ParseOutcome()>& parse,
               const std::function<int()>& run) {
  createCtrlCHandler();
  ParseOutcome parsed = parse();
  if (parsed.exit_code >= 0) Env::Default()->Exit(parsed.exit_code);
  if (!parsed.ok) return 1;
  LogCommandLine(args);
  return run();
}

}  // namespace trv
