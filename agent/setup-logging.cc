#include "agent/setup-logging.h"

#include "agent/app-versioning.h"
#include "agent/cmdline.h"
#include "common/setup-logging.h"
#include "program/gelf-hook.h"

namespace trv {

void SetupLogging(const CommandLineParameters& params) {
  if (!params.LogServer.empty()) InstallGelfHook(params.LogServer, "trelvo", "journfetch");
  SetupLogOutputs(params.LogFile, AgentBuildInfo());
}

}  // namespace trv
