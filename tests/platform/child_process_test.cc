// Child processes through Env::StartChild, natively and under Wine: the
// arguments arrive as given (on Windows through the quoted command line),
// both output streams are read whole at once, exit codes come back, the
// standard input is empty, a child's output ends with it although another
// child still runs, and an interruption reaches the child's own handler.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/child-process.h"
#include "platform/env.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

using testing::ProgramPath;

// The command line's quoting, held against what the C runtime's splitting
// of it gives back (CommandLineToArgvW's rules).
TEST(WindowsCommandLineTest, QuotesWhatTheRuntimeWouldSplit) {
  const struct {
    std::vector<std::string> argv;
    std::string line;
  } kCases[] = {
      {{"C:\\Program Files\\Journfetch\\journfetch.exe", "-plikkonfig", "C:\\Archiwa\\konfiguracja.json"},
       "\"C:\\Program Files\\Journfetch\\journfetch.exe\" -plikkonfig C:\\Archiwa\\konfiguracja.json"},
      {{"a", ""}, "a \"\""},
      {{"a", "C:\\Archiwa\\"}, "a C:\\Archiwa\\"},
      {{"a", "C:\\Moje Archiwa\\"}, "a \"C:\\Moje Archiwa\\\\\""},
      {{"a", "say \"hi\""}, "a \"say \\\"hi\\\"\""},
      {{"a", "back\\\"quote"}, "a \"back\\\\\\\"quote\""},
      {{"a", "tab\there"}, "a \"tab\there\""},
      {{"a", "Kasa Łódź żółć"}, "a \"Kasa Łódź żółć\""},
      {{"a", "\\\\serwer\\udział\\kasa 1"}, "a \"\\\\serwer\\udział\\kasa 1\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(WindowsCommandLine(c.argv), c.line);
}

struct Output {
  std::string out, err;
  int64_t code = -99;
};

// Reads both streams at once (standard error on its own thread), then waits.
Output Collect(ChildProcess* child) {
  Output o;
  auto drain = [child](ChildStream stream, std::string* into) {
    char buf[1000];
    size_t got = 0;
    while (child->Read(stream, buf, sizeof buf, &got).ok() && got > 0) into->append(buf, got);
  };
  std::thread err(drain, ChildStream::kStderr, &o.err);
  drain(ChildStream::kStdout, &o.out);
  err.join();
  EXPECT_TRUE(child->Wait(&o.code).ok());
  return o;
}

Output RunHelper(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ProgramPath("child_helper")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<ChildProcess> child;
  Status s = Env::Default()->StartChild(argv, &child);
  if (!s.ok()) {
    ADD_FAILURE() << s.message();
    return Output{};
  }
  return Collect(child.get());
}

TEST(ChildProcessTest, ArgumentsArriveAsGiven) {
  std::vector<std::string> args = {"C:\\Program Files\\Journfetch\\konfiguracja.json",
                                   "",
                                   "C:\\Moje Archiwa\\",
                                   "trailing\\\\",
                                   "say \"hi\" \\\"there\\\"",
                                   "Kasa Łódź żółć gęślą jaźń",
                                   "a\tb",
                                   "-konfiguracja"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  Output o = RunHelper(argv);
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(o.out, want);
  EXPECT_EQ(o.code, 0);
}

TEST(ChildProcessTest, BothStreamsReadWholeAndTheExitCodeComesBack) {
  for (int code : {0, 7}) {
    Output o = RunHelper({"streams", std::to_string(code)});
    std::string out, err;
    for (int i = 0; i < 1000; ++i) {
      out += "out " + std::to_string(i) + "\n";
      err += "err " + std::to_string(i) + "\n";
    }
    EXPECT_TRUE(o.out == out) << o.out.size();
    EXPECT_TRUE(o.err == err) << o.err.size();
    EXPECT_EQ(o.code, code);
  }
}

TEST(ChildProcessTest, StandardInputIsEmpty) {
  Output o = RunHelper({"stdin"});
  EXPECT_EQ(o.out, "0\n");
  EXPECT_EQ(o.code, 0);
}

TEST(ChildProcessTest, AMissingProgramIsAnError) {
  testing::TempDir dir;
  std::unique_ptr<ChildProcess> child;
  Status s = Env::Default()->StartChild({dir.File(testing::OnWindows() ? "brak.exe" : "brak")}, &child);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(child, nullptr);
}

TEST(ChildProcessTest, OutputEndsWithItsChildWhileAnotherChildRuns) {
  // A quick child, then a long one started before the quick one's output is
  // read: were the quick child's pipe still held open by the parent, or
  // inherited by the long child, its output would not end with it.
  std::unique_ptr<ChildProcess> quick, sleeper;
  ASSERT_TRUE(Env::Default()->StartChild({ProgramPath("child_helper"), "args", "x"}, &quick).ok());
  ASSERT_TRUE(Env::Default()->StartChild({ProgramPath("child_helper"), "sleep", "6000"}, &sleeper).ok());
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Output o;
  };
  auto shared = std::make_shared<Shared>();
  // Read on a thread of its own: a read that never ends must not hold the
  // test (the thread is then left behind).
  ChildProcess* q = quick.release();
  std::thread([shared, q] {
    Output o = Collect(q);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->o = o;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  bool ended = shared->cv.wait_for(lock, std::chrono::milliseconds(4500), [&] { return shared->done; });
  EXPECT_TRUE(ended) << "the quick child's output did not end with it";
  if (ended) {
    EXPECT_EQ(shared->o.out, "x\n");
    delete q;
  }
  lock.unlock();
  // The sleeper takes no interruption of its own: the default one ends it
  // (where there is no console to send one through, it ends by itself).
  sleeper->Interrupt().IgnoreError();
  Output rest = Collect(sleeper.get());
  EXPECT_NE(rest.code, -99);
}

TEST(ChildProcessTest, InterruptReachesTheChildsOwnHandler) {
  std::unique_ptr<ChildProcess> child;
  ASSERT_TRUE(Env::Default()->StartChild({ProgramPath("child_helper"), "wait-interrupt"}, &child).ok());
  char buf[100];
  size_t got = 0;
  std::string out;
  while (out.find("ready\n") == std::string::npos && child->Read(ChildStream::kStdout, buf, sizeof buf, &got).ok() &&
         got > 0) {
    out.append(buf, got);
  }
  ASSERT_EQ(out, "ready\n");
  Status s = child->Interrupt();
  if (!s.ok() && testing::OnWindows()) GTEST_SKIP() << "no console to send Ctrl-Break through: " << s.message();
  ASSERT_TRUE(s.ok()) << s.message();
  Output rest = Collect(child.get());
  EXPECT_EQ(rest.out, "interrupted\n");
  EXPECT_EQ(rest.code, 1);
  EXPECT_TRUE(child->Interrupt().ok());  // after the end: nothing to reach, no error
}

}  // namespace
}  // namespace trv
