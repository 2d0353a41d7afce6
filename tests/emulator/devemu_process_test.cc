// devemu as the end-to-end tests start it: a subprocess on loopback that
// prints its bound address first (Linux only).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "devlib/transports.h"
#include "fsp/fsp-proto.h"
#include "tests/support/fsp-code.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

using testing::TempDir;

// Every child below is started from this path, and execv does not search PATH, so it must name the
// binary directly.
std::string Devemu() { return testing::ProgramPath("devemu"); }

// Forks, runs args[0] with args as its argv, waits for it and returns its exit code, or -1 if it
// ended any other way (for example, killed by a signal), so that case can't be mistaken for a real
// code.
int RunToEnd(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    // args is taken by value, so data() gives the mutable char* that execv wants, from the child's
    // own copy.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if exec fails; 127 is the shell's code for a command that could not run, and
    // _exit skips the parent's atexit handlers and stdio buffers copied into the child.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevemuProcess, GeneratesServesAndPrintsItsAddressFirst) {
  TempDir dir;
  // Old layout with a 14-digit unique number and device type 20; the served START.DAT is checked
  // further down against the coded form of this number.
  ASSERT_EQ(RunToEnd({Devemu(), "gen", "--root", dir.path(), "--layout", "old", "--uniq", "ABC 0123456789", "--devtype",
                      "20", "--volume", "3"}),
            0);
  // An unknown option is a usage error and exits with 2, which is not the 0 of a run that
  // succeeded.
  EXPECT_EQ(RunToEnd({Devemu(), "gen", "--root", dir.path(), "--bogus", "1"}), 2);
  TempDir sized;
  EXPECT_EQ(RunToEnd({Devemu(), "gen", "--root", sized.path(), "--docs", "12", "--doc-size", "50-60"}), 0);
  // Dividing by ten lets any size from 50 through 59 pass for document 12, so the test does not
  // depend on the exact draw.
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::u8path(sized.path()) / "EJ0/DOC/00000012.XML") / 10, 5u);
  // Each of these is refused with 2: a reversed range, a missing upper bound, a missing lower
  // bound, and text with no range at all.
  for (const char* bad : {"60-50", "50-", "-60", "x"}) {
    EXPECT_EQ(RunToEnd({Devemu(), "gen", "--root", sized.path(), "--doc-size", bad}), 2) << bad;
  }
  // A device whose clock stood at --time: six files before the documents,
  // a minute apart.
  TempDir dated;
  EXPECT_EQ(RunToEnd({Devemu(), "gen", "--root", dated.path(), "--docs", "12", "--time", "1500000000"}), 0);
  // Converts the file clock to system time, so the result compares directly with the Unix seconds
  // given to --time.
  auto mtime = [&](const char* path) {
    auto t =
        std::chrono::file_clock::to_sys(std::filesystem::last_write_time(std::filesystem::u8path(dated.path()) / path));
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(mtime("FMEM/CERT.DAT"), 1500000000 + 60);
  // CERT.DAT is the first of the six files, at +1 minute; the documents follow one minute apart,
  // so document 12 lands at 6 + 12 = 18 minutes.
  EXPECT_EQ(mtime("EJ0/DOC/00000012.XML"), 1500000000 + 18 * 60);
  // A --time value that is not a count of seconds is a usage error, like the bad ranges above.
  EXPECT_EQ(RunToEnd({Devemu(), "gen", "--root", dated.path(), "--time", "wczoraj"}), 2);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The pipe's write end becomes the child's stdout, so the parent reads the address that devemu
    // prints first.
    dup2(out[1], 1);
    close(out[0]);
    std::string bin = Devemu(), root = dir.path();
    // Port 0 lets the kernel choose a free port, which is why the address has to be read back.
    // With a drop rate of 0.1 and a fixed seed, some replies are lost in a way that repeats on
    // every run, so the reads below only pass if the session retransmits.
    execl(bin.c_str(), bin.c_str(), "--root", root.c_str(), "--udp", "127.0.0.1:0", "--file-block", "512", "--drop",
          "0.1", "--seed", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must close its copy of the write end; otherwise read would block forever, instead
  // of seeing end of file, if the child exits without printing.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // rfind with position 0 is a prefix test: the line must start with the loopback address.
  ASSERT_EQ(line.rfind("127.0.0.1:", 0), 0u) << line;

  FSPSession session;
  ASSERT_EQ(session.openSession(kSessionUdp, line, ""), 0);
  std::vector<uint8_t> data;
  EXPECT_EQ(session.fspGetFile("EJ0/START.DAT", true, 0, &data), 0);
  // Bytes 4 to 16 of the old-layout START.DAT hold the coded unique number; CodeOldUniq gives this
  // same value for "ABC 0123456789" with type 20.
  EXPECT_EQ(std::string(data.begin() + 4, data.begin() + 16), "003LNJ8L.ABC");
  FSPDir listing;
  EXPECT_EQ(session.fspGetDirlisting("EJ0/DOC", &listing), 0);
  EXPECT_EQ(listing.size(), 32u);  // ".", ".." and 30 documents
  session.closeSession();
  kill(pid, SIGTERM);
  int status = 0;
  // Reaps the killed server so no zombie outlives the test.
  waitpid(pid, &status, 0);
}

// The library side: "tcp HOST:PORT" and "pty PATH" after the UDP address,
// served to the stand-in libraries.
TEST(DevemuProcess, ServesTheLibraryStandInsOverTcpAndAPseudoTerminal) {
  TempDir dir;
  ASSERT_EQ(RunToEnd({Devemu(), "gen", "--root", dir.path()}), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string bin = Devemu(), root = dir.path();
    // With --tcp and --pty, devemu prints two more lines after the UDP address, in that order, so
    // three lines are read below.
    execl(bin.c_str(), bin.c_str(), "--root", root.c_str(), "--udp", "127.0.0.1:0", "--tcp", "127.0.0.1:0", "--pty",
          "--chunk", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::vector<std::string> lines(3);
  for (std::string& line : lines) {
    // Each line is read one byte at a time up to its newline, so none of the next line is consumed
    // by mistake.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  }
  close(out[0]);
  ASSERT_EQ(lines[0].rfind("127.0.0.1:", 0), 0u) << lines[0];
  ASSERT_EQ(lines[1].rfind("tcp 127.0.0.1:", 0), 0u) << lines[1];
  ASSERT_EQ(lines[2].rfind("pty /dev/", 0), 0u) << lines[2];
  // substr(4) drops "pty " to leave the device path; it is exported before any session in the loop
  // below is created.
  setenv("TRV_STANDIN_SERIAL", lines[2].substr(4).c_str(), 1);

  std::vector<uint8_t> want;
  {
    FSPSession udp;
    ASSERT_EQ(udp.openSession(kSessionUdp, lines[0], ""), 0);
    // The file as fetched over plain UDP is the reference that every transport in the loop must
    // reproduce byte for byte.
    ASSERT_EQ(udp.fspGetFile("EJ0/TRELVO.DAT", true, 0, &want), 0);
    udp.closeSession();
  }
  struct Row {
    int64_t type;
    std::string params;
  };
  for (const Row& r :
       {Row{2, lines[1].substr(4)}, Row{4, "COM3,115200,8,N,1"}, Row{4, lines[1].substr(4)}, Row{2, "COM1"}}) {
    FSPSession session(AgentTransportFactory());
    ASSERT_EQ(session.openSession(r.type, r.params, ""), 0) << r.params;
    std::vector<uint8_t> data;
    EXPECT_EQ(session.fspGetFile("EJ0/TRELVO.DAT", true, 0, &data), 0);
    EXPECT_EQ(data, want);
    FSPDir listing;
    EXPECT_EQ(session.fspGetDirlisting("EJ0/DOC", &listing), 0);
    EXPECT_EQ(listing.size(), 32u);
    session.closeSession();
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace trv
