#include "zip/deflate-continue.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "zip/register.h"

namespace trv {
namespace zip {
namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr uint64_t kMostAfter = 16u << 20;

Status ErrCannotContinue() { return Status::Error("zip: entry cannot be continued"); }

// A zlib stream ended with the object.
struct ZStream {
  z_stream zs{};
  bool inflating = false, deflating = false;
  ~ZStream() {
    if (inflating) inflateEnd(&zs);
    if (deflating) deflateEnd(&zs);
  }
};

}  // namespace

Status DeflateContinuation::Plan(const File& entry, uint64_t keep) {
  entry_ = nullptr;
  const PackedHeader& p = entry.packed();
  if (p.method != kDeflate || (p.flags & 0x1) != 0 || keep == 0) return ErrCannotContinue();
  std::unique_ptr<ReadCloser> raw;
  Status s = entry.OpenRaw(&raw);
  if (!s.ok()) return s;
  ZStream z;
  if (inflateInit2(&z.zs, -15) != Z_OK) return ErrCannotContinue();
  z.inflating = true;
  std::vector<uint8_t> in(kPiece), out(kPiece);
  uint64_t consumed = 0, produced = 0;
  uint32_t crc = 0;
  uint8_t last_byte = 0;
  bool ended = false, found = false;
  after_.clear();
  while (produced <= keep) {
    if (z.zs.avail_in == 0 && !ended) {
      size_t got = 0;
      s = raw->Read(in.data(), in.size(), &got);
      if (s.IsEndOfData() || (s.ok() && got == 0)) {
        ended = true;
      } else if (!s.ok()) {
        return s;
      }
      z.zs.next_in = in.data();
      z.zs.avail_in = static_cast<uInt>(got);
    }
    uInt avail_before = z.zs.avail_in;
    z.zs.next_out = out.data();
    z.zs.avail_out = static_cast<uInt>(out.size());
    int ret = inflate(&z.zs, Z_BLOCK);
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return ErrCannotContinue();
    size_t n = out.size() - z.zs.avail_out;
    consumed += avail_before - z.zs.avail_in;
    if (z.zs.next_in != in.data()) last_byte = z.zs.next_in[-1];
    crc = static_cast<uint32_t>(crc32_z(crc, out.data(), n));
    produced += n;
    after_.append(reinterpret_cast<const char*>(out.data()), n);
    if (ret == Z_STREAM_END) break;
    // Right behind the end of a block that is not the stream's last.
    int type = z.zs.data_type;
    if ((type & 128) != 0 && (type & 64) == 0 && produced > 0 && produced <= keep) {
      found = true;
      boundary_ = produced;
      crc_ = crc;
      int unused = type & 7;
      whole_bytes_ = consumed - (unused > 0 ? 1 : 0);
      partial_bits_ = unused > 0 ? 8 - unused : 0;
      partial_byte_ = static_cast<uint8_t>(last_byte & ((1u << partial_bits_) - 1));
      dictionary_.resize(32768);
      uInt len = 0;
      if (inflateGetDictionary(&z.zs, reinterpret_cast<Bytef*>(dictionary_.data()), &len) != Z_OK) {
        return ErrCannotContinue();
      }
      dictionary_.resize(len);
      after_.clear();
    }
    if (after_.size() > kMostAfter) return ErrCannotContinue();
    if (n == 0 && ret == Z_BUF_ERROR && ended) return ErrCannotContinue();  // the data ends early
  }
  if (!found || boundary_ + after_.size() < keep) return ErrCannotContinue();
  after_.resize(keep - boundary_);
  keep_ = keep;
  entry_ = &entry;
  return Status::OK();
}

Status DeflateContinuation::Write(std::string_view tail, Sink* out, uint32_t* crc, uint64_t* size) {
  if (entry_ == nullptr) return ErrCannotContinue();
  // The old data up to the block end, as it is.
  std::unique_ptr<ReadCloser> raw;
  Status s = entry_->OpenRaw(&raw);
  if (!s.ok()) return s;
  std::vector<uint8_t> buf(kPiece);
  uint64_t left = whole_bytes_ + (partial_bits_ > 0 ? 1 : 0);
  uint64_t copied = 0;
  while (left > 0) {
    size_t got = 0;
    s = raw->Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())), &got);
    if (!s.ok() && !s.IsEndOfData()) return s;
    if (got == 0) return Status::UnexpectedEnd();
    left -= got;
    size_t whole = static_cast<size_t>(std::min<uint64_t>(got, whole_bytes_ - std::min(copied, whole_bytes_)));
    // The byte the block ends in must still be the one planned with.
    if (left == 0 && partial_bits_ > 0 && (buf[got - 1] & ((1u << partial_bits_) - 1)) != partial_byte_) {
      return ErrCannotContinue();
    }
    if (whole > 0) {
      s = out->Write(buf.data(), whole);
      if (!s.ok()) return s;
    }
    copied += got;
  }
  raw->Close().IgnoreError();  // only read

  // The rest of the text, deflated on from the block end.
  ZStream z;
  if (deflateInit2(&z.zs, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return ErrCannotContinue();
  z.deflating = true;
  if (!dictionary_.empty() && deflateSetDictionary(&z.zs, reinterpret_cast<const Bytef*>(dictionary_.data()),
                                                   static_cast<uInt>(dictionary_.size())) != Z_OK) {
    return ErrCannotContinue();
  }
  if (partial_bits_ > 0 && deflatePrime(&z.zs, partial_bits_, partial_byte_) != Z_OK) return ErrCannotContinue();
  std::string_view parts[2] = {after_, tail};
  for (int i = 0; i < 2; i++) {
    std::string_view part = parts[i];
    bool last = i == 1;
    do {
      size_t take = std::min<size_t>(part.size(), kPiece);
      z.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
      z.zs.avail_in = static_cast<uInt>(take);
      part.remove_prefix(take);
      int flush = last && part.empty() ? Z_FINISH : Z_NO_FLUSH;
      int ret;
      do {
        z.zs.next_out = buf.data();
        z.zs.avail_out = static_cast<uInt>(buf.size());
        ret = deflate(&z.zs, flush);
        if (ret == Z_STREAM_ERROR) return ErrCannotContinue();
        size_t n = buf.size() - z.zs.avail_out;
        if (n > 0) {
          s = out->Write(buf.data(), n);
          if (!s.ok()) return s;
        }
      } while (z.zs.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    } while (!part.empty());
  }
  uint32_t sum = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(after_.data()), after_.size()));
  *crc = static_cast<uint32_t>(crc32_z(sum, reinterpret_cast<const Bytef*>(tail.data()), tail.size()));
  *size = keep_ + tail.size();
  return Status::OK();
}

}  // namespace zip
}  // namespace trv
