// The compression methods the archive code knows, shared by all readers
// and writers of the process.
//
// Method 0 passes bytes through; method 8 is a raw deflate stream (RFC
// 1951), written at level 5 (kDeflateLevel, zip/flate.h). Deflate streams
// come from process-wide pools of zlib streams, reset and reused, safe for
// use from several threads; one pooled stream serves one entry stream at a
// time.
#pragma once

#include <cstdint>
#include <memory>

#include "zip/struct.h"

namespace trv {
namespace zip {

// Makes a stream of the uncompressed bytes of `compressed`, which it owns.
using Decompressor = std::unique_ptr<ReadCloser> (*)(std::unique_ptr<ReadCloser> compressed);
// Makes a stream that compresses into `out` (not owned; it must outlive the
// stream).
using Compressor = Status (*)(Sink* out, std::unique_ptr<WriteCloser>* w);

// The decompressor or compressor of a method; nullptr when there is none.
Decompressor FindDecompressor(uint16_t method);
Compressor FindCompressor(uint16_t method);

}  // namespace zip
}  // namespace trv
