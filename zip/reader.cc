#include "zip/reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "zip/register.h"

namespace trv {
namespace zip {
namespace {

Status ErrFormat() { return Status::Corruption("zip: not a valid zip file"); }
Status ErrChecksum() { return Status::Corruption("zip: checksum error"); }
Status ErrAlgorithm() { return Status::Error("zip: unsupported compression algorithm"); }

// Little-endian numbers taken from the front of a byte range.
class ReadBuf {
 public:
  ReadBuf(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t size() const { return n_; }
  const uint8_t* data() const { return p_; }
  uint8_t U8() { return Take(1)[0]; }
  uint16_t U16() {
    const uint8_t* b = Take(2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }
  uint32_t U32() {
    const uint8_t* b = Take(4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  uint64_t U64() {
    uint64_t lo = U32();
    return lo | uint64_t{U32()} << 32;
  }
  // The next n bytes as a range of their own (the caller checks n <= size()).
  ReadBuf Sub(size_t n) { return ReadBuf(Take(n), n); }
  void Skip(size_t n) { Take(n); }

 private:
  const uint8_t* Take(size_t n) {
    const uint8_t* b = p_;
    p_ += n;
    n_ -= n;
    return b;
  }
  const uint8_t* p_;
  size_t n_;
};

// Reads exactly n bytes at off: EndOfData when none were there,
// UnexpectedEnd when only some were.
Status ReadFullAt(ReaderAt* src, int64_t off, void* buf, size_t n) {
  if (off < 0) return Status::EndOfData();
  size_t got = 0;
  Status s = src->ReadAt(static_cast<uint64_t>(off), buf, n, &got);
  if (!s.ok()) return s;
  if (got == n) return Status::OK();
  return got == 0 ? Status::EndOfData() : Status::UnexpectedEnd();
}

struct DirectoryEnd {
  uint64_t directoryRecords = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;
  std::string comment;
  EndRecords records;  // the records as stored, and what was taken from them
};

// The last position of an end-record signature whose comment fits in the
// block, or -1.
int64_t FindSignatureInBlock(const std::vector<uint8_t>& b) {
  for (int64_t i = static_cast<int64_t>(b.size()) - static_cast<int64_t>(kDirectoryEndLen); i >= 0; i--) {
    EndOfDirectory e;
    if (!ParseEndRecord(b.data() + i, b.size() - static_cast<size_t>(i), &e)) continue;
    if (e.comment_len + static_cast<int64_t>(kDirectoryEndLen) + i <= static_cast<int64_t>(b.size())) return i;
  }
  return -1;
}

// The three end records, decoded behind their signatures.
void DecodeEndRecord(ReadBuf b, EndOfDirectory* e) {
  e->disk = b.U16();
  e->directory_disk = b.U16();
  e->records_on_disk = b.U16();
  e->records = b.U16();
  e->directory_size = b.U32();
  e->directory_offset = b.U32();
  e->comment_len = b.U16();
}

void DecodeLocator(ReadBuf b, Zip64Locator* l) {
  l->disk = b.U32();
  l->offset = b.U64();
  l->disks = b.U32();
}

void DecodeZip64End(ReadBuf b, Zip64EndOfDirectory* z) {
  z->length = b.U64();
  z->creator = b.U16();
  z->reader = b.U16();
  z->disk = b.U32();
  z->directory_disk = b.U32();
  z->records_on_disk = b.U64();
  z->records = b.U64();
  z->directory_size = b.U64();
  z->directory_offset = b.U64();
}

// Reads the locator just before the end record at `end_offset` into
// rec->locator when its signature is there.
Status ReadLocator(ReaderAt* src, int64_t end_offset, EndRecords* rec) {
  int64_t loc = end_offset - static_cast<int64_t>(kDirectory64LocLen);
  if (loc < 0) return Status::OK();
  uint8_t buf[kDirectory64LocLen];
  Status s = ReadFullAt(src, loc, buf, sizeof(buf));
  if (!s.ok()) return s;
  ReadBuf b(buf, sizeof(buf));
  if (b.U32() != kDirectory64LocSignature) return Status::OK();
  rec->locator_at = loc;
  DecodeLocator(b, &rec->locator);
  return Status::OK();
}

// Reads the zip64 end record at `offset` into rec->zip64; "zip: not a valid
// zip file" when its signature is not there.
Status ReadDirectory64End(ReaderAt* src, int64_t offset, EndRecords* rec) {
  uint8_t buf[kDirectory64EndLen];
  Status s = ReadFullAt(src, offset, buf, sizeof(buf));
  if (!s.ok()) return s;
  ReadBuf b(buf, sizeof(buf));
  if (b.U32() != kDirectory64EndSignature) return ErrFormat();
  rec->zip64_at = offset;
  DecodeZip64End(b, &rec->zip64);
  return Status::OK();
}

Status ReadDirectoryEnd(ReaderAt* src, int64_t size, DirectoryEnd* d) {
  // Look in the last 1 KiB, then in the last 65 KiB.
  std::vector<uint8_t> buf;
  int64_t end_offset = 0;
  int64_t p = -1;
  const int64_t windows[2] = {1024, 65 * 1024};
  for (int i = 0; i < 2; i++) {
    int64_t len = std::min(windows[i], size);
    buf.assign(static_cast<size_t>(len), 0);
    size_t got = 0;
    Status s = src->ReadAt(static_cast<uint64_t>(size - len), buf.data(), buf.size(), &got);
    if (!s.ok() && !s.IsEndOfData()) return s;
    p = FindSignatureInBlock(buf);
    if (p >= 0) {
      end_offset = size - len + p;
      break;
    }
    if (i == 1 || len == size) return ErrFormat();
  }
  EndRecords& rec = d->records;
  const EndOfDirectory& e = rec.end;
  ReadBuf b(buf.data() + p + 4, buf.size() - p - 4);
  DecodeEndRecord(b, &rec.end);
  b.Skip(kDirectoryEndLen - 4);
  if (e.comment_len > b.size()) return Status::Corruption("zip: invalid comment length");
  d->comment.assign(reinterpret_cast<const char*>(b.data()), e.comment_len);
  rec.end_at = end_offset;
  rec.end_end = end_offset + static_cast<int64_t>(kDirectoryEndLen) + e.comment_len;
  d->directoryRecords = e.records;
  d->directorySize = e.directory_size;
  d->directoryOffset = e.directory_offset;

  // A locator right before the end record, and the zip64 end record it
  // names, are read whenever they are there; their values are taken only
  // when the end record's fields say that the archive carries them.
  bool saturated = e.records == kUint16Max || e.directory_size == kUint32Max || e.directory_offset == kUint32Max;
  Status s = ReadLocator(src, end_offset, &rec);
  if (!s.ok() && saturated) return s;
  const Zip64Locator& loc = rec.locator;
  bool one_disk = rec.locator_at >= 0 && loc.disk == 0 && loc.disks == 1;
  if (saturated && one_disk && loc.offset > static_cast<uint64_t>(size)) return ErrFormat();
  if (rec.locator_at >= 0 && loc.offset <= static_cast<uint64_t>(size)) {
    s = ReadDirectory64End(src, static_cast<int64_t>(loc.offset), &rec);
    if (!s.ok() && saturated && one_disk) return s;
  }
  if (saturated && one_disk) {
    rec.zip64_taken = true;
    d->directoryRecords = rec.zip64.records;
    d->directorySize = rec.zip64.directory_size;
    d->directoryOffset = rec.zip64.directory_offset;
  }
  rec.records = d->directoryRecords;
  rec.directory_size = d->directorySize;
  rec.directory_offset = d->directoryOffset;
  int64_t o = static_cast<int64_t>(d->directoryOffset);
  if (o < 0 || o >= size) return ErrFormat();
  return Status::OK();
}

// Reads the central directory from its start to the archive's end through
// one buffer (of 4096 bytes unless asked otherwise).
class DirectoryStream {
 public:
  DirectoryStream(ReaderAt* src, uint64_t pos, uint64_t limit, size_t buffer = 4096)
      : src_(src), pos_(pos), limit_(limit), buf_(buffer) {}

  // The archive position of the next byte taken.
  uint64_t position() const { return pos_ - (end_ - start_); }

  // Exactly n bytes: EndOfData when none are left, UnexpectedEnd when some.
  Status ReadFull(void* out, size_t n) {
    auto* o = static_cast<uint8_t*>(out);
    return Take(n, [&](const uint8_t* p, size_t k) {
      memcpy(o, p, k);
      o += k;
    });
  }

  // Exactly n bytes appended to *out; what came before a failure stays
  // appended. UnexpectedEnd when they are not all there.
  Status Append(std::string* out, size_t n) {
    Status s = Take(n, [&](const uint8_t* p, size_t k) { out->append(reinterpret_cast<const char*>(p), k); });
    return s.IsEndOfData() ? Status::UnexpectedEnd() : s;
  }

 private:
  // Hands the next n bytes to put(p, k) piece by piece, as ReadFull says.
  template <typename Put>
  Status Take(size_t n, Put put) {
    size_t done = 0;
    while (done < n) {
      if (start_ == end_) {
        Status s = Fill();
        if (!s.ok()) return s;
        if (start_ == end_) return done == 0 ? Status::EndOfData() : Status::UnexpectedEnd();
      }
      size_t k = std::min(n - done, end_ - start_);
      put(buf_.data() + start_, k);
      start_ += k;
      done += k;
    }
    return Status::OK();
  }

  Status Fill() {
    start_ = end_ = 0;
    if (pos_ >= limit_) return Status::OK();
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), limit_ - pos_));
    size_t got = 0;
    Status s = src_->ReadAt(pos_, buf_.data(), want, &got);
    if (!s.ok() && !s.IsEndOfData()) return s;
    pos_ += got;
    end_ = got;
    if (got < want) limit_ = pos_;  // the source ended early
    return Status::OK();
  }

  ReaderAt* src_;
  uint64_t pos_, limit_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// The zone nearest, in 15-minute steps, to the offset of `offset_sec`
// seconds and `offset_nsec` nanoseconds; offset 0 when that falls outside
// -12 h .. +14 h.
Zone TimeZone(int64_t offset_sec, int32_t offset_nsec) {
  constexpr int64_t kQuarter = 15 * 60;
  constexpr int64_t kNs = 1000000000;
  if (offset_sec < -20 * 3600 || offset_sec > 20 * 3600) return Zone::Fixed(0, "");
  int64_t ns = offset_sec * kNs + offset_nsec;
  int64_t q = kQuarter * kNs;
  int64_t r = ns % q;
  int64_t rounded = ns - r;
  if (r < 0) r = -r;
  if (r + r >= q) rounded += ns < 0 ? -q : q;
  int64_t sec = rounded / kNs;
  if (sec < -12 * 3600 || sec > 14 * 3600) sec = 0;
  return Zone::Fixed(static_cast<int32_t>(sec), "");
}

// The zip64 values an entry's directory header leaves to its extra data.
struct Zip64Wanted {
  bool usize = false, csize = false, offset = false;
};

// Decodes the extra fields: the zip64 values still waiting and, unless
// `modified` is null, the last modification time found. Fails when a
// waiting zip64 value lacks its bytes.
Status ReadExtra(std::string_view data, Zip64Wanted* want, uint64_t* usize, uint64_t* csize, uint64_t* offset,
                 TimePoint* modified) {
  ReadBuf extra(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  while (extra.size() >= 4) {
    uint16_t tag = extra.U16();
    size_t fsize = extra.U16();
    if (extra.size() < fsize) break;
    ReadBuf field = extra.Sub(fsize);
    switch (tag) {
      case kZip64ExtraId:
        if (want->usize) {
          want->usize = false;
          if (field.size() < 8) return ErrFormat();
          *usize = field.U64();
        }
        if (want->csize) {
          want->csize = false;
          if (field.size() < 8) return ErrFormat();
          *csize = field.U64();
        }
        if (want->offset) {
          want->offset = false;
          if (field.size() < 8) return ErrFormat();
          *offset = field.U64();
        }
        break;
      case kNtfsExtraId: {
        if (modified == nullptr || field.size() < 4) break;
        field.Skip(4);  // reserved
        while (field.size() >= 4) {
          uint16_t attr_tag = field.U16();
          size_t attr_size = field.U16();
          if (field.size() < attr_size) break;
          ReadBuf attr = field.Sub(attr_size);
          if (attr_tag != 1 || attr_size != 24) continue;
          constexpr int64_t kTicksPerSecond = 10000000;
          int64_t ts = static_cast<int64_t>(attr.U64());  // 100 ns since 1601-01-01 UTC
          constexpr int64_t kEpoch1601 = -11644473600;
          int64_t secs = ts / kTicksPerSecond;
          int64_t nsecs = 100 * (ts % kTicksPerSecond);
          if (nsecs < 0) {
            nsecs += 1000000000;
            secs--;
          }
          *modified = TimePoint::FromUnix(kEpoch1601 + secs, static_cast<int32_t>(nsecs));
        }
        break;
      }
      case kUnixExtraId:
      case kInfoZipUnixExtraId:
        if (modified == nullptr || field.size() < 8) break;
        field.Skip(4);  // access time
        *modified = TimePoint::FromUnix(field.U32());
        break;
      case kExtTimeExtraId:
        if (modified == nullptr || field.size() < 5 || (field.U8() & 1) == 0) break;
        *modified = TimePoint::FromUnix(field.U32());
        break;
      default:
        break;
    }
  }
  return Status::OK();
}

// The modification time from the MS-DOS fields and `modified`, the time the
// extra fields gave (zero when none).
TimePoint CombineModified(uint16_t dos_date, uint16_t dos_time, const TimePoint& modified) {
  TimePoint msdos = MsDosTimeToTime(dos_date, dos_time);
  if (modified.IsZero()) return msdos;
  // With MS-DOS fields present, their difference from the extended time
  // estimates the writer's zone; the zone is fixed even at offset 0, which
  // tells such an entry from one with MS-DOS fields only.
  if (dos_time != 0 || dos_date != 0) {
    int64_t ds = msdos.Unix() - modified.Unix();
    int32_t dn = msdos.Nanos() - modified.Nanos();
    return modified.In(TimeZone(ds, dn));
  }
  return modified.UTC();
}

// Decodes one central directory header from the stream into *p, appending
// its texts to *text.
Status ReadDirectoryHeader(DirectoryStream* in, PackedHeader* p, std::string* text) {
  uint8_t hdr[kDirectoryHeaderLen];
  Status s = in->ReadFull(hdr, sizeof(hdr));
  if (!s.ok()) return s;
  ReadBuf b(hdr, sizeof(hdr));
  if (b.U32() != kDirectoryHeaderSignature) return ErrFormat();
  p->creator = b.U16();
  p->reader = b.U16();
  p->flags = b.U16();
  p->method = b.U16();
  p->mod_time = b.U16();
  p->mod_date = b.U16();
  p->crc32 = b.U32();
  p->compressed = b.U32();
  p->uncompressed = b.U32();
  p->compressed64 = p->compressed;
  p->uncompressed64 = p->uncompressed;
  p->name_len = b.U16();
  p->extra_len = b.U16();
  p->comment_len = b.U16();
  p->disk = b.U16();
  b.Skip(2);  // internal attributes
  p->external_attrs = b.U32();
  p->offset = b.U32();

  // At most 3 x 65,535 bytes, whatever the fields say; read straight into
  // the text.
  p->text = text->size();
  s = in->Append(text, size_t{p->name_len} + p->extra_len + p->comment_len);
  if (!s.ok()) return s;  // UnexpectedEnd: the data ended inside the header

  std::string_view all(*text);
  bool valid1, require1, valid2, require2;
  DetectUTF8(p->Name(all), &valid1, &require1);
  DetectUTF8(p->Comment(all), &valid2, &require2);
  if (!valid1 || !valid2) {
    p->non_utf8 = true;
  } else if (!require1 && !require2) {
    p->non_utf8 = false;
  } else {
    // Might be UTF-8, might be another encoding: trust the flag.
    p->non_utf8 = (p->flags & kFlagUTF8) == 0;
  }

  // The time is decoded when asked for (File::modified).
  Zip64Wanted want{p->uncompressed == kUint32Max, p->compressed == kUint32Max, p->offset == kUint32Max};
  s = ReadExtra(p->Extra(all), &want, &p->uncompressed64, &p->compressed64, &p->offset, nullptr);
  if (!s.ok()) return s;
  // An uncompressed size of 0xFFFFFFFF without a zip64 field is taken as
  // real (old archives cut inputs at that size); the other two are not.
  if (want.csize || want.offset) return ErrFormat();
  return Status::OK();
}

// A window of the source: `n` bytes from `base`, read by position.
class SectionReader : public ReadCloser {
 public:
  SectionReader(ReaderAt* src, uint64_t base, uint64_t n) : src_(src), pos_(base), left_(n) {}
  Status Read(void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (left_ == 0 || ended_) return Status::EndOfData();
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
    Status s = src_->ReadAt(pos_, buf, want, got);
    if (!s.ok() && !s.IsEndOfData()) return s;
    pos_ += *got;
    left_ -= *got;
    if (*got < want) ended_ = true;
    if (*got == 0) return Status::EndOfData();
    return Status::OK();
  }
  Status Close() override { return Status::OK(); }

 private:
  ReaderAt* src_;
  uint64_t pos_, left_;
  bool ended_ = false;
};

// Reads a data descriptor (with or without its signature) and compares its
// CRC-32 with the directory's.
Status ReadDataDescriptor(SectionReader* r, uint32_t crc32) {
  uint8_t buf[kDataDescriptorLen];
  auto read_full = [r](uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      size_t got = 0;
      Status s = r->Read(p + done, n - done, &got);
      done += got;
      if (s.IsEndOfData()) return done == 0 ? s : (done == n ? Status::OK() : Status::UnexpectedEnd());
      if (!s.ok()) return s;
    }
    return Status::OK();
  };
  Status s = read_full(buf, 4);
  if (!s.ok()) return s;
  size_t off = 0;
  if (ReadBuf(buf, 4).U32() != kDataDescriptorSignature) off = 4;  // no signature: that was the CRC
  s = read_full(buf + off, 12 - off);
  if (!s.ok()) return s;
  if (ReadBuf(buf, 4).U32() != crc32) return ErrChecksum();
  return Status::OK();
}

// Counts and checksums what the decompressor gives, checking both at the end.
class ChecksumReader : public ReadCloser {
 public:
  ChecksumReader(std::unique_ptr<ReadCloser> rc, uint64_t size, uint32_t crc, std::unique_ptr<SectionReader> desr)
      : rc_(std::move(rc)), size_(size), crc_(crc), desr_(std::move(desr)) {}

  Status Read(void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (!err_.ok()) return err_;
    Status s = rc_->Read(buf, n, got);
    hash_ = static_cast<uint32_t>(crc32_z(hash_, static_cast<const Bytef*>(buf), static_cast<z_size_t>(*got)));
    nread_ += *got;
    // Data beyond the declared size fails at once, not after all of it.
    if (nread_ > size_) {
      *got = 0;
      err_ = Status::UnexpectedEnd();
      return err_;
    }
    if (s.ok()) return s;
    if (s.IsEndOfData()) {
      if (nread_ != size_) {
        *got = 0;
        return Status::UnexpectedEnd();
      }
      if (desr_) {
        Status d = ReadDataDescriptor(desr_.get(), crc_);
        if (d.IsEndOfData()) {
          s = Status::UnexpectedEnd();
        } else if (!d.ok()) {
          s = d;
        } else if (hash_ != crc_) {
          s = ErrChecksum();
        }
      } else if (crc_ != 0 && hash_ != crc_) {
        s = ErrChecksum();
      }
    }
    err_ = s;
    return s;
  }

  Status Close() override { return rc_->Close(); }

 private:
  std::unique_ptr<ReadCloser> rc_;
  uint64_t size_;
  uint32_t crc_;
  std::unique_ptr<SectionReader> desr_;
  uint32_t hash_ = 0;
  uint64_t nread_ = 0;
  Status err_;
};

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

File::File(std::shared_ptr<FileHeader> header, ReaderAt* src, int64_t zipsize, int64_t header_offset)
    : dir_(std::make_shared<Directory>()) {
  dir_->src = src;
  dir_->size = zipsize;
  dir_->records.emplace_back();
  PackHeader(*header, static_cast<uint64_t>(header_offset), &dir_->text, &dir_->records.back());
  dir_->decoded.emplace(0, std::move(header));
}

const std::shared_ptr<FileHeader>& File::shared_header() const {
  std::lock_guard<std::mutex> lock(dir_->decoded_mu);
  std::shared_ptr<FileHeader>& h = dir_->decoded[index_];
  if (!h) h = std::make_shared<FileHeader>(CopyHeader());
  return h;
}

FileHeader File::CopyHeader() const {
  const PackedHeader& p = packed();
  FileHeader f;
  f.Name = name();
  f.Comment = p.Comment(dir_->text);
  f.Extra = extra();
  f.NonUTF8 = p.non_utf8;
  f.CreatorVersion = p.creator;
  f.ReaderVersion = p.reader;
  f.Flags = p.flags;
  f.Method = p.method;
  f.ModifiedTime = p.mod_time;
  f.ModifiedDate = p.mod_date;
  f.CRC32 = p.crc32;
  f.CompressedSize = p.compressed;
  f.UncompressedSize = p.uncompressed;
  f.CompressedSize64 = p.compressed64;
  f.UncompressedSize64 = p.uncompressed64;
  f.ExternalAttrs = p.external_attrs;
  f.Modified = modified();
  return f;
}

TimePoint File::modified() const {
  const PackedHeader& p = packed();
  return DecodeModified(p.mod_date, p.mod_time, extra());
}

Status File::BodyOffset(uint64_t* body) const {
  // The local header gives only the lengths to skip; everything else comes
  // from the central directory.
  uint8_t buf[kFileHeaderLen];
  Status s = ReadFullAt(dir_->src, header_offset(), buf, sizeof(buf));
  if (!s.ok()) return s;
  ReadBuf b(buf, sizeof(buf));
  if (b.U32() != kFileHeaderSignature) return ErrFormat();
  b.Skip(22);
  uint64_t name_len = b.U16();
  uint64_t extra_len = b.U16();
  *body = packed().offset + kFileHeaderLen + name_len + extra_len;
  return Status::OK();
}

Status File::OpenRaw(std::unique_ptr<ReadCloser>* stream, uint64_t from) const {
  uint64_t body = 0;
  Status s = BodyOffset(&body);
  if (!s.ok()) return s;
  uint64_t size = packed().compressed64;
  from = std::min(from, size);
  *stream = std::make_unique<SectionReader>(dir_->src, SaturatingAdd(body, from), size - from);
  return Status::OK();
}

Status File::Open(std::unique_ptr<ReadCloser>* stream) const {
  Decompressor dcomp = FindDecompressor(packed().method);
  if (dcomp == nullptr) {
    // As a local header that cannot be read, this fails first.
    uint64_t body = 0;
    Status s = BodyOffset(&body);
    return s.ok() ? ErrAlgorithm() : s;
  }
  return OpenWith(dcomp, stream);
}

Status File::OpenWith(const Decompress& dcomp, std::unique_ptr<ReadCloser>* stream) const {
  uint64_t body = 0;
  Status s = BodyOffset(&body);
  if (!s.ok()) return s;

  const PackedHeader& p = packed();
  auto section = std::make_unique<SectionReader>(dir_->src, body, p.compressed64);
  std::unique_ptr<SectionReader> desr;
  if (p.flags & kFlagDataDescriptor) {
    desr = std::make_unique<SectionReader>(dir_->src, SaturatingAdd(body, p.compressed64), kDataDescriptorLen);
  }
  *stream = std::make_unique<ChecksumReader>(dcomp(std::move(section)), p.uncompressed64, p.crc32, std::move(desr));
  return Status::OK();
}

namespace {

// Reads the end records, checks the declared entry count against the
// archive's length, calls begin(end) and then reads the directory header by
// header into *text, calling visit(record, header position) for each. Unless
// `keep`, *text holds only the current header's texts. A header that breaks
// off or lacks its signature ends the directory; that is an error unless the
// headers read match the declared count (in its low 16 bits, all an old end
// record holds). *directory_end, unless null, is set to the position just
// past the last header read.
template <typename Begin, typename Visit>
Status ReadDirectory(ReaderAt* src, int64_t size, size_t buffer, std::string* text, bool keep, Begin begin, Visit visit,
                     int64_t* directory_end = nullptr) {
  if (size < 0) return Status::Error("zip: size cannot be negative");
  DirectoryEnd end;
  Status s = ReadDirectoryEnd(src, size, &end);
  if (!s.ok()) return s;
  // Each entry has at least a 30-byte local header.
  if (end.directoryRecords > static_cast<uint64_t>(size) / kFileHeaderLen) {
    return Status::Corruption("archive/zip: TOC declares impossible " + std::to_string(end.directoryRecords) +
                              " files in " + std::to_string(size) + " byte zip");
  }
  begin(end);
  DirectoryStream in(src, end.directoryOffset, static_cast<uint64_t>(size), buffer);
  uint64_t count = 0;
  if (directory_end) *directory_end = static_cast<int64_t>(end.directoryOffset);
  for (;;) {
    PackedHeader p;
    size_t text_end = keep ? text->size() : 0;
    if (!keep) text->clear();
    uint64_t pos = in.position();
    s = ReadDirectoryHeader(&in, &p, text);
    if (s.IsUnexpectedEnd() || s.IsCorruption()) {
      text->resize(text_end);  // a header read in part leaves no texts
      break;
    }
    if (!s.ok()) return s;
    count++;
    if (directory_end) *directory_end = static_cast<int64_t>(in.position());
    s = visit(p, pos);
    if (!s.ok()) return s;
  }
  if (static_cast<uint16_t>(count) != static_cast<uint16_t>(end.directoryRecords)) return s;
  return Status::OK();
}

}  // namespace

Status Reader::Init(ReaderAt* src, int64_t size) {
  size_ = size;
  dir_ = std::make_shared<Directory>();
  dir_->src = src;
  dir_->size = size;
  auto begin = [&](const DirectoryEnd& end) {
    comment_ = end.comment;
    end_records_ = end.records;
    end_record_end_ = end.records.end_end;
    // Each directory header takes 46 bytes at least and its texts come out
    // of the bytes that follow the directory's start: no more is reserved
    // than the archive holds, and never more than a million entries and
    // 64 MiB of texts ahead of reading them (a damaged directory start or
    // size could otherwise ask for as much as the whole archive); more
    // grows as it comes.
    uint64_t left = static_cast<uint64_t>(size) - end.directoryOffset;
    size_t count =
        static_cast<size_t>(std::min<uint64_t>({end.directoryRecords, left / kDirectoryHeaderLen, 1u << 20}));
    dir_->records.reserve(count);
    files_.reserve(count);
    uint64_t fixed = uint64_t{count} * kDirectoryHeaderLen;
    uint64_t texts = std::min<uint64_t>(
        {left - fixed, end.directorySize > fixed ? end.directorySize - fixed : 0, uint64_t{64} << 20});
    dir_->text.reserve(static_cast<size_t>(texts));
  };
  auto visit = [&](const PackedHeader& p, uint64_t) {
    dir_->records.push_back(p);
    files_.emplace_back(dir_, static_cast<uint32_t>(files_.size()));
    return Status::OK();
  };
  return ReadDirectory(src, size, 4096, &dir_->text, true, begin, visit, &directory_end_);
}

bool ParseEndRecord(const uint8_t* p, size_t n, EndOfDirectory* e) {
  if (n < kDirectoryEndLen) return false;
  ReadBuf b(p, kDirectoryEndLen);
  if (b.U32() != kDirectoryEndSignature) return false;
  DecodeEndRecord(b, e);
  return true;
}

Status ReadEndRecords(ReaderAt* src, int64_t size, EndRecords* out) {
  if (size < 0) return Status::Error("zip: size cannot be negative");
  DirectoryEnd end;
  Status s = ReadDirectoryEnd(src, size, &end);
  if (s.ok()) *out = end.records;
  return s;
}

Status ScanDirectory(ReaderAt* src, int64_t size, const DirectoryVisitor& visit, size_t buffer,
                     int64_t* end_record_end) {
  std::string text;
  text.reserve(512);
  return ReadDirectory(
      src, size, std::max<size_t>(buffer, 1), &text, false,
      [&](const DirectoryEnd& end) {
        if (end_record_end) *end_record_end = end.records.end_end;
      },
      [&](const PackedHeader& p, uint64_t pos) { return visit(p, text, pos); });
}

Status ReadDirectoryHeaderAt(ReaderAt* src, int64_t size, uint64_t pos, PackedHeader* p, std::string* text) {
  if (size < 0 || pos >= static_cast<uint64_t>(size)) return ErrFormat();
  DirectoryStream in(src, pos, static_cast<uint64_t>(size));
  text->clear();
  Status s = ReadDirectoryHeader(&in, p, text);
  return s.IsEndOfData() || s.IsUnexpectedEnd() ? ErrFormat() : s;
}

File::File(ReaderAt* src, int64_t size, const PackedHeader& p, std::string_view text)
    : dir_(std::make_shared<Directory>()) {
  dir_->src = src;
  dir_->size = size;
  dir_->text.assign(text.data(), text.size());
  dir_->records.push_back(p);
}

TimePoint DecodeModified(uint16_t dos_date, uint16_t dos_time, std::string_view extra) {
  Zip64Wanted none;
  uint64_t unused = 0;
  TimePoint modified;
  // Nothing of zip64 is asked for, so the only failure cannot occur; the
  // time found so far is taken either way.
  ReadExtra(extra, &none, &unused, &unused, &unused, &modified).IgnoreError();
  return CombineModified(dos_date, dos_time, modified);
}

void DecodeModified(FileHeader* f) { f->Modified = DecodeModified(f->ModifiedDate, f->ModifiedTime, f->Extra); }

Result<std::unique_ptr<Reader>> NewReader(ReaderAt* src, int64_t size) {
  std::unique_ptr<Reader> r(new Reader());
  Status s = r->Init(src, size);
  if (!s.ok()) return s;
  return r;
}

Status FileReaderAt::ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) {
  return file_->ReadAt(offset, buf, n, got);
}

Status StringReaderAt::ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  if (offset >= data_->size()) return Status::OK();
  *got = static_cast<size_t>(std::min<uint64_t>(n, data_->size() - offset));
  memcpy(buf, data_->data() + offset, *got);
  return Status::OK();
}

}  // namespace zip
}  // namespace trv
