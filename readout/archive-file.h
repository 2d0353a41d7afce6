// The archive file of one readout, kept openable whatever happens to the run.
//
// Appending never rewrites old bytes, but a run that stops after it began
// appending leaves bytes behind the old end record; once they pass the
// window in which a reader looks for that record, the archive no longer
// opens. So, before the first appended byte, a small recovery record beside
// the archive ("<archive>.odzysk") notes the old length together with what
// identifies the file (its identity on the volume and a checksum of the
// bytes just before that length), and is synced to disk; it is removed only
// after the closed archive has been synced. A run that ends without that
// restores the old length at once (a new archive is removed); a run that was
// killed leaves the record, and the next run deals with it before it reads
// the archive:
//  - a record written for another file (the archive was replaced, restored
//    from a backup or repacked since) is stale and only removed;
//  - a record behind which lies a complete append (the run got as far as
//    the archive's sync but not the record's removal) is removed and the
//    append kept;
//  - otherwise the old length is restored.
// The record is named after the archive's real path (symbolic links
// resolved), and records of the same file under other names in its folder
// (hard links) are found by their identity, so one file has one record.
//
// The archive is locked exclusively from opening to the end of the readout,
// and a new archive is created exclusively, so that two readouts of one
// archive never write it together or undo each other's recovery.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

  // Opens `path` for reading and writing, or creates it exclusively when it
  // does not exist, and locks it. A recovery record left by a run that did
  // not finish is dealt with first (see above). An empty existing file is
  // taken as a new archive. On failure *failure says which step failed.
  Status Open(const std::string& path, Failure* failure);
  // True when the archive is new: created by this run, empty, or emptied by
  // the recovery of a new archive whose first readout did not finish.
  bool created() const { return created_; }
  File* file() { return file_.get(); }
  // True once Commit has synced the archive.
  bool committed() const { return committed_; }
  const std::string& path() const { return path_; }
  // The old and the restored length when the recovery truncated the
  // archive, for the log ("" when it did not).
  const std::string& recovery_note() const { return recovery_note_; }

  // Writes and syncs the recovery record; nothing may be appended before.
  Status BeginWrite();
  // After the writer's close: syncs the archive and removes the record. A
  // record that cannot be removed is rewritten with the committed length,
  // so that it can never undo this write; when that fails too, the error
  // is returned (the archive itself is complete).
  Status Commit();
  // Ends an uncommitted write: restores the old length (empties a new
  // archive) and removes the record. Does nothing when no write began.
  void Rollback();
  // Closes the file, rolling back an uncommitted write; a new archive that
  // this run created and never committed is removed.
  void Close();

  // The recovery record's path for an archive path.
  static std::string RecordPath(const std::string& archive_path);

 private:
  struct Record;

  Status Recover();
  // Applies one record of this file; *truncated tells whether it cut.
  Status Apply(const Record& rec, const std::string& record_path);
  // True when the bytes past `length` are a whole append to the archive
  // that ended at `length` (or a whole archive when it was new).
  bool IsCompleteAppend(uint64_t length, bool was_new, uint64_t size);
  Status TailChecksum(uint64_t length, uint64_t* sum);
  Status WriteRecord(uint64_t length, bool created);
  Status RemoveRecord();

  Env* env_;
  std::string path_;
  std::string record_path_;  // named after the archive's real path
  std::unique_ptr<File> file_;
  FileId id_;
  bool id_known_ = false;
  bool created_ = false;    // a new archive (see created())
  bool made_here_ = false;  // the file was created by this run
  bool writing_ = false;
  bool committed_ = false;
  uint64_t old_length_ = 0;
  std::string recovery_note_;
};

}  // namespace trv
