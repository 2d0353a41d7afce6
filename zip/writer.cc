#include "zip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "zip/reader.h"
#include "zip/register.h"

namespace trv {
namespace zip {
namespace {

// Little-endian numbers appended to a byte string.
class WriteBuf {
 public:
  explicit WriteBuf(std::string* out) : out_(out) {}
  void U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    U8(v & 0xff);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v & 0xffff);
    U16(v >> 16);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }

 private:
  std::string* out_;
};

Status WriteString(Sink* w, std::string_view s) { return w->Write(s.data(), s.size()); }

// The extra data without its zip64 fields. A tail that does not parse as
// fields is kept as it is.
std::string WithoutZip64(std::string_view extra) {
  std::string out;
  size_t i = 0;
  while (extra.size() - i >= 4) {
    auto b = reinterpret_cast<const uint8_t*>(extra.data()) + i;
    uint16_t tag = static_cast<uint16_t>(b[0] | b[1] << 8);
    size_t size = static_cast<size_t>(b[2] | b[3] << 8);
    if (extra.size() - i - 4 < size) break;
    if (tag != kZip64ExtraId) out.append(extra, i, 4 + size);
    i += 4 + size;
  }
  out.append(extra, i, std::string::npos);
  return out;
}

Status WriteHeader(Sink* w, const FileHeader& h) {
  if (h.Name.size() > kUint16Max) return Status::Error("zip: FileHeader.Name too long");
  std::string extra = h.Extra;
  uint32_t crc = 0, csize = 0, usize = 0;  // with a data descriptor they follow the data
  if ((h.Flags & kFlagDataDescriptor) == 0) {
    crc = h.CRC32;
    if (h.IsZip64()) {
      csize = usize = kUint32Max;
      std::string z64;
      WriteBuf eb(&z64);
      eb.U16(kZip64ExtraId);
      eb.U16(16);
      eb.U64(h.UncompressedSize64);
      eb.U64(h.CompressedSize64);
      extra = WithoutZip64(extra) + z64;
    } else {
      csize = static_cast<uint32_t>(h.CompressedSize64);
      usize = static_cast<uint32_t>(h.UncompressedSize64);
    }
  }
  if (extra.size() > kUint16Max) return Status::Error("zip: FileHeader.Extra too long");
  std::string buf;
  buf.reserve(kFileHeaderLen + h.Name.size() + extra.size());
  WriteBuf b(&buf);
  b.U32(kFileHeaderSignature);
  b.U16(h.ReaderVersion);
  b.U16(h.Flags);
  b.U16(h.Method);
  b.U16(h.ModifiedTime);
  b.U16(h.ModifiedDate);
  b.U32(crc);
  b.U32(csize);
  b.U32(usize);
  b.U16(static_cast<uint16_t>(h.Name.size()));
  b.U16(static_cast<uint16_t>(extra.size()));
  buf += h.Name;
  buf += extra;
  return WriteString(w, buf);
}

// Sets the 32-bit size fields from the 64-bit ones (0xFFFFFFFF when a zip64
// field carries them) and raises the version needed for zip64.
void FillSizeFields(FileHeader* fh) {
  if (fh->IsZip64()) {
    fh->CompressedSize = kUint32Max;
    fh->UncompressedSize = kUint32Max;
    if (fh->ReaderVersion < kZipVersion45) fh->ReaderVersion = kZipVersion45;
  } else {
    fh->CompressedSize = static_cast<uint32_t>(fh->CompressedSize64);
    fh->UncompressedSize = static_cast<uint32_t>(fh->UncompressedSize64);
  }
}

// The data descriptor of an entry whose CRC-32 and sizes are final.
std::string DataDescriptor(const FileHeader& fh) {
  std::string buf;
  WriteBuf b(&buf);
  b.U32(kDataDescriptorSignature);
  b.U32(fh.CRC32);
  if (fh.IsZip64()) {
    b.U64(fh.CompressedSize64);
    b.U64(fh.UncompressedSize64);
  } else {
    b.U32(static_cast<uint32_t>(fh.CompressedSize64));
    b.U32(static_cast<uint32_t>(fh.UncompressedSize64));
  }
  return buf;
}

// The sink of a folder entry: it takes no bytes.
class DirWriter : public Sink {
 public:
  Status Write(const void* buf, size_t n) override {
    if (n == 0) return Status::OK();
    return Status::Error("zip: write to directory");
  }
};

}  // namespace

// The sink of an entry's data; the writer finishes it when the next entry
// starts or the archive closes.
class EntryWriter : public Sink {
 public:
  virtual bool closed() const = 0;
  // Ends the entry: fills in the header and writes what follows the data.
  virtual Status Close() = 0;
  // Ends the entry without writing anything (its writer is going away).
  virtual void Abandon() = 0;
  // Ends a raw entry with a data descriptor whose CRC-32 and uncompressed
  // size became known with its data (Writer::FinishRaw).
  virtual Status FinishRaw(uint32_t, uint64_t) { return Status::Error("zip: no raw entry to finish"); }
};

// The sink of a file entry: counts and checksums the bytes on their way to
// the compressor, and writes the data descriptor when the entry ends.
class FileWriter : public EntryWriter {
 public:
  FileWriter(std::shared_ptr<FileHeader> fh, Sink* zipw)
      : fh_(std::move(fh)), zipw_(zipw), comp_count_(zipw), raw_count_(nullptr) {}

  // Starts `comp` (null: the method has no compressor).
  Status Start(Compressor comp) {
    if (comp == nullptr) return Status::Error("zip: unsupported compression algorithm");
    Status s = comp(&comp_count_, &comp_);
    if (!s.ok()) return s;
    raw_count_ = CountingSink(comp_.get());
    return Status::OK();
  }

  Status Write(const void* buf, size_t n) override {
    if (closed_) return Status::Error("zip: write to closed file");
    crc32_ = static_cast<uint32_t>(crc32_z(crc32_, static_cast<const Bytef*>(buf), n));
    return raw_count_.Write(buf, n);
  }

  bool closed() const override { return closed_; }

  // Finishes the compressor, fills in the header and writes the data
  // descriptor.
  Status Close() override {
    if (closed_) return Status::Error("zip: file closed twice");
    closed_ = true;
    Status s = comp_->Close();
    comp_.reset();
    if (!s.ok()) return s;
    FileHeader& fh = *fh_;
    fh.CRC32 = crc32_;
    fh.CompressedSize64 = static_cast<uint64_t>(comp_count_.count());
    fh.UncompressedSize64 = static_cast<uint64_t>(raw_count_.count());
    FillSizeFields(&fh);  // the local header keeps version 20
    return WriteString(zipw_, DataDescriptor(fh));
  }

  void Abandon() override {
    closed_ = true;
    comp_.reset();
  }

 private:
  std::shared_ptr<FileHeader> fh_;
  Sink* zipw_;
  CountingSink comp_count_;  // compressed bytes
  std::unique_ptr<WriteCloser> comp_;
  CountingSink raw_count_;  // uncompressed bytes
  uint32_t crc32_ = 0;
  bool closed_ = false;
};

// The sink of an entry copied as stored elsewhere: the bytes pass through
// unchanged and uncounted by CRC; the header's CRC-32 and uncompressed size
// are those it had when the entry started (or those FinishRaw gives), its
// compressed size becomes the count of bytes written.
class RawWriter : public EntryWriter {
 public:
  RawWriter(std::shared_ptr<FileHeader> fh, Sink* zipw)
      : fh_(std::move(fh)), zipw_(zipw), count_(zipw), crc32_(fh_->CRC32), size_(fh_->UncompressedSize64) {}

  Status Write(const void* buf, size_t n) override {
    if (closed_) return Status::Error("zip: write to closed file");
    return count_.Write(buf, n);
  }

  bool closed() const override { return closed_; }

  Status Close() override {
    if (closed_) return Status::Error("zip: file closed twice");
    closed_ = true;
    FileHeader& fh = *fh_;
    fh.CRC32 = crc32_;
    fh.UncompressedSize64 = size_;
    fh.CompressedSize64 = static_cast<uint64_t>(count_.count());
    FillSizeFields(&fh);
    if ((fh.Flags & kFlagDataDescriptor) == 0) return Status::OK();
    return WriteString(zipw_, DataDescriptor(fh));
  }

  void Abandon() override { closed_ = true; }

  Status FinishRaw(uint32_t crc32, uint64_t size) override {
    // Without a descriptor the local header told them already.
    if ((fh_->Flags & kFlagDataDescriptor) == 0) return EntryWriter::FinishRaw(crc32, size);
    crc32_ = crc32;
    size_ = size;
    return Close();
  }

 private:
  std::shared_ptr<FileHeader> fh_;
  Sink* zipw_;
  CountingSink count_;
  uint32_t crc32_;
  uint64_t size_;
  bool closed_ = false;
};

Status BufferedSink::Write(const void* buf, size_t n) {
  if (!err_.ok()) return err_;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    if (used_ == 0 && n >= buf_.size()) {
      err_ = dest_->Write(p, n);  // large write, nothing buffered: pass it on
      return err_;
    }
    size_t k = std::min(n, buf_.size() - used_);
    memcpy(buf_.data() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
    if (used_ == buf_.size()) {
      Status s = Flush();
      if (!s.ok()) return s;
    }
  }
  return Status::OK();
}

Status BufferedSink::Flush() {
  if (!err_.ok()) return err_;
  if (used_ == 0) return Status::OK();
  err_ = dest_->Write(buf_.data(), used_);
  if (err_.ok()) used_ = 0;
  return err_;
}

Status CountingSink::Write(const void* buf, size_t n) {
  Status s = dest_->Write(buf, n);
  if (s.ok()) count_ += static_cast<int64_t>(n);
  return s;
}

Writer::Writer(Sink* sink, int64_t start) : buf_(nullptr), cw_(nullptr, start) {
  auto* b = dynamic_cast<BufferedSink*>(sink);
  if (b != nullptr && b->capacity() >= 4096) {
    buf_ = b;
  } else {
    own_buf_ = std::make_unique<BufferedSink>(sink, 4096);
    buf_ = own_buf_.get();
  }
  cw_ = CountingSink(buf_, start);
}

Writer::~Writer() {
  if (last_ && !last_->closed()) last_->Abandon();
}

std::unique_ptr<Writer> NewWriter(Sink* sink) { return std::unique_ptr<Writer>(new Writer(sink, 0)); }

std::unique_ptr<Writer> Reader::Append(Sink* sink) { return AppendWriter(dir_->src, size_, sink); }

std::unique_ptr<Writer> AppendWriter(ReaderAt* src, int64_t size, Sink* sink) {
  std::unique_ptr<Writer> w(new Writer(sink, size));
  w->old_src_ = src;
  w->old_size_ = size;
  return w;
}

Result<std::shared_ptr<Sink>> Writer::Create(const std::string& name) {
  auto fh = std::make_shared<FileHeader>();
  fh->Name = name;
  fh->Method = kDeflate;
  return CreateHeader(std::move(fh));
}

Status Writer::StartEntry(const FileHeader* fh) {
  if (!fh) return Status::Error("zip: nil FileHeader");
  if (last_ && !last_->closed()) {
    Status s = last_->Close();
    if (!s.ok()) return s;
  }
  PackWritten();
  if (last_fh_.get() == fh) {
    return Status::Error("archive/zip: invalid duplicate FileHeader");
  }
  return Status::OK();
}

Compressor Writer::CompressorOf(uint16_t method) const {
  for (const auto& [m, comp] : compressors_) {
    if (m == method) return comp;
  }
  return FindCompressor(method);
}

void Writer::UseCompressor(uint16_t method, Compressor comp) {
  for (auto& [m, c] : compressors_) {
    if (m == method) {
      c = comp;
      return;
    }
  }
  compressors_.emplace_back(method, comp);
}

Status Writer::FinishRaw(uint32_t crc32, uint64_t uncompressed_size) {
  if (!last_ || last_->closed()) return Status::Error("zip: no raw entry to finish");
  return last_->FinishRaw(crc32, uncompressed_size);
}

Result<std::shared_ptr<Sink>> Writer::CreateRaw(std::shared_ptr<FileHeader> fh) {
  Status s = StartEntry(fh.get());
  if (!s.ok()) return s;
  fh->Extra = WithoutZip64(fh->Extra);  // the directory writes its own
  if ((fh->CreatorVersion & 0xff) < kZipVersion20) fh->CreatorVersion = (fh->CreatorVersion & 0xff00) | kZipVersion20;
  if (fh->ReaderVersion < kZipVersion20) fh->ReaderVersion = kZipVersion20;
  Header h{fh, static_cast<uint64_t>(cw_.count())};
  dir_.push_back(h);
  last_fh_ = fh;
  auto rw = std::make_shared<RawWriter>(fh, &cw_);
  s = WriteHeader(&cw_, *fh);
  if (!s.ok()) {
    rw->Abandon();
    return s;
  }
  last_ = rw;
  return std::shared_ptr<Sink>(rw);
}

Result<std::shared_ptr<Sink>> Writer::CreateHeader(std::shared_ptr<FileHeader> fh) {
  Status start = StartEntry(fh.get());
  if (!start.ok()) return start;

  bool valid1, require1, valid2, require2;
  DetectUTF8(fh->Name, &valid1, &require1);
  DetectUTF8(fh->Comment, &valid2, &require2);
  if (fh->NonUTF8) {
    fh->Flags &= ~kFlagUTF8;
  } else if ((require1 || require2) && valid1 && valid2) {
    fh->Flags |= kFlagUTF8;
  }
  fh->CreatorVersion = (fh->CreatorVersion & 0xff00) | kZipVersion20;
  fh->ReaderVersion = kZipVersion20;

  // A set Modified takes precedence over the MS-DOS fields and is kept in
  // an extended timestamp as well.
  if (!fh->Modified.IsZero()) {
    TimeToMsDosTime(fh->Modified, &fh->ModifiedDate, &fh->ModifiedTime);
    std::string ext;
    WriteBuf eb(&ext);
    eb.U16(kExtTimeExtraId);
    eb.U16(5);
    eb.U8(1);  // modification time present
    eb.U32(static_cast<uint32_t>(fh->Modified.Unix()));
    fh->Extra += ext;
  }

  Header h{fh, static_cast<uint64_t>(cw_.count())};
  std::shared_ptr<Sink> out;
  std::shared_ptr<FileWriter> fw;
  if (!fh->Name.empty() && fh->Name.back() == '/') {
    fh->Method = kStore;
    fh->Flags &= ~kFlagDataDescriptor;
    fh->CompressedSize = 0;
    fh->CompressedSize64 = 0;
    fh->UncompressedSize = 0;
    fh->UncompressedSize64 = 0;
    out = std::make_shared<DirWriter>();
  } else {
    fh->Flags |= kFlagDataDescriptor;
    fw = std::make_shared<FileWriter>(fh, &cw_);
    Status s = fw->Start(CompressorOf(fh->Method));
    if (!s.ok()) {
      // Nothing is listed for the entry, but it was started: the old entry
      // of its name is left out all the same.
      if (old_src_ != nullptr) refused_.push_back(fh->Name);
      return s;
    }
    out = fw;
  }
  dir_.push_back(h);
  last_fh_ = fh;
  Status s = WriteHeader(&cw_, *fh);
  if (!s.ok()) {
    if (fw) fw->Abandon();
    return s;
  }
  last_ = fw;
  return out;
}

void Writer::PackWritten() {
  for (; unpacked_from_ < dir_.size(); unpacked_from_++) {
    Header& h = dir_[unpacked_from_];
    h.packed = static_cast<uint32_t>(packed_.size());
    packed_.emplace_back();
    PackHeader(*h.fh, h.offset, &text_, &packed_.back());
    h.fh.reset();  // the header itself stays with whoever else holds it
  }
}

Status Writer::WriteDirectoryHeader(const PackedHeader& p, std::string_view text) {
  std::string_view name = p.Name(text);
  std::string_view comment = p.Comment(text);
  std::string_view extra = p.Extra(text);
  // A record whose local header was refused stays listed; its lengths
  // would not fit their 16-bit fields.
  if (name.size() > kUint16Max) return Status::Error("zip: FileHeader.Name too long");
  uint32_t csize = p.compressed, usize = p.uncompressed;
  std::string with_zip64;
  if (p.IsZip64() || p.offset >= kUint32Max) {
    // The sizes and the offset live in a zip64 field. One carried from an
    // earlier writing (a taken-over entry) holds the same values and goes,
    // so that the extra data does not grow with every append.
    csize = usize = kUint32Max;
    std::string z64;
    WriteBuf eb(&z64);
    eb.U16(kZip64ExtraId);
    eb.U16(24);
    eb.U64(p.uncompressed64);
    eb.U64(p.compressed64);
    eb.U64(p.offset);
    with_zip64 = WithoutZip64(extra) + z64;
    extra = with_zip64;
  }
  if (extra.size() > kUint16Max) return Status::Error("zip: FileHeader.Extra too long");
  std::string& buf = dir_buf_;
  buf.clear();
  WriteBuf b(&buf);
  b.U32(kDirectoryHeaderSignature);
  b.U16(p.creator);
  b.U16(p.reader);
  b.U16(p.flags);
  b.U16(p.method);
  b.U16(p.mod_time);
  b.U16(p.mod_date);
  b.U32(p.crc32);
  b.U32(csize);
  b.U32(usize);
  b.U16(static_cast<uint16_t>(name.size()));
  b.U16(static_cast<uint16_t>(extra.size()));
  b.U16(static_cast<uint16_t>(comment.size()));
  b.U32(0);  // disk number start, internal attributes
  b.U32(p.external_attrs);
  b.U32(p.offset > kUint32Max ? kUint32Max : static_cast<uint32_t>(p.offset));
  buf.append(name).append(extra).append(comment);
  return WriteString(&cw_, buf);
}

// The old directory is read again in larger pieces than it is written.
constexpr size_t kRereadBuffer = 64 * 1024;

Status Writer::CopyOldDirectory(uint64_t* records) {
  // The names written, each once, in byte order, with those of entries
  // started and refused.
  std::vector<std::string_view> written;
  written.reserve(packed_.size() + refused_.size());
  for (const PackedHeader& p : packed_) written.push_back(p.Name(text_));
  for (const std::string& name : refused_) written.push_back(name);
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  // Of each name written again, the last old header goes; the first pass
  // finds which one that is.
  constexpr uint64_t kNone = ~uint64_t{0};
  std::vector<uint64_t> last(written.size(), kNone);
  uint64_t i = 0;
  Status s = ScanDirectory(
      old_src_, old_size_,
      [&](const PackedHeader& p, std::string_view text, uint64_t) {
        auto it = std::lower_bound(written.begin(), written.end(), p.Name(text));
        if (it != written.end() && *it == p.Name(text)) last[static_cast<size_t>(it - written.begin())] = i;
        i++;
        return Status::OK();
      },
      kRereadBuffer);
  if (!s.ok()) return s;
  std::vector<uint64_t> dropped;
  for (uint64_t at : last) {
    if (at != kNone) dropped.push_back(at);
  }
  std::sort(dropped.begin(), dropped.end());
  uint64_t seen = i;
  i = 0;
  size_t next = 0;
  s = ScanDirectory(
      old_src_, old_size_,
      [&](const PackedHeader& p, std::string_view text, uint64_t) {
        uint64_t at = i++;
        if (next < dropped.size() && dropped[next] == at) {
          next++;  // the old entry's bytes stay, unlisted
          return Status::OK();
        }
        (*records)++;
        return WriteDirectoryHeader(p, text);
      },
      kRereadBuffer);
  if (!s.ok()) return s;
  // The archive's first bytes changed under the writer.
  if (i != seen) return Status::Corruption("zip: not a valid zip file");
  return Status::OK();
}

Status Writer::Close() {
  if (last_ && !last_->closed()) {
    Status s = last_->Close();
    if (!s.ok()) return s;
    last_.reset();
  }
  if (closed_) return Status::Error("zip: writer closed twice");
  closed_ = true;

  PackWritten();
  int64_t start = cw_.count();
  uint64_t records = 0;
  if (old_src_ != nullptr) {
    Status s = CopyOldDirectory(&records);
    if (!s.ok()) return s;
  }
  for (const PackedHeader& p : packed_) {
    Status s = WriteDirectoryHeader(p, text_);
    if (!s.ok()) return s;
    records++;
  }
  int64_t end = cw_.count();
  uint64_t size = static_cast<uint64_t>(end - start);
  uint64_t offset = static_cast<uint64_t>(start);

  std::string buf;
  WriteBuf b(&buf);
  if (records >= kUint16Max || size >= kUint32Max || offset >= kUint32Max) {
    b.U32(kDirectory64EndSignature);
    b.U64(kDirectory64EndLen - 12);  // the rest of the record
    b.U16(kZipVersion45);
    b.U16(kZipVersion45);
    b.U32(0);  // this disk
    b.U32(0);  // the directory's disk
    b.U64(records);
    b.U64(records);
    b.U64(size);
    b.U64(offset);
    b.U32(kDirectory64LocSignature);
    b.U32(0);  // the zip64 end record's disk
    b.U64(static_cast<uint64_t>(end));
    b.U32(1);  // total disks
    records = kUint16Max;
    size = kUint32Max;
    offset = kUint32Max;
  }
  b.U32(kDirectoryEndSignature);
  b.U16(0);
  b.U16(0);
  b.U16(static_cast<uint16_t>(records));
  b.U16(static_cast<uint16_t>(records));
  b.U32(static_cast<uint32_t>(size));
  b.U32(static_cast<uint32_t>(offset));
  b.U16(0);  // no archive comment
  Status s = WriteString(&cw_, buf);
  if (!s.ok()) return s;
  return buf_->Flush();
}

}  // namespace zip
}  // namespace trv
