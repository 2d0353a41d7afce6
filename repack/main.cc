// journrezip: the repack tool. The platform's process entry
// (platform/entry_*.cc) hands the UTF-8 arguments to ProgramMain.
#include "common/setup-logging.h"
#include "platform/entry.h"
#include "repack/journrezip.h"
#include "repack/zip-handler.h"

namespace trv {

int ProgramMain(const std::vector<std::string>& args) {
  int code = repack::mainWrapped(args, repack::ProcessZIP);
  LogRunEnd(code);
  return code;
}

}  // namespace trv
