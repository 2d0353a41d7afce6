// Finding and loading a device library, and calling into it.
//
// The libraries live in libs/x64 (libs\x64 on Windows) beside the agent's
// executable. That folder goes first on PATH, so that what the libraries
// load themselves is found there, and the library itself is loaded by the
// full path of its file in that folder: a file of the same name in the
// current directory is never picked up. Every function the agent calls must
// be present; functions that are never called may be missing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"

namespace trv {

// One function to look up: its exported name, where its address goes, and
// whether the agent calls it (a called function that is missing fails the
// load).
struct LibrarySymbol {
  const char* name;
  void* slot;  // address of a function pointer
  bool called;
};

// The library folder for an executable path: its directory, "libs" and
// "x64" joined with the platform's separator.
std::string DeviceLibraryDir(const std::string& exe_path, char separator);

// Puts the library folder first on PATH, loads the platform's form of
// `windows_name` from that folder and looks up the symbols. False (after an
// info line naming the folder and what failed) when the file can't be loaded
// or lacks a called function. The executable's path missing is fatal.
bool LoadDeviceLibrary(const std::string& windows_name, const std::vector<LibrarySymbol>& symbols, uintptr_t* handle);

// Calls fn with the thread's system error code cleared immediately before
// and read into *err immediately after.
template <typename R, typename... P, typename... A>
R CallWithSystemError(uint32_t* err, R (*fn)(P...), A... args) {
  Env* env = Env::Default();
  env->ClearSystemError();
  R result = fn(static_cast<P>(args)...);
  *err = env->GetSystemError();
  return result;
}

// Logs "DLL call failed <name> " and the system's text for err at fatal
// level: the program ends (the call returns only under a test's handler).
void FailedLibraryCall(const char* name, uint32_t err);

// Calls fn as CallWithSystemError does; a call that set the system error
// code ends the program with the fatal text for `name`.
template <typename R, typename... P, typename... A>
R CheckedLibraryCall(const char* name, R (*fn)(P...), A... args) {
  uint32_t err = 0;
  R result = CallWithSystemError(&err, fn, args...);
  if (err != 0) FailedLibraryCall(name, err);
  return result;
}

}  // namespace trv
