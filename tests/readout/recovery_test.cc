// The archive's recovery record against every way it can be left behind:
// a record that outlived its readout's commit, records reached through other
// names of the archive, records beside a file that was replaced since, a
// torn append whose directory looks whole, and an empty archive left by a
// first readout.
#include "readout/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <random>

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "fsp/fsp-packet.h"
#include "readout/archive-file.h"
#include "tests/readout/readout-test-util.h"
#include "tests/support/fault-env.h"
#include "zip/reader.h"
#include "zip/scan.h"

namespace trv {
namespace {

using testing::Abandoned;
using testing::Archive;
using testing::FileExists;
using testing::LeaveKilledAppend;
using testing::LeaveKilledFirstReadout;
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
const char kLeftover[] = "Usunięto pozostałość nieukończonego pierwszego odczytu archiwum";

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
      ASSERT_TRUE(FileExists(ArchiveFile::RecordPath(path)));
    } else {
      LeaveKilledFirstReadout(path);
      // A new archive has no record: the killed run left only its own file.
      ASSERT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
      ASSERT_FALSE(FileExists(path));
      ASSERT_TRUE(FileExists(ArchiveFile::NewArchivePath(path)));
    }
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
    if (c.first_readout) {
      EXPECT_TRUE(Has(r.log, kLeftover)) << r.log;
    } else {
      EXPECT_TRUE(Has(r.log, kStale) || Has(r.log, kKept)) << r.log;
    }
    std::string now = ReadFileBytes(path);
    EXPECT_EQ(now.compare(0, replacement.size(), replacement), 0) << "the replacement is kept byte for byte";
    EXPECT_TRUE(ReadArchive(path).ok);
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
    EXPECT_FALSE(FileExists(ArchiveFile::NewArchivePath(path)));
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

// --- Files that later sit where a killed readout wrote ---

// The names an archive's directory lists (its entries are not read).
std::vector<std::string> ListedNames(const std::string& bytes) {
  std::vector<std::string> out;
  zip::StringReaderAt at(&bytes);
  auto r = zip::NewReader(&at, static_cast<int64_t>(bytes.size()));
  if (!r.ok()) return out;
  for (const zip::File& f : r.value()->files()) out.emplace_back(f.name());
  return out;
}

bool Lists(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The archive with two bytes of the largest entry's data flipped (of the
// entries from `from` on): its directory reads whole, that entry does not.
std::string DamageLargestEntry(const std::string& bytes, int64_t from = 0) {
  std::string out = bytes;
  zip::StringReaderAt at(&bytes);
  auto r = zip::NewReader(&at, static_cast<int64_t>(bytes.size()));
  if (!r.ok()) return out;
  const zip::File* largest = nullptr;
  for (const zip::File& f : r.value()->files()) {
    if (f.header_offset() < from) continue;
    if (!largest || f.compressed_size() > largest->compressed_size()) largest = &f;
  }
  if (!largest) return out;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + largest->header_offset();
  size_t data = static_cast<size_t>(largest->header_offset()) + 30 + (p[26] | p[27] << 8) + (p[28] | p[29] << 8);
  size_t mid = data + static_cast<size_t>(largest->compressed_size() / 2);
  out[mid] = static_cast<char>(out[mid] ^ 0x5a);
  out[mid + 1] = static_cast<char>(out[mid + 1] ^ 0xa5);
  return out;
}

// The archive given a ZIP comment, as `zip -z` gives it one.
std::string WithComment(const std::string& bytes, const std::string& comment) {
  std::string out = bytes;
  out[out.size() - 2] = static_cast<char>(comment.size() & 0xff);
  out[out.size() - 1] = static_cast<char>(comment.size() >> 8);
  return out + comment;
}

void RemoveFile(const std::string& path) { ASSERT_TRUE(Env::Default()->RemoveFile(path).ok()) << path; }

// The side files of an archive in its folder.
std::vector<std::string> SideFiles(const std::string& dir, const std::string& base) {
  std::vector<std::string> names, out;
  Env::Default()->ListDir(dir, &names).IgnoreError();
  for (const std::string& n : names) {
    if (n.rfind(base + ".", 0) == 0 && n.size() > 9 && n.compare(n.size() - 9, 9, ".odlozone") == 0) {
      out.push_back(dir + Env::Default()->PathSeparator() + n);
    }
  }
  return out;
}

uint64_t TestFnv1a(const std::string& bytes, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string LE64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; i++) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A recovery record exactly as an older version wrote it: version 1 (old
// length and the new-archive flag) or version 2 (with the file's identity
// and the checksum of the bytes before the length, here of an empty tail).
std::string OlderRecord(int version, uint64_t length, bool was_new, const FileId& id) {
  std::string r = version == 1 ? "TRVODZ1\n" : "TRVODZ2\n";
  r += LE64(length);
  if (version == 1) {
    r += static_cast<char>(was_new ? 1 : 0);
  } else {
    r += static_cast<char>((was_new ? 1 : 0) | 2);
    r += LE64(id.volume) + LE64(id.index);
    r += LE64(TestFnv1a(std::string(), TestFnv1a(LE64(length))));
  }
  return r + LE64(TestFnv1a(r));
}

// A first readout killed while writing, then a backup put where the archive
// was to be, then documents 1-19 rotated out of the device's memory: the
// next readout keeps the backup whole, whatever it looks like, and adds
// only what the device has that it lacks.
TEST_F(RecoveryTest, AFileLaterPutWhereAKilledFirstReadoutWroteIsNeverWiped) {
  struct Case {
    const char* label;
    bool comment;  // given a ZIP comment
    bool damage;   // one entry does not read back whole
    bool remove;   // put in place by rm and cp, not copied over
  } cases[] = {{"a complete backup with a ZIP comment copied over it", true, false, false},
               {"a backup with a damaged entry copied over it", false, true, false},
               {"a backup with a damaged entry put in place by rm and cp", false, true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice dev(Docs(38));
    std::string backup = out_.File("backup" + std::to_string(n) + ".zip");
    std::string path = out_.File("first" + std::to_string(n++) + ".zip");
    ASSERT_TRUE(RunReadout(Params(dev, backup)).status.ok());
    std::string placed = ReadFileBytes(backup);
    if (c.comment) placed = WithComment(placed, "kopia z 2026-12-01");
    if (c.damage) placed = DamageLargestEntry(placed);
    ASSERT_TRUE(Lists(ListedNames(placed), Doc(38)));

    LeaveKilledFirstReadout(path);
    if (c.remove && FileExists(path)) RemoveFile(path);
    WriteFileBytes(path, placed);
    for (int i = 1; i <= 19; i++) dev.Remove(Format("EJ0/DOC/%08d.XML", i));

    RunResult r = RunReadout(Params(dev, path));
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_FALSE(Has(r.log, kRestored)) << r.log;
    std::string now = ReadFileBytes(path);
    ASSERT_GE(now.size(), placed.size());
    EXPECT_EQ(now.compare(0, placed.size(), placed), 0) << "the backup is kept byte for byte";
    std::vector<std::string> names = ListedNames(now);
    for (int i = 1; i <= 38; i++) EXPECT_TRUE(Lists(names, Doc(i))) << Doc(i);
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
    EXPECT_FALSE(FileExists(ArchiveFile::NewArchivePath(path)));
  }
}

// Records of older versions beside an archive that is not what they were
// written for: a first readout's record (its checksum covers no bytes)
// under the archive's name or under another archive's name with this
// file's identity (another archive deleted, its number given to this file),
// and a version 1 record without identity or checksum. None cuts a byte.
TEST_F(RecoveryTest, AnOlderVersionsRecordNeverCutsAFile) {
  struct Case {
    const char* label;
    int version;
    bool was_new;
    bool own_name;  // else under another archive's name
    bool junk;      // bytes after the archive's end record
  } cases[] = {{"a first readout's version 2 record of a deleted archive, same file number", 2, true, false, false},
               {"a first readout's version 2 record under the archive's name", 2, true, true, false},
               {"a first readout's version 1 record under the archive's name", 1, true, true, false},
               {"an appending version 1 record with bytes past its length", 1, false, true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TestDevice dev(Docs(12));
    std::string path = dir.File("z" + std::to_string(n++) + ".zip");
    ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
    std::string placed = DamageLargestEntry(ReadFileBytes(path));
    uint64_t length = placed.size();
    if (c.junk) placed += std::string(300, 'J');
    WriteFileBytes(path, placed);
    FileId id;
    ASSERT_TRUE(Env::Default()->GetFileId(path, &id).ok());
    std::string record_path = c.own_name ? ArchiveFile::RecordPath(path) : dir.File("deleted.zip.odzysk");
    WriteFileBytes(record_path, OlderRecord(c.version, c.was_new ? 0 : length, c.was_new, id));
    Change(dev, 2, 1800000000);

    RunResult r = RunReadout(Params(dev, path));
    EXPECT_FALSE(Has(r.log, kRestored)) << r.log;
    std::string now = ReadFileBytes(path);
    ASSERT_GE(now.size(), placed.size());
    EXPECT_EQ(now.compare(0, placed.size(), placed), 0) << "never cut";
    if (c.own_name) {
      EXPECT_TRUE(Has(r.log, kStale)) << r.log;
      EXPECT_FALSE(FileExists(record_path));
    }
    if (!c.junk) {
      EXPECT_TRUE(r.status.ok()) << r.status.message();
      EXPECT_TRUE(Lists(ListedNames(now), Doc(2)));
    }
  }
}

// A readout killed while appending; then a later state of the same
// archive, with one damaged entry past the recorded length, copied in
// place. Whether the bytes past the length are a torn append or a later
// state cannot be told: they go to a side file, then the archive is cut
// back and read out again. Nothing of the later state is lost.
TEST_F(RecoveryTest, ALaterDamagedStateCopiedInIsSetAsideNotLost) {
  TempDir dir;
  TestDevice dev(Docs(12));
  std::string path = dir.File("a.zip"), later = dir.File("later.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  std::string before = ReadFileBytes(path);
  // The later state: the same archive after further readouts.
  WriteFileBytes(later, before);
  for (int run = 0; run < 3; run++) {
    Change(dev, 12, 1800000000 + run * 100);
    ASSERT_TRUE(RunReadout(Params(dev, later)).status.ok());
  }
  std::string state = ReadFileBytes(later);
  ASSERT_EQ(state.compare(0, before.size(), before), 0);
  // Damaged past the old length.
  std::string damaged = DamageLargestEntry(state, static_cast<int64_t>(before.size()));
  ASSERT_FALSE(damaged == state);

  LeaveKilledAppend(path, 5000);
  WriteFileBytes(path, damaged);

  RunResult r = RunReadout(Params(dev, path));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_TRUE(Has(r.log, kRestored)) << r.log;
  std::vector<std::string> sides = SideFiles(dir.path(), "a.zip");
  ASSERT_EQ(sides.size(), 1u) << r.log;
  std::string side_name = sides[0].substr(sides[0].find_last_of("/\\") + 1);
  EXPECT_TRUE(Has(r.log, "nie dają się odczytać w całości; odłożono je do pliku ")) << r.log;
  EXPECT_TRUE(Has(r.log, side_name)) << r.log;
  EXPECT_TRUE(Has(r.log, "level=warning")) << r.log;
  // The side file holds exactly the bytes past the length, and every whole
  // entry of them is found there by its local header.
  std::string side = ReadFileBytes(sides[0]);
  EXPECT_TRUE(side == damaged.substr(before.size()));
  zip::StringReaderAt at(&side);
  zip::LocalScanner scan(&at, static_cast<int64_t>(side.size()));
  int whole = 0, broken = 0;
  for (;;) {
    zip::LocalEntry e;
    Status s = scan.Next(&e);
    if (!s.ok()) break;
    (e.intact ? whole : broken)++;
  }
  EXPECT_EQ(broken, 1);
  EXPECT_GE(whole, 3 * 12);
  // The archive went back to its length and was read out again.
  std::string now = ReadFileBytes(path);
  EXPECT_EQ(now.compare(0, before.size(), before), 0);
  Archive a = ReadArchive(path);
  ASSERT_TRUE(a.ok) << a.error;
  ExpectKeeps(a, a, dev, {1, 12});
  EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
  // The side file is never taken for anything by a later readout.
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  EXPECT_TRUE(ReadFileBytes(sides[0]) == side);
}

// Fails reading the archive's bytes from `from` on.
class FailingReadEnv : public testing::CaptureEnv {
 public:
  FailingReadEnv(std::string path, uint64_t from) : path_(std::move(path)), from_(from) {}
  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    Status s = CaptureEnv::OpenFile(p, m, f);
    if (s.ok() && p == path_) *f = std::make_unique<Failing>(std::move(*f), from_);
    return s;
  }

 private:
  class Failing : public FileWrapper {
   public:
    Failing(std::unique_ptr<File> f, uint64_t from) : FileWrapper(std::move(f)), from_(from) {}
    Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
      if (offset + n > from_) {
        *got = 0;
        return Status::Error("read: Input/output error");
      }
      return FileWrapper::ReadAt(offset, buf, n, got);
    }

   private:
    uint64_t from_;
  };
  std::string path_;
  uint64_t from_;
};

// A read error while the recovery decides is a failure of the run, never
// evidence: nothing is cut and the record stays for the next readout.
TEST_F(RecoveryTest, AReadErrorWhileDecidingFailsTheRunAndCutsNothing) {
  TestDevice dev(Docs(12));
  std::string path = out_.File("e.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  uint64_t length = ReadFileBytes(path).size();
  std::string record;
  {
    ArchiveFile* a = Abandoned();
    ArchiveFile::Failure failure;
    ASSERT_TRUE(a->Open(path, &failure).ok());
    ASSERT_TRUE(a->BeginWrite().ok());
    record = ReadFileBytes(ArchiveFile::RecordPath(path));
    a->file()->Close().IgnoreError();
  }
  // A complete append behind the record, as a run killed after its sync
  // leaves it.
  Change(dev, 12, 1800000000);
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  WriteFileBytes(ArchiveFile::RecordPath(path), record);
  std::string appended = ReadFileBytes(path);

  RunResult r;
  {
    FailingReadEnv env(path, length);
    r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
  }
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.message().rfind("Nie można otworzyć pliku archiwum : ", 0), 0u) << r.status.message();
  EXPECT_TRUE(ReadFileBytes(path) == appended) << "nothing cut";
  EXPECT_TRUE(ReadFileBytes(ArchiveFile::RecordPath(path)) == record);

  // Read whole, the append is kept.
  r = RunReadout(Params(dev, path));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_TRUE(Has(r.log, kKept)) << r.log;
  EXPECT_EQ(ReadFileBytes(path).compare(0, appended.size(), appended), 0);
}

// --- Runs that meet while a file is being opened ---

// Runs `at_lock` once, at the first lock taken on a file the readout
// opened with `mode`, before the lock.
class LockHookEnv : public testing::CaptureEnv {
 public:
  LockHookEnv(OpenMode mode, std::function<void()> at_lock) : mode_(mode), at_lock_(std::move(at_lock)) {}
  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    Status s = CaptureEnv::OpenFile(p, m, f);
    if (s.ok() && m == mode_) *f = std::make_unique<Hooked>(std::move(*f), this);
    return s;
  }
  void AtLock() {
    if (done_) return;
    done_ = true;
    at_lock_();
  }

 private:
  class Hooked : public FileWrapper {
   public:
    Hooked(std::unique_ptr<File> f, LockHookEnv* env) : FileWrapper(std::move(f)), env_(env) {}
    Status TryLockExclusive(bool* acquired) override {
      env_->AtLock();
      return FileWrapper::TryLockExclusive(acquired);
    }

   private:
    LockHookEnv* env_;
  };
  OpenMode mode_;
  std::function<void()> at_lock_;
  bool done_ = false;
};

// Another file put in the archive's place between the readout's open and
// its lock (the old one moved aside, a copy renamed in): the readout
// appends to the file that is in the folder.
TEST_F(RecoveryTest, AFileMovedOverTheArchiveBeforeItsLockIsTheOneWritten) {
  TestDevice dev(Docs(12));
  std::string path = out_.File("r.zip"), copy = out_.File("r-copy.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  WriteFileBytes(copy, ReadFileBytes(path));
  Change(dev, 3, 1800000000);
  RunResult r;
  {
    LockHookEnv env(OpenMode::kReadWrite, [&] {
      // Windows replaces no file that is open: it is moved aside first.
      ASSERT_TRUE(Env::Default()->RenameFile(path, path + ".stare").ok());
      ASSERT_TRUE(Env::Default()->RenameFile(copy, path).ok());
    });
    r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
  }
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_FALSE(FileExists(copy));
  Archive a = ReadArchive(path);
  ASSERT_TRUE(a.ok) << a.error;
  ExpectKeeps(a, a, dev, {1, 3});
}

// A first readout that stalls between creating its file and locking it,
// while another first readout of the same archive runs: the two never
// write one file, and the archive is one whole archive. On Linux the other
// takes the unlocked file for a leftover, removes its name and writes the
// archive whole; on Windows the file being created is shared for reading
// only, so the other waits a moment and ends with the lock message.
TEST_F(RecoveryTest, TwoFirstReadoutsOfOneArchiveNeverWriteOneFile) {
  TestDevice dev(Docs(12));
  std::string path = out_.File("two.zip");
  RunResult inner;
  RunResult r;
  {
    LockHookEnv env(OpenMode::kCreateExclusive, [&] { inner = RunReadout(Params(dev, path)); });
    r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
  }
  if (testing::OnWindows()) {
    EXPECT_EQ(inner.status.message(), "Plik archiwum " + path +
                                          " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub "
                                          "journcheck");
  } else {
    ASSERT_TRUE(inner.status.ok()) << inner.status.message();
  }
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  Archive a = ReadArchive(path);
  ASSERT_TRUE(a.ok) << a.error;
  ExpectKeeps(a, a, dev, {1, 12});
  std::string bytes = ReadFileBytes(path);
  zip::StringReaderAt at(&bytes);
  auto reader = zip::NewReader(&at, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(reader.value()->ends_with_end_record());
  EXPECT_EQ(reader.value()->files().front().header_offset(), 0) << "one archive from the file's first byte";
  // No second copy of the entries behind the first archive.
  zip::LocalScanner scan(&at, static_cast<int64_t>(bytes.size()));
  size_t found = 0;
  for (zip::LocalEntry e; scan.Next(&e).ok();) found++;
  EXPECT_EQ(found, reader.value()->files().size());
  EXPECT_FALSE(FileExists(ArchiveFile::NewArchivePath(path)));
}

// A first readout that is writing holds its new file: a second one ends at
// once with the lock message and touches nothing.
TEST_F(RecoveryTest, ASecondFirstReadoutGetsTheLockMessage) {
  TestDevice dev(Docs(12));
  std::string path = out_.File("held.zip");
  std::unique_ptr<File> held;
  ASSERT_TRUE(Env::Default()->OpenFile(ArchiveFile::NewArchivePath(path), OpenMode::kCreateExclusive, &held).ok());
  bool locked = false;
  ASSERT_TRUE(held->TryLockExclusive(&locked).ok());
  ASSERT_TRUE(locked);
  ASSERT_TRUE(held->Write("PK\3\4", 4).ok());
  RunResult r = RunReadout(Params(dev, path));
  EXPECT_EQ(
      r.status.message(),
      "Plik archiwum " + path + " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub journcheck");
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(ReadFileBytes(ArchiveFile::NewArchivePath(path)), std::string("PK\3\4", 4));
  held->Close().IgnoreError();

  // Once it is let go, what is left is a killed run's: removed, and the
  // archive written.
  r = RunReadout(Params(dev, path));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_TRUE(Has(r.log, kLeftover)) << r.log;
  EXPECT_TRUE(ReadArchive(path).ok);
  EXPECT_FALSE(FileExists(ArchiveFile::NewArchivePath(path)));
}

// A file that appears under the archive's name while a first readout runs
// (another program's copy) is kept; the new archive is kept beside it and
// the run says so.
TEST_F(RecoveryTest, AFileThatAppearsDuringAFirstReadoutIsKept) {
  TestDevice dev(Docs(12));
  std::string path = out_.File("appears.zip");
  const std::string other = "PK\5\6 another program's file";
  // It appears while the first document is fetched.
  RunResult r =
      RunReadout(Params(dev, path), testing::HookedUdpFactory([&](uint8_t cmd, const std::string& p, uint32_t) {
                   if (cmd == kFspCmdGetFile && p.find("EJ0/DOC/") != std::string::npos && !FileExists(path)) {
                     WriteFileBytes(path, other);
                   }
                   return -1;
                 }));
  ASSERT_FALSE(r.status.ok());
  const std::string head = "Plik archiwum " + path +
                           " pojawił się w trakcie odczytu i pozostawiono go bez zmian; odczytane pliki zapisano "
                           "w archiwum ";
  ASSERT_EQ(r.status.message().rfind(head, 0), 0u) << r.status.message();
  std::string kept = r.status.message().substr(head.size());
  EXPECT_EQ(ReadFileBytes(path), other);
  EXPECT_EQ(kept.rfind(path + ".", 0), 0u) << kept;
  Archive a = ReadArchive(kept);
  ASSERT_TRUE(a.ok) << a.error;
  ExpectKeeps(a, a, dev, {1, 12});
  EXPECT_FALSE(FileExists(ArchiveFile::NewArchivePath(path)));
}

// --- Other programs and killed runs around the archive's own file ---

// Changes `n` documents to text that hardly compresses, so that every one
// of them reaches the file while the readout writes.
void ChangeIncompressible(const TestDevice& dev, int n, int64_t mtime) {
  std::mt19937 rng(static_cast<uint32_t>(mtime));
  for (int i = 1; i <= n; i++) {
    std::string body(6000, ' ');
    for (char& c : body) c = static_cast<char>('!' + rng() % 90);
    dev.Write(Format("EJ0/DOC/%08d.XML", i), body, mtime);
  }
}

// Every device file is in the archive with the device's bytes.
void ExpectHoldsDevice(const std::string& path, const TestDevice& dev) {
  Archive a = ReadArchive(path);
  ASSERT_TRUE(a.ok) << a.error;
  for (const std::string& f : dev.Files()) {
    if (f == "EJ0/FIRMWARE.DAT") continue;
    const testing::Entry* e = a.Find(testing::EntryName(f, 1));
    EXPECT_TRUE(e != nullptr && e->data == dev.Read(f)) << f;
  }
}

// Copies `from` over `to` with the system's own tool, as a technician
// restoring a backup does: cp on Linux, copy /y of cmd.exe on Windows.
ProcessResult CopyOver(const std::string& from, const std::string& to) {
  ProcessResult r;
  std::vector<std::string> argv = testing::OnWindows() ? std::vector<std::string>{"cmd", "/c", "copy", "/y", from, to}
                                                       : std::vector<std::string>{"/bin/cp", from, to};
  Status s = RunProcess(argv, "", "", &r);
  if (!s.ok()) r.err = s.message();
  return r;
}

// A backup copied over the archive while a readout appends to it. Windows
// refuses the copy: the archive is not shared for writing while it is
// written. Linux lets cp write into the locked file: the readout reads back
// what it wrote, fails saying so, and leaves the file and its recovery
// record as they are; the next readout judges the bytes past the old length
// as after a killed run and takes again from the device what it cannot
// vouch for. Either way no run ends as a success over a broken archive.
TEST_F(RecoveryTest, ACopyOverTheArchiveDuringAReadoutNeverEndsAsSuccess) {
  TestDevice dev(Docs(20));
  std::string path = out_.File("c.zip"), backup = out_.File("backup.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  WriteFileBytes(backup, ReadFileBytes(path));
  ChangeIncompressible(dev, 12, 1800000000);
  int fetched = 0;
  ProcessResult copy;
  RunResult r =
      RunReadout(Params(dev, path), testing::HookedUdpFactory([&](uint8_t cmd, const std::string& p, uint32_t pos) {
                   if (cmd == kFspCmdGetFile && pos == 0 && p.find("EJ0/DOC/") != std::string::npos && ++fetched == 6) {
                     copy = CopyOver(backup, path);
                   }
                   return -1;
                 }));
  ASSERT_EQ(fetched, 12);
  if (testing::OnWindows()) {
    EXPECT_EQ(copy.exit_code, 1) << "the copy was refused: " << copy.out << copy.err;
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    ExpectHoldsDevice(path, dev);
    return;
  }
  ASSERT_EQ(copy.exit_code, 0) << copy.out << copy.err;
  const std::string head = "Plik archiwum " + path + " został zmieniony przez inny program w trakcie odczytu";
  ASSERT_EQ(r.status.message().rfind(head, 0), 0u) << r.status.message();
  EXPECT_NE(r.status.message().find("journcheck -odzyskaj " + path + " NOWE.zip"), std::string::npos);
  EXPECT_TRUE(FileExists(ArchiveFile::RecordPath(path))) << "left for the next readout";
  RunResult next = RunReadout(Params(dev, path));
  ASSERT_TRUE(next.status.ok()) << next.status.message() << next.log;
  ExpectHoldsDevice(path, dev);
  EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
}

// An archive a readout holds: a second readout, journcheck and journrezip
// each end with the lock's words and touch nothing; a plain reader still
// reads it (on Windows it is shared for reading).
TEST_F(RecoveryTest, AnArchiveHeldByAReadoutIsRefusedByEveryProgram) {
  TestDevice dev(Docs(8));
  std::string path = out_.File("held.zip"), copy = out_.File("copy.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  std::string before = ReadFileBytes(path);
  const std::string in_use = " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub journcheck";
  {
    ArchiveFile held(Env::Default());
    ArchiveFile::Failure failure;
    ASSERT_TRUE(held.Open(path, &failure).ok());
    RunResult r = RunReadout(Params(dev, path));
    EXPECT_EQ(r.status.message(), "Plik archiwum " + path + in_use);
    ProcessResult check = testing::RunProgram("journcheck", {path});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_NE(check.out.find("archiwum jest właśnie używane przez inne uruchomienie"), std::string::npos) << check.out;
    ProcessResult repack = testing::RunProgram("journrezip", {path, copy});
    EXPECT_EQ(repack.exit_code, 1);
    EXPECT_NE(repack.out.find("Plik archiwum " + path + in_use), std::string::npos) << repack.out;
    EXPECT_FALSE(FileExists(copy));
  }
  EXPECT_TRUE(ReadFileBytes(path) == before);
  EXPECT_EQ(testing::RunProgram("journcheck", {path}).exit_code, 0);
  EXPECT_EQ(testing::RunProgram("journrezip", {path, copy}).exit_code, 0);
  EXPECT_TRUE(ReadArchive(copy).ok);
}

// A first readout killed between the link and the unlink of the rename
// that gives the new archive its name (where the system has no rename that
// never replaces) leaves "<archive>.nowy" as a second name of the complete
// archive. The next readout removes that name only: through the archive's
// own name, and after the archive was given a new name by the user, when
// the leftover is all that is left under the old one.
TEST_F(RecoveryTest, ALeftoverThatIsAnotherNameOfAnArchiveIsOnlyUnlinked) {
  for (bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "archive renamed since" : "archive under its name");
    TempDir dir;
    TestDevice dev(Docs(20));
    std::string path = dir.File("h.zip"), moved = dir.File("h-2026.zip");
    ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
    std::string before = ReadFileBytes(path);
    std::error_code ec;
    std::filesystem::create_hard_link(testing::U8(path), testing::U8(ArchiveFile::NewArchivePath(path)), ec);
    if (ec) GTEST_SKIP() << "hard links not available here: " << ec.message();
    if (renamed) {
      ASSERT_TRUE(Env::Default()->RenameFile(path, moved).ok());
      // Documents 1-10 rotate out of the device's memory meanwhile: the
      // new archive is not the renamed one's copy.
      for (int i = 1; i <= 10; i++) dev.Remove(Format("EJ0/DOC/%08d.XML", i));
    }
    RunResult r = RunReadout(Params(dev, path));
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_FALSE(FileExists(ArchiveFile::NewArchivePath(path)));
    if (renamed) {
      EXPECT_TRUE(ReadFileBytes(moved) == before) << "the renamed archive is never written";
      EXPECT_TRUE(Has(r.log, "tylko jej nazwę")) << r.log;
      ExpectHoldsDevice(path, dev);
    } else {
      EXPECT_TRUE(ReadFileBytes(path) == before);
      EXPECT_TRUE(Has(r.log, "Usunięto drugą nazwę pliku archiwum")) << r.log;
      EXPECT_TRUE(Has(r.out, "Plików do pobrania: 0")) << r.out;
    }
  }
}

// The folder cannot be synced after the new archive got its name: the
// archive is complete under its name, but the name may not survive a power
// loss; the run says so, naming the folder, and fails.
TEST_F(RecoveryTest, AFolderThatCannotBeSyncedAfterTheRenameFailsTheRun) {
  TestDevice dev(Docs(8));
  std::string path = out_.File("s.zip");
  testing::FaultPlan plan;
  plan.fault = testing::Fault::kError;
  plan.calls = testing::kCallSyncDir;
  plan.at = 1;
  RunResult r;
  {
    testing::FaultEnv env(plan);
    r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
    ASSERT_TRUE(env.met()) << "no folder was synced";
  }
  ASSERT_FALSE(r.status.ok());
  std::string folder = out_.path();
  EXPECT_NE(r.status.message().find("nie można zapisać na dysku zmian w katalogu " + folder), std::string::npos)
      << r.status.message();
  EXPECT_TRUE(Has(r.log, "level=warning")) << r.log;
  EXPECT_TRUE(Has(r.log, "folder=")) << r.log;
  ExpectHoldsDevice(path, dev);
}

// The names of the side files (complete, or unfinished) of an archive.
std::vector<std::string> SideFamily(const std::string& dir, const std::string& base, bool unfinished) {
  std::vector<std::string> names, out;
  Env::Default()->ListDir(dir, &names).IgnoreError();
  for (const std::string& n : names) {
    // An unfinished one is a side file's name and ".tmp".
    bool tmp = n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0;
    if (unfinished ? tmp && IsSideFileName(base, n.substr(0, n.size() - 4)) : IsSideFileName(base, n)) {
      out.push_back(n);
    }
  }
  return out;
}

// The recovery sets bytes aside and a kill meets it at each of its file
// calls, from the side file's creation to the cut: the copy is written
// under a temporary name, named in the log before its first byte, and takes
// its name only whole. The next readout removes an unfinished copy and ends
// with exactly one side file holding every byte set aside. A lasting I/O
// error leaves an unfinished copy at most, never a side file.
TEST_F(RecoveryTest, ASideFileKilledAtEachStepLeavesOneWholeSideFile) {
  TempDir dir;
  TestDevice dev(Docs(12));
  std::string path = dir.File("a.zip"), later = dir.File("later.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  std::string before = ReadFileBytes(path);
  WriteFileBytes(later, before);
  for (int run = 0; run < 2; run++) {
    Change(dev, 12, 1800000000 + run * 100);
    ASSERT_TRUE(RunReadout(Params(dev, later)).status.ok());
  }
  std::string damaged = DamageLargestEntry(ReadFileBytes(later), static_cast<int64_t>(before.size()));
  RemoveFile(later);
  LeaveKilledAppend(path, 100);
  std::string record = ReadFileBytes(ArchiveFile::RecordPath(path));
  const std::string set_aside = damaged.substr(before.size());
  auto on = [&](const std::string& p) { return p.find(".odlozone") != std::string::npos || p == dir.path(); };
  // Puts back the archive before the recovery, side files gone.
  auto reset = [&] {
    for (bool unfinished : {false, true}) {
      for (const std::string& n : SideFamily(dir.path(), "a.zip", unfinished)) RemoveFile(dir.File(n));
    }
    WriteFileBytes(path, damaged);
    WriteFileBytes(ArchiveFile::RecordPath(path), record);
  };
  auto expect_one_whole_side_file = [&](const std::string& label) {
    std::vector<std::string> sides = SideFamily(dir.path(), "a.zip", false);
    ASSERT_EQ(sides.size(), 1u) << label;
    EXPECT_TRUE(ReadFileBytes(dir.File(sides[0])) == set_aside) << label;
    EXPECT_TRUE(SideFamily(dir.path(), "a.zip", true).empty()) << label;
    ExpectHoldsDevice(path, dev);
  };

  reset();
  testing::FaultPlan count;
  count.on = on;
  int calls = 0;
  {
    testing::FaultEnv env(count);
    ASSERT_TRUE(RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env).status.ok());
    calls = env.counted();
  }
  ASSERT_GE(calls, 5);
  expect_one_whole_side_file("no fault");
  for (int at = 1; at <= calls; at++) {
    std::string label = "killed at call " + std::to_string(at);
    SCOPED_TRACE(label);
    reset();
    testing::FaultPlan plan = count;
    plan.fault = testing::Fault::kKill;
    plan.at = at;
    RunResult killed;
    {
      testing::FaultEnv env(plan);
      killed = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
      ASSERT_TRUE(env.met());
    }
    // Whatever the kill left is named in the killed run's log.
    for (bool unfinished : {false, true}) {
      for (const std::string& n : SideFamily(dir.path(), "a.zip", unfinished)) {
        EXPECT_TRUE(Has(killed.log, n)) << n << " unnamed in\n" << killed.log;
        if (!unfinished) {
          EXPECT_TRUE(ReadFileBytes(dir.File(n)) == set_aside) << n << " is whole or absent";
        }
      }
    }
    RunResult next = RunReadout(Params(dev, path));
    ASSERT_TRUE(next.status.ok()) << next.status.message();
    expect_one_whole_side_file(label);
  }

  // Every write of the copy fails, and so does its removal.
  reset();
  {
    class LastingErrorEnv : public testing::CaptureEnv {
     public:
      Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
        Status s = CaptureEnv::OpenFile(p, m, f);
        if (s.ok() && IsSide(p)) *f = std::make_unique<Failing>(std::move(*f));
        return s;
      }
      Status RemoveFile(const std::string& p) override {
        if (IsSide(p)) return Status::Error("remove " + p + ": Input/output error");
        return CaptureEnv::RemoveFile(p);
      }

     private:
      static bool IsSide(const std::string& p) { return p.find(".odlozone") != std::string::npos; }
      class Failing : public FileWrapper {
       public:
        using FileWrapper::FileWrapper;
        Status Write(const void*, size_t) override { return Status::Error("write: Input/output error"); }
      };
    } env;
    RunResult r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
    EXPECT_FALSE(r.status.ok());
  }
  EXPECT_TRUE(SideFamily(dir.path(), "a.zip", false).empty()) << "no side file from a failed copy";
  EXPECT_TRUE(ReadFileBytes(path) == damaged) << "nothing cut";
  RunResult next = RunReadout(Params(dev, path));
  ASSERT_TRUE(next.status.ok()) << next.status.message();
  expect_one_whole_side_file("after a lasting I/O error");
}

}  // namespace
}  // namespace trv
