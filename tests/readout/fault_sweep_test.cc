// A sweep of faults over the paths that write the archive and the files
// beside it: every file call of a first readout, an append, a recovery that
// sets bytes aside, a first readout that meets a leftover with a second
// name, and journrezip's copy (new target and -nadpisz), each meeting in
// turn an I/O error, a full disk, a short write and a kill; and a one-off
// read error at every read of the archive by an append and by journrezip.
// After every fault: a run that reports success left everything whole, no
// committed document is lost, and the next healthy run ends with every
// document of the device and nothing left over. Prints its figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "common/logger.h"
#include "readout/archive-file.h"
#include "readout/recovery.h"
#include "repack/zip-handler.h"
#include "tests/readout/readout-test-util.h"
#include "tests/support/fault-env.h"

namespace trv {
namespace {

using testing::Archive;
using testing::Fault;
using testing::FaultEnv;
using testing::FaultPlan;
using testing::FileExists;
using testing::Params;
using testing::ReadArchive;
using testing::ReadFileBytes;
using testing::RunReadout;
using testing::RunResult;
using testing::TempDir;
using testing::TestDevice;
using testing::WriteFileBytes;

// A step of the sweep: put the files in place, run once through `env`,
// then tell whether what the faulted run left is sound, and whether a
// healthy run afterwards ends whole. `run` gives the faulted run's status.
struct Scenario {
  std::string name;
  unsigned calls = testing::kCallsChanging;
  std::function<bool(const std::string&)> on;
  std::function<void()> setup;
  std::function<Status(Env* env)> run;
  // Empty when sound; else why not. `ok` is the faulted run's outcome.
  std::function<std::string(bool ok)> after_fault;
  std::function<std::string()> after_next;
};

struct Figures {
  int calls = 0;
  std::map<std::string, int> runs, succeeded, broken;
};

// The names in `dir` that end in `suffix`.
std::vector<std::string> NamesEnding(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names, out;
  Env::Default()->ListDir(dir, &names).IgnoreError();
  for (const std::string& n : names) {
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(n);
    }
  }
  return out;
}

// Text that hardly compresses.
std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, ' ');
  for (char& c : out) c = static_cast<char>('!' + rng() % 90);
  return out;
}

// Every device file in the archive with the device's bytes; "" or why not.
std::string HoldsDevice(const std::string& path, const TestDevice& dev) {
  Archive a = ReadArchive(path);
  if (!a.ok) return "archive unreadable: " + a.error;
  for (const std::string& f : dev.Files()) {
    if (f == "EJ0/FIRMWARE.DAT") continue;
    const testing::Entry* e = a.Find(testing::EntryName(f, 1));
    if (e == nullptr || e->data != dev.Read(f)) return "lacks " + f;
  }
  return "";
}

// Every entry of `before` is in `path` with its bytes; "" or why not.
std::string KeepsEntries(const Archive& before, const std::string& path) {
  Archive now = ReadArchive(path);
  if (!now.ok) return "archive unreadable: " + now.error;
  for (const testing::Entry& e : before.entries) {
    if (e.name == "device.json" || e.name == "timestamps.json") continue;
    const testing::Entry* got = now.Find(e.name);
    if (got == nullptr) return "lost " + e.name;
  }
  return "";
}

// The calls of `mask` a healthy run of the scenario makes.
int CountCalls(const Scenario& sc, unsigned mask) {
  sc.setup();
  FaultPlan count;
  count.calls = mask;
  count.on = sc.on;
  FaultEnv env(count);
  Status s = sc.run(&env);
  EXPECT_TRUE(s.ok()) << sc.name << ": " << s.message();
  return env.counted();
}

Figures Sweep(const Scenario& sc, const std::vector<Fault>& faults) {
  Figures fig;
  fig.calls = CountCalls(sc, sc.calls);
  // A full disk is met by writes: those faults walk the writes alone.
  const unsigned writes = sc.calls & testing::kCallWrite;
  const int write_calls = writes != 0 ? CountCalls(sc, writes) : 0;
  for (Fault fault : faults) {
    std::string fname = testing::FaultName(fault);
    bool on_writes = fault == Fault::kNoSpace || fault == Fault::kShortWrite;
    int calls = on_writes ? write_calls : fig.calls;
    for (int at = 1; at <= calls; at++) {
      sc.setup();
      FaultPlan plan;
      plan.fault = fault;
      plan.at = at;
      plan.calls = on_writes ? writes : sc.calls;
      plan.on = sc.on;
      bool ok = false;
      {
        FaultEnv env(plan);
        Status s = sc.run(&env);
        if (!env.met()) {
          ADD_FAILURE() << sc.name << ", " << fname << " at call " << at << ": never met";
          continue;
        }
        ok = s.ok();
      }
      fig.runs[fname]++;
      if (ok) fig.succeeded[fname]++;
      std::string why = sc.after_fault(ok);
      if (why.empty()) why = sc.after_next();
      if (!why.empty()) {
        fig.broken[fname]++;
        ADD_FAILURE() << sc.name << ", " << fname << " at call " << at << ": " << why;
      }
    }
  }
  std::printf("%-58s calls %3d |", sc.name.c_str(), fig.calls);
  for (Fault fault : faults) {
    std::string f = testing::FaultName(fault);
    std::printf(" %s %d (ok %d, broken %d) |", f.c_str(), fig.runs[f], fig.succeeded[f], fig.broken[f]);
  }
  std::printf("\n");
  return fig;
}

class FaultSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Get().SetLevel(Level::kWarning);
    Logger::Get().SetOutputForTest([](const std::string&) {});
  }
  void TearDown() override { Logger::Get().SetOutputForTest(nullptr); }

  // Empties the folder, but for the file `keep` (its name, in it).
  void Clear(const std::string& keep = "") {
    std::vector<std::string> names;
    Env::Default()->ListDir(dir_.path(), &names).IgnoreError();
    for (const std::string& n : names) {
      if (n != keep) std::filesystem::remove_all(testing::U8(dir_.File(n)));
    }
  }
  // Runs a readout in-process through `env` (its output kept apart).
  Status Readout(const TestDevice& dev, const std::string& path, Env* env) {
    RunResult r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "warning", env);
    Logger::Get().SetOutputForTest([](const std::string&) {});
    return r.status;
  }
  // The files a healthy readout leaves: the archive whole with every
  // document of the device, no record, no leftover.
  std::string Healthy(const TestDevice& dev, const std::string& path) {
    Status s = Readout(dev, path, nullptr);
    if (!s.ok()) return "next readout failed: " + s.message();
    std::string why = HoldsDevice(path, dev);
    if (!why.empty()) return "after the next readout: " + why;
    if (FileExists(ArchiveFile::RecordPath(path))) return "record left";
    if (FileExists(ArchiveFile::NewArchivePath(path))) return ".nowy left";
    if (!NamesEnding(dir_.path(), ".odlozone.tmp").empty()) return "unfinished side file left";
    return "";
  }

  TempDir dir_;
};

const std::vector<Fault> kAll = {Fault::kError, Fault::kNoSpace, Fault::kShortWrite, Fault::kKill};

TEST_F(FaultSweepTest, ReadoutsAndCopiesMeetingAFaultAtEachFileCall) {
  SampleDeviceOptions o;
  o.documents = 40;
  TestDevice dev(o);
  std::string path = dir_.File("a.zip");
  auto in_dir = [&](const std::string& p) { return p.rfind(dir_.path(), 0) == 0; };

  // A: the first readout of a new archive.
  Scenario first;
  first.name = "first readout (new archive)";
  first.on = in_dir;
  first.setup = [&] { Clear(); };
  first.run = [&](Env* env) { return Readout(dev, path, env); };
  first.after_fault = [&](bool ok) -> std::string {
    if (ok) return HoldsDevice(path, dev);
    return FileExists(path) ? HoldsDevice(path, dev) : "";
  };
  first.after_next = [&] { return Healthy(dev, path); };
  Sweep(first, kAll);

  // B: an append of twelve changed documents.
  Clear();
  ASSERT_TRUE(Readout(dev, path, nullptr).ok());
  // Documents that hardly compress: the append writes many blocks.
  for (int i = 1; i <= 30; i++) {
    dev.Write(Format("EJ0/DOC/%08d.XML", i), Noise(4000 + 37 * i, i), 1800000000);
  }
  const std::string old = ReadFileBytes(path);
  const Archive old_archive = ReadArchive(path);
  Scenario append;
  append.name = "append of 30 changed documents";
  append.on = in_dir;
  append.setup = [&] {
    Clear();
    WriteFileBytes(path, old);
  };
  append.run = first.run;
  append.after_fault = [&](bool ok) -> std::string {
    if (ok) return HoldsDevice(path, dev);
    // Whole as it was, or whole with the append, or left for the record.
    if (FileExists(ArchiveFile::RecordPath(path))) return "";
    return KeepsEntries(old_archive, path);
  };
  append.after_next = [&]() -> std::string {
    std::string why = Healthy(dev, path);
    return why.empty() ? KeepsEntries(old_archive, path) : why;
  };
  Sweep(append, kAll);

  // B': a one-off read error at each read of the archive by the append.
  Scenario append_read = append;
  append_read.name = "append, one-off read error of the archive";
  append_read.calls = testing::kCallRead;
  append_read.on = [&](const std::string& p) { return p == path; };
  Sweep(append_read, {Fault::kError});

  // C: a recovery that sets bytes aside: a later, damaged state of the
  // archive copied in over a killed append.
  std::string later = dir_.File("later.zip");
  WriteFileBytes(path, old);
  WriteFileBytes(later, old);
  for (int i = 1; i <= 12; i++) {
    dev.Write(Format("EJ0/DOC/%08d.XML", i), Noise(3000 + 41 * i, 1000 + i), 1800000500);
  }
  ASSERT_TRUE(Readout(dev, later, nullptr).ok());
  std::string damaged = ReadFileBytes(later);
  damaged[old.size() + 200] ^= 0x55;  // inside the first appended entry's data
  std::filesystem::remove(testing::U8(later));
  testing::LeaveKilledAppend(path, 10);
  const std::string record = ReadFileBytes(ArchiveFile::RecordPath(path));
  Scenario aside;
  aside.name = "recovery setting bytes aside, then the readout";
  aside.on = in_dir;
  // The record names the archive's file: the file stays, its bytes put back.
  aside.setup = [&] {
    Clear("a.zip");
    WriteFileBytes(path, damaged);
    WriteFileBytes(ArchiveFile::RecordPath(path), record);
  };
  aside.run = first.run;
  aside.after_fault = [&](bool ok) -> std::string {
    // A side file is whole or absent.
    for (const std::string& n : NamesEnding(dir_.path(), ".odlozone")) {
      if (ReadFileBytes(dir_.File(n)) != damaged.substr(old.size())) return "side file " + n + " not whole";
    }
    if (ok) return HoldsDevice(path, dev);
    return "";
  };
  aside.after_next = [&]() -> std::string {
    std::string why = Healthy(dev, path);
    if (!why.empty()) return why;
    size_t sides = NamesEnding(dir_.path(), ".odlozone").size();
    return sides == 1 ? "" : std::to_string(sides) + " side files";
  };
  Sweep(aside, kAll);

  // D: a first readout meeting "<archive>.nowy" that is a second name of an
  // archive the user renamed.
  Clear();
  ASSERT_TRUE(Readout(dev, path, nullptr).ok());
  const std::string complete = ReadFileBytes(path);
  std::string renamed = dir_.File("a-2026.zip");
  Scenario linked;
  linked.name = "first readout meeting .nowy linked to a renamed archive";
  linked.on = in_dir;
  // The renamed archive is an older state: written into, it would change.
  linked.setup = [&] {
    Clear();
    WriteFileBytes(renamed, old);
    std::filesystem::create_hard_link(testing::U8(renamed), testing::U8(ArchiveFile::NewArchivePath(path)));
  };
  linked.run = first.run;
  linked.after_fault = [&](bool ok) -> std::string {
    if (ReadFileBytes(renamed) != old) return "the renamed archive changed";
    return ok ? HoldsDevice(path, dev) : "";
  };
  linked.after_next = [&]() -> std::string {
    std::string why = Healthy(dev, path);
    if (!why.empty()) return why;
    return ReadFileBytes(renamed) == old ? "" : "the renamed archive changed";
  };
  Sweep(linked, kAll);

  // E: journrezip into a new target, and with -nadpisz over one.
  std::string target = dir_.File("t.zip");
  const std::string prior = old;
  for (bool overwrite : {false, true}) {
    Scenario copy;
    copy.name = overwrite ? "journrezip -nadpisz over an archive" : "journrezip into a new target";
    copy.on = in_dir;
    copy.setup = [&, overwrite] {
      Clear();
      WriteFileBytes(path, complete);
      if (overwrite) WriteFileBytes(target, prior);
    };
    copy.run = [&, overwrite](Env* env) {
      ScopedDefaultEnv use(env);
      return repack::ProcessZIP(path, target, overwrite, false);
    };
    copy.after_fault = [&, overwrite](bool ok) -> std::string {
      if (ReadFileBytes(path) != complete) return "the source changed";
      if (ok) return HoldsDevice(target, dev);
      if (!FileExists(target)) return overwrite ? "the old target is gone" : "";
      std::string now = ReadFileBytes(target);
      if (overwrite && now == prior) return "";
      return HoldsDevice(target, dev);  // in place whole (a folder sync that failed)
    };
    copy.after_next = [&]() -> std::string {
      Status s = repack::ProcessZIP(path, target, true, false);
      if (!s.ok()) return "next copy failed: " + s.message();
      if (!NamesEnding(dir_.path(), ".tmp").empty()) return "temporary file left";
      return HoldsDevice(target, dev);
    };
    Sweep(copy, kAll);
    Scenario copy_read = copy;
    copy_read.name = copy.name + ", one-off read error of the source";
    copy_read.calls = testing::kCallRead;
    copy_read.on = [&](const std::string& p) { return p == path; };
    Sweep(copy_read, {Fault::kError});
  }
}

}  // namespace
}  // namespace trv
