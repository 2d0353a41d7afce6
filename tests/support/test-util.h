// Helpers shared by the tests: the built programs, files, and an Env that
// captures what a program prints.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env-wrapper.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/temp-dir.h"

namespace trv::testing {

// True on the Windows build (tests run under Wine).
bool OnWindows();
// The full path of a program built beside the test binary ("journfetch").
std::string ProgramPath(const std::string& name);
// Runs a built program with arguments.
ProcessResult RunProgram(const std::string& name, const std::vector<std::string>& args, const std::string& cwd = "");
// Creates folders with spaces and Polish letters in their names, one in
// another, under `base` until the innermost one's path has at least
// `min_chars` characters; returns that path ("" when a folder could not be
// made).
std::string MakeLongFolder(const std::string& base, size_t min_chars);
// Whole file content, or "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// How often `what` occurs in `text` (overlapping occurrences too).
int CountOf(const std::string& text, const std::string& what);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// Passes everything on to `target` (the current Env::Default() when none is
// given) but keeps what is written to the standard streams. It is not
// installed by itself: ScopedDefaultEnv makes it the process-wide Env.
class CaptureEnv : public EnvWrapper {
 public:
  explicit CaptureEnv(Env* target = Env::Default()) : EnvWrapper(target) {}
  std::string out() {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

  void WriteStdout(const std::string& t) override {
    std::lock_guard<std::mutex> l(mu_);
    out_ += t;
  }
  void WriteStderr(const std::string& t) override {
    std::lock_guard<std::mutex> l(mu_);
    err_ += t;
  }

 private:
  std::mutex mu_;
  std::string out_, err_;
};

}  // namespace trv::testing
