#include "agent/journfetch.h"

#include "agent/cmdline.h"
#include "common/setup-logging.h"
#include "program/program-shell.h"

namespace trv {

int mainWrapped(const std::vector<std::string>& args, const ReadoutEngine& engine) {
  CommandLineParameters params;
  return RunProgram(
      args, [&] { return ParseCommandLine(args, &params); },
      [&] {
        Status s = engine(params.Readout);
        if (s.ok()) return 0;
        PrintRunFailure(s);
        return 1;
      });
}

}  // namespace trv
