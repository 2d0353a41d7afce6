// The archive file of one readout, kept openable whatever happens to the run.
//
// A new archive is written under a name of its own beside the archive
// ("<archive>.nowy") and takes the archive's name only when it is complete
// and on disk, with a rename that never replaces a file: a killed first
// readout never leaves anything under the archive's name, and a file that
// appeared there meanwhile is kept (the new archive is then kept beside it,
// and the run fails saying so). The new file is locked from its creation,
// so a "<archive>.nowy" that nobody holds locked is what a killed first
// readout left: the next readout of the archive removes it.
//
// Appending never rewrites old bytes, but a run that stops after it began
// appending leaves bytes behind the old end record. So, before the first
// appended byte, a recovery record ("<archive>.odzysk", readout/recovery.h)
// binds the old length to the file, synced to disk; it is removed only after
// the closed archive has been synced. A run that ends without that restores
// the old length at once; a run that was killed leaves the record, and the
// next readout deals with it before it reads the archive, as PlanRecovery
// decides. The record is named after the archive's real path (symbolic
// links resolved), and records of the same file under other names in its
// folder (hard links, a new name) are found by their identity and applied
// only when the bytes they were written for are still there.
//
// The archive is locked from opening to the end of the readout, and only
// once the path is seen to name the locked file, so that two readouts of
// one archive never write it together or undo each other's recovery, and
// a readout never appends to a file that was moved away.
//
// A lock does not stop every program: on Linux `cp` writes into a locked
// file. So the commit reads back what this run wrote (the bytes, their
// length, and for an append the bytes before it) from the file its path
// names: an archive changed meanwhile fails the run, is left as it is, and
// keeps its recovery record for the next readout to judge.
//
// Files of killed runs are removed by their names only, never emptied or
// written: a "<archive>.nowy" left by a rename killed between its link and
// its unlink is a second name of the archive itself, which may since have
// been given another name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/env.h"

namespace trv {

class ArchiveFile {
 public:
  enum class Failure { kNone, kOpen, kCreate, kLocked };

  explicit ArchiveFile(Env* env);
  // Rolls back an uncommitted write and closes the file.
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Opens and locks the archive at `path`, dealing first with the records
  // and leftovers of runs that did not finish; when there is no archive (or
  // only an empty file), creates and locks its new file instead. On failure
  // *failure says which step failed (kLocked: another run holds the lock).
  Status Open(const std::string& path, Failure* failure);
  // True when the archive is new: written into its own file (file()) and
  // put in place by Commit.
  bool created() const { return state_ == State::kNew; }
  // The file to read and write: the archive, or the new archive's file.
  File* file() { return file_.get(); }
  // True once Commit has ended the write, whatever it returned: nothing is
  // to be undone (the archive is on disk for good, or was changed by
  // another program and is left as it is).
  bool committed() const { return state_ == State::kCommitted || state_ == State::kDisowned; }
  const std::string& path() const { return path_; }
  // The old and the restored length when the recovery truncated the
  // archive, for the log ("" when it did not).
  const std::string& recovery_note() const { return recovery_note_; }
  // The side file the recovery copied ambiguous appended bytes to ("" when
  // none).
  const std::string& side_file() const { return side_file_; }

  // Before the first byte is written: for an existing archive, writes and
  // syncs the recovery record; for a new one there is nothing to do.
  Status BeginWrite();
  // After the writer's close. An existing archive is synced, read back and
  // its record removed; a record that cannot be removed is rewritten with
  // the committed length, so that it can never undo this write, and when
  // that fails too the error is returned (the archive itself is complete).
  // A new archive is synced, renamed to the archive's name, never over a
  // file, and read back: when a file appeared there meanwhile, it is left as
  // it is, the new archive is kept beside it ("<archive>.<8 hex digits>.zip")
  // and the error says so. A folder that cannot be synced after the rename
  // is an error too. An archive that does not read back as written was
  // changed by another program: the error says so, and nothing is undone.
  Status Commit();
  // Ends an uncommitted append: restores the old length and removes the
  // record. Does nothing when no append began.
  void Rollback();
  // Closes the file, rolling back an uncommitted append; the file of a new
  // archive that was never committed is removed.
  void Close();

  // The recovery record's path for an archive path.
  static std::string RecordPath(const std::string& archive_path);
  // The path a new archive is written under until it is complete.
  static std::string NewArchivePath(const std::string& archive_path);

 private:
  // One state for the whole flow:
  //  kClosed    nothing open
  //  kExisting  the archive is open and locked, nothing written
  //  kAppending its recovery record is on disk; bytes may follow its end
  //  kNew       the new archive's own file is open and locked
  //  kCommitted the written archive is on disk under its name (or kept
  //             beside it); the file stays open and locked until Close
  //  kDisowned  the file did not read back as this run wrote it: another
  //             program changed it; nothing more is written, cut or removed
  enum class State { kClosed, kExisting, kAppending, kNew, kCommitted, kDisowned };

  // Opens and locks the existing archive and deals with what unfinished
  // runs left; *missing when there is none (an empty file is removed and
  // counts as none).
  Status OpenExisting(Failure* failure, bool* missing);
  // Creates (or takes over from a killed run) and locks the new archive's
  // file; *retry when the archive appeared meanwhile and is to be opened.
  Status OpenNew(Failure* failure, bool* retry);
  // Removes the recovery records beside the archive that does not exist.
  void RemoveStaleRecords();
  // Removes the name of the new archive's file that a killed first readout
  // left; *in_use when another first readout holds it.
  Status RemoveNewFileLeftover(bool* in_use);
  // Removes the unfinished side files that killed recoveries left.
  void RemoveSideFileLeftovers();
  // Applies every recovery record of this file, longest length first, and
  // removes it.
  Status Recover();
  // `path` as the file system spells it, or as it is when that fails.
  std::string RealPath(const std::string& path) const;
  // The recovery records in the archive's folders (under its real and its
  // given name) other than `own_real`, each under one spelling.
  std::vector<std::string> OtherRecords(const std::vector<std::string>& own_real) const;
  // Applies the plan of one record of this file.
  Status Apply(const std::string& record, const std::string& record_path);
  Status WriteRecord(uint64_t length);
  Status RemoveRecord();
  // Removes "<archive>.nowy" when nobody holds it, or when it is a second
  // name of this archive.
  void RemoveNewLeftover();
  Status CommitNew();
  // Wraps file_ so that what is written from BeginWrite on is summed.
  void TraceWrites();
  // Reads back what this run wrote through the file `named` names (the
  // archive's path, or the name a new archive was kept under), which must
  // be the file written, `held` (index 0: not known).
  Status ReadBack(const std::string& named, const FileId& held);
  // Ends a commit whose file did not read back as written.
  Status Disown(const std::string& named, const Status& why);
  std::string Folder(const std::string& path) const;

  Env* env_;
  State state_ = State::kClosed;
  std::string path_;
  std::string real_path_;    // the archive's real path (symbolic links resolved)
  std::string record_path_;  // named after the real path
  std::string new_path_;     // the new archive's file (kNew)
  std::unique_ptr<File> file_;
  FileId id_;
  bool id_known_ = false;
  uint64_t old_length_ = 0;
  uint64_t record_tail_ = 0;  // the checksum the recovery record binds old_length_ to
  std::string recovery_note_;
  std::string side_file_;
};

}  // namespace trv
