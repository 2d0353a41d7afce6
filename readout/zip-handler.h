// The device view of a readout: the files the device lists.
//
// A FileDir maps a path text (a device path) to the file's name, time, size
// and the raw time the device listed. Keys are compared byte for byte. The
// names are kept in one text and each item in a small fixed record, in a
// vector sorted by key when it is read (items added since the last read are
// sorted in then; items added in byte order of their keys, as a device lists
// them, are sorted already); it iterates in byte order of the keys. Once the
// view is complete its places (the order of items()) are fixed and handed
// out: the readout keeps what it learns of each file by place.
// ContainsBaseFile picks among several matches in a fixed way so that two
// runs over the same listing agree.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pod-buffer.h"
#include "common/timepoint.h"

namespace trv {

// One item, as read out of a FileDir: FileName refers to the directory's
// own text and stays valid until the directory is changed.
struct FileDirItem {
  std::string_view FileName;  // device path, or archive entry name
  TimePoint Modified;         // listing time in the local zone, or the entry's time
  uint64_t Size = 0;
  bool IsDir = false;
  int64_t ModifiedOrig = 0;  // raw listing time; 0 when unknown
};

class FileDir {
 public:
  // Sets the item under `key` (a later one replaces an earlier).
  void Set(std::string_view key, const FileDirItem& item);

  // Assignment through dir[key] = item, as Set.
  class Slot {
   public:
    Slot(FileDir* dir, std::string_view key) : dir_(dir), key_(key) {}
    Slot& operator=(const FileDirItem& item) {
      dir_->Set(key_, item);
      return *this;
    }

   private:
    FileDir* dir_;
    std::string_view key_;
  };
  Slot operator[](std::string_view key) { return Slot(this, key); }

  // Where the items added so far end; DropSince(mark) removes those added
  // after it. Valid while nothing reads the directory in between.
  struct Mark {
    size_t entries = 0;
    size_t text = 0;
  };
  Mark mark() const { return Mark{entries_.size(), text_.size()}; }
  void DropSince(const Mark& m);

  // Reads the item under `key` into *item; false when there is none.
  bool Find(std::string_view key, FileDirItem* item) const;

  // Ends the changes: from here on each item keeps its place (in the order
  // of items()), which PlaceOf, At, KeyAt, SizeAt and OrigAt hand out. Set
  // and DropSince must not be called again (debug builds stop on it), and
  // places are handed out only once fixed.
  void FixPlaces();
  // The place of the item under `key` in *place; false when there is none.
  // `*hint` is tried first and left behind the place found, so that keys
  // asked in byte order cost one comparison each.
  bool PlaceOf(std::string_view key, size_t* place, size_t* hint) const;
  size_t size() const;
  bool empty() const { return entries_.empty(); }

  // The items in byte order of their keys, as (key, item) pairs.
  class Range {
   public:
    class iterator {
     public:
      iterator(const FileDir* dir, size_t i) : dir_(dir), i_(i) {}
      std::pair<std::string_view, FileDirItem> operator*() const {
        return {dir_->Key(dir_->entries_[i_]), dir_->ItemAt(i_)};
      }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator!=(const iterator& o) const { return i_ != o.i_; }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      const FileDir* dir_;
      size_t i_;
    };
    explicit Range(const FileDir* dir) : dir_(dir) {}
    iterator begin() const { return iterator(dir_, 0); }
    iterator end() const { return iterator(dir_, dir_->entries_.size()); }

   private:
    const FileDir* dir_;
  };
  Range items() const {
    Sort();
    return Range(this);
  }
  // The item at place i (below size()), as a (key, item) pair.
  std::pair<std::string_view, FileDirItem> At(size_t i) const { return {KeyAt(i), ItemAt(i)}; }
  std::string_view KeyAt(size_t i) const {
    assert(fixed_);
    return Key(entries_[i]);
  }
  // The size and the raw listing time of the item at place i, read alone.
  uint64_t SizeAt(size_t i) const {
    assert(fixed_);
    return entries_[i].size;
  }
  int64_t OrigAt(size_t i) const {
    assert(fixed_);
    return entries_[i].orig;
  }
  // True when no key holds a byte above 0x7F.
  bool KeysAreAscii() const;

  // The key of an item whose FileName ends with `suffix` (compared byte for
  // byte) and whether one was found. Among several matches the shortest key
  // wins, then the first in byte order.
  bool ContainsBaseFile(const std::string& suffix, std::string* key) const;
  // ContainsBaseFile for n suffixes in one walk over the items: keys[i] and
  // found[i] are its results for suffixes[i].
  void ContainsBaseFiles(const std::string_view* suffixes, size_t n, std::string* keys, bool* found) const;

 private:
  struct Entry {
    uint64_t key_off;
    int64_t sec;
    int64_t orig;
    uint64_t size;
    uint32_t key_len;
    uint32_t name_len;
    int32_t nsec;
    int32_t zone_offset;
    ZoneLabel zone_name;
    Zone::Kind zone_kind;
    bool is_dir;
    bool own_name;  // the name follows the key in text_; else it is the key
  };

  std::string_view Key(const Entry& e) const { return std::string_view(text_.data() + e.key_off, e.key_len); }
  std::string_view Name(const Entry& e) const {
    return std::string_view(text_.data() + e.key_off + (e.own_name ? e.key_len : 0), e.name_len);
  }
  FileDirItem ItemAt(size_t i) const;
  // Sorts the items added since the last sort in, the later of equal keys
  // replacing the earlier.
  void Sort() const;

  mutable PodBuffer<char> text_;
  mutable PodBuffer<Entry> entries_;
  mutable size_t sorted_ = 0;          // entries_[0, sorted_) are sorted, keys unique
  mutable bool tail_in_order_ = true;  // entries_[sorted_, end) have rising keys
  bool fixed_ = false;                 // FixPlaces was called: sorted, and no more changes
};

}  // namespace trv
