// journcheck as a process on Linux, where the file system holds what a
// Windows folder cannot: a pipe named like an archive (opening it for
// reading waits for a writer for ever), a dangling symbolic link, a file
// name that is not UTF-8; and a real Ctrl-C (SIGINT) in the middle of a
// long archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/readout/readout-test-util.h"
#include "tests/zip/zip_test_util.h"

extern char** environ;

namespace trv {
namespace {

using namespace trv::testing;
using zip::testing::Put16;
using zip::testing::Put32;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Starts a program with standard output going to the file `out` and
// standard error to the descriptor `err`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs journcheck; a run still going after a minute (a program waiting for
// ever) is killed and reported with exit code -1.
ProcessResult RunBounded(const std::vector<std::string>& args, const TempDir& io) {
  std::string out = io.File("out.txt"), err = io.File("err.txt");
  int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {ProgramPath("journcheck")};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = Spawn(argv, out, err_fd);
  close(err_fd);
  ProcessResult r;
  int status = 0;
  for (int waited = 0; pid > 0; waited += 10) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (waited >= 60000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  r.out = ReadFileBytes(out);
  r.err = ReadFileBytes(err);
  return r;
}

// An archive of one readout, written once for the tests of this file.
class JournCheckPosix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_ = new TestDevice();
    dir_ = new TempDir();
    archive_ = new std::string(ReadFileBytes(ReadoutInto(dir_->File("a.zip"))));
  }
  static void TearDownTestSuite() {
    delete archive_;
    delete dir_;
    delete device_;
  }
  static std::string ReadoutInto(const std::string& path) {
    RunResult r = RunReadout(Params(*device_, path));
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    return path;
  }

  static TestDevice* device_;
  static TempDir* dir_;
  static std::string* archive_;  // its bytes
};

TestDevice* JournCheckPosix::device_ = nullptr;
TempDir* JournCheckPosix::dir_ = nullptr;
std::string* JournCheckPosix::archive_ = nullptr;

TEST_F(JournCheckPosix, APipeNamedLikeAnArchiveIsNeverOpenedButCounted) {
  TempDir t, io;
  std::string good = t.File("dobre.zip"), pipe = t.File("potok.zip"), rescued = t.File("nowe.zip");
  WriteFileBytes(good, *archive_);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  const std::string skipped =
      pipe + ": NIESPRAWDZONE - to nie jest zwykły plik (potok, urządzenie lub gniazdo); pominięto go bez otwierania\n";

  ProcessResult named = RunBounded({pipe, good}, io);
  EXPECT_EQ(named.exit_code, 1) << named.out << named.err;
  EXPECT_TRUE(Contains(named.out, skipped)) << named.out;
  EXPECT_TRUE(Contains(named.out, good + ": nienaruszone - ")) << named.out;
  EXPECT_TRUE(Contains(named.out, "Podsumowanie: archiwów 2, nienaruszonych 1, uszkodzonych 0, niesprawdzonych 1\n"));

  ProcessResult folder = RunBounded({"-katalog", t.path()}, io);
  EXPECT_EQ(folder.exit_code, 1) << folder.out << folder.err;
  EXPECT_TRUE(Contains(folder.out, skipped)) << folder.out;
  EXPECT_TRUE(Contains(folder.out, "Podsumowanie: archiwów 2, nienaruszonych 1, uszkodzonych 0, niesprawdzonych 1\n"));
  EXPECT_TRUE(Contains(folder.err, "level=error msg=\"Archiwum niesprawdzone: to nie jest zwykły plik")) << folder.err;

  ProcessResult rescue = RunBounded({"-odzyskaj", pipe, rescued}, io);
  EXPECT_EQ(rescue.exit_code, 1) << rescue.out << rescue.err;
  EXPECT_EQ(rescue.out, "Błąd wykonania:  " + pipe +
                            ": to nie jest zwykły plik (potok, urządzenie lub gniazdo); pominięto go bez otwierania\n");
  EXPECT_FALSE(FileExists(rescued));
}

TEST_F(JournCheckPosix, ADanglingLinkInTheFolderIsCountedAndNamed) {
  TempDir t, io;
  std::string good = t.File("dobre.zip"), link = t.File("przeniesione.zip");
  WriteFileBytes(good, *archive_);
  ASSERT_EQ(symlink("/mnt/stary-dysk/przeniesione.zip", link.c_str()), 0);
  ProcessResult r = RunBounded({"-katalog", t.path()}, io);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, link + ": NIESPRAWDZONE - dowiązanie symboliczne do pliku, którego nie ma "
                                     "(/mnt/stary-dysk/przeniesione.zip)\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "Podsumowanie: archiwów 2, nienaruszonych 1, uszkodzonych 0, niesprawdzonych 1\n"));
}

TEST_F(JournCheckPosix, FileNamesThatAreNotUtf8ReadBackFromTheJsonReport) {
  if (!FileExists("/usr/bin/python3")) GTEST_SKIP() << "python3 reads the report";
  TempDir t, io;
  // Sorted as the folder is checked: byte order.
  const std::vector<std::string> names = {"a\\udcff.zip", "kasa-\xff\xfe-\xc5\x82.zip", "zwyk\xc5\x82\x61.zip"};
  for (const std::string& n : names) WriteFileBytes(t.File(n), *archive_);
  std::string json = io.File("raport.json");
  ProcessResult r = RunBounded({"-katalog", t.path(), "-json", json}, io);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Read as strict UTF-8; each name back to its bytes.
  static const char kScript[] =
      "import json, sys\n"
      "with open(sys.argv[1], encoding='utf-8') as f:\n"
      "    d = json.load(f)\n"
      "for a in d['archiwa']:\n"
      "    sys.stdout.buffer.write(a['plik'].encode('utf-8', 'surrogateescape') + b'\\n')\n";
  ProcessResult p;
  ASSERT_TRUE(RunProcess({"/usr/bin/python3", "-c", kScript, json}, "", "", &p).ok());
  ASSERT_EQ(p.exit_code, 0) << p.err;
  std::string expected;
  for (const std::string& n : names) expected += t.File(n) + "\n";
  EXPECT_EQ(p.out, expected);
}

// An archive of `n` stored entries whose CRC-32 does not match their data:
// the scan reads each, finds it damaged and logs it at debug level.
std::string DamagedEntries(int n) {
  std::string b;
  for (int i = 0; i < n; ++i) {
    std::string name = "EJ0/DOC/" + std::to_string(100000 + i) + ".XML";
    Put32(&b, zip::kFileHeaderSignature);
    Put16(&b, 20), Put16(&b, 0), Put16(&b, 0), Put16(&b, 0), Put16(&b, 0x4e21);
    Put32(&b, 0xdeadbeef), Put32(&b, 10), Put32(&b, 10);
    Put16(&b, static_cast<uint16_t>(name.size())), Put16(&b, 0);
    b += name + "0123456789";
  }
  return b;
}

// A real Ctrl-C while one long archive is read. The check's log goes to a
// pipe that the test stops reading once the scan has begun, so that the
// scan waits in one of its log lines, deep inside the archive, when the
// signal comes; then the pipe is drained.
TEST(JournCheckInterrupt, CtrlCEndsTheCheckInsideALongArchive) {
  constexpr int kEntries = 20000;
  const std::string kScanned = "msg=\"Uszkodzony wpis wg nagłówka lokalnego\"";
  TempDir dir, io;
  std::string archive = dir.File("dlugie.zip"), out = io.File("out.txt");
  WriteFileBytes(archive, DamagedEntries(kEntries));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = Spawn({ProgramPath("journcheck"), "-poziomlogu", "debug", archive}, out, fds[1]);
  close(fds[1]);
  ASSERT_GT(pid, 0);
  std::string log;
  char buf[4096];
  auto read_some = [&] {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) log.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  while (!Contains(log, kScanned) && read_some()) {
  }
  ASSERT_TRUE(Contains(log, kScanned)) << log;
  kill(pid, SIGINT);
  while (read_some()) {
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFileBytes(out),
            "Naciśnięto Ctrl-C, proszę czekać ....\nBłąd wykonania:  Przerwano na życzenie użytkownika\n");
  size_t scanned = 0;
  for (size_t at = log.find(kScanned); at != std::string::npos; at = log.find(kScanned, at + 1)) ++scanned;
  EXPECT_LT(scanned, static_cast<size_t>(kEntries)) << "the scan went on to the archive's end";
  EXPECT_TRUE(Contains(log, "msg=\"Exit code: 1\"")) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

}  // namespace
}  // namespace trv
