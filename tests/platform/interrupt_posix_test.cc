// The interruption watcher with real signals (Linux: SIGINT and SIGTERM).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "common/ctrlc-handler.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) usleep(10000);
  return cond();
}

TEST(Interruption, FirstSignalSetsTheFlagAndPrintsOnce) {
  testing::CaptureEnv env;
  ScopedDefaultEnv use_env(&env);
  createCtrlCHandler();
  EXPECT_FALSE(Interrupted());
  kill(getpid(), SIGINT);
  ASSERT_TRUE(WaitFor([] { return Interrupted(); }));
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  usleep(100000);
  // The process is still here: signals no longer end it.
  EXPECT_EQ(env.out(), "Naciśnięto Ctrl-C, proszę czekać ....\n");
  EXPECT_TRUE(Interrupted());
}

}  // namespace
}  // namespace trv
