#include "devlib/library-loader.h"

#include "common/logger.h"

namespace trv {

std::string DeviceLibraryDir(const std::string& exe_path, char separator) {
  size_t cut = separator == '\\' ? exe_path.find_last_of("\\/") : exe_path.rfind('/');
  std::string dir = cut == std::string::npos ? std::string(".") : exe_path.substr(0, cut);
  return dir + separator + "libs" + separator + "x64";
}

bool LoadDeviceLibrary(const std::string& windows_name, const std::vector<LibrarySymbol>& symbols, uintptr_t* handle) {
  *handle = 0;
  Env* env = Env::Default();
  std::string exe;
  Status s = env->ExecutablePath(&exe);
  if (!s.ok()) {
    LogFatal("Executable path inference failed: " + s.message());
    return false;
  }
  char sep = env->PathSeparator();
  std::string dir = DeviceLibraryDir(exe, sep);
  // The library's own folder on PATH finds the libraries it needs in turn.
  // It is loaded by its full path, which already searches that folder for
  // them, so a PATH that can't be changed changes nothing the load doesn't
  // tell itself: a library that still can't be loaded fails below.
  env->SetEnvVar("PATH", dir + env->PathListSeparator() + env->GetEnvVar("PATH")).IgnoreError();

  std::string file = dir + sep + env->LibraryFileName(windows_name);
  uintptr_t lib = 0;
  s = env->LoadLibrary(file, &lib);
  if (!s.ok()) {
    LogInfo(dir + " " + s.message());
    return false;
  }
  std::string missing;
  for (const LibrarySymbol& sym : symbols) {
    void* address = env->GetSymbol(lib, sym.name);
    std::memcpy(sym.slot, &address, sizeof address);
    if (!address && sym.called) missing += (missing.empty() ? "" : ", ") + std::string(sym.name);
  }
  // A missing function would crash the agent at its first call: such a
  // library counts as one that can't be loaded. It stays mapped; libraries
  // are never unloaded.
  if (!missing.empty()) {
    LogInfo(dir + " " + file + ": brak funkcji " + missing);
    return false;
  }
  *handle = lib;
  return true;
}

void FailedLibraryCall(const char* name, uint32_t err) {
  LogFatal(std::string("DLL call failed ") + name + " " + Env::Default()->SystemErrorText(err));
}

}  // namespace trv
