// The quoting of a Windows command line, the same on every platform so that
// it is tested natively as well as under Wine.
#include "platform/child-process.h"

namespace trv {

namespace {

void AppendQuoted(const std::string& arg, std::string* out) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    *out += arg;
    return;
  }
  out->push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes before a quote are doubled, and the quote escaped.
      out->append(2 * backslashes + 1, '\\');
    } else {
      out->append(backslashes, '\\');
    }
    backslashes = 0;
    out->push_back(c);
  }
  // Before the closing quote too: "C:\Archiwa\" would swallow the quote.
  out->append(2 * backslashes, '\\');
  out->push_back('"');
}

}  // namespace

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(' ');
    AppendQuoted(argv[i], &line);
  }
  return line;
}

}  // namespace trv
