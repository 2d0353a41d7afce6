// The two JSON records every archive holds at its root.
//
// ArchDeviceInfo (device.json) says how the device was reached, its unique
// number and type, the volumes found in the archive and a few medium flags.
// FileDB (timestamps.json) keeps, per archive entry name, the raw time the
// device listed for the version last taken. Both are written with keys in a
// fixed order and HTML-safe escapes; on reading, keys match without regard
// to letter case, null leaves a field as it was, the last of two equal keys
// wins and a value of the wrong type fails the whole record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "common/pod-buffer.h"

namespace trv {

namespace zip {
class DeflateContinuation;
class File;
class Sink;
}  // namespace zip

struct ArchDeviceComm {
  std::string IP;
  int64_t Port = 0;
  std::string Type;
};

struct ArchDeviceInfo {
  ArchDeviceComm Comm;
  bool Fm = false;
  std::string Name;
  bool Pm = false;
  std::string Uniq;
  std::vector<int64_t> Volids;  // written as null when empty
  bool OldType = false;
  int64_t DeviceType = 0;

  // The JSON text, each nested key or element on its own line indented by
  // `indent` per level ("  " for device.json, " " for the log).
  std::string ToJson(const std::string& indent) const;
  // Decodes a JSON text over this record.
  Status FromJson(const std::string& text);
};

struct FileDBItem {
  std::string Filename;
  int64_t Timestamp = 0;
};

// The elements are kept as one text of names and a small fixed record per
// element, with a vector of element numbers sorted by name for lookups.
class FileDB {
 public:
  // The stored timestamp of an entry name, or -1 when it has none. Names
  // match as they are written: bytes that are not UTF-8 taken as U+FFFD.
  int64_t Lookup(const std::string& name) const;
  // Sets the timestamp of the element the name matches (as in Lookup), or
  // appends a new element.
  void Record(const std::string& name, int64_t timestamp);
  // Rebuilds the name index from the elements (a later duplicate wins).
  void remap();

  // Compact JSON: {"timestampdb":[{"f":...,"t":...},...]} (null when empty).
  std::string ToJson() const;
  // Writes the text of ToJson to `out` piece by piece.
  Status WriteJson(zip::Sink* out) const;
  // Decodes a JSON text over this record; remap() is left to the caller.
  Status FromJson(const std::string& text);

  // The elements in order, each read out as a FileDBItem.
  class ItemRange {
   public:
    class iterator {
     public:
      iterator(const FileDB* db, size_t i) : db_(db), i_(i) {}
      FileDBItem operator*() const { return db_->item(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator!=(const iterator& o) const { return i_ != o.i_; }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      const FileDB* db_;
      size_t i_;
    };
    explicit ItemRange(const FileDB* db) : db_(db) {}
    iterator begin() const { return iterator(db_, 0); }
    iterator end() const { return iterator(db_, db_->size()); }
    size_t size() const { return db_->size(); }
    bool empty() const { return db_->size() == 0; }

   private:
    const FileDB* db_;
  };
  ItemRange items() const { return ItemRange(this); }
  size_t size() const { return items_.size(); }
  FileDBItem item(size_t i) const;

 private:
  friend class FileDBBuilder;
  struct Item {
    uint64_t off;       // of the name in names_
    uint32_t len;       // of the name
    uint32_t repaired;  // 0, or the length of the repaired name stored behind it
    int64_t timestamp;
  };

  std::string_view Name(const Item& it) const { return std::string_view(names_.data() + it.off, it.len); }
  std::string_view Key(uint32_t i) const {
    const Item& it = items_[i];
    return it.repaired == 0 ? Name(it) : std::string_view(names_.data() + it.off + it.len, it.repaired);
  }
  // Appends an element; returns its number.
  uint32_t Append(std::string_view name, int64_t timestamp);
  // The element a key finds, or -1.
  int64_t FindKey(std::string_view key) const;
  void MergePending();
  // Decodes a JSON text into the staged elements: parse(builder) runs the
  // parser over the text (a string or an entry's bytes) with the builder's
  // events; *syntax_ok tells whether the text was JSON at all.
  template <typename Parse>
  Status Decode(Parse&& parse, bool* syntax_ok);
  // Makes the staged elements this record's (remap() is left to the caller).
  void TakeDecoded();
  // Reads a text in the very form ToJson writes (no spaces, names of
  // printable ASCII without escapes, numbers of up to 18 digits) into the
  // staged elements, as the JSON parser would; false, with nothing staged,
  // when the text is of any other form or its bytes end early. `size` is
  // the text's expected length (room is made from it).
  template <typename Source>
  bool DecodePlain(Source* in, uint64_t size);
  friend Status loadJSON(const zip::File& entry, FileDB* target);

  PodBuffer<char> names_;
  PodBuffer<Item> items_;
  std::vector<uint32_t> index_;    // sorted by key; equal keys by element number
  std::vector<uint32_t> pending_;  // recorded since, sorted by key, keys absent from index_
  mutable size_t hint_ = 0;        // where in index_ the next lookup is tried first
  bool pending_result_ = false;    // Decode read a "timestampdb" array: staged_*
  PodBuffer<char> staged_names_;
  PodBuffer<Item> staged_items_;
};

// Entry names that differ as bytes but are one text once repaired (bytes
// that are not UTF-8 taken as U+FFFD), the form in which FileDB writes and
// matches names: an element of such a text belongs to none of those names,
// so none of them may be judged by it.
class RepairedNameClashes {
 public:
  // Notes an entry name (of the archive or of a device file). ASCII names
  // are their own repaired form and never clash: they cost a byte check.
  void Note(std::string_view name);
  // True when a name noted and other than `name` repairs to `name`'s text.
  bool Clashes(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::string> first_;  // repaired text -> the first name noted
  std::unordered_set<std::string> clashing_;            // repaired texts of two names or more
};

// Writes the text of timestamps.json piece by piece, as FileDB::ToJson
// forms it: Add each element in order, then Finish ({"timestampdb":null}
// when none was added). The first error is returned; nothing is written
// after it.
class TimestampsJsonWriter {
 public:
  explicit TimestampsJsonWriter(zip::Sink* out) : out_(out) {}
  // Continues a text of `preceding` elements (more than none) after its
  // last one: only the elements added and the closing "]}" are written.
  TimestampsJsonWriter(zip::Sink* out, size_t preceding) : out_(out), count_(preceding) {}
  Status Add(std::string_view name, int64_t timestamp);
  Status Finish();

 private:
  zip::Sink* out_;
  std::string buf_;
  size_t count_ = 0;
  Status err_;
};

// The most bytes a metadata entry (device.json, timestamps.json) is read to.
constexpr uint64_t kMetadataEntryLimit = 256u << 20;

// Reads one archive entry whole. "Nie można otworzyć pliku" when it can't
// be opened, "Nie można odczytać pliku" when reading it fails (a checksum
// mismatch included). At most `limit` bytes are read.
Status ReadEntry(const zip::File& entry, std::string* content, uint64_t limit = kMetadataEntryLimit);

// Reads an archive entry and decodes it as JSON into `target` (a record
// with FromJson): "Nie można otworzyć pliku", "Nie można odczytać pliku" or
// "Niepoprawny plik JSON", without detail of the cause.
// timestamps.json is decoded as its entry streams, never held whole; the
// results and texts are those of the template below.
Status loadJSON(const zip::File& entry, FileDB* target);

// Reads timestamps.json's elements in order, each to visit(name, timestamp),
// without keeping them, when the entry holds its text in the very form
// FileDB writes (names of printable ASCII, so taken as they are). False when
// the entry cannot be read whole or holds any other text: the visits made
// by then count for nothing, and loadJSON is the way to read it. Unless
// `escaped_names` is null, it tells whether a name holds a character that
// FileDB writes escaped ('<', '>', '&'), so that written again the text
// would differ. Unless `plan` is null, the entry is read planning how its
// text, up to the closing "]}", can be continued (see DeflateContinuation).
bool VisitPlainTimestamps(const zip::File& entry, const std::function<void(std::string_view, int64_t)>& visit,
                          bool* escaped_names = nullptr, zip::DeflateContinuation* plan = nullptr);

template <typename T>
Status loadJSON(const zip::File& entry, T* target) {
  std::string content;
  Status s = ReadEntry(entry, &content);
  if (!s.ok()) return s;
  if (!target->FromJson(content).ok()) return Status::Error("Niepoprawny plik JSON");
  return Status::OK();
}

}  // namespace trv
