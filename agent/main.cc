// journfetch: the archiving agent. The platform's process entry
// (platform/entry_*.cc) hands the UTF-8 arguments to ProgramMain.
#include "agent/journfetch.h"
#include "common/setup-logging.h"
#include "platform/entry.h"

namespace trv {

int ProgramMain(const std::vector<std::string>& args) {
  int code = mainWrapped(args, DefaultReadoutEngine());
  LogRunEnd(code);
  return code;
}

}  // namespace trv
