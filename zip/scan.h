// Reading an archive by its local headers, from its first byte to its end,
// without its central directory.
//
// The scanner looks for each local header signature in turn and reads the
// entry behind it to its end: the data is inflated (or passed through when
// stored) and its CRC-32 and lengths are compared with the local header or,
// when the entry has one, with its data descriptor. An entry that reads
// whole is passed over; after a damaged one the scan goes on at the byte
// after its signature, so that no later entry is missed. Bytes between
// entries (directories, end records, junk) are passed over too; the end
// record signatures met there are remembered. The archive is read once, in
// order, through one buffer; no entry is held whole. The scanner proves an
// entry's data, not its name: a name may be empty or hold any bytes.
//
// The scan reads the interruption flag (common/ctrlc-handler.h) before each
// entry and before each megabyte it reads, and ends with
// Status::Interrupted once the flag is set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "zip/struct.h"

namespace trv {
namespace zip {

// A raw inflate stream kept from one entry to the next (zip/flate.h).
class Inflater;

// One entry found by its local header.
struct LocalEntry {
  // Name, flags, method, times, extra as the local header has them; the
  // CRC-32 and both sizes as the data and its descriptor proved them (when
  // intact). The modification time is decoded as the directory reader does.
  FileHeader header;
  int64_t offset = 0;  // position of the local header
  int64_t data = 0;    // position of its data, behind name and extra
  int64_t end = 0;     // position after its data and data descriptor (intact entries)
  // The position of the last end-of-directory signature met between the
  // entry before (or the scan's start) and this local header, or -1.
  int64_t end_record_before = -1;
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
  // Status::EndOfData() when no further header exists, an error of the
  // source, or Status::Interrupted when the user asked the run to stop.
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
  // Reads a data descriptor at `at`; *matched tells whether it gives
  // `csize`, `usize` and `crc`, and then e->end is set behind it.
  Status MatchDescriptor(int64_t at, uint64_t csize, uint64_t usize, uint32_t crc, LocalEntry* e, bool* matched);

  int64_t size_;
  std::unique_ptr<Window> win_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<uint8_t> out_;  // inflated bytes, checked and dropped
  int64_t pos_ = 0;
  int64_t last_end_record_ = -1;
};

// A stream of the uncompressed bytes of an intact entry the scanner found,
// checked again for length and CRC-32 at its end (as File::Open does).
Status OpenLocalEntry(ReaderAt* src, int64_t size, const LocalEntry& entry, std::unique_ptr<ReadCloser>* stream);

// Copies the data of intact entries the scanner found as it is stored
// (still compressed), checking it once more on the way: deflate data is
// inflated and must be one stream ending at its last byte, and the
// uncompressed bytes must have the entry's length and CRC-32. One copier
// serves any number of entries with the same buffers.
class RawCopier {
 public:
  RawCopier();
  ~RawCopier();
  RawCopier(const RawCopier&) = delete;
  RawCopier& operator=(const RawCopier&) = delete;

  // Copies the `csize` bytes at position `at` of `src` to `out`: stored
  // data (`method` kStore) or deflate data (kDeflate) whose uncompressed
  // bytes have length `usize` and CRC-32 `crc`. Fails with "zip: checksum
  // error", "unexpected EOF" or "zip: invalid compressed data" when the
  // bytes no longer prove the entry (what came before the failure is
  // written), with an error of the source or of `out`, or with
  // Status::Interrupted when the interruption flag is set.
  Status Copy(ReaderAt* src, int64_t at, uint16_t method, uint64_t csize, uint64_t usize, uint32_t crc, Sink* out);

 private:
  std::unique_ptr<Inflater> inflater_;
  std::vector<uint8_t> in_, out_;
};

}  // namespace zip
}  // namespace trv
