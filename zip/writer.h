// Writing ZIP archives as one stream, and continuing existing ones.
//
// Each entry is written as its local header, its data and a data
// descriptor, so the output is never sought back. Close writes the central
// directory and the end records (zip64 ones when the counts or positions
// need them). A writer made by AppendWriter (or Reader::Append, which makes
// one) continues an archive behind its old end record, reads the old
// directory again at Close and leaves out of the new one, for each name
// started again, the last old entry of that name. Errors carry the fixed
// texts of the archive code; nothing here logs or throws. The writer never
// closes its sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "platform/env.h"
#include "zip/register.h"
#include "zip/struct.h"

namespace trv {
namespace zip {

// A write buffer in front of a sink. Writes larger than the buffer go
// through when it is empty. The first error sticks.
class BufferedSink : public Sink {
 public:
  explicit BufferedSink(Sink* dest, size_t capacity = 4096) : dest_(dest), buf_(capacity) {}
  Status Write(const void* buf, size_t n) override;
  // Writes out what is buffered.
  Status Flush();
  size_t capacity() const { return buf_.size(); }

 private:
  Sink* dest_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  Status err_;
};

// A sink that counts the bytes it passed on.
class CountingSink : public Sink {
 public:
  explicit CountingSink(Sink* dest, int64_t start = 0) : dest_(dest), count_(start) {}
  Status Write(const void* buf, size_t n) override;
  int64_t count() const { return count_; }

 private:
  Sink* dest_;
  int64_t count_;
};

class EntryWriter;

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry named `name`, deflated, with no time (MS-DOS date and
  // time 0).
  Result<std::shared_ptr<Sink>> Create(const std::string& name);

  // Starts an entry described by `fh`, finishing the entry before it, and
  // writes its local header. The writer keeps `fh` and fills in its
  // versions, flags, MS-DOS time, extended timestamp, CRC-32 and sizes; the
  // caller must not change it afterwards. Once the entry is finished the
  // writer keeps only what the directory needs of it. The entry's bytes go to the
  // returned sink until the next Create, CreateHeader or Close. A name
  // ending in "/" is a folder: its sink takes no bytes.
  Result<std::shared_ptr<Sink>> CreateHeader(std::shared_ptr<FileHeader> fh);

  // Starts an entry whose data the caller writes as it is to be stored
  // (already compressed, or encrypted, by whatever method `fh` names), as
  // when an entry is carried over from another archive unread. The header's
  // method, flags, MS-DOS time, CRC-32 and uncompressed size are written as
  // given at this call and nothing is checked; its compressed size becomes
  // the number of bytes written to the returned sink. Without flag bit 3 the
  // local header carries CRC-32 and sizes (so the caller must write exactly
  // CompressedSize64 bytes); with it, a data descriptor follows the data.
  // The writer keeps `fh`, as CreateHeader does; zip64 fields of its extra
  // data are replaced.
  Result<std::shared_ptr<Sink>> CreateRaw(std::shared_ptr<FileHeader> fh);

  // Ends the entry the last CreateRaw started, one with flag bit 3 whose
  // CRC-32 and uncompressed size are known only once its data is written:
  // its data descriptor and directory header carry `crc32` and
  // `uncompressed_size`. Fails, and ends nothing, when the open entry is
  // not such an entry.
  Status FinishRaw(uint32_t crc32, uint64_t uncompressed_size);

  // Entries of `method` are compressed by `comp` from now on, in place of
  // the method's own compressor; a null `comp` refuses the method.
  void UseCompressor(uint16_t method, Compressor comp);

  // Finishes the open entry, writes the central directory and the end
  // records, and flushes the buffer. The sink stays open.
  Status Close();

  // The archive position of the next byte written.
  int64_t count() const { return cw_.count(); }

 private:
  friend std::unique_ptr<Writer> NewWriter(Sink* sink);
  friend std::unique_ptr<Writer> AppendWriter(ReaderAt* src, int64_t size, Sink* sink);
  struct Header {
    // The entry written last; empty once packed.
    std::shared_ptr<FileHeader> fh;
    uint64_t offset;               // position of the local header
    uint32_t packed = kNotPacked;  // place in packed_
  };
  static constexpr uint32_t kNotPacked = 0xffffffff;

  Writer(Sink* sink, int64_t start);
  // Finishes the open entry before `fh`'s.
  Status StartEntry(const FileHeader* fh);
  // The compressor of `method`; null when the method is refused.
  Compressor CompressorOf(uint16_t method) const;
  // Writes the directory header of a record whose texts are in `text`.
  Status WriteDirectoryHeader(const PackedHeader& p, std::string_view text);
  // Packs the entries written since the last call, now finished.
  void PackWritten();
  // Writes the headers of the archive continued by AppendWriter, read again
  // from its source, counting them in *records.
  Status CopyOldDirectory(uint64_t* records);

  std::unique_ptr<BufferedSink> own_buf_;
  BufferedSink* buf_;
  CountingSink cw_;
  // The archive continued by AppendWriter, its directory read at Close.
  ReaderAt* old_src_ = nullptr;
  int64_t old_size_ = 0;
  // Names of entries started and then refused, so never listed: the old
  // entry of each is left out all the same.
  std::vector<std::string> refused_;
  std::vector<std::pair<uint16_t, Compressor>> compressors_;  // UseCompressor's
  // The entries written, in order: packed_ and text_ keep the finished ones.
  std::vector<Header> dir_;
  std::vector<PackedHeader> packed_;
  std::string text_;
  size_t unpacked_from_ = 0;             // dir_[unpacked_from_, end) are unpacked
  std::shared_ptr<FileHeader> last_fh_;  // the header written last
  std::shared_ptr<EntryWriter> last_;
  bool closed_ = false;
  std::string dir_buf_;  // one directory header at a time
};

// A writer for a new archive written to `sink` from its current position,
// through a 4096-byte buffer (or through `sink` itself when it is a
// BufferedSink of at least that size).
std::unique_ptr<Writer> NewWriter(Sink* sink);

// A writer that continues the archive of `size` bytes read from `src`
// without holding its entries: new entries are placed from position `size`
// on, and Close reads the old directory again from `src` and lists every
// old entry first, in its order, but for each name started again (even by
// an entry then refused for its method or compressor) the last old entry of
// that name; its bytes stay in the file, unlisted. `src` must read the same
// first `size` bytes until Close; `sink` (the same archive, positioned at
// `size`) writes behind them. The old directory is not checked before
// Close: it is meant for an archive just scanned (ScanDirectory) or opened
// (Reader::Append).
std::unique_ptr<Writer> AppendWriter(ReaderAt* src, int64_t size, Sink* sink);

// A sink over an open file (not owned), writing at its position.
class FileSink : public Sink {
 public:
  explicit FileSink(trv::File* file) : file_(file) {}
  Status Write(const void* buf, size_t n) override { return file_->Write(buf, n); }

 private:
  trv::File* file_;
};

// A sink that appends to a string (not owned).
class StringSink : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  Status Write(const void* buf, size_t n) override {
    out_->append(static_cast<const char*>(buf), n);
    return Status::OK();
  }

 private:
  std::string* out_;
};

}  // namespace zip
}  // namespace trv
