// Deflate data in and out: the one place the program inflates or deflates
// (zlib's CRC-32 is used where data is checked).
//
// An Inflater turns raw deflate data (RFC 1951, no zlib or gzip wrapper)
// back into its bytes, and a Deflater makes such data (or a gzip member).
// Each is made once and reset for every further stream, so that its state
// and window are allocated once. Data that is not a deflate stream fails
// with Status::Corruption("flate: corrupt input before offset N"), N the
// compressed bytes taken before the fault.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "zip/struct.h"

namespace trv {
namespace zip {

// The level method 8 is written at.
constexpr int kDeflateLevel = 5;

class Inflater {
 public:
  Inflater() = default;
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Readies the decompressor for a new stream; "flate: cannot make a
  // decompressor" when zlib cannot start one. No input is left over from
  // the stream before: bytes an earlier stream left unread (after an error,
  // or behind its end) would be taken as the next one's first.
  Status Start();

  // The next compressed bytes; they must stay in place until taken.
  void Give(const void* in, size_t n) {
    zs_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    zs_.avail_in = static_cast<uInt>(n);
  }
  // How many of the bytes given are not taken yet.
  size_t pending() const { return zs_.avail_in; }

  // Inflates what was given into out[0, n) and sets *made to the bytes
  // given out (at most 1 GiB a call). Returns OK while the stream goes on
  // (its input taken, or `out` full), Status::EndOfData() at its end, or the
  // error: Status::Corruption when the bytes are not deflate data.
  Status Inflate(void* out, size_t n, size_t* made) { return Run(out, n, made, Z_NO_FLUSH); }
  // Inflate that stops behind the end of each block as well.
  Status InflateToBlockEnd(void* out, size_t n, size_t* made) { return Run(out, n, made, Z_BLOCK); }
  // After InflateToBlockEnd: true when the stream stands right behind the
  // end of a block that is not its last; *unused_bits is then how many bits
  // of the last byte taken belong to what follows (0 to 7).
  bool AtBlockEnd(int* unused_bits) const;
  // The up to 32 KiB of text given out last: the dictionary of a compressor
  // that goes on from here. False when zlib cannot tell it.
  bool Window(std::string* text) const;

  // Inflates the n bytes at `in` until all are taken or the stream ends,
  // handing each piece of output to put(bytes, count) through `out` (at
  // most 1 GiB); *taken is set to the bytes of `in` taken. Returns OK when
  // all were taken and the stream goes on, Status::EndOfData() at its end
  // (bytes of `in` may be left), or Inflate's error.
  template <typename Put>
  Status InflateAll(const uint8_t* in, size_t n, std::vector<uint8_t>* out, size_t* taken, Put&& put) {
    Give(in, n);
    Status s;
    size_t made = 0;
    do {
      s = Inflate(out->data(), out->size(), &made);
      put(out->data(), made);
    } while (s.ok() && (pending() > 0 || made == out->size()));
    *taken = n - pending();
    return s;
  }

 private:
  Status Run(void* out, size_t n, size_t* made, int flush);

  z_stream zs_{};
  bool started_ = false;
};

class Deflater {
 public:
  // The stream made: raw deflate data, as an entry's data, or a gzip member.
  enum class Form { kRaw, kGzip };
  // zlib's fastest level.
  static constexpr int kFastest = 1;

  explicit Deflater(int level = kDeflateLevel, Form form = Form::kRaw);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // False when zlib could not make the compressor; nothing else may then be
  // called.
  bool ok() const { return ok_; }
  // Readies the compressor for a new stream of the same level and form.
  bool Reset();

  // Before the first byte: the text a stream continued from another one
  // refers back to, and the bits of that stream's last byte to begin with.
  bool SetDictionary(std::string_view text);
  bool Prime(int bits, int value);

  // Compresses the n bytes at `data`, writing the output ready so far to
  // `out`. Fails with an error of `out`, or "flate: compressor failed".
  Status Write(const void* data, size_t n, Sink* out);
  // Ends the stream, writing the rest of its output to `out`.
  Status Finish(Sink* out);

 private:
  // Runs deflate until the input is taken (and, with Z_FINISH, the stream
  // ended), writing each filled output buffer to `out`.
  Status Pump(int flush, Sink* out);

  z_stream zs_{};
  bool ok_ = false;
  unsigned char buf_[16384];
};

}  // namespace zip
}  // namespace trv
