#include "common/path-option.h"

namespace trv {

std::string QuotedPathProblem(const std::string& what, const std::string& value) {
  size_t quote = value.find('"');
  if (quote == std::string::npos) return "";
  std::string msg = "Ścieżka w " + what + " zawiera znak \", który nie może wystąpić w nazwie pliku: " + value;
  // The C runtime has eaten the backslash before the quote. The path as the
  // user meant it: up to the quote, without final backslashes.
  std::string base = value.substr(0, quote);
  while (!base.empty() && base.back() == '\\') base.pop_back();
  return msg +
         " - ścieżka w cudzysłowie kończy się ukośnikiem \\, a wiersz poleceń Windows czyta \\\" jako znak "
         "cudzysłowu i dołącza do ścieżki dalsze parametry. Usuń końcowy ukośnik (\"" +
         base + "\") albo go podwój (\"" + base + "\\\\\")";
}

std::string FirstQuotedPathProblem(const std::vector<std::pair<std::string, std::string>>& paths) {
  for (const auto& [what, value] : paths) {
    std::string problem = QuotedPathProblem(what, value);
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace trv
