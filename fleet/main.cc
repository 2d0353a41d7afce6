// journall: every device of the configuration file read in one run, each
// by its own journfetch. The platform's process entry (platform/entry_*.cc)
// hands the UTF-8 arguments to ProgramMain.
#include "common/setup-logging.h"
#include "fleet/journall.h"
#include "platform/entry.h"

namespace trv {

int ProgramMain(const std::vector<std::string>& args) {
  int code = fleet::mainWrapped(args);
  LogRunEnd(code);
  return code;
}

}  // namespace trv
