// Reading an archive by its local headers, from its first byte to its end,
// without its central directory.
//
// The scanner looks for each local header signature in turn and reads the
// entry behind it to its end: the data is inflated (or passed through when
// stored) and its CRC-32 and lengths are compared with the local header or,
// when the entry has one, with its data descriptor. An entry that reads
// whole is passed over; after a damaged one the scan goes on at the byte
// after its signature, so that no later entry is missed. Bytes between
// entries (directories, end records, junk) are passed over too; the last end
// record signature met there is remembered. The archive is read once, in
// order, through one buffer; no entry is held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "zip/struct.h"

namespace trv {
namespace zip {

// One entry found by its local header.
struct LocalEntry {
  // Name, flags, method, times, extra as the local header has them; the
  // CRC-32 and both sizes as the data and its descriptor proved them (when
  // intact). The modification time is decoded as the directory reader does.
  FileHeader header;
  int64_t offset = 0;  // position of the local header
  int64_t end = 0;     // position after its data and data descriptor (intact entries)
  bool intact = false;
  std::string problem;  // why it is not intact, in English ("data cut short", ...)
};

class LocalScanner {
 public:
  // Scans `size` bytes of `src`, which must outlive the scanner.
  LocalScanner(ReaderAt* src, int64_t size);
  ~LocalScanner();
  LocalScanner(const LocalScanner&) = delete;
  LocalScanner& operator=(const LocalScanner&) = delete;

  // Finds the next local header and reads its entry into *entry. Returns
  // Status::EndOfData() when no further header exists, or an error of the
  // source.
  Status Next(LocalEntry* entry);

  // The position of the last end-of-directory signature met between
  // entries so far, or -1.
  int64_t last_end_record() const { return last_end_record_; }

 private:
  class Window;

  // What inflating an entry's data found.
  struct Inflated {
    uint64_t consumed = 0;  // compressed bytes up to the stream's end
    uint64_t produced = 0;
    uint32_t crc = 0;
    bool complete = false;  // the deflate stream ended
    bool invalid = false;   // the data is not a deflate stream
  };

  Status FindSignature(int64_t from, int64_t* at);
  // Inflates at most `limit` bytes from `data` until the stream ends.
  Status Inflate(int64_t data, uint64_t limit, Inflated* r);
  Status ReadEntry(int64_t at, LocalEntry* e);
  Status VerifyKnownSize(int64_t data, LocalEntry* e);
  Status VerifyDeflateWithDescriptor(int64_t data, LocalEntry* e);
  Status VerifyStoredWithDescriptor(int64_t data, LocalEntry* e);
  // Reads a data descriptor at `at` matching `csize`, `usize` and `crc`;
  // sets e->end and returns true when it does.
  bool MatchDescriptor(int64_t at, uint64_t csize, uint64_t usize, uint32_t crc, LocalEntry* e);

  int64_t size_;
  std::unique_ptr<Window> win_;
  std::vector<uint8_t> out_;  // inflated bytes, checked and dropped
  int64_t pos_ = 0;
  int64_t last_end_record_ = -1;
};

// A stream of the uncompressed bytes of an intact entry the scanner found,
// checked again for length and CRC-32 at its end (as File::Open does).
Status OpenLocalEntry(ReaderAt* src, int64_t size, const LocalEntry& entry, std::unique_ptr<ReadCloser>* stream);

}  // namespace zip
}  // namespace trv
