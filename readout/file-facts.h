// What the archive holds for one device file, packed in one word: a readout
// keeps one per device file (by its place in the device view) and nothing
// per archive entry.
//
// The facts are of two kinds, each gathered as its stream goes by and each
// replaced by a later one of its own kind only: the archive's directory
// (an entry of the file's name is there, where the directory header of the
// last such entry lies, whether its size is the listed one) and the
// archive's timestamps.json (an element of the name is there and, for the
// last such element, whether its timestamp is valid, 1 or more, and whether
// it is the listed raw time).
#pragma once

#include <cassert>
#include <cstdint>

namespace trv {

class FileFacts {
 public:
  // The largest directory header position a word holds.
  static constexpr uint64_t kMaxPosition = (uint64_t{1} << 59) - 1;

  // An entry of the file's name whose directory header lies at `position`
  // and whose size is the listed one or not, in place of an earlier entry;
  // the element facts stay.
  void SetEntry(uint64_t position, bool same_size) {
    assert(position <= kMaxPosition);
    word_ = (word_ & kElementBits) | position << kPositionShift | (same_size ? kSameSize : 0) | kEntry;
  }
  // An element of the file's name holding the timestamp `stored`, for a file
  // listed with the raw time `listed`, in place of an earlier element; the
  // entry facts stay.
  void SetElement(int64_t stored, int64_t listed) {
    word_ =
        (word_ & ~kElementBits) | kElement | (stored >= 1 ? kStoredValid : 0) | (stored == listed ? kStoredSame : 0);
  }
  // Forgets the element facts (a timestamps.json that did not read whole).
  void ClearElement() { word_ &= ~kElementBits; }

  bool has_entry() const { return (word_ & kEntry) != 0; }
  // Of the last entry of the name (when has_entry()).
  uint64_t position() const { return word_ >> kPositionShift; }
  bool same_size() const { return (word_ & kSameSize) != 0; }

  bool has_element() const { return (word_ & kElement) != 0; }
  // Of the last element of the name (when has_element()).
  bool stored_valid() const { return (word_ & kStoredValid) != 0; }
  bool stored_same() const { return (word_ & kStoredSame) != 0; }

 private:
  static constexpr uint64_t kEntry = 1, kSameSize = 2, kElement = 4, kStoredValid = 8, kStoredSame = 16;
  static constexpr uint64_t kElementBits = kElement | kStoredValid | kStoredSame;
  static constexpr int kPositionShift = 5;

  uint64_t word_ = 0;
};

static_assert(sizeof(FileFacts) == sizeof(uint64_t), "one word per device file");

}  // namespace trv
