/*
 * Passes the raw argv bytes, program path first, to ProgramMain, then exits through Env.
 */
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = trv::ProgramMain(args);
  trv::Env::Default()->Exit(code);
  return code;
}
