/*
 * Opens the optional log file, marks the start and end of a run in the log, records the command
 * line and turns a level name into its number.
 */
#include "common/setup-logging.h"

#include "common/logger.h"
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
      // A log file that cannot be opened does not stop the run: logging stays on its current
      // output.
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
  // Upper-casing first makes the match ignore case, so "warn" and "Warning" both give 3. An
  // unknown name returns false and leaves *level untouched.
  std::string u = AsciiUpper(name);
  static const struct {
    const char* name;
    uint32_t level;
  } kLevels[] = {{"PANIC", 0},   {"FATAL", 1}, {"ERROR", 2}, {"WARN", 3},
                 {"WARNING", 3}, {"INFO", 4},  {"DEBUG", 5}, {"TRACE", 6}};
  for (const auto& l : kLevels) {
    if (u == l.name) {
      *level = l.level;
      return true;
    }
  }
  return false;
}

void LogCommandLine(const std::vector<std::string>& args) {
  std::string line;
  // Starts at 1 to skip the program path; with no further arguments the logged line is empty.
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  LogInfo("Użyta linia poleceń: " + line);
}

}  // namespace trv
