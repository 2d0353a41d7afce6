#include "common/setup-logging.h"

#include "common/logger.h"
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

void Report(const std::string& message) {
  LogError(message);
  Env::Default()->WriteStdout(message + "\n");
}

}  // namespace trv
