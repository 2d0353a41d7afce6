// A real Ctrl-C (SIGINT) while journrezip copies a long entry: the entry is
// finished, the temporary file removed, an existing target left as it was,
// exit code 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/repack/repack_test_util.h"

extern char** environ;

namespace trv::repack {
namespace {

using trv::testing::ReadFileBytes;
using trv::testing::TempDir;
using trv::testing::WriteFileBytes;
using zip::testing::Put16;
using zip::testing::Put32;

constexpr uint32_t kBigSize = 24u << 20;

// An archive whose first entry is `size` stored bytes that hardly compress,
// with a wrong CRC-32 in the directory (so that the end of its copy shows in
// the log), and whose second entry uses a method the reader lacks (so that
// opening it would show too). Written in pieces, never held whole.
void WriteSource(const std::string& path, uint32_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  auto local = [&](const std::string& name, uint16_t method, uint32_t n) {
    std::string h;
    Put32(&h, zip::kFileHeaderSignature);
    Put16(&h, 20), Put16(&h, 0), Put16(&h, method), Put16(&h, 0), Put16(&h, 0x4e21);
    Put32(&h, 0), Put32(&h, n), Put32(&h, n);
    Put16(&h, static_cast<uint16_t>(name.size())), Put16(&h, 0);
    h += name;
    fwrite(h.data(), 1, h.size(), f);
  };
  local("big.bin", 0, size);
  std::vector<uint32_t> block(1 << 16);
  uint32_t x = 2463534242u;
  for (uint32_t done = 0; done < size; done += block.size() * 4) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      w = x;
    }
    fwrite(block.data(), 1, std::min<size_t>(block.size() * 4, size - done), f);
  }
  uint32_t second = 30 + 7 + size;
  local("bz.bin", 12, 4);
  fwrite("BZh9", 1, 4, f);
  std::string dir;
  auto central = [&](const std::string& name, uint16_t method, uint32_t n, uint32_t offset) {
    Put32(&dir, zip::kDirectoryHeaderSignature);
    Put16(&dir, 20), Put16(&dir, 20), Put16(&dir, 0), Put16(&dir, method), Put16(&dir, 0), Put16(&dir, 0x4e21);
    Put32(&dir, 0xdeadbeef), Put32(&dir, n), Put32(&dir, n);
    Put16(&dir, static_cast<uint16_t>(name.size())), Put16(&dir, 0), Put16(&dir, 0);
    Put32(&dir, 0), Put32(&dir, 0), Put32(&dir, offset);
    dir += name;
  };
  central("big.bin", 0, size, 0);
  central("bz.bin", 12, 4, second);
  uint32_t dir_at = second + 30 + 6 + 4;
  dir += zip::testing::EndRecord(2, static_cast<uint32_t>(dir.size()), dir_at);
  fwrite(dir.data(), 1, dir.size(), f);
  fclose(f);
}

// Starts the program with standard output and error going to files.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits until a temporary file beside the target holds at least `bytes`.
bool WaitForTemporary(const std::string& dir, uint64_t bytes) {
  for (int i = 0; i < 2000; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::error_code ec;
      if (e.path().extension() == ".tmp" && std::filesystem::file_size(e.path(), ec) >= bytes) return true;
    }
    usleep(5000);
  }
  return false;
}

TEST(RepackInterrupt, CtrlCFinishesTheEntryAndRemovesTheCopy) {
  TempDir dir, io;  // the archives; what the program prints
  std::string src = dir.File("src.zip"), tgt = dir.File("t.zip");
  WriteSource(src, kBigSize);
  const std::string old = testing::NewArchive({{"stary.txt", "poprzednia kopia", 1500000000}});
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing target" : "no target");
    if (existing) WriteFileBytes(tgt, old);
    std::string out = io.File("out.txt"), err = io.File("err.txt");
    pid_t pid = Spawn({trv::testing::ProgramPath("journrezip"), "-nadpisz", "-poziomlogu", "info", src, tgt}, out, err);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForTemporary(dir.path(), 1 << 20)) << ReadFileBytes(err);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string printed = ReadFileBytes(out);
    EXPECT_EQ(printed, "Odczytuję zawartość pliku archiwum: " + src +
                           "\nNaciśnięto Ctrl-C, proszę czekać ....\n"
                           "Błąd wykonania:  Przerwano na życzenie użytkownika\n");
    std::string log = ReadFileBytes(err);
    // The entry in progress was read to its end (its bad checksum shows
    // there); the next one was never opened; no summary.
    EXPECT_NE(log.find("msg=\"Dane pobrania\" filename=big.bin sizeExpected=" + std::to_string(kBigSize) +
                       " sizeWritten=" + std::to_string(kBigSize) + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("bz.bin"), std::string::npos) << log;
    EXPECT_EQ(log.find("Zakończono"), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"Exit code: 1\""), std::string::npos) << log;
    std::vector<std::string> names = {"src.zip"};
    if (existing) names.push_back("t.zip");
    EXPECT_EQ(testing::FolderNames(dir.path()), names);
    if (existing) {
      EXPECT_EQ(ReadFileBytes(tgt), old);
    }
  }
}

}  // namespace
}  // namespace trv::repack
