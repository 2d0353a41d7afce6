// journcheck: checks archives and rescues damaged ones. The platform's
// process entry (platform/entry_*.cc) hands the UTF-8 arguments to
// ProgramMain.
#include "check/journcheck.h"
#include "common/setup-logging.h"
#include "platform/entry.h"

namespace trv {

int ProgramMain(const std::vector<std::string>& args) {
  int code = check::mainWrapped(args);
  LogRunEnd(code);
  return code;
}

}  // namespace trv
