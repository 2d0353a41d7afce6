// Reading an archive's directory and timestamp database ahead, on a thread
// of its own, while the device is being listed.
//
// The read goes through a handle of its own, closed before the readout
// opens the archive, without the archive's lock,
// and takes nothing on trust: the readout takes its result only when the
// archive it then opens under the lock ends in the very same directory and
// end records, byte for byte, at the same length. Appends never change what
// lies before an archive's old end, so the entries and the timestamp
// database read ahead are then the ones a read under the lock would give.
// Whatever fails ahead is forgotten and read again under the lock.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "platform/env.h"
#include "readout/filedb.h"
#include "zip/reader.h"

namespace trv {

class ArchivePrefetch {
 public:
  explicit ArchivePrefetch(Env* env) : env_(env) {}
  ~ArchivePrefetch();
  ArchivePrefetch(const ArchivePrefetch&) = delete;
  ArchivePrefetch& operator=(const ArchivePrefetch&) = delete;

  // Starts reading the archive at `path` when it exists; nothing happens
  // when it does not or a thread cannot be started.
  void Start(const std::string& path);
  // Waits for the read ahead to end; its handle on the archive is closed
  // then.
  void Wait();

  // Waits for the read ahead to end. When `src` (the archive opened under
  // its lock, `size` bytes long) ends in the directory read ahead, hands
  // over the reader, rebound to `src`, and the timestamp database as the
  // entries named timestamps.json gave it, read one over the other in
  // directory order with remap() after each, together with each one's
  // status; returns true. Otherwise returns false and changes nothing.
  bool Take(zip::ReaderAt* src, uint64_t size, std::unique_ptr<zip::Reader>* reader, FileDB* db,
            std::vector<Status>* db_statuses);

 private:
  void Read(const std::string& path);

  Env* env_;
  std::thread thread_;
  bool done_ = false;  // the thread's results are ready
  std::unique_ptr<zip::Reader> reader_;  // its source closed
  uint32_t tail_crc_ = 0;  // of the directory and the end records
  FileDB db_;
  std::vector<Status> db_statuses_;
};

// The CRC-32 of the `size` - `from` bytes of `src` from `from` on; false when
// they cannot all be read.
bool TailChecksum(zip::ReaderAt* src, uint64_t from, uint64_t size, uint32_t* crc);

}  // namespace trv
