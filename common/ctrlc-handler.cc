#include "common/ctrlc-handler.h"

#include <atomic>

#include "platform/env.h"

namespace trv {

namespace {
std::atomic<bool> g_interrupted{false};
}

void createCtrlCHandler() {
  g_interrupted = false;
  Env::Default()->WatchInterrupts([] {
    // The line comes first, so that it is never printed after the failure
    // line of a run that saw the flag at once.
    Env::Default()->WriteStdout("Naciśnięto Ctrl-C, proszę czekać ....\n");
    g_interrupted = true;
  });
}

bool Interrupted() { return g_interrupted.load(); }

void SetInterruptedForTest(bool value) { g_interrupted = value; }

}  // namespace trv
