// The two JSON records every archive holds at its root, and the timestamps
// of one readout.
//
// ArchDeviceInfo (device.json) says how the device was reached, its unique
// number and type, the volumes found in the archive and a few medium flags.
// FileDB (timestamps.json) keeps, per archive entry name, the raw time the
// device listed for the version last taken. Both are written with keys in a
// fixed order and HTML-safe escapes; on reading, keys match without regard
// to letter case, null leaves a field as it was, the last of two equal keys
// wins and a value of the wrong type fails the whole record.
// ReadoutTimestamps is what a readout knows and learns of timestamps.json,
// asked by device file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/status.h"
#include "common/pod-buffer.h"
#include "zip/deflate-continue.h"
#include "zip/reader.h"

namespace trv {

namespace zip {
class Writer;
}  // namespace zip

class EntryNames;
class FileDir;
class FileFacts;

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

// The timestamps of one readout: what the archive's timestamps.json says of
// each device file, the timestamps recorded while the readout runs, and the
// new timestamps.json written from both. It is asked by device file (its
// place in the device view and its entry name), never by element, and holds
// the old text in one of two ways that its callers cannot tell apart. A text
// in the very form written here, when every device path is ASCII, is matched
// to the device files as it streams by (what it says of each goes into the
// files' FileFacts) and read again when the new text is written, so that
// nothing is kept per element; one that only gains elements is then written
// as the old entry's deflated data continued. Any other text, and the texts
// of an archive with several timestamps.json, are loaded into a FileDB.
// Either way the later of two elements of a name counts and is the one a
// recorded timestamp changes, an element's name matches as FileDB matches
// it, and the elements keep their order, new ones behind.
class ReadoutTimestamps {
 public:
  ReadoutTimestamps();
  ~ReadoutTimestamps();
  ReadoutTimestamps(const ReadoutTimestamps&) = delete;
  ReadoutTimestamps& operator=(const ReadoutTimestamps&) = delete;

  // Begins reading an existing archive: `device` lists the device files,
  // its places fixed, `names` names their entries and `facts` holds one
  // FileFacts per place; all three outlive this object. Without it (a new
  // archive) there is no old text.
  void Begin(const FileDir* device, const EntryNames* names, std::vector<FileFacts>* facts);
  // Notes the name of each entry of the archive's directory as it streams
  // by, after Begin.
  void NoteEntry(std::string_view name);
  // Reads each timestamps.json entry of the archive, in directory order,
  // once the directory has streamed by. A text that cannot be read or is no
  // such record is logged as a warning and gives no timestamps.
  void Load(const zip::File& entry);

  // What the old text says of the version of a device file.
  enum class Stored {
    kNone,     // no timestamp of 1 or more (nor one for a name that shares
               // its element with another: see RepairedNameClashes)
    kSame,     // the file's listed raw time
    kChanged,  // another time
  };
  // Of the device file at `place`, whose entry name is `name`.
  Stored StoredFor(uint32_t place, const std::string& name) const;
  // Records the timestamp that the device file at `place`, whose entry
  // name is `name`, was taken with.
  void Record(uint32_t place, const std::string& name, int64_t timestamp);

  // Writes the new timestamps.json through `w`. OK unless the old text
  // stopped reading after the new entry was started: what was written
  // cannot stand, the error says so, and the append is to be undone.
  // *failed tells whether timestamps.json was left out or failed to write
  // (the archive keeps the one it had); an old text that no longer reads
  // before the new entry starts is logged as a warning naming `archive`.
  Status Write(zip::Writer* w, const std::string& archive, bool* failed);

 private:
  // How the old text is held: loaded into db_, or viewed (viewed_).
  enum class Mode { kLoaded, kViewed };

  // The place of the device file whose entry name is `name`; *hint is
  // FileDir::PlaceOf's.
  bool PlaceOf(std::string_view name, size_t* place, size_t* hint) const;
  void LoadWhole(const zip::File& entry);
  // Matches the entry's text to the device files as it streams by, planning
  // its continuation; false, with nothing kept, when it is to be loaded.
  bool View(const zip::File& entry);
  // The updates of device files whose entry names have no element: the
  // elements they add, by place, in the order first recorded (the later of
  // two updates of one place standing).
  std::vector<std::pair<uint32_t, int64_t>> AddedElements() const;
  // Adds the elements AddedElements gives to `json` and finishes it.
  Status FinishText(TimestampsJsonWriter* json) const;
  // The updates that change elements of the viewed text, as (element
  // number, timestamp) in the order of the elements: found by reading the
  // text again, before anything of the new one is written.
  Status ViewedChanges(std::vector<std::pair<uint64_t, int64_t>>* changed) const;
  // Writes the viewed text read again, with `changed` (ViewedChanges)
  // applied and the added elements behind. Fails when it no longer reads
  // whole.
  Status WriteViewed(const std::vector<std::pair<uint64_t, int64_t>>& changed, zip::Sink* out) const;
  // Writes the new text as the viewed entry's continued, when the updates
  // only add elements and everything the continuation takes has been
  // checked; false, with nothing written, when it is to be written whole.
  // *result is the writing's status, *spoilt whether a failure came from
  // the old entry after the new one was started.
  bool Continue(zip::Writer* w, Status* result, bool* spoilt);

  Mode mode_ = Mode::kLoaded;
  const FileDir* device_ = nullptr;
  const EntryNames* names_ = nullptr;
  std::vector<FileFacts>* facts_ = nullptr;
  bool ascii_paths_ = false;  // every device path is ASCII: names match as they are
  size_t entries_ = 0;        // timestamps.json entries noted

  // kLoaded: the elements, and the names that db_ would match to one element
  // though they differ (noted only when some device path is not ASCII).
  FileDB db_;
  RepairedNameClashes clashes_;
  // kViewed: the entry (of viewed_elements_ elements), how its text, up to
  // its closing "]}", can be continued (planned as it was read), and the
  // timestamps recorded since, by place, in their order.
  std::optional<zip::File> viewed_;
  uint64_t viewed_elements_ = 0;
  bool viewed_plain_names_ = false;  // each element's name is written as it is
  zip::DeflateContinuation continuation_;
  std::vector<std::pair<uint32_t, int64_t>> updates_;
};

template <typename T>
Status loadJSON(const zip::File& entry, T* target) {
  std::string content;
  Status s = ReadEntry(entry, &content);
  if (!s.ok()) return s;
  if (!target->FromJson(content).ok()) return Status::Error("Niepoprawny plik JSON");
  return Status::OK();
}

}  // namespace trv
