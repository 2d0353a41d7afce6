// The process-wide structured logger shared by both programs.
//
// An entry has a level, a message and named fields. Entries less severe than
// the threshold are dropped for every output. Each kept entry is written as
// one key=value text line to the output stream (standard error until a log
// file is set) and handed to the hooks (the Graylog sender). A fatal entry
// ends the program with exit code 1 after it has been written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/timepoint.h"

namespace trv {

class File;

enum class Level { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
const char* LevelName(Level level);

// One named value of an entry: text or an integer (written in decimal,
// sent to Graylog as a JSON number).
struct LogField {
  LogField(std::string k, std::string v) : key(std::move(k)), text(std::move(v)) {}
  LogField(std::string k, const char* v) : key(std::move(k)), text(v) {}
  LogField(std::string k, int64_t v) : key(std::move(k)), is_int(true), number(v) {}
  LogField(std::string k, int v) : LogField(std::move(k), static_cast<int64_t>(v)) {}
  LogField(std::string k, uint32_t v) : LogField(std::move(k), static_cast<int64_t>(v)) {}
  LogField(std::string k, uint64_t v) : key(std::move(k)), is_uint(true), unumber(v) {}
  LogField(std::string k, bool v) : key(std::move(k)), text(v ? "true" : "false") {}

  // The value in its default text form.
  std::string ValueText() const;

  std::string key;
  std::string text;
  bool is_int = false;
  int64_t number = 0;
  bool is_uint = false;
  uint64_t unumber = 0;
};

using LogFields = std::vector<LogField>;

struct LogEntry {
  TimePoint time;  // local time when the entry was made
  Level level = Level::kInfo;
  std::string message;
  LogFields fields;  // sorted by key in byte order
};

// Receives the entries that pass the threshold (inside the logging call,
// under the logger's lock).
class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual void Fire(const LogEntry& entry) = 0;
};

// The text line of an entry, with its line feed: time, level, msg (left out
// when empty), then the fields sorted by key.
std::string FormatLogLine(const LogEntry& entry);
// A value as the line writes it: bare when it is non-empty and made only of
// ASCII letters, digits and - . _ / @ ^ +; otherwise quoted with escapes.
std::string FormatLogValue(const std::string& value);

class Logger {
 public:
  // The process-wide logger.
  static Logger& Get();

  void SetLevel(Level level);
  Level level() const;
  bool Enabled(Level level) const;

  // Sends all further lines to `file` instead of standard error.
  void SetOutputFile(std::unique_ptr<File> file);
  // Sends all further lines to `sink` (tests); nullptr restores standard error.
  void SetOutputForTest(std::function<void(const std::string&)> sink);
  void AddHook(std::unique_ptr<LogHook> hook);
  void ClearHooksForTest();
  // What a fatal entry does after it is written; the default ends the
  // process with exit code 1.
  void SetFatalHandlerForTest(std::function<void()> handler);

  void Log(Level level, const std::string& message, LogFields fields = {});

 private:
  Logger();

  mutable std::mutex mu_;
  std::atomic<Level> level_{Level::kInfo};  // read without the lock by Enabled
  std::unique_ptr<File> file_;
  std::function<void(const std::string&)> test_sink_;
  std::vector<std::unique_ptr<LogHook>> hooks_;
  std::function<void()> fatal_handler_;
};

// Shorthands for Logger::Get().Log(...).
void LogFatal(const std::string& message, LogFields fields = {});
void LogError(const std::string& message, LogFields fields = {});
void LogWarning(const std::string& message, LogFields fields = {});
void LogInfo(const std::string& message, LogFields fields = {});
void LogDebug(const std::string& message, LogFields fields = {});
void LogTrace(const std::string& message, LogFields fields = {});

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace trv
