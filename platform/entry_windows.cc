// Windows entry: arguments arrive as UTF-16 and go on as UTF-8; standard
// streams are binary so that a line ends in "\n" exactly as written.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/env.h"
#include "platform/utf16.h"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  args.reserve(argc);
  for (int i = 0; i < argc; ++i) args.push_back(trv::FromWide(argv[i]));
  int code = trv::ProgramMain(args);
  trv::Env::Default()->Exit(code);
  return code;
}
