// Reading ZIP archives (single disk, with the zip64 extensions).
//
// NewReader finds the end of the central directory, checks the declared
// entry count against the archive's length and reads the directory into a
// list of packed entries. An entry opens as a stream that decompresses it
// and, at its end, checks its length and CRC-32. Nothing is held whole: the
// directory is read through a 4096-byte buffer and an entry streams through.
// Errors carry the fixed texts of the archive code ("zip: not a valid zip
// file", ...); nothing here logs or throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "platform/env.h"
#include "zip/struct.h"

namespace trv {
namespace zip {

class Reader;
class Writer;

// The end record's fields as stored.
struct EndOfDirectory {
  uint16_t disk = 0;            // number of this disk
  uint16_t directory_disk = 0;  // disk on which the directory starts
  uint16_t records_on_disk = 0;
  uint16_t records = 0;
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
  uint16_t comment_len = 0;
};

// Decodes the end record whose signature begins at p[0] of the n bytes at
// p; false, *e untouched, when n is short of the record or no end record
// signature is there. The comment behind it is not looked at.
bool ParseEndRecord(const uint8_t* p, size_t n, EndOfDirectory* e);

// The zip64 end record locator's fields as stored.
struct Zip64Locator {
  uint32_t disk = 0;    // disk of the zip64 end record
  uint64_t offset = 0;  // position of the zip64 end record
  uint32_t disks = 0;   // total number of disks
};

// The zip64 end record's fields as stored.
struct Zip64EndOfDirectory {
  uint64_t length = 0;  // of the record behind this field: 44 without extensible data
  uint16_t creator = 0, reader = 0;
  uint32_t disk = 0, directory_disk = 0;
  uint64_t records_on_disk = 0, records = 0, directory_size = 0, directory_offset = 0;
};

// The records that end an archive, where they lie and what they hold: the
// end record, a zip64 locator right before it and the zip64 end record that
// the locator names. The reader takes the zip64 record's values only when a
// field of the end record is saturated (and the locator names one disk);
// a verifier holds every field against the others and the directory.
struct EndRecords {
  int64_t end_at = -1;  // position of the end record
  int64_t end_end = 0;  // just past the end record and its comment
  EndOfDirectory end;
  int64_t locator_at = -1;  // position of the locator, or -1 when none lies right before the end record
  Zip64Locator locator;
  int64_t zip64_at = -1;  // position of the zip64 end record, or -1 when the locator names none
  Zip64EndOfDirectory zip64;
  // What the reader took: the zip64 record's values, or the end record's.
  bool zip64_taken = false;
  uint64_t records = 0, directory_size = 0, directory_offset = 0;
};

// The entries of an opened archive, packed: the records in directory order
// and the one text holding their names, extra data and comments. The reader,
// its entries and a writer continuing the archive share it.
struct Directory {
  std::vector<PackedHeader> records;
  std::string text;
  ReaderAt* src = nullptr;
  int64_t size = 0;  // of the archive
  // Headers decoded whole for File::header(), kept while the directory
  // lives; entries may be asked for them from several tasks at once.
  std::mutex decoded_mu;
  std::unordered_map<uint32_t, std::shared_ptr<FileHeader>> decoded;
};

// One entry of an opened archive: a handle on its packed record. The record's
// fields are read without decoding anything; header() decodes the whole
// header once and keeps it, so code that goes through every entry of a large
// archive uses the accessors or CopyHeader instead.
class File {
 public:
  // An entry described by `header` alone, its local header at
  // `header_offset` of the `zipsize` bytes of `src`.
  File(std::shared_ptr<FileHeader> header, ReaderAt* src, int64_t zipsize, int64_t header_offset);
  // Entry `index` of `dir`.
  File(std::shared_ptr<Directory> dir, uint32_t index) : dir_(std::move(dir)), index_(index) {}
  // The entry of the directory header `p` (its texts in `text`) of the
  // archive of `size` bytes read from `src`, as ScanDirectory hands it over.
  File(ReaderAt* src, int64_t size, const PackedHeader& p, std::string_view text);

  // The whole header, decoded on the first call and kept with the archive's
  // entries; it outlives the reader when shared_header() is held. Changing
  // it changes nothing that the entry's streams or a writer read.
  FileHeader& header() const { return *shared_header(); }
  const std::shared_ptr<FileHeader>& shared_header() const;
  // A decoded copy of the header; nothing is kept.
  FileHeader CopyHeader() const;

  // The record's fields, without decoding.
  const PackedHeader& packed() const { return dir_->records[index_]; }
  std::string_view name() const { return packed().Name(dir_->text); }
  std::string_view extra() const { return packed().Extra(dir_->text); }
  uint64_t compressed_size() const { return packed().compressed64; }
  uint64_t uncompressed_size() const { return packed().uncompressed64; }
  uint32_t crc32() const { return packed().crc32; }
  uint16_t flags() const { return packed().flags; }
  // The modification time, as FileHeader::Modified gives it.
  TimePoint modified() const;
  // Position of the entry's local header in the archive.
  int64_t header_offset() const { return static_cast<int64_t>(packed().offset); }

  // Opens the entry's data as a stream of its uncompressed bytes. The
  // stream reads the source by position and keeps its own state, so several
  // may be open at once; it must not outlive the source. At its end Read
  // returns Status::EndOfData(), Status::UnexpectedEnd() when the length
  // differs from the uncompressed size, or "zip: checksum error"; every
  // error sticks.
  Status Open(std::unique_ptr<ReadCloser>* stream) const;
  // Open with `dcomp` making the uncompressed stream of the entry's
  // compressed bytes in place of its method's decompressor; the stream's
  // length and CRC-32 are checked alike.
  using Decompress = std::function<std::unique_ptr<ReadCloser>(std::unique_ptr<ReadCloser> compressed)>;
  Status OpenWith(const Decompress& dcomp, std::unique_ptr<ReadCloser>* stream) const;

  // Opens the entry's data as stored, from its byte `from` on: its
  // compressed bytes, neither decompressed nor checked, whatever the method,
  // flags or CRC-32 say. The stream ends early (Status::EndOfData()) where
  // the archive ends. Fails when the local header cannot be read or has a
  // wrong signature.
  Status OpenRaw(std::unique_ptr<ReadCloser>* stream, uint64_t from = 0) const;

 private:
  // Position of the entry's data: behind its local header.
  Status BodyOffset(uint64_t* body) const;

  std::shared_ptr<Directory> dir_;
  uint32_t index_ = 0;
};

// An opened archive. It is not changed after opening.
class Reader {
 public:
  // The entries in central-directory order.
  const std::vector<File>& files() const { return files_; }
  // The archive comment.
  const std::string& comment() const { return comment_; }
  // The archive length given at opening.
  int64_t size() const { return size_; }
  // The position just past the end record that was found and its comment.
  // The search takes the last end record whose comment fits; when bytes
  // follow it (an unfinished append, a file cut inside a later end record,
  // junk), this is less than size(), and the directory read may be an
  // older one than the archive's newest.
  int64_t end_record_end() const { return end_record_end_; }
  // True when the end record and its comment end the archive.
  bool ends_with_end_record() const { return end_record_end_ == size_; }
  // The end records the directory was found by.
  const EndRecords& end_records() const { return end_records_; }
  // The position just past the last directory header read: where the
  // directory ends.
  int64_t directory_end() const { return directory_end_; }

  // A writer that continues this archive: AppendWriter on the source and
  // the length the reader was opened with. Its output starts at size(), the
  // position at which `sink` (the same archive file, positioned at its end)
  // must stand; adding an entry of an old entry's name drops that old entry
  // (the last of the name, once) from the new directory. The reader may be
  // destroyed before the writer; the source must stay.
  std::unique_ptr<Writer> Append(Sink* sink);

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(ReaderAt* src, int64_t size);
  Reader() = default;
  Status Init(ReaderAt* src, int64_t size);

  std::shared_ptr<Directory> dir_;
  std::vector<File> files_;
  std::string comment_;
  int64_t size_ = 0;
  int64_t end_record_end_ = 0;
  EndRecords end_records_;
  int64_t directory_end_ = 0;
};

// Opens the archive of `size` bytes read from `src`, which must outlive the
// reader and its entry streams. Fails with "zip: size cannot be negative",
// "zip: not a valid zip file", "archive/zip: TOC declares impossible %d
// files in %d byte zip" or an error of the source.
Result<std::unique_ptr<Reader>> NewReader(ReaderAt* src, int64_t size);

// Finds the end records of the archive of `size` bytes as NewReader does,
// without reading the directory. Fails as NewReader fails before it reads
// the directory.
Status ReadEndRecords(ReaderAt* src, int64_t size, EndRecords* out);

// Reads the central directory of the archive of `size` bytes from `src`
// through one buffer of `buffer` bytes (4096, as NewReader, unless asked
// otherwise), and keeps nothing: each header goes to visit(record, texts,
// position of the header), the record and the texts valid during the call.
// A visit that fails ends the scan with its status. Fails as NewReader does;
// a failure may come after some visits. *end_record_end, when asked for, is
// set before the first visit to what Reader::end_record_end() would give.
using DirectoryVisitor = std::function<Status(const PackedHeader& p, std::string_view text, uint64_t pos)>;
Status ScanDirectory(ReaderAt* src, int64_t size, const DirectoryVisitor& visit, size_t buffer = 4096,
                     int64_t* end_record_end = nullptr);

// Reads the one directory header at `pos` (a position ScanDirectory gave) of
// the archive of `size` bytes; "zip: not a valid zip file" when there is
// none there.
Status ReadDirectoryHeaderAt(ReaderAt* src, int64_t size, uint64_t pos, PackedHeader* p, std::string* text);

// Sets f->Modified from its MS-DOS fields and the time fields of f->Extra,
// as the directory reader does for the entries it lists.
void DecodeModified(FileHeader* f);
// The modification time of an entry with these MS-DOS fields and extra data.
TimePoint DecodeModified(uint16_t dos_date, uint16_t dos_time, std::string_view extra);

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
