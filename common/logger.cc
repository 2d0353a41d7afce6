/*
 * Formats log entries as key=value lines and runs the process-wide logger that filters, writes and
 * hands them on. Log takes the lock, drops entries above the threshold, stamps the time, sorts the
 * fields and fires the hooks. It then writes the line to the test sink, else the log file, else
 * standard error. A value stays bare only when made of BareChar bytes and is otherwise quoted with
 * controls escaped. A fatal or panic entry then runs the fatal handler, or Exit(1), once the lock
 * is released.
 */
#include "common/logger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/utf8.h"
#include "platform/env.h"

namespace trv {

namespace {

bool BareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Characters beyond ASCII that are not shown as they are: C1 controls,
// separators other than the plain blank, format characters, private use.
bool PrintableNonAscii(uint32_t cp) {
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Masking off the lowest bit matches U+FFFE, U+FFFF and the last two code points of every plane:
  // 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = DecodeUtf8(s, i, &cp);
    if (len == 0) {
      // A byte that starts no valid sequence is shown by its value, so a lone 0xC3 becomes \xc3
      // and the original bytes can still be read from the line.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (cp < 0x80) {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
            out += buf;
          } else {
            out += static_cast<char>(cp);
          }
      }
    } else if (PrintableNonAscii(cp)) {
      out.append(s, i, len);
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      out += buf;
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string LogField::ValueText() const {
  if (is_int) return std::to_string(number);
  if (is_uint) return std::to_string(unumber);
  return text;
}

std::string FormatLogValue(const std::string& value) {
  // An empty value comes back empty, so the line shows nothing after "="; any byte outside
  // BareChar, every byte above 0x7F included, sends the whole value through Quote.
  if (value.empty()) return value;
  for (unsigned char c : value) {
    if (!BareChar(c)) return Quote(value);
  }
  return value;
}

std::string FormatLogLine(const LogEntry& e) {
  // ':' is not a bare character, so a time written with colons comes out quoted.
  std::string line = "time=" + FormatLogValue(e.time.RFC3339());
  line += " level=";
  line += LevelName(e.level);
  if (!e.message.empty()) line += " msg=" + FormatLogValue(e.message);
  for (const auto& f : e.fields) line += " " + f.key + "=" + FormatLogValue(f.ValueText());
  line += "\n";
  return line;
}

Logger::Logger() = default;

Logger& Logger::Get() {
  // Allocated once and never deleted, so it outlives other static objects and can still be used
  // from their destructors at exit.
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::SetLevel(Level level) {
  std::lock_guard<std::mutex> lock(mu_);
  level_ = level;
}

Level Logger::level() const { return level_.load(std::memory_order_relaxed); }

bool Logger::Enabled(Level level) const {
  // Lower numbers are more severe: with the threshold at kInfo (4), kWarning (3) passes and kDebug
  // (5) does not.
  return static_cast<int>(level) <= static_cast<int>(level_.load(std::memory_order_relaxed));
}

void Logger::SetOutputFile(std::unique_ptr<File> file) {
  std::lock_guard<std::mutex> lock(mu_);
  file_ = std::move(file);
}

void Logger::SetOutputForTest(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(mu_);
  test_sink_ = std::move(sink);
  file_.reset();
}

void Logger::AddHook(std::unique_ptr<LogHook> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::ClearHooksForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.clear();
}

void Logger::SetFatalHandlerForTest(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  fatal_handler_ = std::move(handler);
}

void Logger::Log(Level level, const std::string& message, LogFields fields) {
  std::function<void()> fatal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read again under the lock, so an entry is judged by the level in force when it is written.
    if (static_cast<int>(level) > static_cast<int>(level_.load(std::memory_order_relaxed))) return;
    LogEntry e;
    e.time = TimePoint::Now();
    e.level = level;
    e.message = message;
    e.fields = std::move(fields);
    // Equal keys keep the caller's order; byte order puts "Zone" before "app".
    std::stable_sort(e.fields.begin(), e.fields.end(),
                     [](const LogField& a, const LogField& b) { return a.key < b.key; });
    // Hooks run under mu_, before the line is written, so a hook must not log through this logger.
    for (auto& h : hooks_) h->Fire(e);
    std::string line = FormatLogLine(e);
    if (test_sink_) {
      test_sink_(line);
    } else if (file_) {
      // The log is where a failure would be told; a line the file refuses
      // is lost and the run goes on, as its work must not stop for its
      // diagnostics.
      file_->Write(line.data(), line.size()).IgnoreError();
    } else {
      Env::Default()->WriteStderr(line);
    }
    // The handler is copied here and run after the lock is released, so a handler that logs again
    // does not lock mu_ twice; kPanic, below kFatal, takes this path too.
    if (level <= Level::kFatal) fatal = fatal_handler_;
  }
  if (level <= Level::kFatal) {
    if (fatal) {
      fatal();
    } else {
      Env::Default()->Exit(1);
    }
  }
}

void LogFatal(const std::string& m, LogFields f) { Logger::Get().Log(Level::kFatal, m, std::move(f)); }
void LogError(const std::string& m, LogFields f) { Logger::Get().Log(Level::kError, m, std::move(f)); }
void LogWarning(const std::string& m, LogFields f) { Logger::Get().Log(Level::kWarning, m, std::move(f)); }
void LogInfo(const std::string& m, LogFields f) { Logger::Get().Log(Level::kInfo, m, std::move(f)); }
void LogDebug(const std::string& m, LogFields f) { Logger::Get().Log(Level::kDebug, m, std::move(f)); }
void LogTrace(const std::string& m, LogFields f) { Logger::Get().Log(Level::kTrace, m, std::move(f)); }

// Measures with a null buffer, then formats into one byte more for the terminating NUL and trims
// it. va_copy is needed because the first vsnprintf uses up ap; a count of zero or less gives an
// empty string.
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

}  // namespace trv
