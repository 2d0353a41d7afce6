// Reading ZIP archives (single disk, with the zip64 extensions).
//
// NewReader finds the end of the central directory, checks the declared
// entry count against the archive's length and reads the directory into a
// list of entries. An entry opens as a stream that decompresses it and, at
// its end, checks its length and CRC-32. Nothing is held whole: the
// directory is read through a 4096-byte buffer and an entry streams through.
// Errors carry the fixed texts of the archive code ("zip: not a valid zip
// file", ...); nothing here logs or throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/env.h"
#include "zip/struct.h"

namespace trv {
namespace zip {

class Reader;
class Writer;

// One entry of an opened archive. The header is shared: a writer made by
// Reader::Append takes over and changes these very records. The headers of
// a reader's entries live in blocks held together, each entry's pointer
// sharing the ownership of all of them, so an entry costs no allocation of
// its own beyond its texts.
class File {
 public:
  File(std::shared_ptr<FileHeader> header, ReaderAt* src, int64_t zipsize, int64_t header_offset)
      : header_(std::move(header)), src_(src), zipsize_(zipsize), header_offset_(header_offset) {}

  FileHeader& header() const { return *header_; }
  const std::shared_ptr<FileHeader>& shared_header() const { return header_; }
  // Position of the entry's local header in the archive.
  int64_t header_offset() const { return header_offset_; }

  // Opens the entry's data as a stream of its uncompressed bytes. The
  // stream reads the source by position and keeps its own state, so several
  // may be open at once; it must not outlive the source. At its end Read
  // returns Status::EndOfData(), Status::UnexpectedEnd() when the length
  // differs from UncompressedSize64, or "zip: checksum error"; every error
  // sticks.
  Status Open(std::unique_ptr<ReadCloser>* stream) const;

  // Opens the entry's data as stored: its CompressedSize64 bytes, neither
  // decompressed nor checked, whatever the method, flags or CRC-32 say.
  // The stream ends early (Status::EndOfData()) where the archive ends.
  // Fails when the local header cannot be read or has a wrong signature.
  Status OpenRaw(std::unique_ptr<ReadCloser>* stream) const;

 private:
  // Position of the entry's data: behind its local header.
  Status BodyOffset(uint64_t* body) const;

  std::shared_ptr<FileHeader> header_;
  ReaderAt* src_;
  int64_t zipsize_;
  int64_t header_offset_;
};

// An opened archive. It is not changed after opening, except for what an
// appending writer does to the entry records it takes over.
class Reader {
 public:
  // The entries in central-directory order.
  const std::vector<File>& files() const { return files_; }
  // The archive comment.
  const std::string& comment() const { return comment_; }
  // The archive length given at opening.
  int64_t size() const { return size_; }

  // A writer that continues this archive: its output starts at size(), the
  // position at which `sink` (the same archive file, positioned at its end)
  // must stand. The writer takes over this reader's entry records; adding
  // an entry of a taken-over name drops the old entry (once) from the new
  // directory. The reader may be destroyed before the writer.
  std::unique_ptr<Writer> Append(Sink* sink);

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(ReaderAt* src, int64_t size);
  Reader() = default;
  Status Init(ReaderAt* src, int64_t size);

  ReaderAt* src_ = nullptr;
  std::vector<File> files_;  // headers in blocks owned by every entry's pointer
  std::string comment_;
  int64_t size_ = 0;
};

// Opens the archive of `size` bytes read from `src`, which must outlive the
// reader and its entry streams. Fails with "zip: size cannot be negative",
// "zip: not a valid zip file", "archive/zip: TOC declares impossible %d
// files in %d byte zip" or an error of the source.
Result<std::unique_ptr<Reader>> NewReader(ReaderAt* src, int64_t size);

// Sets f->Modified from its MS-DOS fields and the time fields of f->Extra,
// as the directory reader does for the entries it lists.
void DecodeModified(FileHeader* f);

// A byte source over an open file (not owned).
class FileReaderAt : public ReaderAt {
 public:
  explicit FileReaderAt(trv::File* file) : file_(file) {}
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override;

 private:
  trv::File* file_;
};

// A byte source over bytes in memory (not owned).
class StringReaderAt : public ReaderAt {
 public:
  explicit StringReaderAt(const std::string* data) : data_(data) {}
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override;

 private:
  const std::string* data_;
};

}  // namespace zip
}  // namespace trv
