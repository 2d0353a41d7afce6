/*
 * Start runs Read on a thread of its own, which opens a separate handle, parses the zip directory,
 * checksums everything from the directory offset to the end, and loads every timestamps.json
 * entry. Take joins that thread before it looks at any result, and done_ is set only as the
 * thread's last step, so the join is what orders access to reader_, db_ and tail_crc_. The results
 * are handed over only when the locked file matches in length and tail checksum.
 */
#include "readout/archive-prefetch.h"

#include <zlib.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace trv {

ArchivePrefetch::~ArchivePrefetch() { Wait(); }

void ArchivePrefetch::Wait() {
  if (thread_.joinable()) thread_.join();
}

void ArchivePrefetch::Start(const std::string& path) {
  try {
    // The lambda captures this, so the destructor's Wait must join the thread before the members
    // are destroyed.
    thread_ = std::thread([this, path] { Read(path); });
  } catch (const std::system_error&) {
    // No thread: the archive is read under the lock as always.
  }
}

void ArchivePrefetch::Read(const std::string& path) {
  std::unique_ptr<File> file;
  if (!env_->OpenFile(path, OpenMode::kRead, &file).ok()) return;
  uint64_t size = 0;
  if (!file->Size(&size).ok()) return;
  auto src = std::make_unique<zip::FileReaderAt>(file.get());
  Result<std::unique_ptr<zip::Reader>> reader = zip::NewReader(src.get(), static_cast<int64_t>(size));
  if (!reader.ok()) return;
  uint64_t from = static_cast<uint64_t>((*reader)->directory_offset());
  // These are the bytes that Take checksums again on the locked file; an early return leaves done_
  // false.
  if (!TailChecksum(src.get(), from, size, &tail_crc_)) return;
  for (const zip::File& f : (*reader)->files()) {
    if (f.name() != "timestamps.json") continue;
    db_statuses_.push_back(loadJSON(f, &db_));
    db_.remap();
  }
  file->Close().IgnoreError();  // only read
  reader_ = std::move(*reader);
  done_ = true;
}

bool ArchivePrefetch::Take(zip::ReaderAt* src, uint64_t size, std::unique_ptr<zip::Reader>* reader, FileDB* db,
                           std::vector<Status>* db_statuses) {
  Wait();
  // Cleared so that a second Take finds nothing to hand over.
  if (!done_) return false;
  done_ = false;
  std::unique_ptr<zip::Reader> ahead = std::move(reader_);
  uint32_t crc = 0;
  // Length is checked first: a file of another size can't end in the same records at the same
  // directory offset.
  if (static_cast<uint64_t>(ahead->size()) != size ||
      !TailChecksum(src, static_cast<uint64_t>(ahead->directory_offset()), size, &crc) || crc != tail_crc_) {
    return false;
  }
  ahead->Rebind(src);
  *reader = std::move(ahead);
  *db = std::move(db_);
  *db_statuses = std::move(db_statuses_);
  return true;
}

bool TailChecksum(zip::ReaderAt* src, uint64_t from, uint64_t size, uint32_t* crc) {
  std::vector<uint8_t> buf(64 * 1024);
  uLong c = crc32(0L, Z_NULL, 0);
  for (uint64_t at = from; at < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    size_t got = 0;
    Status s = src->ReadAt(at, buf.data(), want, &got);
    // A short read counts as failure even when it is reported as end of data, so every byte up to
    // size must be there.
    if ((!s.ok() && !s.IsEndOfData()) || got != want) return false;
    c = crc32(c, buf.data(), static_cast<uInt>(got));
    at += got;
  }
  *crc = static_cast<uint32_t>(c);
  return true;
}

}  // namespace trv
