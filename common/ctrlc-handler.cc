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
    g_interrupted = true;
    Env::Default()->WriteStdout("Naciśnięto Ctrl-C, proszę czekać ....\n");
  });
}

bool Interrupted() { return g_interrupted.load(); }

void SetInterruptedForTest(bool value) { g_interrupted = value; }

}  // namespace trv
