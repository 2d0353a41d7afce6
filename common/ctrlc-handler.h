// The interruption flag and its watcher.
//
// The flag is false at start, set once by the watcher on the first Ctrl-C,
// Ctrl-Break or termination request, and never cleared. The main flow reads
// it at its check points and ends with "Przerwano na życzenie użytkownika".
#pragma once

namespace trv {

// Clears the flag and starts the watcher; returns at once. On the first
// signal the watcher sets the flag and prints
// "Naciśnięto Ctrl-C, proszę czekać ...."; later signals are dropped.
void createCtrlCHandler();

// True once an interruption was asked for.
bool Interrupted();

// Sets or clears the flag (tests only).
void SetInterruptedForTest(bool value);

// The error text of an interrupted run.
inline constexpr const char* kInterruptedText = "Przerwano na życzenie użytkownika";

}  // namespace trv
