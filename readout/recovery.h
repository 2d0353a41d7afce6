// The recovery record of an append, and the one decision of what a readout
// does with such a record when it finds one.
//
// Before the first byte a readout appends to an archive, it writes
// "<archive>.odzysk": the archive's length, the file's identity on its
// volume and a checksum of the bytes just before that length. The record is
// bound to the file by both: a record whose identity or checksum does not
// match is not this archive's (the archive was replaced, restored or
// repacked since, or its file was deleted and another file got its number)
// and is only removed. Behind a matching record the bytes past the length
// are judged by how they end:
//  - no end record closes them: an unfinished write of the killed readout,
//    cut off;
//  - an end record closes them and everything reads whole, every earlier
//    entry still listed: a complete append, kept;
//  - an end record closes them but not everything reads whole (a torn
//    append after a power loss, or a later, damaged state of the archive
//    copied in): it cannot be told which, so they are copied to a side file
//    ("<archive>.<8 hex digits>.odlozone") and then cut off.
// Records of older versions are never cut on: version 1 holds no identity
// and no checksum, and the first readout of a new archive (a flag of
// versions 1 and 2) covered no bytes with its checksum; such records are
// only removed. A new archive has no record at all: it is written under a
// name of its own and takes the archive's name only when complete.
//
// The readout (ArchiveFile) and journcheck both decide through
// PlanRecovery, so journcheck says what the next readout really does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "platform/env.h"

namespace trv {

// A recovery record as any version wrote it.
struct RecoveryRecord {
  int version = 3;
  uint64_t length = 0;        // the archive's length before the append
  bool was_new = false;       // versions 1 and 2: the first readout of a new archive
  bool has_identity = false;  // the file's identity was known
  FileId id;
  bool has_tail = false;  // versions 2 and 3: `tail` holds the checksum
  uint64_t tail = 0;      // TailChecksum of the archive at `length`

  // Decodes the record's whole bytes; false when they are not a complete
  // record of a known version (it was never completed).
  bool DecodeFrom(const std::string& bytes);
  // The record as this version writes it (version 3).
  std::string Encode() const;
};

// The checksum that binds a record to the archive's bytes before `length`
// (the last 64 KiB of them, and the length itself).
Status TailChecksum(File* archive, uint64_t length, uint64_t* sum);

enum class RecoveryAction {
  kRemoveRecord,    // the archive is left as it is; the record is removed
  kKeepAppend,      // a complete append: kept; the record is removed
  kCutUnfinished,   // an unfinished write: cut back to the length
  kSetAsideAndCut,  // an ambiguous append: copied to a side file, then cut
};

struct RecoveryPlan {
  RecoveryAction action = RecoveryAction::kRemoveRecord;
  uint64_t length = 0;  // the recorded length (0 when the record is unreadable)
  uint64_t size = 0;    // the archive's size now
  // Why only the record is removed, in Polish (kRemoveRecord only); ""
  // when the archive simply has nothing past the length.
  std::string why;
};

// Decides what the next readout does with the record whose bytes are
// `record` for the archive open as `archive`, whose identity is `*id`
// (nullptr when the file system gives none). Only reads. A read error of
// the archive is returned as an error, never taken as evidence either way.
Status PlanRecovery(File* archive, const FileId* id, const std::string& record, RecoveryPlan* plan);

// What the plan does, in a technician's words, beginning "następny odczyt
// ..." (for journcheck's line).
std::string DescribeRecoveryPlan(const RecoveryPlan& plan);

// The recovery record's path for an archive's path: "<archive>.odzysk".
std::string RecoveryRecordPath(const std::string& archive_path);

// True when `name` is a side file of the archive named `archive_base`:
// "<archive_base>.<8 hex digits>.odlozone".
bool IsSideFileName(const std::string& archive_base, const std::string& name);

// True when `name` is a side file of that archive still being written, or
// left unfinished by a killed run: "<archive_base>.<8 hex digits>.odlozone.tmp".
bool IsUnfinishedSideFileName(const std::string& archive_base, const std::string& name);

// Copies the archive's bytes from `length` to `size` into a new side file
// beside `archive_path`; *side is its path. The copy is written under the
// side file's name with ".tmp" added, locked, logged before its first byte,
// synced, and given its name (never over a file) only when complete, the
// folder synced after. Nothing is left behind on failure but by a kill: an
// unlocked unfinished copy, which the next readout of the archive removes.
// A side file that holds these very bytes already (a run killed before it
// cut the archive wrote it) is taken as it is.
Status WriteSideFile(Env* env, File* archive, const std::string& archive_path, uint64_t length, uint64_t size,
                     std::string* side);

}  // namespace trv
