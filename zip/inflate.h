// A raw deflate decompressor (no zlib or gzip wrapper) made once and reset
// for every further stream, so that its state and window are allocated once.
#pragma once

#include <zlib.h>

namespace trv {
namespace zip {

class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (started_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The stream, ready for a new one; nullptr when zlib cannot start one.
  // No input is left over from the stream before: inflateReset would keep
  // it, and bytes an earlier stream left unread (after an error, or behind
  // its end) would be taken as the next one's first.
  z_stream* Start() {
    if (!started_) {
      zs_ = z_stream{};
      if (inflateInit2(&zs_, -15) != Z_OK) return nullptr;
      started_ = true;
      return &zs_;
    }
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    return inflateReset(&zs_) == Z_OK ? &zs_ : nullptr;
  }

 private:
  z_stream zs_{};
  bool started_ = false;
};

}  // namespace zip
}  // namespace trv
