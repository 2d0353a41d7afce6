// Captures the logger's entries and fatal entries for a test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"

namespace trv::testing {

struct Entry {
  Level level;
  std::string message;
};

// Sends every Logger entry into entries while it lives; the Logger is global and the destructor
// clears all hooks, so only one capture may be live at a time.
class LogCapture {
 public:
  // Trace level lets every entry reach the hook. Output is discarded, earlier hooks are dropped,
  // and fatal entries increment fatals in place of the default handler.
  LogCapture() {
    Logger::Get().SetLevel(Level::kTrace);
    Logger::Get().SetOutputForTest([](const std::string&) {});
    Logger::Get().ClearHooksForTest();
    Logger::Get().AddHook(std::make_unique<Hook>(this));
    Logger::Get().SetFatalHandlerForTest([this] { fatals++; });
  }
  // Resets the level to kInfo, not to whatever it was before.
  ~LogCapture() {
    Logger::Get().ClearHooksForTest();
    Logger::Get().SetOutputForTest(nullptr);
    Logger::Get().SetFatalHandlerForTest(nullptr);
    Logger::Get().SetLevel(Level::kInfo);
  }
  // Entries of `level` whose message is exactly `text`.
  int Count(Level level, const std::string& text) const {
    int n = 0;
    // The bool adds as 0 or 1.
    for (const auto& e : entries) n += e.level == level && e.message == text;
    return n;
  }
  // Messages of `level` in order.
  std::vector<std::string> At(Level level) const {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

  std::vector<Entry> entries;
  int fatals = 0;

 private:
  // Holds a raw pointer to its capture; the capture's destructor clears the hooks, so it can't
  // fire after the capture is gone.
  class Hook : public LogHook {
   public:
    explicit Hook(LogCapture* c) : c_(c) {}
    void Fire(const LogEntry& e) override { c_->entries.push_back({e.level, e.message}); }

   private:
    LogCapture* c_;
  };
};

}  // namespace trv::testing
