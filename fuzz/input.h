// Reading a fuzz input as a stream of small records. Every read is bounded
// by what is left; past the end a read gives zeros and empty records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trv::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  bool empty() const { return left_ == 0; }
  uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  // Bytes preceded by a 16-bit little-endian length.
  std::vector<uint8_t> Chunk() {
    size_t n = Byte();
    n |= static_cast<size_t>(Byte()) << 8;
    return Take(n);
  }
  // A text preceded by an 8-bit length.
  std::string Text() {
    std::vector<uint8_t> b = Take(Byte());
    return std::string(b.begin(), b.end());
  }

 private:
  std::vector<uint8_t> Take(size_t n) {
    n = std::min(n, left_);
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return out;
  }

  const uint8_t* p_;
  size_t left_;
};

}  // namespace trv::fuzz
