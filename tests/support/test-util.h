// Helpers shared by the tests: temporary folders, the built programs, and an
// Env that captures what a program prints.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"

namespace trv::testing {

// A fresh empty folder, removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() joined with a name by the platform's separator.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// True on the Windows build (tests run under Wine).
bool OnWindows();
// The full path of a program built beside the test binary ("journfetch").
std::string ProgramPath(const std::string& name);
// Runs a built program with arguments.
ProcessResult RunProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::string& cwd = "");
// Creates folders with spaces and Polish letters in their names, one in
// another, under `base` until the innermost one's path has at least
// `min_chars` characters; returns that path ("" when a folder could not be
// made).
std::string MakeLongFolder(const std::string& base, size_t min_chars);
// Whole file content, or "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Forwards everything to the real Env but keeps what is written to the
// standard streams.
class CaptureEnv : public Env {
 public:
  CaptureEnv();
  ~CaptureEnv() override;
  std::string out() {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<trv::File>* f) override { return real_->OpenFile(p, m, f); }
  Status Stat(const std::string& p, uint64_t* s, bool* d) override { return real_->Stat(p, s, d); }
  Status GetFileId(const std::string& p, FileId* id) override { return real_->GetFileId(p, id); }
  Status ListDir(const std::string& d, std::vector<std::string>* n) override { return real_->ListDir(d, n); }
  Status CanonicalPath(const std::string& p, std::string* c) override { return real_->CanonicalPath(p, c); }
  Status RemoveFile(const std::string& p) override { return real_->RemoveFile(p); }
  Status RenameFile(const std::string& a, const std::string& b) override { return real_->RenameFile(a, b); }
  Status SyncDir(const std::string& d) override { return real_->SyncDir(d); }
  Status CreateDir(const std::string& p) override { return real_->CreateDir(p); }
  Status AbsolutePath(const std::string& p, std::string* a) override { return real_->AbsolutePath(p, a); }
  Status CurrentDir(std::string* d) override { return real_->CurrentDir(d); }
  Status ExecutablePath(std::string* p) override { return real_->ExecutablePath(p); }
  Status Resolve(const std::string& h, std::vector<IpAddress>* a) override { return real_->Resolve(h, a); }
  bool ParseIpLiteral(const std::string& t, IpAddress* a) override { return real_->ParseIpLiteral(t, a); }
  Status UdpConnect(const std::string& h, uint16_t p, std::unique_ptr<UdpSocket>* s) override { return real_->UdpConnect(h, p, s); }
  Status UdpBind(const std::string& h, uint16_t p, std::unique_ptr<UdpSocket>* s) override { return real_->UdpBind(h, p, s); }
  std::string HostName() override { return real_->HostName(); }
  int64_t NowUnixNanos() override { return real_->NowUnixNanos(); }
  int64_t MonotonicMillis() override { return real_->MonotonicMillis(); }
  void SleepMillis(int64_t ms) override { real_->SleepMillis(ms); }
  LocalZoneInfo LocalZoneAt(int64_t t) override { return real_->LocalZoneAt(t); }
  Status SecureRandom(void* b, size_t n) override { return real_->SecureRandom(b, n); }
  void WriteStdout(const std::string& t) override {
    std::lock_guard<std::mutex> l(mu_);
    out_ += t;
  }
  void WriteStderr(const std::string& t) override {
    std::lock_guard<std::mutex> l(mu_);
    err_ += t;
  }
  std::string GetEnvVar(const std::string& n) override { return real_->GetEnvVar(n); }
  Status SetEnvVar(const std::string& n, const std::string& v) override { return real_->SetEnvVar(n, v); }
  char PathListSeparator() override { return real_->PathListSeparator(); }
  char PathSeparator() override { return real_->PathSeparator(); }
  [[noreturn]] void Exit(int code) override {
    real_->Exit(code);
    __builtin_unreachable();
  }
  Status LoadLibrary(const std::string& p, uintptr_t* h) override { return real_->LoadLibrary(p, h); }
  void* GetSymbol(uintptr_t h, const std::string& n) override { return real_->GetSymbol(h, n); }
  std::string LibraryFileName(const std::string& n) override { return real_->LibraryFileName(n); }
  void ClearSystemError() override { real_->ClearSystemError(); }
  uint32_t GetSystemError() override { return real_->GetSystemError(); }
  std::string SystemErrorText(uint32_t c) override { return real_->SystemErrorText(c); }
  void WatchInterrupts(std::function<void()> f) override { real_->WatchInterrupts(std::move(f)); }

 private:
  Env* real_;
  std::mutex mu_;
  std::string out_, err_;
};

}  // namespace trv::testing
