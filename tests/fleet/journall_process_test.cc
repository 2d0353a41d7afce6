// journall under real signals and on a real terminal (Linux): Ctrl-C in the
// middle of a run, the combined progress line on a pseudo-terminal, and
// (label large) a device that does not answer at all, with journfetch's
// real waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "common/json-writer.h"
#include "tests/fleet/fleet-test-util.h"
#include "tests/readout/readout-test-util.h"

extern char** environ;

namespace trv {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::TestDevice;

// A configuration with a "katalog" and the entries (name, port) in order.
std::string WriteConfig(const TempDir& dir, const std::vector<std::pair<std::string, uint16_t>>& entries) {
  std::string text = "{\"katalog\": " + JsonQuote(dir.path()) + ", \"devices\": {";
  for (size_t i = 0; i < entries.size(); ++i) {
    text += (i ? ", " : "") + JsonQuote(entries[i].first) + ": {" + testing::UdpEntry(entries[i].second) + "}";
  }
  std::string path = dir.File("konf.json");
  testing::WriteFileBytes(path, text + "}}");
  return path;
}

// journall started in a process group of its own, as a terminal starts a
// command; standard output to `out` (a path) or to the descriptor `out_fd`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err, int out_fd = -1) {
  std::vector<std::string> argv = {testing::ProgramPath("journall")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string NoTime(const std::string& text) {
  return std::regex_replace(text, std::regex("czas:? [0-9]+,[0-9] s"), "czas T");
}

#ifndef TRV_LARGE_TESTS
TEST(JournallSignalTest, CtrlCStartsNothingMoreAndInterruptsTheRunningReadouts) {
  TestDevice a(testing::FleetDevice("ABC 00000001", 1, 80), testing::SlowReplies(3)),
      b(testing::FleetDevice("ABC 00000002", 2, 80), testing::SlowReplies(3)),
      c(testing::FleetDevice("ABC 00000003", 3, 80), testing::SlowReplies(3));
  TempDir dir;
  std::string conf = WriteConfig(dir, {{"Kasa1", a.port()}, {"Kasa2", b.port()}, {"Kasa3", c.port()}});
  std::string out = dir.File("out.txt"), err = dir.File("err.txt");
  pid_t pid = Spawn({"-plikkonfig", conf, "-naraz", "2"}, out, err);
  ASSERT_GT(pid, 0);
  // Both running readouts are downloading.
  for (int i = 0; i < 30000 && testing::CountOf(ReadFileBytes(out), ": Pobieranie plików\n") < 2; i += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(testing::CountOf(ReadFileBytes(out), ": Pobieranie plików\n"), 2) << ReadFileBytes(out);
  // As a terminal's Ctrl-C, to journall's process group, twice.
  kill(-pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(-pid, SIGINT);
  EXPECT_EQ(WaitExit(pid), 1);
  std::string printed = ReadFileBytes(out);
  // journall's own notice once; each running child ends as a single run
  // ends after Ctrl-C.
  EXPECT_EQ(testing::CountOf(printed, "\nNaciśnięto Ctrl-C, proszę czekać ....\n"), 1) << printed;
  for (const char* entry : {"Kasa1", "Kasa2"}) {
    std::string e(entry);
    EXPECT_EQ(testing::CountOf(printed, e + ": Naciśnięto Ctrl-C, proszę czekać ....\n"), 1) << printed;
    EXPECT_EQ(testing::CountOf(printed, e + ": Błąd wykonania:  Przerwano na życzenie użytkownika\n"), 1) << printed;
    std::string archive = dir.File("ABC_0000000" + e.substr(4) + "__.zip");
    EXPECT_NE(NoTime(printed).find("\n  " + e + ": PRZERWANO (Ctrl-C); archiwum: " + archive + "; czas T\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(std::system(("unzip -tqq '" + archive + "' >/dev/null").c_str()), 0) << archive;
  }
  EXPECT_EQ(printed.find("\nKasa3: "), std::string::npos);  // its child never printed
  EXPECT_NE(printed.find("\n  Kasa3: NIE URUCHOMIONO (przerwano Ctrl-C)\n"), std::string::npos);
  EXPECT_FALSE(testing::FileExists(dir.File("ABC_00000003__.zip")));
  EXPECT_NE(
      printed.find("Podsumowanie: urządzeń 3, z nowymi plikami 0, bez nowych plików 0, z błędem 0, przerwanych 2, "
                   "nieuruchomionych 1, "),
      std::string::npos);
  const std::string last = "\nBłąd wykonania:  Przerwano na życzenie użytkownika\n";
  EXPECT_EQ(printed.substr(printed.size() - last.size()), last);
}

TEST(JournallConsoleTest, OnATerminalOneProgressLineStandsForTheChildrensOwn) {
  TestDevice a(testing::FleetDevice("ABC 00000001", 1, 60), testing::SlowReplies(2)),
      b(testing::FleetDevice("ABC 00000002", 2, 60), testing::SlowReplies(2));
  TempDir dir;
  std::string conf = WriteConfig(dir, {{"Kasa1", a.port()}, {"Kasa2", b.port()}});
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  winsize size{};
  size.ws_col = 100;
  size.ws_row = 30;
  ioctl(master, TIOCSWINSZ, &size);
  int line = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(line, 0);
  pid_t pid = Spawn({"-plikkonfig", conf}, "", dir.File("err.txt"), line);
  close(line);
  ASSERT_GT(pid, 0);
  std::string shown;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the terminal's last user closed it
    shown.append(buf, static_cast<size_t>(n));
  }
  close(master);
  EXPECT_EQ(WaitExit(pid), 0) << shown;
  // The children's progress lines never show; the combined one does, with
  // both devices in it.
  EXPECT_EQ(shown.find("Postęp plików"), std::string::npos);
  EXPECT_EQ(shown.find("Odnaleziono"), std::string::npos);
  std::regex progress("Kasa1 ([0-9]+/[0-9]+|lista [0-9]+|start|archiwum|wybór plików|gotowe), Kasa2 ");
  int drawn = 0, downloading = 0;
  std::istringstream pieces(shown);
  std::string piece;
  while (std::getline(pieces, piece, '\r')) {
    if (std::regex_search(piece, progress)) {
      ++drawn;
      EXPECT_LE(piece.size(), 99u * 2) << piece;
      if (std::regex_search(piece, std::regex("Kasa1 [1-9][0-9]*/66"))) ++downloading;
    }
  }
  EXPECT_GT(drawn, 0) << shown;
  EXPECT_GT(downloading, 0) << shown;
  // Whole lines pass above it; the summary comes after it is blanked out.
  EXPECT_NE(shown.find("Kasa1: Zakończono poprawnie"), std::string::npos);
  EXPECT_NE(shown.find("Wyniki odczytów:"), std::string::npos);
}
#endif

#ifdef TRV_LARGE_TESTS
// A device that does not answer at all: its readout waits out its real
// budgets (about two minutes) while the others finish, and the run names it.
TEST(JournallSilentDeviceTest, TheOthersFinishFirstAndTheRunNamesTheSilentOne) {
  std::unique_ptr<UdpSocket> quiet;
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &quiet).ok());
  std::string address = quiet->LocalAddress();
  uint16_t silent = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  TestDevice a(testing::FleetDevice("ABC 00000001", 1, 15)), b(testing::FleetDevice("ABC 00000002", 2, 15));
  TempDir dir;
  std::string conf = WriteConfig(dir, {{"Cicha", silent}, {"Kasa1", a.port()}, {"Kasa2", b.port()}});
  ProcessResult r = testing::RunProgram("journall", {"-plikkonfig", conf});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  size_t silent_end = r.out.find("Cicha: Błąd wykonania:");
  ASSERT_NE(silent_end, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("Kasa1: Zakończono poprawnie"), silent_end);
  EXPECT_LT(r.out.find("Kasa2: Zakończono poprawnie"), silent_end);
  EXPECT_NE(NoTime(r.out).find("\n  Cicha: BŁĄD: Przeszukiwanie katalogu nie powiodło się: FMEM, błąd 11; archiwum: "
                               "nieustalone; czas T\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("z nowymi plikami 2, bez nowych plików 0, z błędem 1,"), std::string::npos);
}
#endif

}  // namespace
}  // namespace trv
