// The archive's recovery record against every way it can be left behind:
// a record that outlived its readout's commit, records reached through other
// names of the archive, records beside a file that was replaced since, a
// torn append whose directory looks whole, and an empty archive left by a
// first readout.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <new>

#include "common/ctrlc-handler.h"
#include "readout/archive-file.h"
#include "tests/readout/readout-test-util.h"

namespace trv {
namespace {

using testing::Abandoned;
using testing::Archive;
using testing::FileExists;
using testing::LeaveKilledAppend;
using testing::Params;
using testing::ReadArchive;
using testing::ReadFileBytes;
using testing::RunReadout;
using testing::RunResult;
using testing::TempDir;
using testing::TestDevice;
using testing::WriteFileBytes;

const char kRestored[] = "Przywrócono plik archiwum do stanu sprzed nieukończonego odczytu";
const char kKept[] = "Zachowano dane dopisane przez ukończony odczyt";
const char kStale[] = "Usunięto nieaktualny plik odzyskiwania";

bool Has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

// The archive entry of a journal document of volume 1.
std::string Doc(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "EJ0/DOC/%08d.XML", i);
  return testing::EntryName(name, 1);
}

// Every entry of `before` is in `after` with the same bytes, except the
// metadata and the documents in `changed`, which are the device's now.
void ExpectKeeps(const Archive& before, const Archive& after, const TestDevice& dev,
                 const std::vector<int>& changed = {}) {
  ASSERT_TRUE(before.ok) << before.error;
  ASSERT_TRUE(after.ok) << after.error;
  for (const testing::Entry& e : before.entries) {
    if (e.name == "device.json" || e.name == "timestamps.json") continue;
    const testing::Entry* got = after.Find(e.name);
    ASSERT_NE(got, nullptr) << e.name;
    bool is_changed = false;
    for (int i : changed) is_changed |= e.name == Doc(i);
    if (!is_changed) {
      EXPECT_TRUE(got->data == e.data) << e.name;
    }
  }
  for (int i : changed) {
    char name[64];
    std::snprintf(name, sizeof name, "EJ0/DOC/%08d.XML", i);
    const testing::Entry* got = after.Find(Doc(i));
    ASSERT_NE(got, nullptr) << Doc(i);
    EXPECT_TRUE(got->data == dev.Read(name)) << Doc(i);
  }
}

// Fails the removal of recovery records, and their writing once `allow`
// records were written, as a scanner holding the new file open does.
class StuckRecordEnv : public testing::CaptureEnv {
 public:
  explicit StuckRecordEnv(bool fail_rewrite) : fail_rewrite_(fail_rewrite) {}
  Status RemoveFile(const std::string& p) override {
    if (IsRecord(p)) return Status::Error("remove " + p + ": Permission denied");
    return CaptureEnv::RemoveFile(p);
  }
  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    if (IsRecord(p) && m == OpenMode::kCreateTruncate && fail_rewrite_ && written_++ > 0) {
      return Status::Error("open " + p + ": Permission denied");
    }
    return CaptureEnv::OpenFile(p, m, f);
  }

 private:
  static bool IsRecord(const std::string& p) { return p.size() > 7 && p.compare(p.size() - 7, 7, ".odzysk") == 0; }
  bool fail_rewrite_;
  int written_ = 0;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void TearDown() override { SetInterruptedForTest(false); }

  static SampleDeviceOptions Docs(int n) {
    SampleDeviceOptions o;
    o.documents = n;
    return o;
  }
  // Changes `n` documents of the device so that the next readout appends them.
  static void Change(const TestDevice& dev, int n, int64_t mtime) {
    for (int i = 1; i <= n; i++) {
      char name[64];
      std::snprintf(name, sizeof name, "EJ0/DOC/%08d.XML", i);
      dev.Write(name, "changed " + std::to_string(mtime) + " " + std::string(300 + i, 'x'), mtime);
    }
  }
  TempDir out_;
};

// A record that cannot be removed after the archive's sync, on its own or
// together with its rewrite (as after a power loss between the two): the
// next readout keeps everything the committed one appended.
TEST_F(RecoveryTest, ARecordLeftAfterTheCommitNeverUndoesIt) {
  struct Case {
    const char* label;
    bool fail_rewrite;
  } cases[] = {{"rewritten with the committed length", false}, {"left with the old length", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice dev(Docs(20));
    std::string path = out_.File(std::string("a") + (c.fail_rewrite ? "1" : "2") + ".zip");
    ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
    Change(dev, 15, 1800000000);
    RunResult r;
    {
      StuckRecordEnv env(c.fail_rewrite);
      r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
    }
    EXPECT_TRUE(Has(r.log, "Nie można usunąć pliku "));
    if (c.fail_rewrite) {
      EXPECT_EQ(r.status.message().rfind("Archiwum zostało zapisane, ale nie można usunąć pliku ", 0), 0u)
          << r.status.message();
    } else {
      EXPECT_TRUE(r.status.ok()) << r.status.message();
    }
    ASSERT_TRUE(FileExists(ArchiveFile::RecordPath(path)));
    Archive committed = ReadArchive(path);
    ASSERT_TRUE(committed.ok) << committed.error;
    ExpectKeeps(committed, committed, dev, {1, 15});

    RunResult next = RunReadout(Params(dev, path));
    ASSERT_TRUE(next.status.ok()) << next.status.message();
    EXPECT_FALSE(Has(next.log, kRestored)) << next.log;
    EXPECT_EQ(Has(next.log, kKept), c.fail_rewrite) << next.log;
    EXPECT_TRUE(Has(next.out, "Plików do pobrania: 0")) << next.out;
    ExpectKeeps(committed, ReadArchive(path), dev);
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
  }
}

// One file, two names: a readout killed through one name is undone by the
// next readout through the other, and a later readout through the first
// name never undoes what came between.
TEST_F(RecoveryTest, OneArchiveReachedByTwoNamesHasOneRecovery) {
  struct Case {
    const char* label;
    bool symbolic;
  } cases[] = {{"symbolic link", true}, {"hard link", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string real = dir.File("real.zip"), link = dir.File("link.zip");
    TestDevice dev(Docs(12));
    ASSERT_TRUE(RunReadout(Params(dev, real)).status.ok());
    std::error_code ec;
    if (c.symbolic) {
      std::filesystem::create_symlink(testing::U8(real), testing::U8(link), ec);
    } else {
      std::filesystem::create_hard_link(testing::U8(real), testing::U8(link), ec);
    }
    if (ec) {
      std::printf("%s not available here: %s\n", c.label, ec.message().c_str());
      continue;
    }
    LeaveKilledAppend(link, 100000);
    Change(dev, 3, 1800000000);
    RunResult r = RunReadout(Params(dev, real));
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_TRUE(Has(r.log, kRestored)) << r.log;
    Archive committed = ReadArchive(real);
    ASSERT_TRUE(committed.ok) << committed.error;

    Change(dev, 1, 1800000100);
    r = RunReadout(Params(dev, link));
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_FALSE(Has(r.log, kRestored)) << r.log;
    ExpectKeeps(committed, ReadArchive(real), dev, {1, 2, 3});
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(link)));
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(real)));
  }
}

// A readout killed early, then the file replaced by another archive: a
// repacked copy or a backup, moved into place or copied over the old
// file's bytes. The replacement is never cut; the record is dropped.
TEST_F(RecoveryTest, ARecordIsNeverAppliedToAFileItWasNotWrittenFor) {
  struct Case {
    const char* label;
    bool first_readout;  // the killed readout was the archive's first
    bool rename;         // moved into place, not copied over
  } cases[] = {{"repacked copy moved into place", false, true},
               {"repacked copy written over the archive", false, false},
               {"backup moved over a new archive", true, true},
               {"backup written over a new archive", true, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice dev(Docs(12));
    std::string path = out_.File("a" + std::to_string(n) + ".zip");
    std::string other = out_.File("other" + std::to_string(n++) + ".zip");
    // The replacement: a whole archive of the same device, longer than
    // the length the record holds.
    ASSERT_TRUE(RunReadout(Params(dev, other)).status.ok());
    if (!c.first_readout) {
      ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
      Change(dev, 12, 1800000000);
      ASSERT_TRUE(RunReadout(Params(dev, other)).status.ok());
      LeaveKilledAppend(path, 36);
      ASSERT_GT(ReadFileBytes(other).size(), ReadFileBytes(path).size());
    } else {
      ArchiveFile* a = Abandoned();
      ArchiveFile::Failure failure;
      ASSERT_TRUE(a->Open(path, &failure).ok());
      ASSERT_TRUE(a->BeginWrite().ok());
      ASSERT_TRUE(a->file()->Write("PK\3\4partial", 11).ok());
      a->file()->Close().IgnoreError();
    }
    ASSERT_TRUE(FileExists(ArchiveFile::RecordPath(path)));
    std::string replacement = ReadFileBytes(other);
    if (c.rename) {
      ASSERT_TRUE(Env::Default()->RenameFile(other, path).ok());
    } else {
      WriteFileBytes(path, replacement);
    }
    Change(dev, 2, 1800000500);
    RunResult r = RunReadout(Params(dev, path));
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_FALSE(Has(r.log, kRestored)) << r.log;
    EXPECT_TRUE(Has(r.log, kStale) || Has(r.log, kKept)) << r.log;
    std::string now = ReadFileBytes(path);
    EXPECT_EQ(now.compare(0, replacement.size(), replacement), 0) << "the replacement is kept byte for byte";
    EXPECT_TRUE(ReadArchive(path).ok);
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
  }
}

// A power loss after the append's directory reached the disk but not all of
// its data: the directory looks whole over zeroed bytes, and the append is
// undone; with the data whole it is kept.
TEST_F(RecoveryTest, ATornAppendUnderAWholeDirectoryIsStillUndone) {
  for (bool zeroed : {true, false}) {
    SCOPED_TRACE(zeroed ? "data zeroed" : "data whole");
    TestDevice dev(Docs(12));
    std::string path = out_.File(zeroed ? "z.zip" : "w.zip");
    ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
    std::string before = ReadFileBytes(path);
    // The record exactly as the next readout writes it before appending.
    std::string record;
    {
      ArchiveFile* a = Abandoned();
      ArchiveFile::Failure failure;
      ASSERT_TRUE(a->Open(path, &failure).ok());
      ASSERT_TRUE(a->BeginWrite().ok());
      record = ReadFileBytes(ArchiveFile::RecordPath(path));
      a->file()->Close().IgnoreError();
    }
    Change(dev, 12, 1800000000);
    ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
    std::string appended = ReadFileBytes(path);
    ASSERT_GT(appended.size(), before.size() + 22);
    if (zeroed) {
      uint32_t dir_offset = 0;
      std::memcpy(&dir_offset, appended.data() + appended.size() - 6, 4);  // little-endian host
      ASSERT_GT(dir_offset, before.size());
      std::fill(appended.begin() + static_cast<long>(before.size()), appended.begin() + dir_offset, '\0');
      WriteFileBytes(path, appended);
    }
    WriteFileBytes(ArchiveFile::RecordPath(path), record);

    RunResult r = RunReadout(Params(dev, path));
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(Has(r.log, kRestored), zeroed) << r.log;
    EXPECT_EQ(Has(r.log, kKept), !zeroed) << r.log;
    std::string now = ReadFileBytes(path);
    EXPECT_EQ(now.compare(0, before.size(), before), 0);
    Archive a = ReadArchive(path);
    ASSERT_TRUE(a.ok) << a.error;
    ExpectKeeps(a, a, dev, {1, 12});
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
  }
}

// A first readout stopped between creating the archive and completing its
// record leaves an empty file: the next readout takes it as a new archive.
TEST_F(RecoveryTest, AnEmptyArchiveIsANewOne) {
  TestDevice dev(Docs(8));
  std::string path = out_.File("empty.zip");
  WriteFileBytes(path, "");
  RunResult r = RunReadout(Params(dev, path));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  Archive a = ReadArchive(path);
  ASSERT_TRUE(a.ok) << a.error;
  ExpectKeeps(a, a, dev, {1, 8});
  EXPECT_NE(a.Find("device.json"), nullptr);
}

}  // namespace
}  // namespace trv
