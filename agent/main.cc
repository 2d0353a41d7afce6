// journfetch: the archiving agent. The platform's process entry
// (platform/entry_*.cc) hands the UTF-8 arguments to ProgramMain.
#include "agent/journfetch.h"
#include "common/setup-logging.h"
#include "devlib/trelvo-errors.h"
#include "platform/entry.h"

namespace trv {

int ProgramMain(const std::vector<std::string>& args) {
  // The device libraries' message files are looked for beside the program
  // as it was started.
  if (!args.empty()) SetProgramStartPath(args[0]);
  int code = mainWrapped(args, DefaultReadoutEngine());
  LogRunEnd(code);
  return code;
}

}  // namespace trv
