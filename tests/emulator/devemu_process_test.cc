// devemu as the end-to-end tests start it: a subprocess on loopback that
// prints its bound address first (Linux only).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fsp/fsp-proto.h"
#include "tests/fsp/temp-dir.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

std::string Devemu() { return testing::ProgramPath("devemu"); }

int RunToEnd(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevemuProcess, GeneratesServesAndPrintsItsAddressFirst) {
  TempDir dir;
  ASSERT_EQ(RunToEnd({Devemu(), "gen", "--root", dir.path(), "--layout", "old", "--uniq", "ABC 0123456789",
                      "--devtype", "20", "--volume", "3"}),
            0);
  EXPECT_EQ(RunToEnd({Devemu(), "gen", "--root", dir.path(), "--bogus", "1"}), 2);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string bin = Devemu(), root = dir.path();
    execl(bin.c_str(), bin.c_str(), "--root", root.c_str(), "--udp", "127.0.0.1:0", "--file-block", "512",
          "--drop", "0.1", "--seed", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_EQ(line.rfind("127.0.0.1:", 0), 0u) << line;

  FSPSession session;
  ASSERT_EQ(session.openSession(kSessionUdp, line, ""), 0);
  std::vector<uint8_t> data;
  EXPECT_EQ(session.fspGetFile("EJ0/START.DAT", true, 0, &data), 0);
  EXPECT_EQ(std::string(data.begin() + 4, data.begin() + 16), "003LNJ8L.ABC");
  FSPDir listing;
  EXPECT_EQ(session.fspGetDirlisting("EJ0/DOC", &listing), 0);
  EXPECT_EQ(listing.size(), 32u);  // ".", ".." and 30 documents
  session.closeSession();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace trv
