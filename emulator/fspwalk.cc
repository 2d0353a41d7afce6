// fspwalk: lists a device's FMEM and EJ0 trees over FSP, as a readout's
// listing step does, and nothing more (no descriptor, no download, no
// archive). A development tool for measuring the listing on its own.
//
//   fspwalk [--password P] [--no-fmem] HOST:PORT
//     prints "files N" (firmware included) and "directories N" (the
//     directories listed, FMEM and EJ0 among them) and exits 0; on a failed listing prints the path and the FSP status
//     to standard error and exits 1.
#include <string>
#include <vector>

#include "common/logger.h"
#include "fsp/fsp-proto.h"
#include "fsp/fsp-status.h"
#include "platform/entry.h"
#include "platform/env.h"

namespace trv {

namespace {

const char kUsage[] = "usage: fspwalk [--password P] [--no-fmem] HOST:PORT\n";

int Fail(const std::string& text, int code) {
  Env::Default()->WriteStderr("fspwalk: " + text + "\n");
  return code;
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  std::string address, password;
  bool fmem = true;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--password" && i + 1 < args.size()) {
      password = args[++i];
    } else if (args[i] == "--no-fmem") {
      fmem = false;
    } else if (address.empty() && args[i].rfind("--", 0) != 0) {
      address = args[i];
    } else {
      return Fail("bad argument " + args[i] + "\n" + kUsage, 2);
    }
  }
  if (address.empty()) return Fail(std::string("HOST:PORT is required\n") + kUsage, 2);

  FSPSession session;
  FspStatus status = session.openSession(kSessionUdp, address, password);
  if (status != kFspOk) {
    return Fail(Format("can't open %s: status %d", address.c_str(), FspStatusNumber(status)), 1);
  }
  // The same order as the readout's walk: FMEM, then EJ0, each directory's
  // subdirectories before its later siblings. A missing FMEM is no error.
  std::vector<std::string> work;
  if (fmem) work.push_back("FMEM");
  work.push_back("EJ0");
  int64_t files = 0, dirs = 0;
  while (!work.empty()) {
    std::string dir = work.front();
    work.erase(work.begin());
    FSPDir entries;
    status = session.fspGetDirlisting(dir, &entries);
    if (status == kFspDirError && dir == "FMEM") continue;
    if (status != kFspOk) {
      session.closeSession();
      return Fail(Format("listing %s failed: status %d", dir.c_str(), FspStatusNumber(status)), 1);
    }
    dirs++;
    for (const FSPEntry& e : entries) {
      if (e.filetype != 2) {
        files++;
      } else if (e.filename != "." && e.filename != "..") {
        work.insert(work.begin(), dir + "/" + e.filename);
      }
    }
  }
  session.closeSession();
  Env::Default()->WriteStdout(
      Format("files %lld\ndirectories %lld\n", static_cast<long long>(files), static_cast<long long>(dirs)));
  return 0;
}

}  // namespace trv
