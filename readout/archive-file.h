// The archive file of one readout, kept openable whatever happens to the run.
//
// Appending never rewrites old bytes, but a run that stops after it began
// appending leaves bytes behind the old end record; once they pass the
// window in which a reader looks for that record, the archive no longer
// opens. So, before the first appended byte, a small recovery record beside
// the archive ("<archive>.odzysk") notes the old length and is synced to
// disk; it is removed only after the closed archive has been synced. A run
// that ends without that restores the old length at once (a new archive is
// removed); a run that was killed leaves the record, and the next run
// restores the old length before it reads the archive.
//
// The archive is locked exclusively from opening to the end of the readout,
// and a new archive is created exclusively, so that two readouts of one
// archive never write it together or undo each other's recovery.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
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
  // not finish is applied first: the old length is restored (a new archive
  // left by such a run is emptied and taken as new). On failure *failure
  // says which step failed.
  Status Open(const std::string& path, Failure* failure);
  // True when the file was created by this run (or emptied as above).
  bool created() const { return created_; }
  File* file() { return file_.get(); }
  const std::string& path() const { return path_; }
  // What the recovery step did, for the log ("" when nothing).
  const std::string& recovery_note() const { return recovery_note_; }

  // Writes and syncs the recovery record; nothing may be appended before.
  Status BeginWrite();
  // After the writer's close: syncs the archive and removes the record.
  Status Commit();
  // Ends an uncommitted write: restores the old length (removes a new
  // archive) and removes the record. Does nothing when no write began.
  void Rollback();
  // Closes the file, rolling back an uncommitted write; a new archive that
  // was never committed is removed.
  void Close();

  // The recovery record's path for an archive path.
  static std::string RecordPath(const std::string& archive_path);

 private:
  Status Recover();
  Status RemoveRecord();
  std::string Folder() const;

  Env* env_;
  std::string path_;
  std::unique_ptr<File> file_;
  bool created_ = false;
  bool writing_ = false;
  bool committed_ = false;
  uint64_t old_length_ = 0;
  std::string recovery_note_;
};

}  // namespace trv
