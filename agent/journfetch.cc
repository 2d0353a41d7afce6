#include "agent/journfetch.h"

#include "agent/cmdline.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/setup-logging.h"
#include "platform/env.h"
#include "programs/program-shell.h"

namespace trv {

int mainWrapped(const std::vector<std::string>& args, const ReadoutEngine& engine) {
  Env* env = Env::Default();
  createCtrlCHandler();
  CommandLineParameters params;
  ParseOutcome parsed = ParseCommandLine(args, &params);
  if (parsed.exit_code >= 0) env->Exit(parsed.exit_code);
  if (!parsed.ok) return 1;

  LogCommandLine(args);

  Status s = engine(MakeReadoutParams(params));
  if (!s.ok()) {
    PrintRunFailure(s);
    return 1;
  }
  return 0;
}

}  // namespace trv
