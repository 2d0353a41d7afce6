// ProcessZIP against a file system that fails where a real one can: a full
// disk, a failed sync, a refused rename, an interruption in mid-copy. In
// every case the temporary file goes and an existing target stays as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "repack/zip-handler.h"
#include "tests/repack/repack_test_util.h"
#include "tests/support/fault-env.h"

namespace trv::repack {
namespace {

using trv::testing::ReadFileBytes;
using trv::testing::TempDir;
using trv::testing::WriteFileBytes;
using namespace repack::testing;

bool IsTemporary(const std::string& path) { return path.size() > 4 && path.substr(path.size() - 4) == ".tmp"; }

// A file that passes everything on, but can run out of room or fail to sync.
class FaultyFile : public FileWrapper {
 public:
  FaultyFile(std::unique_ptr<File> f, int64_t room, bool fail_sync)
      : FileWrapper(std::move(f)), room_(room), fail_sync_(fail_sync) {}
  Status Write(const void* b, size_t n) override {
    if (room_ >= 0 && static_cast<int64_t>(n) > room_) return Status::Error("write: No space left on device");
    if (room_ >= 0) room_ -= static_cast<int64_t>(n);
    return FileWrapper::Write(b, n);
  }
  Status Sync() override { return fail_sync_ ? Status::Error("sync: Input/output error") : FileWrapper::Sync(); }

 private:
  int64_t room_;
  bool fail_sync_;
};

// A source file whose reads raise the interruption flag after some bytes,
// as a Ctrl-C in the middle of an entry would.
class InterruptingFile : public FaultyFile {
 public:
  InterruptingFile(std::unique_ptr<File> f, uint64_t from, uint64_t to)
      : FaultyFile(std::move(f), -1, false), from_(from), to_(to) {}
  Status ReadAt(uint64_t o, void* b, size_t n, size_t* got) override {
    if (o >= from_ && o < to_) SetInterruptedForTest(true);
    return FaultyFile::ReadAt(o, b, n, got);
  }

 private:
  uint64_t from_, to_;
};

class FaultEnv : public trv::testing::CaptureEnv {
 public:
  int64_t room = -1;  // bytes the temporary file may take; -1: no limit
  bool fail_sync = false;
  bool fail_rename = false;
  int64_t interrupt_from = -1, interrupt_to = -1;  // source reads here raise the flag
  std::vector<std::string> temporaries;

  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    Status s = CaptureEnv::OpenFile(p, m, f);
    if (!s.ok()) return s;
    if (IsTemporary(p)) {
      temporaries.push_back(p);
      *f = std::make_unique<FaultyFile>(std::move(*f), room, fail_sync);
    } else if (m == OpenMode::kRead && interrupt_from >= 0) {
      *f = std::make_unique<InterruptingFile>(std::move(*f), static_cast<uint64_t>(interrupt_from),
                                              static_cast<uint64_t>(interrupt_to));
    }
    return s;
  }
  Status RenameFile(const std::string& a, const std::string& b) override {
    if (fail_rename) return Status::Error("rename " + a + " " + b + ": Permission denied");
    return CaptureEnv::RenameFile(a, b);
  }
  Status RenameNoReplace(const std::string& a, const std::string& b) override {
    if (fail_rename) return Status::Error("rename " + a + " " + b + ": Permission denied");
    return CaptureEnv::RenameNoReplace(a, b);
  }
};

// Runs `at_create` once, when the copy's temporary file is created: the
// moment from which the target is no longer looked at before the rename.
class CreateHookEnv : public trv::testing::CaptureEnv {
 public:
  explicit CreateHookEnv(std::function<void()> at_create) : at_create_(std::move(at_create)) {}
  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    Status s = CaptureEnv::OpenFile(p, m, f);
    if (s.ok() && IsTemporary(p) && m == OpenMode::kCreateExclusive && at_create_) {
      auto run = std::move(at_create_);
      at_create_ = nullptr;
      run();
    }
    return s;
  }

 private:
  std::function<void()> at_create_;
};

class ProcessZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetInterruptedForTest(false);
    Logger::Get().SetLevel(Level::kInfo);
    Logger::Get().SetOutputForTest([this](const std::string& line) { log_ += line; });
    src_ = dir_.File("src.zip");
    tgt_ = dir_.File("t.zip");
  }
  void TearDown() override {
    Logger::Get().SetOutputForTest(nullptr);
    SetInterruptedForTest(false);
  }

  // Runs the copy; checks that no temporary file is left and that the
  // source did not change.
  Status Run(bool overwrite) {
    std::string before = ReadFileBytes(src_);
    Status s = ProcessZIP(src_, tgt_, overwrite, false);
    for (const auto& t : env_.temporaries) EXPECT_FALSE(trv::testing::FileExists(t)) << t;
    EXPECT_EQ(ReadFileBytes(src_), before);
    return s;
  }

  TempDir dir_;
  FaultEnv env_;
  ScopedDefaultEnv use_env_{&env_};
  std::string src_, tgt_, log_;
  const std::string old_ = NewArchive({{"stary.txt", "poprzednia kopia", 1500000000}});
};

TEST_F(ProcessZipTest, FullDiskKeepsTheOldTarget) {
  WriteFileBytes(src_, NewArchive({{"a.txt", TextBytes(300000, 1), 1500000000}, {"b.txt", "b", 1500000000}}));
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing target" : "no target");
    if (existing) {
      WriteFileBytes(tgt_, old_);
    } else {
      Env::Default()->RemoveFile(tgt_).IgnoreError();
    }
    env_.room = 3000;
    log_.clear();
    Status s = Run(true);
    EXPECT_EQ(s.message(), "Zapis archiwum nie powiódł się:  write: No space left on device\n");
    EXPECT_NE(log_.find("level=warning msg=\"Dane pobrania\" filename=a.txt sizeExpected=300000 sizeWritten="),
              std::string::npos)
        << log_;
    EXPECT_NE(log_.find("level=error msg=\"Zapis archiwum nie powiódł się\" error=\"write: No space left on device\" "
                        "filename=" +
                        FormatLogValue(tgt_) + "\n"),
              std::string::npos)
        << log_;
    EXPECT_EQ(log_.find("Zakończono"), std::string::npos);
    EXPECT_EQ(trv::testing::FileExists(tgt_), existing);
    if (existing) {
      EXPECT_EQ(ReadFileBytes(tgt_), old_);
    }
  }
}

TEST_F(ProcessZipTest, FailedSyncKeepsTheOldTarget) {
  WriteFileBytes(src_, NewArchive({{"a.txt", "a", 1500000000}}));
  WriteFileBytes(tgt_, old_);
  env_.fail_sync = true;
  Status s = Run(true);
  EXPECT_EQ(s.message(), "Zapis archiwum nie powiódł się:  sync: Input/output error\n");
  EXPECT_EQ(ReadFileBytes(tgt_), old_);
}

TEST_F(ProcessZipTest, RefusedRenameOverAnExistingTarget) {
  WriteFileBytes(src_, NewArchive({{"a.txt", "a", 1500000000}}));
  WriteFileBytes(tgt_, old_);
  env_.fail_rename = true;
  Status s = Run(true);
  EXPECT_EQ(s.message().find("rename "), 0u) << s.message();
  EXPECT_NE(log_.find("level=warning msg=" + FormatLogValue("Failed to remove file: " + tgt_)), std::string::npos)
      << log_;
  EXPECT_EQ(ReadFileBytes(tgt_), old_);
}

TEST_F(ProcessZipTest, RefusedRenameWithoutATarget) {
  WriteFileBytes(src_, NewArchive({{"a.txt", "a", 1500000000}}));
  env_.fail_rename = true;
  Status s = Run(false);
  EXPECT_EQ(s.message().find("Zapis archiwum nie powiódł się:  rename "), 0u) << s.message();
  EXPECT_FALSE(trv::testing::FileExists(tgt_));
}

TEST_F(ProcessZipTest, FolderAsTargetIsNotReplaced) {
  WriteFileBytes(src_, NewArchive({{"a.txt", "a", 1500000000}}));
  ASSERT_TRUE(Env::Default()->CreateDir(tgt_).ok());
  Status s = Run(true);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(log_.find("level=warning msg=" + FormatLogValue("Failed to remove file: " + tgt_)), std::string::npos)
      << log_;
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"src.zip", "t.zip"}));
}

TEST_F(ProcessZipTest, InterruptionBeforeTheFirstEntry) {
  WriteFileBytes(src_, NewArchive({{"a.txt", "a", 1500000000}}));
  WriteFileBytes(tgt_, old_);
  SetInterruptedForTest(true);
  Status s = Run(true);
  EXPECT_EQ(s.message(), "Przerwano na życzenie użytkownika");
  EXPECT_EQ(ReadFileBytes(tgt_), old_);
  EXPECT_EQ(log_, "");  // no summary
  EXPECT_EQ(env_.out(), "Odczytuję zawartość pliku archiwum: " + src_ + "\n");
}

// The flag rises while the first entry is read: that entry is copied to its
// end (its bad checksum shows only there), the next one is never opened.
TEST_F(ProcessZipTest, InterruptionInsideAnEntryFinishesIt) {
  using zip::testing::RawEntry;
  const std::string data = TextBytes(500000, 2);
  WriteFileBytes(src_, zip::testing::BuildZip({RawEntry{.name = "big.bin", .data = data, .crc = 1},
                                               RawEntry{.name = "bz.bin", .data = "BZh9", .method = 12}}));
  env_.interrupt_from = 100000;  // inside big.bin's data, not the directory
  env_.interrupt_to = 400000;
  Status s = Run(true);
  EXPECT_EQ(s.message(), "Przerwano na życzenie użytkownika");
  EXPECT_NE(log_.find("msg=\"Dane pobrania\" filename=big.bin sizeExpected=500000 sizeWritten=500000\n"),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("bz.bin"), std::string::npos) << log_;
  EXPECT_FALSE(trv::testing::FileExists(tgt_));
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"src.zip"});
}

// A file that appears at the target while the copy is written (a first
// readout's new archive, another copy) is never replaced: without an
// existing target at the start, the copy takes only a free name.
TEST(ProcessZipRace, ATargetThatAppearsDuringTheCopyIsKept) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "-nadpisz" : "without -nadpisz");
    TempDir dir;
    std::string src = dir.File("src.zip"), tgt = dir.File("t.zip");
    WriteFileBytes(src, NewArchive({{"a.txt", TextBytes(3000, 1), 1500000000}}));
    const std::string appeared = NewArchive({{"odczyt.txt", "archiwum odczytu", 1500000000}});
    CreateHookEnv env([&] { WriteFileBytes(tgt, appeared); });
    ScopedDefaultEnv use(&env);
    Status s = ProcessZIP(src, tgt, overwrite, false);
    EXPECT_EQ(s.message(), "Plik docelowy " + tgt +
                               " pojawił się w trakcie kopiowania i pozostawiono go bez zmian; kopii nie zapisano");
    EXPECT_EQ(ReadFileBytes(tgt), appeared);
    EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"src.zip", "t.zip"}));
  }
}

// The temporary files of killed copies for the same target are removed;
// one that a running copy holds, and names of other patterns, stay.
TEST(ProcessZipRace, LeftoversOfKilledCopiesAreRemoved) {
  TempDir dir;
  std::string src = dir.File("src.zip"), tgt = dir.File("t.zip");
  WriteFileBytes(src, NewArchive({{"a.txt", TextBytes(3000, 1), 1500000000}}));
  const std::vector<std::string> stale = {"t.zip.0badc0de.tmp", "t.zip.00000000.tmp"};
  // Names of files the programs never write (upper-case digits differ
  // from the stale names also where letter case does not count).
  const std::vector<std::string> other = {"t.zip.ABCDEF12.tmp", "t.zip.0badc0de.tmp.bak", "u.zip.0badc0de.tmp",
                                          "t.zip.0badc0d.tmp"};
  for (const auto& n : stale) WriteFileBytes(dir.File(n), "kopia przerwana");
  for (const auto& n : other) WriteFileBytes(dir.File(n), "cudzy plik");
  std::string running = dir.File("t.zip.12345678.tmp");
  std::unique_ptr<File> held;
  ASSERT_TRUE(Env::Default()->OpenFile(running, OpenMode::kCreateExclusive, &held).ok());
  bool locked = false;
  ASSERT_TRUE(held->TryLockExclusive(&locked).ok());
  ASSERT_TRUE(locked);
  std::string log;
  Logger::Get().SetLevel(Level::kInfo);
  Logger::Get().SetOutputForTest([&log](const std::string& line) { log += line; });
  trv::testing::CaptureEnv env;
  ScopedDefaultEnv use(&env);
  Status s = ProcessZIP(src, tgt, false, false);
  Logger::Get().SetOutputForTest(nullptr);
  ASSERT_TRUE(s.ok()) << s.message();
  for (const auto& n : stale) {
    EXPECT_FALSE(trv::testing::FileExists(dir.File(n))) << n;
    EXPECT_NE(log.find("msg=\"Usunięto pozostałość przerwanego zapisu\" filename=" + FormatLogValue(dir.File(n))),
              std::string::npos)
        << log;
  }
  for (const auto& n : other) EXPECT_EQ(ReadFileBytes(dir.File(n)), "cudzy plik") << n;
  EXPECT_TRUE(trv::testing::FileExists(running));
  held->Close().IgnoreError();
}

// A read of the source that fails once, at any of the reads the copy
// makes: no damage of the archive, so never copied raw as damage. The copy
// fails saying it is a read error, and writes nothing: no target (an
// existing one left byte for byte), no temporary file.
TEST(ProcessZipReadError, AOneOffReadErrorOfTheSourceFailsTheCopy) {
  TempDir dir;
  std::string src = dir.File("src.zip"), tgt = dir.File("t.zip");
  WriteFileBytes(src, NewArchive({{"a.txt", TextBytes(200000, 1), 1500000000},
                                  {"b.txt", TextBytes(70000, 2), 1500000000},
                                  {"c.txt", "c", 1500000000}}));
  const std::string old = NewArchive({{"stary.txt", "poprzednia kopia", 1500000000}});
  Logger::Get().SetLevel(Level::kInfo);
  Logger::Get().SetOutputForTest([](const std::string&) {});
  trv::testing::FaultPlan count;
  count.calls = trv::testing::kCallRead;
  count.on = [&](const std::string& p) { return p == src; };
  int reads = 0;
  {
    trv::testing::FaultEnv env(count);
    ScopedDefaultEnv use(&env);
    ASSERT_TRUE(ProcessZIP(src, tgt, false, false).ok());
    reads = env.counted();
  }
  ASSERT_GE(reads, 4);
  for (bool existing : {false, true}) {
    for (int at = 1; at <= reads; at++) {
      SCOPED_TRACE((existing ? "-nadpisz over a target, read " : "new target, read ") + std::to_string(at));
      if (existing) {
        WriteFileBytes(tgt, old);
      } else {
        Env::Default()->RemoveFile(tgt).IgnoreError();
      }
      trv::testing::FaultPlan plan = count;
      plan.fault = trv::testing::Fault::kError;
      plan.at = at;
      trv::testing::FaultEnv env(plan);
      ScopedDefaultEnv use(&env);
      Status s = ProcessZIP(src, tgt, existing, false);
      ASSERT_TRUE(env.met());
      EXPECT_EQ(s.message().rfind("Błąd odczytu archiwum źródłowego " + src + ": read ", 0), 0u) << s.message();
      EXPECT_EQ(s.message().find("uszkodzone"), std::string::npos) << s.message();
      EXPECT_EQ(trv::testing::FileExists(tgt), existing);
      if (existing) {
        EXPECT_EQ(ReadFileBytes(tgt), old);
      }
      std::vector<std::string> names = FolderNames(dir.path());
      EXPECT_EQ(names.size(), existing ? 2u : 1u) << "no temporary file left";
    }
  }
  Logger::Get().SetOutputForTest(nullptr);
}

// The folder cannot be synced after the copy took the target's name: the
// copy is whole in place, the run says that its name may not survive a
// power loss, naming the folder, and fails.
TEST(ProcessZipFolderSync, AFolderThatCannotBeSyncedAfterTheRenameFailsTheCopy) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "-nadpisz over a target" : "new target");
    TempDir dir;
    std::string src = dir.File("src.zip"), tgt = dir.File("t.zip");
    const std::string archive = NewArchive({{"a.txt", TextBytes(3000, 1), 1500000000}});
    WriteFileBytes(src, archive);
    if (overwrite) WriteFileBytes(tgt, NewArchive({{"stary.txt", "poprzednia kopia", 1500000000}}));
    std::string log;
    Logger::Get().SetLevel(Level::kInfo);
    Logger::Get().SetOutputForTest([&log](const std::string& line) { log += line; });
    trv::testing::FaultPlan plan;
    plan.fault = trv::testing::Fault::kError;
    plan.calls = trv::testing::kCallSyncDir;
    plan.at = 1;
    trv::testing::FaultEnv env(plan);
    Status s;
    {
      ScopedDefaultEnv use(&env);
      s = ProcessZIP(src, tgt, overwrite, false);
    }
    Logger::Get().SetOutputForTest(nullptr);
    ASSERT_TRUE(env.met());
    EXPECT_EQ(
        s.message().rfind(
            "Plik " + tgt + " zapisano w całości, ale nie można zapisać na dysku zmian w katalogu " + dir.path(), 0),
        0u)
        << s.message();
    EXPECT_NE(log.find("level=warning"), std::string::npos) << log;
    EXPECT_NE(log.find("folder=" + FormatLogValue(dir.path())), std::string::npos) << log;
    std::string copied = ReadFileBytes(tgt);
    zip::StringReaderAt at2(&copied);
    auto r = zip::NewReader(&at2, static_cast<int64_t>(copied.size()));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value()->files().size(), 1u);
    EXPECT_EQ(r.value()->files()[0].name(), "a.txt");
  }
}

}  // namespace
}  // namespace trv::repack
