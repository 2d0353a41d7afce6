// An Env that meets one fault at one file call of a run, as a disk, a share
// or a kill meets it: the tests walk a run's calls one by one with it.
//
// The calls are counted in the order the run makes them, of the kinds a
// plan names and on the files its filter takes. At the call numbered `at`
// the plan's fault happens:
//  - kError:      that call fails with an I/O error and does nothing;
//  - kNoSpace:    a write fails as a full disk fails it, writing nothing;
//  - kShortWrite: a write takes half its bytes, then fails as a full disk;
//  - kKill:       that call and every later call that would change a file
//                 fails and does nothing, as after the process was killed:
//                 what reached the disk stays, locks go with the files.
// Calls of other kinds, or on other files, pass unchanged; so does every
// call of a plan without a fault, which only counts them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test-util.h"

namespace trv::testing {

// The kinds of file calls, as bits of a mask.
enum FileCall : unsigned {
  kCallOpen = 1,       // an open that creates, empties or writes (not a read-only open)
  kCallRead = 2,       // a read by position
  kCallWrite = 4,      // a write
  kCallSync = 8,       // a file's sync
  kCallTruncate = 16,  // a truncation
  kCallRemove = 32,    // a removal
  kCallRename = 64,    // a rename, either kind
  kCallSyncDir = 128,  // a folder's sync
  kCallLock = 256,     // a lock taken
  kCallsChanging = kCallOpen | kCallWrite | kCallSync | kCallTruncate | kCallRemove | kCallRename | kCallSyncDir,
};

enum class Fault { kNone, kError, kNoSpace, kShortWrite, kKill };

// The name of a fault, for a test's trace.
const char* FaultName(Fault f);

struct FaultPlan {
  Fault fault = Fault::kNone;
  int at = 0;                       // the counted call (from 1) that meets it
  unsigned calls = kCallsChanging;  // the kinds counted
  // The files whose calls count (the path of the call, the first path of a
  // rename); all when empty.
  std::function<bool(const std::string& path)> on;
};

class FaultEnv : public CaptureEnv {
 public:
  explicit FaultEnv(FaultPlan plan, Env* target = Env::Default());

  // The calls counted so far.
  int counted() const { return counted_; }
  // True once the fault was met.
  bool met() const { return met_; }
  // What each counted call was, "<kind> <path>", in order.
  std::vector<std::string> trace() const;

  Status OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) override;
  Status RemoveFile(const std::string& path) override;
  Status RenameFile(const std::string& from, const std::string& to) override;
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  Status SyncDir(const std::string& dir) override;

  // Counts a call of `kind` on `path`; returns the fault it meets (kNone
  // for a call that goes through). Used by the files it opens too.
  Fault Meet(FileCall kind, const std::string& path);

 private:
  FaultPlan plan_;
  std::atomic<int> counted_{0};
  std::atomic<bool> met_{false};
  std::atomic<bool> killed_{false};
  mutable std::mutex mu_;
  std::vector<std::string> trace_;
};

}  // namespace trv::testing
