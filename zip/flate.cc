/*
 * Wraps zlib's raw deflate (and gzip) streams behind Status results. An Inflater is initialised on
 * its first Start and only reset on later ones; callers Give input, then call the Run-based
 * methods repeatedly. A Deflater feeds each Write through Pump, which drains deflate output
 * through a fixed 16 KiB buffer into a Sink; Finish must follow the last Write to end the stream.
 */
#include "zip/flate.h"

#include <algorithm>
#include <cassert>

namespace trv {
namespace zip {

namespace {

// What zlib takes at most in one call.
constexpr size_t kMostPerCall = size_t{1} << 30;

}  // namespace

Inflater::~Inflater() {
  if (started_) inflateEnd(&zs_);
}

Status Inflater::Start() {
  if (!started_) {
    zs_ = z_stream{};
    // A window-bits value of -15 selects raw deflate with a 32 KiB window and no header or
    // trailer.
    if (inflateInit2(&zs_, -15) != Z_OK) return Status::Error("flate: cannot make a decompressor");
    started_ = true;
    return Status::OK();
  }
  // inflateReset would keep what was given and not taken.
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  if (inflateReset(&zs_) != Z_OK) return Status::Error("flate: cannot make a decompressor");
  return Status::OK();
}

Status Inflater::Run(void* out, size_t n, size_t* made, int flush) {
  assert(started_);
  // avail_out is a uInt, so the cap keeps the cast from wrapping; a 5 GiB buffer still gets 1 GiB
  // per call.
  n = std::min(n, kMostPerCall);
  zs_.next_out = static_cast<Bytef*>(out);
  zs_.avail_out = static_cast<uInt>(n);
  int ret = inflate(&zs_, flush);
  *made = n - zs_.avail_out;
  switch (ret) {
    case Z_OK:
    case Z_BUF_ERROR:  // nothing to do without more input or room
      return Status::OK();
    case Z_STREAM_END:
      return Status::EndOfData();
    case Z_DATA_ERROR:
    case Z_NEED_DICT:
      return Status::Corruption("flate: corrupt input before offset " + std::to_string(zs_.total_in));
    default:  // out of memory, or a broken stream state
      return Status::Error("flate: corrupt input before offset " + std::to_string(zs_.total_in));
  }
}

bool Inflater::AtBlockEnd(int* unused_bits) const {
  // data_type: 128 behind a block's end, 64 when that was the last block,
  // and in the low three bits the unused bits of the last byte taken.
  int type = zs_.data_type;
  *unused_bits = type & 7;
  // For example, data_type 131 (128 | 3) gives true with 3 unused bits, while 192 marks the last
  // block and gives false.
  return (type & 128) != 0 && (type & 64) == 0;
}

bool Inflater::Window(std::string* text) const {
  // 32768 bytes is the largest deflate window, so zlib never writes past this size.
  text->resize(32768);
  uInt len = 0;
  bool ok = inflateGetDictionary(const_cast<z_stream*>(&zs_), reinterpret_cast<Bytef*>(text->data()), &len) == Z_OK;
  text->resize(ok ? len : 0);
  return ok;
}

Deflater::Deflater(int level, Form form) {
  // Window bits of 15 + 16 make zlib add a gzip header and trailer, and -15 gives raw data.
  ok_ = deflateInit2(&zs_, level, Z_DEFLATED, form == Form::kGzip ? 15 + 16 : -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (ok_) deflateEnd(&zs_);
}

bool Deflater::Reset() { return deflateReset(&zs_) == Z_OK; }

bool Deflater::SetDictionary(std::string_view text) {
  return deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())) ==
         Z_OK;
}

bool Deflater::Prime(int bits, int value) { return deflatePrime(&zs_, bits, value) == Z_OK; }

Status Deflater::Write(const void* data, size_t n, Sink* out) {
  const auto* p = static_cast<const Bytef*>(data);
  while (n > 0) {
    size_t chunk = std::min(n, kMostPerCall);
    zs_.next_in = const_cast<Bytef*>(p);
    zs_.avail_in = static_cast<uInt>(chunk);
    // With Z_NO_FLUSH, Pump returns only once avail_in is 0, so the whole chunk has been taken.
    Status s = Pump(Z_NO_FLUSH, out);
    if (!s.ok()) return s;
    p += chunk;
    n -= chunk;
  }
  return Status::OK();
}

Status Deflater::Finish(Sink* out) {
  // Clearing the input stops Z_FINISH from reading the pointer left by the last Write.
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  return Pump(Z_FINISH, out);
}

Status Deflater::Pump(int flush, Sink* out) {
  for (;;) {
    zs_.next_out = buf_;
    zs_.avail_out = sizeof(buf_);
    int ret = deflate(&zs_, flush);
    if (ret == Z_STREAM_ERROR) return Status::Error("flate: compressor failed");
    size_t have = sizeof(buf_) - zs_.avail_out;
    if (have > 0) {
      Status s = out->Write(buf_, have);
      if (!s.ok()) return s;
    }
    // Without Z_FINISH, a full output buffer may hide more pending output, so the loop stops only
    // when room was left over.
    if (flush == Z_FINISH ? ret == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return Status::OK();
  }
}

}  // namespace zip
}  // namespace trv
