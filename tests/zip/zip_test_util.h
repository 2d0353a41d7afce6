// Helpers for the archive tests: hand-made archive records, sparse
// archives for positions beyond 4 GiB, and whole-entry reads.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zip/reader.h"
#include "zip/struct.h"
#include "zip/writer.h"

namespace trv {
namespace zip {
namespace testing {

inline void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}
inline void Put64(std::string* s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}
inline uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
inline uint32_t Get32(const std::string& s, size_t at) { return Get16(s, at) | uint32_t{Get16(s, at + 2)} << 16; }

inline uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string Deflate(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string Field(uint16_t tag, const std::string& body) {
  std::string s;
  Put16(&s, tag);
  Put16(&s, static_cast<uint16_t>(body.size()));
  return s + body;
}

// One entry of a hand-made archive; the fields go into the records as
// they are, so tests can write what no writer would.
struct RawEntry {
  std::string name = "a.txt";
  std::string data;   // the stored bytes (already compressed for method 8)
  std::string extra;  // central directory extra data
  std::string comment;
  uint16_t creator = 20, reader = 20, flags = 0, method = 0, time = 0, date = 0;
  int64_t crc = -1;     // -1: the CRC-32 of data
  int64_t csize = -1;   // -1: data's length
  int64_t usize = -1;   // -1: data's length
  int64_t offset = -1;  // -1: the real local header position
  uint32_t attrs = 0;
  std::string descriptor;  // bytes after the data
};

struct RawArchive {
  std::string bytes;
  uint64_t dir_offset = 0, dir_size = 0;
};

// Local headers and data, then the directory; the end records are the
// caller's (EndRecord).
inline RawArchive BuildEntries(const std::vector<RawEntry>& entries, const std::string& prefix = "") {
  RawArchive a;
  a.bytes = prefix;
  std::vector<uint64_t> offsets;
  for (const RawEntry& e : entries) {
    offsets.push_back(a.bytes.size());
    std::string& s = a.bytes;
    Put32(&s, kFileHeaderSignature);
    Put16(&s, e.reader);
    Put16(&s, e.flags);
    Put16(&s, e.method);
    Put16(&s, e.time);
    Put16(&s, e.date);
    Put32(&s, 0);
    Put32(&s, 0);
    Put32(&s, 0);
    Put16(&s, static_cast<uint16_t>(e.name.size()));
    Put16(&s, 0);
    s += e.name + e.data + e.descriptor;
  }
  a.dir_offset = a.bytes.size();
  for (size_t i = 0; i < entries.size(); i++) {
    const RawEntry& e = entries[i];
    std::string& s = a.bytes;
    Put32(&s, kDirectoryHeaderSignature);
    Put16(&s, e.creator);
    Put16(&s, e.reader);
    Put16(&s, e.flags);
    Put16(&s, e.method);
    Put16(&s, e.time);
    Put16(&s, e.date);
    Put32(&s, e.crc >= 0 ? static_cast<uint32_t>(e.crc) : Crc(e.data));
    Put32(&s, e.csize >= 0 ? static_cast<uint32_t>(e.csize) : static_cast<uint32_t>(e.data.size()));
    Put32(&s, e.usize >= 0 ? static_cast<uint32_t>(e.usize) : static_cast<uint32_t>(e.data.size()));
    Put16(&s, static_cast<uint16_t>(e.name.size()));
    Put16(&s, static_cast<uint16_t>(e.extra.size()));
    Put16(&s, static_cast<uint16_t>(e.comment.size()));
    Put32(&s, 0);
    Put32(&s, e.attrs);
    Put32(&s, e.offset >= 0 ? static_cast<uint32_t>(e.offset) : static_cast<uint32_t>(offsets[i]));
    s += e.name + e.extra + e.comment;
  }
  a.dir_size = a.bytes.size() - a.dir_offset;
  return a;
}

inline std::string EndRecord(uint16_t records, uint32_t size, uint32_t offset, const std::string& comment = "",
                             int comment_len = -1) {
  std::string s;
  Put32(&s, kDirectoryEndSignature);
  Put16(&s, 0);
  Put16(&s, 0);
  Put16(&s, records);
  Put16(&s, records);
  Put32(&s, size);
  Put32(&s, offset);
  Put16(&s, static_cast<uint16_t>(comment_len >= 0 ? comment_len : comment.size()));
  return s + comment;
}

inline std::string Zip64End(uint64_t records, uint64_t size, uint64_t offset, uint64_t at) {
  std::string s;
  Put32(&s, kDirectory64EndSignature);
  Put64(&s, 44);
  Put16(&s, 45);
  Put16(&s, 45);
  Put32(&s, 0);
  Put32(&s, 0);
  Put64(&s, records);
  Put64(&s, records);
  Put64(&s, size);
  Put64(&s, offset);
  Put32(&s, kDirectory64LocSignature);
  Put32(&s, 0);
  Put64(&s, at);
  Put32(&s, 1);
  return s;
}

// A whole archive of the entries with a plain end record.
inline std::string BuildZip(const std::vector<RawEntry>& entries, const std::string& comment = "") {
  RawArchive a = BuildEntries(entries);
  return a.bytes + EndRecord(static_cast<uint16_t>(entries.size()), static_cast<uint32_t>(a.dir_size),
                             static_cast<uint32_t>(a.dir_offset), comment);
}

// Reads the stream to its end in small steps; returns the final status
// (EndOfData when all went well).
inline Status ReadStream(ReadCloser* rc, std::string* out, size_t step = 777, uint64_t limit = uint64_t{1} << 26) {
  std::vector<char> buf(step);
  for (;;) {
    size_t got = 0;
    Status s = rc->Read(buf.data(), buf.size(), &got);
    if (out->size() < limit) out->append(buf.data(), got);
    if (!s.ok()) return s;
  }
}

// Opens and reads a whole entry; returns the final status of the read (or
// the open error).
inline Status ReadEntry(const File& f, std::string* out) {
  std::unique_ptr<ReadCloser> rc;
  Status s = f.Open(&rc);
  if (!s.ok()) return s;
  s = ReadStream(rc.get(), out);
  rc->Close().IgnoreError();
  return s;
}

inline Result<std::unique_ptr<Reader>> Open(const std::string* data) {
  static thread_local std::vector<std::unique_ptr<StringReaderAt>> keep;
  keep.push_back(std::make_unique<StringReaderAt>(data));
  return NewReader(keep.back().get(), static_cast<int64_t>(data->size()));
}

// Bytes at arbitrary positions with zeros between them: an archive of many
// gigabytes whose data is mostly one hole. Writes append at the end; runs
// of zeros are kept as holes.
class SparseFile : public ReaderAt, public Sink {
 public:
  uint64_t size() const { return size_; }
  void Hole(uint64_t n) { size_ += n; }

  Status Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    static const std::string kZeros(1 << 16, '\0');
    bool all_zero = n >= 4096;
    for (size_t i = 0; all_zero && i < n; i += kZeros.size()) {
      all_zero = memcmp(p + i, kZeros.data(), std::min(kZeros.size(), n - i)) == 0;
    }
    if (all_zero) {
      size_ += n;
      return Status::OK();
    }
    if (!extents_.empty()) {
      auto last = std::prev(extents_.end());
      if (last->first + last->second.size() == size_) {
        last->second.append(p, n);
        size_ += n;
        return Status::OK();
      }
    }
    extents_[size_] = std::string(p, n);
    size_ += n;
    return Status::OK();
  }

  Status ReadAt(uint64_t off, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (off >= size_) return Status::OK();
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - off));
    char* out = static_cast<char*>(buf);
    memset(out, 0, n);
    auto it = extents_.upper_bound(off);
    if (it != extents_.begin()) --it;
    for (; it != extents_.end() && it->first < off + n; ++it) {
      uint64_t s = std::max<uint64_t>(it->first, off);
      uint64_t e = std::min<uint64_t>(it->first + it->second.size(), off + n);
      if (s < e) memcpy(out + (s - off), it->second.data() + (s - it->first), e - s);
    }
    *got = n;
    return Status::OK();
  }

  // The bytes from `from` to the end (holes as zeros).
  std::string Tail(uint64_t from) { return Bytes(from, static_cast<size_t>(size_ - from)); }
  std::string Bytes(uint64_t from, size_t n) {
    std::string s(n, '\0');
    size_t got;
    ReadAt(from, s.data(), s.size(), &got).IgnoreError();
    s.resize(got);
    return s;
  }

 private:
  std::map<uint64_t, std::string> extents_;
  uint64_t size_ = 0;
};

}  // namespace testing
}  // namespace zip
}  // namespace trv
