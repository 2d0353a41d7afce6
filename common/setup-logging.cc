#include "common/setup-logging.h"

#include "common/logger.h"
#include "common/optparse.h"
#include "common/optparse.h"
#include "platform/env.h"

namespace trv {

void SetupLogOutputs(const std::string& log_file, const BuildInfo& info) {
  if (!log_file.empty()) {
    std::unique_ptr<File> f;
    Status s = Env::Default()->OpenFile(log_file, OpenMode::kAppend, &f);
    if (s.ok()) {
      Logger::Get().SetOutputFile(std::move(f));
    } else {
      LogWarning("Nie można otworzyć pliku diagnostycznego -> " + log_file);
    }
  }
  LogInfo("-----------NEW RUN--------------");
  LogInfo(info.VersionLine());
}

void LogRunEnd(int code) {
  LogInfo(Format("Exit code: %d", code));
  LogInfo("------------FINISHED--------------");
}

bool ParseLevelName(const std::string& name, uint32_t* level) {
  std::string u = AsciiUpper(name);
  static const struct {
    const char* name;
    uint32_t level;
  } kLevels[] = {{"PANIC", 0}, {"FATAL", 1}, {"ERROR", 2}, {"WARN", 3},  {"WARNING", 3},
                 {"INFO", 4},  {"DEBUG", 5}, {"TRACE", 6}};
  for (const auto& l : kLevels) {
    if (u == l.name) {
      *level = l.level;
      return true;
    }
  }
  return false;
}

void Report(const std::string& message) {
  LogError(message);
  Env::Default()->WriteStdout(message + "\n");
}

int ParseOptionsOrExit(OptionParser* parser, const std::vector<std::string>& args, const std::string& usage,
                       const bool* version, const BuildInfo& info) {
  Env* env = Env::Default();
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  OptionParser::Outcome po = parser->Parse(rest);
  if (po != OptionParser::Outcome::kOk) {
    std::string text;
    if (po == OptionParser::Outcome::kError) text = parser->error() + "\n";
    env->WriteStderr(text + usage);
    return 2;
  }
  if (*version) {
    env->WriteStdout(info.VersionLine() + "\n");
    return 0;
  }
  return -1;
}

void LogCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  LogInfo("Użyta linia poleceń: " + line);
}

void PrintRunFailure(const Status& status) {
  Env::Default()->WriteStdout("Błąd wykonania:  " + status.message() + "\n");
}

}  // namespace trv
