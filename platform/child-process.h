// Programs started as child processes, what they print read through pipes.
//
// A run over many devices starts the single-device program once for each
// (Env::StartChild). The child's standard output and standard error are
// pipes that only the parent reads; its standard input is the null device.
// The child gets a process group of its own, so that a Ctrl-C at the
// console reaches the parent alone, which passes it on with Interrupt(): on
// Windows a new group ignores Ctrl-C, so the parent sends Ctrl-Break, which
// the programs take as they take Ctrl-C. On Windows the child inherits an
// error mode without the system's error boxes, so that a crash ends it at
// once instead of waiting for a click that a scheduled task never gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace trv {

enum class ChildStream { kStdout, kStderr };

class ChildProcess {
 public:
  // Closes the parent's ends of the pipes; a child still running goes on.
  virtual ~ChildProcess() = default;

  // Reads up to `cap` bytes that the child wrote to `stream`, waiting until
  // there are some; *got is 0 at the end (the child, and whatever it
  // started, closed the stream). The two streams may be read from two
  // threads at once, each from one.
  virtual Status Read(ChildStream stream, char* buf, size_t cap, size_t* got) = 0;

  // Asks the child to stop as Ctrl-C asks a program at the console: SIGINT
  // to its process group, or on Windows a Ctrl-Break event to it (which
  // needs the console the parent and the child share). Nothing happens once
  // the child has ended. Safe to call from another thread than Wait's.
  virtual Status Interrupt() = 0;

  // Waits until the child ends and gives its exit code. A child ended by a
  // signal gives 128 + the signal's number; on Windows the code is the
  // process's own, so an unhandled exception gives its status (0xC0000005).
  virtual Status Wait(int64_t* exit_code) = 0;

  // The process's id, for the log.
  virtual uint64_t pid() const = 0;
};

// The command line that a Windows program's C runtime splits back into
// `argv` (UTF-8): arguments joined by single blanks, each one that is empty
// or holds a blank, a tab or a double quote written in double quotes, a
// double quote inside as \" and the backslashes right before a double quote
// (or before the closing one) doubled. Other backslashes stay single, so
// that a path stays as it is typed.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace trv
