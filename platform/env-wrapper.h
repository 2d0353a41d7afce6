// Env and File implementations that pass every call on to another one.
//
// A test that fakes one part of the platform (a full disk, a clock, the
// standard streams) derives from EnvWrapper and overrides only that part;
// FileWrapper does the same for the files an Env opens. ScopedDefaultEnv
// puts an Env in place of Env::Default() for one scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace trv {

// Forwards every call to `target`, which must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  ~EnvWrapper() override = default;

  // The Env the calls go to.
  Env* target() const { return target_; }

  Status OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) override {
    return target_->OpenFile(path, mode, file);
  }
  Status Stat(const std::string& path, uint64_t* size, bool* is_dir) override {
    return target_->Stat(path, size, is_dir);
  }
  Status GetFileId(const std::string& path, FileId* id) override { return target_->GetFileId(path, id); }
  Status GetPathKind(const std::string& path, PathKind* kind, std::string* link_target) override {
    return target_->GetPathKind(path, kind, link_target);
  }
  Status ListDir(const std::string& dir, std::vector<std::string>* names) override {
    return target_->ListDir(dir, names);
  }
  Status CanonicalPath(const std::string& path, std::string* canonical) override {
    return target_->CanonicalPath(path, canonical);
  }
  Status RemoveFile(const std::string& path) override { return target_->RemoveFile(path); }
  Status RenameFile(const std::string& from, const std::string& to) override { return target_->RenameFile(from, to); }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return target_->RenameNoReplace(from, to);
  }
  Status SyncDir(const std::string& dir) override { return target_->SyncDir(dir); }
  Status CreateDir(const std::string& path) override { return target_->CreateDir(path); }
  Status AbsolutePath(const std::string& path, std::string* abs) override { return target_->AbsolutePath(path, abs); }
  Status CurrentDir(std::string* dir) override { return target_->CurrentDir(dir); }
  Status ExecutablePath(std::string* path) override { return target_->ExecutablePath(path); }

  Status Resolve(const std::string& host, std::vector<IpAddress>* addrs) override {
    return target_->Resolve(host, addrs);
  }
  bool ParseIpLiteral(const std::string& text, IpAddress* addr) override { return target_->ParseIpLiteral(text, addr); }
  Status UdpConnect(const std::string& host, uint16_t port, std::unique_ptr<UdpSocket>* sock) override {
    return target_->UdpConnect(host, port, sock);
  }
  Status UdpBind(const std::string& host, uint16_t port, std::unique_ptr<UdpSocket>* sock) override {
    return target_->UdpBind(host, port, sock);
  }
  std::string HostName() override { return target_->HostName(); }

  int64_t NowUnixNanos() override { return target_->NowUnixNanos(); }
  int64_t MonotonicMillis() override { return target_->MonotonicMillis(); }
  void SleepMillis(int64_t ms) override { target_->SleepMillis(ms); }
  LocalZoneInfo LocalZoneAt(int64_t unix_seconds) override { return target_->LocalZoneAt(unix_seconds); }

  Status SecureRandom(void* buf, size_t n) override { return target_->SecureRandom(buf, n); }

  void WriteStdout(const std::string& text) override { target_->WriteStdout(text); }
  void WriteStderr(const std::string& text) override { target_->WriteStderr(text); }
  int StdoutConsoleColumns() override { return target_->StdoutConsoleColumns(); }

  std::string GetEnvVar(const std::string& name) override { return target_->GetEnvVar(name); }
  Status SetEnvVar(const std::string& name, const std::string& value) override {
    return target_->SetEnvVar(name, value);
  }
  char PathListSeparator() override { return target_->PathListSeparator(); }
  char PathSeparator() override { return target_->PathSeparator(); }
  [[noreturn]] void Exit(int code) override {
    target_->Exit(code);
    __builtin_unreachable();
  }
  Status StartChild(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child) override {
    return target_->StartChild(argv, child);
  }

  Status LoadLibrary(const std::string& path, uintptr_t* handle) override { return target_->LoadLibrary(path, handle); }
  void* GetSymbol(uintptr_t handle, const std::string& name) override { return target_->GetSymbol(handle, name); }
  std::string LibraryFileName(const std::string& windows_name) override {
    return target_->LibraryFileName(windows_name);
  }

  void ClearSystemError() override { target_->ClearSystemError(); }
  uint32_t GetSystemError() override { return target_->GetSystemError(); }
  std::string SystemErrorText(uint32_t code) override { return target_->SystemErrorText(code); }

  void WatchInterrupts(std::function<void()> on_signal) override { target_->WatchInterrupts(std::move(on_signal)); }

 private:
  Env* target_;
};

// Owns an open File and forwards every call to it.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
  ~FileWrapper() override = default;

  // The wrapped file.
  File* target() const { return target_.get(); }

  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    return target_->ReadAt(offset, buf, n, got);
  }
  Status Write(const void* buf, size_t n) override { return target_->Write(buf, n); }
  Status Seek(uint64_t offset) override { return target_->Seek(offset); }
  Status SeekEnd(uint64_t* pos) override { return target_->SeekEnd(pos); }
  Status Size(uint64_t* size) override { return target_->Size(size); }
  Status Truncate(uint64_t size) override { return target_->Truncate(size); }
  Status Sync() override { return target_->Sync(); }
  Status TryLockExclusive(bool* acquired) override { return target_->TryLockExclusive(acquired); }
  Status GetId(FileId* id) override { return target_->GetId(id); }
  Status LinkCount(uint32_t* links) override { return target_->LinkCount(links); }
  Status Close() override { return target_->Close(); }

 private:
  std::unique_ptr<File> target_;
};

// A file that remembers the first error its reads gave. A reader of a
// format turns a read that failed into "nothing usable here"; this tells a
// read error of the disk or the share from bytes that do not hold what
// they should.
class ReadErrorNotingFile : public FileWrapper {
 public:
  explicit ReadErrorNotingFile(std::unique_ptr<File> target) : FileWrapper(std::move(target)) {}

  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    Status s = FileWrapper::ReadAt(offset, buf, n, got);
    if (!s.ok() && read_error_.ok()) read_error_ = s;
    return s;
  }
  // The first read error, or OK when every read succeeded.
  const Status& read_error() const { return read_error_; }

 private:
  Status read_error_;
};

// Makes `env` the process-wide Env (Env::Default()) until the end of the
// scope, then puts back the one that was there before, which may itself be
// a test's Env. Scopes must end in the reverse order of their start.
class ScopedDefaultEnv {
 public:
  explicit ScopedDefaultEnv(Env* env);
  ~ScopedDefaultEnv();
  ScopedDefaultEnv(const ScopedDefaultEnv&) = delete;
  ScopedDefaultEnv& operator=(const ScopedDefaultEnv&) = delete;

 private:
  Env* previous_;  // the test's Env installed before, nullptr for the real one
};

}  // namespace trv
