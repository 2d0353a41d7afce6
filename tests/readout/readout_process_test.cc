// journfetch under real signals and overlapping runs (Linux): Ctrl-C during
// the download, SIGKILL at random moments of appending readouts, a second
// readout of a busy archive; the archive checked with the real unzip and
// Python zipfile; and the Windows build under Wine against the same device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/logger.h"
#include "readout/archive-file.h"
#include "readout/recovery.h"
#include "tests/readout/readout-test-util.h"

extern char** environ;

namespace trv {
namespace {

using testing::ReadArchive;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::TestDevice;

// A running journfetch whose standard output goes to a file.
class Agent {
 public:
  Agent(const std::vector<std::string>& args, const std::string& out_file) : out_(out_file) {
    std::vector<std::string> argv = {testing::ProgramPath("journfetch")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out_file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Agent() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  std::string out() const { return ReadFileBytes(out_); }
  // Waits until the output holds `text`; false after `ms` or when it ended.
  bool WaitFor(const std::string& text, int ms) {
    for (int i = 0; i < ms / 2; i++) {
      if (out().find(text) != std::string::npos) return true;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        status_ = st;
        return out().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit code, or 128 + signal.
  int Wait() {
    if (!done_) {
      waitpid(pid_, &status_, 0);
      done_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  bool started() const { return pid_ > 0; }

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

std::vector<std::string> Args(const TestDevice& dev, const std::string& archive) {
  return {"-rodzaj", "IP", "-parametry", "localhost:" + std::to_string(dev.port()), "-archiwum", archive};
}

int RunTool(const std::string& command) { return std::system(command.c_str()); }

#ifndef TRV_LARGE_TESTS
TEST(JournfetchSignalTest, CtrlCDuringTheDownloadCompletesTheArchive) {
  SampleDeviceOptions o;
  o.documents = 60;
  TestDevice dev(o, testing::SlowReplies(3));
  TempDir dir;
  std::string archive = dir.File("a.zip");
  Agent agent(Args(dev, archive), dir.File("out"));
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.WaitFor("Postęp plików: 10 of", 60000)) << agent.out();
  agent.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 1);
  std::string out = agent.out();
  EXPECT_EQ(testing::CountOf(out, "Naciśnięto Ctrl-C, proszę czekać ....\n"), 1) << out;
  EXPECT_NE(out.find("Błąd wykonania:  Przerwano na życzenie użytkownika\n"), std::string::npos) << out;
  testing::Archive a = ReadArchive(archive);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_GE(a.entries.size(), 10u + 2);
  EXPECT_LT(a.entries.size(), 66u + 2);
  EXPECT_EQ(a.entries.back().name, "timestamps.json");
  EXPECT_FALSE(testing::FileExists(ArchiveFile::RecordPath(archive)));
  EXPECT_EQ(RunTool("unzip -tqq '" + archive + "' >/dev/null"), 0);
}

TEST(JournfetchSignalTest, CtrlCAgainstADeviceThatDoesNotAnswerEndsWithinASecond) {
  // A bound port that never answers, the real waits: Ctrl-C while the first
  // listing waits ends the run at once, with the interruption error, after
  // one closing BYE.
  std::unique_ptr<UdpSocket> quiet;
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &quiet).ok());
  std::string address = quiet->LocalAddress();
  std::string port = address.substr(address.rfind(':') + 1);
  TempDir dir;
  std::string archive = dir.File("a.zip");
  Agent agent({"-rodzaj", "IP", "-parametry", "localhost:" + port, "-archiwum", archive}, dir.File("out"));
  ASSERT_TRUE(agent.started());
  std::vector<uint8_t> buf(2000);
  size_t n = 0;
  std::string from;
  ASSERT_TRUE(quiet->ReceiveFrom(buf.data(), buf.size(), &n, &from, std::chrono::milliseconds(20000)).ok());
  EXPECT_EQ(buf[0], kFspCmdGetDir);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t start = Env::Default()->MonotonicMillis();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 1);
  // The listing's wait ends within a second, the BYE's grace adds less.
  EXPECT_LT(Env::Default()->MonotonicMillis() - start, 2000);
  std::string out = agent.out();
  EXPECT_NE(out.find("Błąd wykonania:  Przerwano na życzenie użytkownika\n"), std::string::npos) << out;
  int byes = 0, others = 0;
  while (quiet->ReceiveFrom(buf.data(), buf.size(), &n, &from, std::chrono::milliseconds(100)).ok()) {
    (buf[0] == kFspCmdBye ? byes : others)++;
  }
  EXPECT_EQ(byes, 1);
  EXPECT_EQ(others, 0) << "the listing is not sent again after the interruption";
  EXPECT_FALSE(testing::FileExists(archive));
}

#endif  // TRV_LARGE_TESTS

// Kills appending readouts at random moments; each time the next readout
// must restore the archive and complete, with every earlier entry kept.
// Returns the number of rounds that were killed with the archive unreadable
// as it stood (bytes past the search window): the state the record repairs.
int KillSoak(int rounds, int docs, uint64_t seed) {
  int unreadable = 0;
  SampleDeviceOptions o;
  o.documents = docs;
  TestDevice dev(o, testing::SlowReplies(1));
  // A range reads without the fiscal memory and fetches these by name.
  dev.Write("FMEM/CERT.DAT.SIG", "sig1", 1700000000);
  dev.Write("FMEM/ECR_DATA.DAT.SIG", "sig2", 1700000000);
  TempDir dir;
  std::string archive = dir.File("a.zip");
  std::vector<std::string> base = Args(dev, archive);
  std::vector<std::string> first = base;
  first.insert(first.end(), {"-zakresnum", "-odnumeru", "1", "-donumeru", "10"});
  EXPECT_EQ(testing::RunProgram("journfetch", first).exit_code, 0);
  std::mt19937_64 rng(seed);
  std::vector<std::string> earlier = ReadArchive(archive).Names();
  for (int round = 0; round < rounds; round++) {
    // Each round changes some documents so that there is always much to append.
    for (int i = 0; i < docs; i += 1 + static_cast<int>(rng() % 3)) {
      std::string f = Format("EJ0/DOC/%08d.XML", i + 1);
      std::string body = dev.Read(f);
      if (body.empty()) continue;
      body[body.size() / 2] ^= static_cast<char>(1 + rng() % 100);
      dev.Write(f, body, dev.MTime(f) + 1);
    }
    Agent agent(base, dir.File("out"));
    if (!agent.WaitFor("Pobieranie plików", 60000)) {
      ADD_FAILURE() << agent.out();
      return unreadable;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 700));
    agent.Signal(SIGKILL);
    int code = agent.Wait();
    testing::Archive now = ReadArchive(archive);
    bool record = testing::FileExists(ArchiveFile::RecordPath(archive));
    // Either the archive opens as it is, or the record to restore it is there.
    EXPECT_TRUE(now.ok || record) << round << " " << now.error;
    if (!now.ok) unreadable++;
    ProcessResult next = testing::RunProgram("journfetch", base);
    EXPECT_EQ(next.exit_code, 0) << round << " killed with " << code << "\n" << next.out;
    testing::Archive after = ReadArchive(archive);
    if (!after.ok) {
      ADD_FAILURE() << after.error;
      return unreadable;
    }
    for (const std::string& n : earlier) EXPECT_NE(after.Find(n), nullptr) << round << " lost " << n;
    for (const std::string& f : dev.Files()) {
      if (f == "EJ0/FIRMWARE.DAT") continue;
      const testing::Entry* e = after.Find(testing::EntryName(f, 1));
      EXPECT_TRUE(e != nullptr && e->data == dev.Read(f)) << round << " " << f;
    }
    EXPECT_FALSE(testing::FileExists(ArchiveFile::RecordPath(archive)));
    earlier = after.Names();
  }
  EXPECT_EQ(
      RunTool("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); sys.exit(z.testzip() is not None)\" '" +
              archive + "'"),
      0);
  return unreadable;
}

#ifndef TRV_LARGE_TESTS

// Runs a built program on a system without renameat2 (the call fails with
// ENOSYS, as on an old kernel or a file system that lacks it) and kills it
// at its first unlink: a rename that falls back to link and unlink is
// killed between the two. Returns the exit code, or 128 + the signal.
int RunKilledInsideRenameFallback(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testing::ProgramPath(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(126);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A first readout killed between the link and the unlink of the rename
// that gives the new archive its name leaves "<archive>.nowy" as a second
// name of the complete archive. journcheck says so; the user gives the
// archive a new name; the next readout of the old name removes the
// leftover's name only and writes a new archive, and the renamed one keeps
// every document.
TEST(JournfetchSignalTest, AReadoutKilledInsideTheRenameFallbackNeverCostsARenamedArchive) {
  SampleDeviceOptions o;
  o.documents = 20;
  TestDevice dev(o);
  TempDir dir;
  std::string archive = dir.File("A.zip"), renamed = dir.File("A-2026.zip");
  std::string leftover = ArchiveFile::NewArchivePath(archive);
  ASSERT_EQ(RunKilledInsideRenameFallback("journfetch", Args(dev, archive)), 128 + SIGSYS);
  ASSERT_TRUE(testing::FileExists(archive));
  ASSERT_TRUE(NameOneFile(Env::Default(), archive, leftover)) << "killed between the link and the unlink";
  std::string before = ReadFileBytes(archive);
  testing::Archive a = ReadArchive(archive);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_NE(a.Find(testing::EntryName("EJ0/DOC/00000020.XML", 1)), nullptr);

  ProcessResult check = testing::RunProgram("journcheck", {archive});
  EXPECT_NE(check.out.find("druga nazwa pliku tego archiwum"), std::string::npos) << check.out;
  ASSERT_EQ(rename(archive.c_str(), renamed.c_str()), 0);
  check = testing::RunProgram("journcheck", {"-katalog", dir.path()});
  EXPECT_NE(check.out.find(leftover + ": NIEDOKOŃCZONY ODCZYT"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("liczba nazw: 2"), std::string::npos) << check.out;

  // Documents 1-10 rotate out of the device's memory meanwhile.
  for (int i = 1; i <= 10; i++) dev.Remove(Format("EJ0/DOC/%08d.XML", i));
  ProcessResult next = testing::RunProgram("journfetch", Args(dev, archive));
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_TRUE(ReadFileBytes(renamed) == before) << "the renamed archive is never written";
  EXPECT_FALSE(testing::FileExists(leftover));
  testing::Archive now = ReadArchive(archive);
  ASSERT_TRUE(now.ok) << now.error;
  EXPECT_EQ(now.Find(testing::EntryName("EJ0/DOC/00000001.XML", 1)), nullptr);
  EXPECT_NE(now.Find(testing::EntryName("EJ0/DOC/00000020.XML", 1)), nullptr);
  EXPECT_EQ(RunTool("unzip -tqq '" + renamed + "' >/dev/null"), 0);
}

// A copy killed likewise leaves "<target>.<8 hex digits>.tmp" as a second
// name of the target. A copy with -nadpisz to that target holds it, and
// still removes that name (only the name): nothing survives to be taken for
// a stale copy.
TEST(JournfetchSignalTest, ACopyKilledInsideTheRenameFallbackLeavesNoSecondName) {
  SampleDeviceOptions o;
  o.documents = 10;
  TestDevice dev(o);
  TempDir dir;
  std::string source = dir.File("src.zip"), target = dir.File("T.zip");
  ASSERT_EQ(testing::RunProgram("journfetch", Args(dev, source)).exit_code, 0);
  ASSERT_EQ(RunKilledInsideRenameFallback("journrezip", {source, target}), 128 + SIGSYS);
  auto seconds = [&] {
    std::vector<std::string> names, out;
    Env::Default()->ListDir(dir.path(), &names).IgnoreError();
    for (const std::string& n : names) {
      if (n.rfind("T.zip.", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) out.push_back(n);
    }
    return out;
  };
  ASSERT_EQ(seconds().size(), 1u);
  ASSERT_TRUE(NameOneFile(Env::Default(), target, dir.File(seconds()[0])));
  ProcessResult check = testing::RunProgram("journcheck", {target});
  EXPECT_NE(check.out.find("druga nazwa pliku tego archiwum"), std::string::npos) << check.out;

  ProcessResult again = testing::RunProgram("journrezip", {"-nadpisz", source, target});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_TRUE(seconds().empty());
  EXPECT_TRUE(ReadArchive(target).ok);
}

// The recovery sets bytes aside, and the rename that gives the side file
// its name is killed between its link and its unlink: the unfinished name
// and the side file's name are one complete file, the archive is not cut
// and its record stays. The next readout removes the unfinished name only,
// takes the side file as it is rather than writing a second one, and cuts.
TEST(JournfetchSignalTest, ASideFileKilledInsideTheRenameFallbackIsSetAsideOnce) {
  SampleDeviceOptions o;
  o.documents = 12;
  TestDevice dev(o);
  TempDir dir;
  std::string archive = dir.File("a.zip"), later = dir.File("later.zip");
  ASSERT_EQ(testing::RunProgram("journfetch", Args(dev, archive)).exit_code, 0);
  const std::string old = ReadFileBytes(archive);
  testing::WriteFileBytes(later, old);
  std::mt19937 rng(31);
  for (int i = 1; i <= 12; i++) {
    std::string body(3000, ' ');
    for (char& c : body) c = static_cast<char>('!' + rng() % 90);
    dev.Write(Format("EJ0/DOC/%08d.XML", i), body, 1800000000);
  }
  ASSERT_EQ(testing::RunProgram("journfetch", Args(dev, later)).exit_code, 0);
  std::string damaged = ReadFileBytes(later);
  damaged[old.size() + 200] ^= 0x55;  // inside the first appended entry's data
  testing::LeaveKilledAppend(archive, 10);
  testing::WriteFileBytes(archive, damaged);
  auto named = [&](bool unfinished) {
    std::vector<std::string> names, out;
    Env::Default()->ListDir(dir.path(), &names).IgnoreError();
    for (const std::string& n : names) {
      if (unfinished ? IsUnfinishedSideFileName("a.zip", n) : IsSideFileName("a.zip", n)) out.push_back(dir.File(n));
    }
    return out;
  };

  ASSERT_EQ(RunKilledInsideRenameFallback("journfetch", Args(dev, archive)), 128 + SIGSYS);
  ASSERT_EQ(named(false).size(), 1u);
  ASSERT_EQ(named(true).size(), 1u);
  EXPECT_TRUE(NameOneFile(Env::Default(), named(false)[0], named(true)[0]));
  EXPECT_TRUE(ReadFileBytes(archive) == damaged) << "not cut";
  EXPECT_TRUE(testing::FileExists(ArchiveFile::RecordPath(archive)));
  ProcessResult check = testing::RunProgram("journcheck", {archive});
  EXPECT_NE(check.out.find("niedokończony plik danych odłożonych przez przerwany odczyt: " + named(true)[0]),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("liczba nazw: 2"), std::string::npos) << check.out;

  ProcessResult next = testing::RunProgram("journfetch", Args(dev, archive));
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_TRUE(named(true).empty());
  ASSERT_EQ(named(false).size(), 1u);
  EXPECT_TRUE(ReadFileBytes(named(false)[0]) == damaged.substr(old.size()));
  testing::Archive a = ReadArchive(archive);
  ASSERT_TRUE(a.ok) << a.error;
  for (int i = 1; i <= 12; i++) {
    std::string f = Format("EJ0/DOC/%08d.XML", i);
    const testing::Entry* e = a.Find(testing::EntryName(f, 1));
    EXPECT_TRUE(e != nullptr && e->data == dev.Read(f)) << f;
  }
  EXPECT_FALSE(testing::FileExists(ArchiveFile::RecordPath(archive)));
}

TEST(JournfetchSignalTest, KilledAppendingReadoutsAreRestoredByTheNextReadout) {
  int unreadable = KillSoak(3, 80, 1);
  std::printf("kill rounds that left bytes past the search window: %d of 3\n", unreadable);
}

// A real write failure of the operating system in the middle of an
// appending readout (a file-size limit, as a full disk refuses bytes).
TEST(JournfetchSignalTest, AWriteRefusedByTheSystemLeavesTheArchiveAsItWas) {
  SampleDeviceOptions o;
  o.documents = 60;
  TestDevice dev(o);
  TempDir dir;
  std::string archive = dir.File("a.zip");
  std::vector<std::string> first = Args(dev, archive);
  first.insert(first.end(), {"-zakresnum", "-odnumeru", "1", "-donumeru", "20"});
  ASSERT_EQ(testing::RunProgram("journfetch", first).exit_code, 0);
  std::string before = ReadFileBytes(archive);
  std::string command = "trap '' XFSZ; ulimit -f " + std::to_string(before.size() / 1024 + 30) + "; exec '" +
                        testing::ProgramPath("journfetch") + "'";
  for (const std::string& a : Args(dev, archive)) command += " '" + a + "'";
  ProcessResult r;
  ASSERT_TRUE(RunProcess({"/bin/bash", "-c", command}, "", "", &r).ok());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("Błąd wykonania:  Zapis archiwum nie powiódł się:  "), std::string::npos) << r.out;
  EXPECT_TRUE(ReadFileBytes(archive) == before);
  EXPECT_FALSE(testing::FileExists(ArchiveFile::RecordPath(archive)));
  ProcessResult next = testing::RunProgram("journfetch", Args(dev, archive));
  EXPECT_EQ(next.exit_code, 0) << next.out;
  testing::Archive a = ReadArchive(archive);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.entries.size(), 66u + 2);
}

TEST(JournfetchSignalTest, ASecondReadoutOfTheSameArchiveIsRefused) {
  SampleDeviceOptions o;
  o.documents = 40;
  TestDevice dev(o, testing::SlowReplies(3));
  TempDir dir;
  std::string archive = dir.File("a.zip");
  Agent a(Args(dev, archive), dir.File("out"));
  ASSERT_TRUE(a.WaitFor("Pobieranie plików", 60000)) << a.out();
  ProcessResult b = testing::RunProgram("journfetch", Args(dev, archive));
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_NE(b.out.find("Błąd wykonania:  Plik archiwum " + archive +
                       " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub journcheck\n"),
            std::string::npos)
      << b.out;
  EXPECT_EQ(a.Wait(), 0) << a.out();
  testing::Archive z = ReadArchive(archive);
  ASSERT_TRUE(z.ok) << z.error;
  EXPECT_EQ(z.entries.size(), 46u + 2);
  EXPECT_EQ(RunTool("unzip -tqq '" + archive + "' >/dev/null"), 0);
}

// journrezip started while a readout appends to the archive refuses it as
// its source and as the target it would replace; the readout completes
// into the archive that stays in place.
TEST(JournfetchSignalTest, ARepackOfAnArchiveBeingWrittenIsRefused) {
  SampleDeviceOptions o;
  o.documents = 40;
  TestDevice dev(o);
  TempDir dir;
  std::string archive = dir.File("a.zip"), other = dir.File("other.zip"), copy = dir.File("copy.zip");
  ASSERT_EQ(testing::RunProgram("journfetch", Args(dev, other)).exit_code, 0);
  ASSERT_EQ(testing::RunProgram("journfetch", Args(dev, archive)).exit_code, 0);
  for (int i = 1; i <= 20; i++) {
    dev.Write(Format("EJ0/DOC/%08d.XML", i), "zmieniony " + std::to_string(i) + std::string(400, 'z'), 1800000000);
  }
  // Replies held back long enough for two journrezip runs (also under the
  // sanitizers) to fall inside the download.
  dev.Restart(testing::SlowReplies(40));
  Agent a(Args(dev, archive), dir.File("out"));
  ASSERT_TRUE(a.WaitFor("Pobieranie plików", 60000)) << a.out();
  const std::string refused = " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub journcheck\n";
  ProcessResult as_target = testing::RunProgram("journrezip", {"-nadpisz", other, archive});
  ProcessResult as_source = testing::RunProgram("journrezip", {archive, copy});
  ASSERT_FALSE(a.WaitFor("Zakończono poprawnie", 2)) << "the readout ended before the repacks ran";
  EXPECT_EQ(a.Wait(), 0) << a.out();
  EXPECT_EQ(as_target.exit_code, 1);
  EXPECT_NE(as_target.out.find("Błąd wykonania:  Plik archiwum " + archive + refused), std::string::npos)
      << as_target.out;
  EXPECT_EQ(as_source.exit_code, 1);
  EXPECT_NE(as_source.out.find("Błąd wykonania:  Plik archiwum " + archive + refused), std::string::npos)
      << as_source.out;
  EXPECT_FALSE(testing::FileExists(copy));
  testing::Archive z = ReadArchive(archive);
  ASSERT_TRUE(z.ok) << z.error;
  const testing::Entry* doc = z.Find(testing::EntryName("EJ0/DOC/00000020.XML", 1));
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->data == dev.Read("EJ0/DOC/00000020.XML"));
}

// Two readouts, then the file loses its last byte (head -c -1): the newest
// end record is cut short and the reader would take the first readout's.
// Neither the agent nor journrezip works on that directory; the rescue the
// texts name brings every document back, and the agent goes on from it.
TEST(JournfetchSignalTest, AnArchiveThatLostItsLastByteIsRefusedAndRescued) {
  SampleDeviceOptions o;
  o.documents = 20;
  TestDevice dev(o);
  TempDir dir;
  std::string archive = dir.File("a.zip"), copy = dir.File("copy.zip"), rescued = dir.File("rescued.zip");
  std::vector<std::string> first = Args(dev, archive);
  first.insert(first.end(), {"-zakresnum", "-odnumeru", "1", "-donumeru", "10"});
  ASSERT_EQ(testing::RunProgram("journfetch", first).exit_code, 0);
  ASSERT_EQ(testing::RunProgram("journfetch", Args(dev, archive)).exit_code, 0);
  ASSERT_EQ(
      RunTool("head -c -1 '" + archive + "' > '" + archive + ".cut' && mv '" + archive + ".cut' '" + archive + "'"), 0);
  std::string cut = ReadFileBytes(archive);

  ProcessResult agent = testing::RunProgram("journfetch", Args(dev, archive));
  EXPECT_EQ(agent.exit_code, 1) << agent.out;
  EXPECT_NE(agent.out.find("Błąd wykonania:  Archiwum " + archive + " jest uszkodzone: "), std::string::npos)
      << agent.out;
  EXPECT_NE(agent.out.find("journcheck -odzyskaj " + archive + " NOWE.zip\n"), std::string::npos) << agent.out;
  EXPECT_TRUE(ReadFileBytes(archive) == cut);
  EXPECT_FALSE(testing::FileExists(ArchiveFile::RecordPath(archive)));

  ProcessResult repack = testing::RunProgram("journrezip", {archive, copy});
  EXPECT_EQ(repack.exit_code, 1) << repack.out;
  EXPECT_NE(repack.out.find("Błąd wykonania:  Archiwum źródłowe " + archive + " jest uszkodzone: "), std::string::npos)
      << repack.out;
  EXPECT_FALSE(testing::FileExists(copy));
  EXPECT_TRUE(ReadFileBytes(archive) == cut);

  ProcessResult rescue = testing::RunProgram("journcheck", {"-odzyskaj", archive, rescued});
  EXPECT_EQ(rescue.exit_code, 0) << rescue.out;
  testing::Archive z = ReadArchive(rescued);
  ASSERT_TRUE(z.ok) << z.error;
  for (int i = 1; i <= 20; i++) {
    std::string doc = Format("EJ0/DOC/%08d.XML", i);
    const testing::Entry* e = z.Find(testing::EntryName(doc, 1));
    ASSERT_NE(e, nullptr) << doc;
    EXPECT_TRUE(e->data == dev.Read(doc)) << doc;
  }
  ProcessResult next = testing::RunProgram("journfetch", Args(dev, rescued));
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_NE(next.out.find("Plików do pobrania: 0,"), std::string::npos) << next.out;
}

#endif  // TRV_LARGE_TESTS

#ifdef TRV_LARGE_TESTS

TEST(JournfetchLargeTest, ManyKillsDuringLargeAppendingReadouts) {
  int unreadable = KillSoak(25, 150, 20261216);
  std::printf("kill rounds that left bytes past the search window: %d of 25\n", unreadable);
  EXPECT_GT(unreadable, 0) << "no kill reached the state the recovery record exists for";
}

// Figures: a device of 20,000 documents read into a new archive, then read
// again with nothing to download.
TEST(JournfetchLargeTest, TwentyThousandDocuments) {
  SampleDeviceOptions o;
  o.documents = 20000;
  auto t0 = std::chrono::steady_clock::now();
  TestDevice dev(o);
  auto t1 = std::chrono::steady_clock::now();
  TempDir dir;
  std::string archive = dir.File("a.zip");
  ProcessResult first = testing::RunProgram("journfetch", Args(dev, archive));
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_EQ(first.exit_code, 0) << first.out.substr(0, 2000);
  ProcessResult second = testing::RunProgram("journfetch", Args(dev, archive));
  auto t3 = std::chrono::steady_clock::now();
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_NE(second.out.find("Plików do pobrania: 0, Plików do pominięcia: 20006\n"), std::string::npos) << second.out;
  testing::Archive a = ReadArchive(archive);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.entries.size(), 20006u + 2);
  uint64_t bytes = 0;
  for (const auto& e : a.entries) bytes += e.data.size();
  auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("device generated in %lld ms; %zu entries, %llu bytes of files, archive %zu bytes\n", ms(t1 - t0),
              a.entries.size(), static_cast<unsigned long long>(bytes), ReadFileBytes(archive).size());
  std::printf("first readout (new archive): %lld ms\nsecond readout (nothing to download): %lld ms\n", ms(t2 - t1),
              ms(t3 - t2));
}

#else

// The Windows build, run under Wine against the same emulator, writes the
// same archive as the native build.
TEST(JournfetchWineTest, WindowsBuildWritesTheSameArchive) {
  std::string exe = std::string(TRV_SOURCE_DIR) + "/build-win/bin/journfetch.exe";
  if (!testing::FileExists(exe)) GTEST_SKIP() << "no Windows build at " << exe;
  SampleDeviceOptions o;
  o.documents = 20;
  o.old_layout = true;
  o.uniq = "ABC 123456789";
  o.dev_type = 20;
  TestDevice dev(o);
  TempDir dir;
  std::string native = dir.File("native.zip"), wine = dir.File("wine.zip");
  ASSERT_EQ(testing::RunProgram("journfetch", Args(dev, native)).exit_code, 0);
  std::vector<std::string> argv = {std::string(TRV_SOURCE_DIR) + "/scripts/wine-run.sh", exe};
  std::vector<std::string> args = Args(dev, "Z:" + wine);
  for (auto& a : args) argv.push_back(a);
  for (size_t i = 0; i < argv.size(); i++) {
    if (argv[i].rfind("Z:/", 0) == 0) {
      for (char& c : argv[i]) c = c == '/' ? '\\' : c;
    }
  }
  ProcessResult r;
  ASSERT_TRUE(RunProcess(argv, "", "", &r).ok());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  testing::Archive x = ReadArchive(native), y = ReadArchive(wine);
  ASSERT_TRUE(x.ok && y.ok) << x.error << y.error;
  ASSERT_EQ(x.Names(), y.Names());
  for (size_t i = 0; i < x.entries.size(); i++) {
    EXPECT_TRUE(x.entries[i].data == y.entries[i].data) << x.entries[i].name;
    EXPECT_EQ(x.entries[i].method, y.entries[i].method) << x.entries[i].name;
    EXPECT_EQ(x.entries[i].modified.ClockText(), y.entries[i].modified.ClockText()) << x.entries[i].name;
  }
}

#endif  // TRV_LARGE_TESTS

}  // namespace
}  // namespace trv
