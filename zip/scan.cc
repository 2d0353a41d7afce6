/*
 * Finds entries by walking an archive's local headers rather than its central directory, and
 * copies entry data as stored. LocalScanner::Next searches forward for a local header signature,
 * noting end record signatures on the way, and ReadEntry decodes the header and verifies the data.
 * It checks by the header's sizes, by inflating to the deflate stream's end and matching the
 * descriptor behind it, or, for stored data, by finding the first descriptor that fits. All
 * scanner reads go through one Window, a 1 MiB buffer refilled where asked. OpenLocalEntry opens a
 * scanned entry as a checked stream; RawCopier copies stored bytes while checking length and
 * CRC-32.
 */
#include "zip/scan.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/ctrlc-handler.h"
#include "zip/flate.h"
#include "zip/reader.h"

namespace trv {
namespace zip {

namespace {

// The read buffer: large enough for any local header (30 + 2 x 65,535
// bytes) and for long sequential reads.
constexpr size_t kWindowSize = 1 << 20;
// The inflated bytes of one step.
constexpr size_t kOutSize = 256 * 1024;
// The compressed bytes handed to one inflate step.
constexpr size_t kInStep = 256 * 1024;
// The bytes a step asks the window for at least: fewer left in memory
// make it read on.
constexpr size_t kMinAhead = 64 * 1024;

// Used for a Corruption status and, in RawCopier::Copy, for inflate errors that are not
// corruption.
constexpr char kInvalidDataText[] = "zip: invalid compressed data";
// Deflate data that does not inflate, or goes on behind its stream's end.
Status ErrInvalidData() { return Status::Corruption(kInvalidDataText); }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t{Le32(p + 4)} << 32; }

bool IsSignature(const uint8_t* p, uint32_t sig) { return Le32(p) == sig; }

}  // namespace

// A window of the source: bytes [start, start + len) in memory.
class LocalScanner::Window {
 public:
  Window(ReaderAt* src, int64_t size) : src_(src), size_(size), buf_(kWindowSize) {}

  // Makes bytes from `pos` available, at least `want` of them when the
  // source has them (want <= kWindowSize); *p points at pos and *avail
  // tells how many follow in memory (0 at the end of the source).
  Status Get(int64_t pos, size_t want, const uint8_t** p, size_t* avail) {
    if (pos >= size_) {
      *avail = 0;
      return Status::OK();
    }
    uint64_t remaining = static_cast<uint64_t>(size_ - pos);
    size_t need = static_cast<size_t>(std::min<uint64_t>(want, remaining));
    // Refills when any needed byte is missing, reading from pos itself as much as the buffer
    // holds, so pointers from earlier calls then see other bytes. Example: size 3 MiB, pos 2.5
    // MiB, want 64 KiB: 512 KiB are read.
    if (pos < start_ || pos + static_cast<int64_t>(need) > start_ + static_cast<int64_t>(len_)) {
      if (Interrupted()) return Status::Interrupted(kInterruptedText);
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf_.size(), remaining));
      size_t got = 0;
      Status s = src_->ReadAt(static_cast<uint64_t>(pos), buf_.data(), n, &got);
      if (!s.ok()) return s;
      start_ = pos;
      // A short read leaves *avail below want; callers compare avail, not the status.
      len_ = got;
    }
    *p = buf_.data() + (pos - start_);
    *avail = len_ - static_cast<size_t>(pos - start_);
    return Status::OK();
  }

 private:
  ReaderAt* src_;
  int64_t size_;
  std::vector<uint8_t> buf_;
  int64_t start_ = 0;
  size_t len_ = 0;
};

LocalScanner::LocalScanner(ReaderAt* src, int64_t size)
    : size_(size), win_(std::make_unique<Window>(src, size)), inflater_(std::make_unique<Inflater>()), out_(kOutSize) {}

LocalScanner::~LocalScanner() = default;

// Looks for 'P' then 'K' before comparing all four bytes; end stops three bytes short so that q[3]
// stays in memory.
Status LocalScanner::FindSignature(int64_t from, int64_t* at) {
  int64_t pos = from;
  while (pos + 4 <= size_) {
    const uint8_t* p = nullptr;
    size_t avail = 0;
    Status s = win_->Get(pos, 4, &p, &avail);
    if (!s.ok()) return s;
    if (avail < 4) break;
    const uint8_t* q = p;
    const uint8_t* end = p + avail - 3;
    while (q < end) {
      q = static_cast<const uint8_t*>(std::memchr(q, 'P', static_cast<size_t>(end - q)));
      if (q == nullptr) break;
      if (q[1] == 'K') {
        uint32_t sig = Le32(q);
        int64_t here = pos + (q - p);
        if (sig == kFileHeaderSignature) {
          *at = here;
          return Status::OK();
        }
        // End record signatures passed on the way are remembered; the search goes on to a local
        // header.
        if (sig == kDirectoryEndSignature) last_end_record_ = here;
      }
      ++q;
    }
    // The next step starts three bytes back, so a signature split across two steps is still found.
    pos += static_cast<int64_t>(avail) - 3;
  }
  return Status::EndOfData();
}

Status LocalScanner::Next(LocalEntry* entry) {
  if (Interrupted()) return Status::Interrupted(kInterruptedText);
  int64_t at = 0;
  // Compared after the search: only a newly passed end record sets end_record_before.
  int64_t end_record = last_end_record_;
  Status s = FindSignature(pos_, &at);
  if (!s.ok()) return s;
  *entry = LocalEntry();
  if (last_end_record_ != end_record) entry->end_record_before = last_end_record_;
  s = ReadEntry(at, entry);
  if (!s.ok()) return s;
  // An intact entry is skipped whole; otherwise the search resumes one byte past this signature,
  // so a header inside damaged data is still found.
  pos_ = entry->intact ? entry->end : at + 1;
  return Status::OK();
}

// Damage goes into e->problem with OK returned and intact left false; only source failures and
// interruption return an error.
Status LocalScanner::ReadEntry(int64_t at, LocalEntry* e) {
  e->offset = at;
  const uint8_t* p = nullptr;
  size_t avail = 0;
  Status s = win_->Get(at, kFileHeaderLen, &p, &avail);
  if (!s.ok()) return s;
  if (avail < kFileHeaderLen) {
    e->problem = "local header cut short";
    return Status::OK();
  }
  FileHeader& h = e->header;
  h.ReaderVersion = Le16(p + 4);
  h.Flags = Le16(p + 6);
  h.Method = Le16(p + 8);
  h.ModifiedTime = Le16(p + 10);
  h.ModifiedDate = Le16(p + 12);
  h.CRC32 = Le32(p + 14);
  h.CompressedSize = Le32(p + 18);
  h.UncompressedSize = Le32(p + 22);
  h.CompressedSize64 = h.CompressedSize;
  h.UncompressedSize64 = h.UncompressedSize;
  size_t name_len = Le16(p + 26);
  size_t extra_len = Le16(p + 28);
  size_t head_len = kFileHeaderLen + name_len + extra_len;
  // The fixed part gave the name and extra lengths; the whole header fits the window, which covers
  // the largest possible one.
  s = win_->Get(at, head_len, &p, &avail);
  if (!s.ok()) return s;
  if (avail < head_len) {
    e->problem = "local header cut short";
    return Status::OK();
  }
  h.Name.assign(reinterpret_cast<const char*>(p + kFileHeaderLen), name_len);
  h.Extra.assign(reinterpret_cast<const char*>(p + kFileHeaderLen + name_len), extra_len);
  DecodeModified(&h);
  bool valid = false, require = false;
  DetectUTF8(h.Name, &valid, &require);
  h.NonUTF8 = !valid || (require && (h.Flags & kFlagUTF8) == 0);

  // Sizes of 0xFFFFFFFF are in the zip64 field: uncompressed, then compressed.
  if (h.CompressedSize == kUint32Max || h.UncompressedSize == kUint32Max) {
    const std::string& x = h.Extra;
    // Walks blocks of tag, length and data; a block running past the extra ends the walk, and a
    // later zip64 block of at least 16 bytes overrides an earlier one.
    for (size_t i = 0; i + 4 <= x.size();) {
      uint16_t tag = Le16(reinterpret_cast<const uint8_t*>(x.data() + i));
      size_t len = Le16(reinterpret_cast<const uint8_t*>(x.data() + i + 2));
      if (i + 4 + len > x.size()) break;
      if (tag == kZip64ExtraId && len >= 16) {
        h.UncompressedSize64 = Le64(reinterpret_cast<const uint8_t*>(x.data() + i + 4));
        h.CompressedSize64 = Le64(reinterpret_cast<const uint8_t*>(x.data() + i + 12));
      }
      i += 4 + len;
    }
  }
  if (h.Flags & kFlagEncrypted) {
    e->problem = "encrypted entry";
    return Status::OK();
  }
  if (h.Method != kStore && h.Method != kDeflate) {
    e->problem = "unsupported compression method";
    return Status::OK();
  }
  int64_t data = at + static_cast<int64_t>(head_len);
  e->data = data;
  // Without a descriptor the header's sizes are checked; with one, deflate data ends by itself,
  // while stored data must be searched for its descriptor.
  if ((h.Flags & kFlagDataDescriptor) == 0) return VerifyKnownSize(data, e);
  if (h.Method == kDeflate) return VerifyDeflateWithDescriptor(data, e);
  return VerifyStoredWithDescriptor(data, e);
}

Status LocalScanner::Inflate(int64_t data, uint64_t limit, Inflated* r) {
  // Restarted for each entry; out_ only feeds the CRC-32 and the byte count.
  Status s = inflater_->Start();
  if (!s.ok()) return s;
  Status inflated;
  while (inflated.ok()) {
    const uint8_t* p = nullptr;
    size_t avail = 0;
    s = win_->Get(data + static_cast<int64_t>(r->consumed), kMinAhead, &p, &avail);
    if (!s.ok()) return s;
    // At most kInStep per step and never past limit; n is 0 once limit is reached or the source
    // ends, which ends the loop.
    size_t n = static_cast<size_t>(std::min<uint64_t>({avail, limit - r->consumed, kInStep}));
    if (n == 0) break;
    size_t taken = 0;
    inflated = inflater_->InflateAll(p, n, &out_, &taken, [r](const uint8_t* out, size_t made) {
      r->crc = static_cast<uint32_t>(crc32_z(r->crc, out, made));
      r->produced += made;
    });
    // taken may be short of n when the stream ends inside the step, leaving consumed just past the
    // stream.
    r->consumed += taken;
  }
  // Neither flag set means the input ran out first or inflating failed in some other way.
  r->complete = inflated.IsEndOfData();
  r->invalid = inflated.IsCorruption();
  return Status::OK();
}

Status LocalScanner::VerifyKnownSize(int64_t data, LocalEntry* e) {
  FileHeader& h = e->header;
  // The declared compressed size must fit before the archive's end. Example: 1000-byte archive,
  // data at 970, size 40: cut short.
  if (h.CompressedSize64 > static_cast<uint64_t>(size_ - data)) {
    e->problem = "data cut short";
    return Status::OK();
  }
  uint64_t csize = h.CompressedSize64;
  uint32_t crc = 0;
  uint64_t usize = 0;
  if (h.Method == kStore) {
    uint64_t done = 0;
    while (done < csize) {
      const uint8_t* p = nullptr;
      size_t avail = 0;
      Status s = win_->Get(data + static_cast<int64_t>(done), kMinAhead, &p, &avail);
      if (!s.ok()) return s;
      size_t n = static_cast<size_t>(std::min<uint64_t>(avail, csize - done));
      if (n == 0) break;
      crc = static_cast<uint32_t>(crc32_z(crc, p, n));
      done += n;
    }
    usize = done;
  } else {
    Inflated r;
    Status s = Inflate(data, csize, &r);
    if (!s.ok()) return s;
    // The stream must end exactly at the declared compressed size.
    if (!r.complete || r.consumed != csize) {
      e->problem = r.invalid ? "invalid compressed data" : "data cut short";
      return Status::OK();
    }
    crc = r.crc;
    usize = r.produced;
  }
  if (usize != h.UncompressedSize64) {
    e->problem = "wrong length";
    return Status::OK();
  }
  if (crc != h.CRC32) {
    e->problem = "checksum error";
    return Status::OK();
  }
  e->end = data + static_cast<int64_t>(csize);
  e->intact = true;
  return Status::OK();
}

Status LocalScanner::MatchDescriptor(int64_t at, uint64_t csize, uint64_t usize, uint32_t crc, LocalEntry* e,
                                     bool* matched) {
  *matched = false;
  const uint8_t* p = nullptr;
  size_t avail = 0;
  Status s = win_->Get(at, kDataDescriptor64Len, &p, &avail);
  if (!s.ok()) return s;
  size_t skip = avail >= 4 && IsSignature(p, kDataDescriptorSignature) ? 4 : 0;
  // The signature is optional; the 32-bit form is tried first, and only for sizes below
  // 0xFFFFFFFF, then the 64-bit one. Example with a signature: the entry ends at at + 16, or at at
  // + 24 in the 64-bit form.
  if (avail >= skip + 12 && Le32(p + skip) == crc && Le32(p + skip + 4) == csize && Le32(p + skip + 8) == usize &&
      csize < kUint32Max && usize < kUint32Max) {
    e->end = at + static_cast<int64_t>(skip + 12);
    *matched = true;
  } else if (avail >= skip + 20 && Le32(p + skip) == crc && Le64(p + skip + 4) == csize &&
             Le64(p + skip + 12) == usize) {
    e->end = at + static_cast<int64_t>(skip + 20);
    *matched = true;
  }
  return Status::OK();
}

Status LocalScanner::VerifyDeflateWithDescriptor(int64_t data, LocalEntry* e) {
  Inflated r;
  // No limit: the stream's own end gives the compressed size, and the descriptor must lie right
  // behind it.
  Status s = Inflate(data, UINT64_MAX, &r);
  if (!s.ok()) return s;
  if (!r.complete) {
    e->problem = r.invalid ? "invalid compressed data" : "data cut short";
    return Status::OK();
  }
  uint64_t done = r.consumed, usize = r.produced;
  uint32_t crc = r.crc;
  int64_t at = data + static_cast<int64_t>(done);
  bool matched = false;
  s = MatchDescriptor(at, done, usize, crc, e, &matched);
  if (!s.ok()) return s;
  const uint8_t* p = nullptr;
  size_t avail = 0;
  // Read again to name the closest problem when nothing matched: a short descriptor, a differing
  // CRC-32, or differing lengths.
  s = win_->Get(at, kDataDescriptor64Len, &p, &avail);
  if (!s.ok()) return s;
  if (!matched) {
    size_t skip = avail >= 4 && IsSignature(p, kDataDescriptorSignature) ? 4 : 0;
    e->problem = avail < skip + 12       ? "data descriptor cut short"
                 : Le32(p + skip) != crc ? "checksum error"
                                         : "data descriptor does not match the data";
    return Status::OK();
  }
  e->header.CRC32 = crc;
  e->header.CompressedSize64 = done;
  e->header.UncompressedSize64 = usize;
  e->intact = true;
  return Status::OK();
}

Status LocalScanner::VerifyStoredWithDescriptor(int64_t data, LocalEntry* e) {
  // Stored data carries no end of its own: the descriptor is the first
  // signed one whose CRC-32 and lengths match the bytes before it.
  uint32_t crc = 0;
  int64_t crc_pos = data;
  int64_t pos = data;
  while (pos + 4 <= size_) {
    const uint8_t* p = nullptr;
    size_t avail = 0;
    Status s = win_->Get(pos, kMinAhead, &p, &avail);
    if (!s.ok()) return s;
    if (avail < 4) break;
    const uint8_t* q = p;
    const uint8_t* end = p + avail - 3;
    int64_t base = pos;
    int64_t next = pos + static_cast<int64_t>(avail) - 3;
    while (q < end) {
      q = static_cast<const uint8_t*>(std::memchr(q, 'P', static_cast<size_t>(end - q)));
      if (q == nullptr) break;
      if (IsSignature(q, kDataDescriptorSignature)) {
        int64_t here = base + (q - p);
        // The CRC-32 is kept up to crc_pos, so each candidate adds only the bytes since the last
        // one; the sum then covers [data, here). Example: data at 100, candidate at 300: len 200,
        // used for both sizes.
        crc = static_cast<uint32_t>(crc32_z(crc, p + (crc_pos - base), static_cast<size_t>(here - crc_pos)));
        crc_pos = here;
        uint64_t len = static_cast<uint64_t>(here - data);
        bool matched = false;
        s = MatchDescriptor(here, len, len, crc, e, &matched);
        if (!s.ok()) return s;
        if (matched) {
          e->header.CRC32 = crc;
          e->header.CompressedSize64 = len;
          e->header.UncompressedSize64 = len;
          e->intact = true;
          return Status::OK();
        }
        // MatchDescriptor may have moved the window: find our bytes again.
        s = win_->Get(base, kMinAhead, &p, &avail);
        if (!s.ok()) return s;
        // The window may now start at base; end is set back to the same step end (next), so the
        // step covers the same bytes.
        end = p + std::min<size_t>(avail, static_cast<size_t>(next - base + 3)) - 3;
        q = p + (here - base);
      }
      ++q;
    }
    // Bring the checksum up to the next step's start.
    if (next > crc_pos) {
      // Bytes [crc_pos, next) are summed here; the three overlap bytes from next on are summed in
      // the next step.
      crc = static_cast<uint32_t>(crc32_z(crc, p + (crc_pos - base), static_cast<size_t>(next - crc_pos)));
      crc_pos = next;
    }
    pos = next;
  }
  e->problem = "data cut short";
  return Status::OK();
}

Status OpenLocalEntry(ReaderAt* src, int64_t size, const LocalEntry& entry, std::unique_ptr<ReadCloser>* stream) {
  // The scanned header, with the measured sizes and CRC-32 where a descriptor was matched, is
  // copied into a shared one, so the stream is checked against it.
  auto h = std::make_shared<FileHeader>(entry.header);
  File f(h, src, size, entry.offset);
  return f.Open(stream);
}

// Buffers and inflater are made once and reused by every Copy.
RawCopier::RawCopier() : inflater_(std::make_unique<Inflater>()), in_(kInStep), out_(kOutSize) {}

RawCopier::~RawCopier() = default;

// Writes the stored bytes to out unchanged; deflate data is inflated into out_ only to count and
// sum it. Bytes reach out before any check, so a failed copy may already have written all of them.
Status RawCopier::Copy(ReaderAt* src, int64_t at, uint16_t method, uint64_t csize, uint64_t usize, uint32_t crc,
                       Sink* out) {
  if (method != kStore && method != kDeflate) return Status::Error("zip: unsupported compression algorithm");
  bool deflated = method == kDeflate;
  if (deflated) {
    Status started = inflater_->Start();
    if (!started.ok()) return started;
  }
  Status inflated;  // EndOfData once the deflate stream ended
  uint64_t done = 0, produced = 0;
  uint32_t sum = 0;
  Status s;
  while (s.ok() && done < csize) {
    if (Interrupted()) return Status::Interrupted(kInterruptedText);
    // Example: csize 300 KiB: reads of 256 KiB, then 44 KiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(in_.size(), csize - done));
    size_t got = 0;
    s = src->ReadAt(static_cast<uint64_t>(at) + done, in_.data(), n, &got);
    // The bytes that did arrive are still written before the loop stops.
    if (s.ok() && got < n) s = Status::UnexpectedEnd();  // the source ends inside the data
    if (got > 0) {
      Status w = out->Write(in_.data(), got);
      if (!w.ok()) s = w;
    }
    if (!s.ok()) break;
    done += got;
    if (!deflated) {
      sum = static_cast<uint32_t>(crc32_z(sum, in_.data(), got));
      produced += got;
      continue;
    }
    // A chunk read after the stream ended: compressed bytes run past its end.
    if (inflated.IsEndOfData()) {  // bytes behind the end of the stream
      s = ErrInvalidData();
      break;
    }
    size_t taken = 0;
    inflated = inflater_->InflateAll(in_.data(), got, &out_, &taken, [&](const uint8_t* p, size_t made) {
      sum = static_cast<uint32_t>(crc32_z(sum, p, made));
      produced += made;
    });
    // Errors that are not corruption keep the same text as a plain Error.
    if (!inflated.ok() && !inflated.IsEndOfData()) {
      s = inflated.IsCorruption() ? ErrInvalidData() : Status::Error(kInvalidDataText);
    } else if (inflated.IsEndOfData() && taken < got) {
      s = ErrInvalidData();
    }
  }
  // Deflate data must have ended; with csize 0 it never started, so this fails. Then the length is
  // checked, then the CRC-32.
  if (s.ok() && deflated && !inflated.IsEndOfData()) s = Status::UnexpectedEnd();
  if (s.ok() && produced != usize) s = Status::UnexpectedEnd();
  if (s.ok() && sum != crc) s = Status::Corruption("zip: checksum error");
  return s;
}

}  // namespace zip
}  // namespace trv
