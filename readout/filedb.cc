#include "readout/filedb.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/json-reader.h"
#include "common/json-writer.h"
#include "common/logger.h"
#include "common/sort-stable.h"
#include "common/utf8.h"
#include "readout/entry-names.h"
#include "readout/file-facts.h"
#include "readout/zip-handler.h"
#include "zip/deflate-continue.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

std::string Int(int64_t v) { return Format("%" PRId64, v); }

// Decodes a JSON object's members into fields by name.
Status DecodeComm(const JsonValue& v, ArchDeviceComm* comm) {
  if (v.type == JsonValue::Type::kNull) return Status::OK();
  if (v.type != JsonValue::Type::kObject) return Status::Error("comm: not an object");
  return JsonForEachField(v, {"ip", "port", "type"}, [&](int i, const JsonValue& m) {
    switch (i) {
      case 0:
        return JsonDecodeString(m, "ip", &comm->IP);
      case 1:
        return JsonDecodeInt64(m, "port", &comm->Port);
      default:
        return JsonDecodeString(m, "type", &comm->Type);
    }
  });
}

Status DecodeIntList(const JsonValue& v, std::vector<int64_t>* out) {
  if (v.type == JsonValue::Type::kNull) return Status::OK();
  if (v.type != JsonValue::Type::kArray) return Status::Error("volids: not an array");
  std::vector<int64_t> list(v.items.size(), 0);
  for (size_t i = 0; i < v.items.size(); i++) {
    Status s = JsonDecodeInt64(v.items[i], "volids", &list[i]);
    if (!s.ok()) return s;
  }
  *out = std::move(list);
  return Status::OK();
}

}  // namespace

std::string ArchDeviceInfo::ToJson(const std::string& in) const {
  std::string in2 = in + in;
  std::string out = "{\n";
  out += in + "\"comm\": {\n";
  out += in2 + "\"ip\": " + JsonQuote(Comm.IP) + ",\n";
  out += in2 + "\"port\": " + Int(Comm.Port) + ",\n";
  out += in2 + "\"type\": " + JsonQuote(Comm.Type) + "\n";
  out += in + "},\n";
  out += in + "\"fm\": " + Bool(Fm) + ",\n";
  out += in + "\"name\": " + JsonQuote(Name) + ",\n";
  out += in + "\"pm\": " + Bool(Pm) + ",\n";
  out += in + "\"uniq\": " + JsonQuote(Uniq) + ",\n";
  if (Volids.empty()) {
    out += in + "\"volids\": null,\n";
  } else {
    out += in + "\"volids\": [\n";
    for (size_t i = 0; i < Volids.size(); i++) {
      out += in2 + Int(Volids[i]) + (i + 1 < Volids.size() ? ",\n" : "\n");
    }
    out += in + "],\n";
  }
  out += in + "\"oldtype\": " + Bool(OldType) + ",\n";
  out += in + "\"type\": " + Int(DeviceType) + "\n";
  out += "}";
  return out;
}

Status ArchDeviceInfo::FromJson(const std::string& text) {
  Result<JsonValue> doc = ParseJson(text);
  if (!doc.ok()) return doc.status();
  if (doc->type == JsonValue::Type::kNull) return Status::OK();
  if (doc->type != JsonValue::Type::kObject) return Status::Error("device.json: not an object");
  static const std::vector<std::string> kNames = {"comm", "fm", "name", "pm", "uniq", "volids", "oldtype", "type"};
  return JsonForEachField(*doc, kNames, [&](int i, const JsonValue& v) {
    switch (i) {
      case 0:
        return DecodeComm(v, &Comm);
      case 1:
        return JsonDecodeBool(v, "fm", &Fm);
      case 2:
        return JsonDecodeString(v, "name", &Name);
      case 3:
        return JsonDecodeBool(v, "pm", &Pm);
      case 4:
        return JsonDecodeString(v, "uniq", &Uniq);
      case 5:
        return DecodeIntList(v, &Volids);
      case 6:
        return JsonDecodeBool(v, "oldtype", &OldType);
      default:
        return JsonDecodeInt64(v, "type", &DeviceType);
    }
  });
}

namespace {

// True when the name is its own repaired form (valid UTF-8); *repaired
// receives the repaired form otherwise.
bool NeedsRepair(std::string_view name, std::string* repaired) {
  if (IsAscii(name)) return false;
  std::string s(name);
  *repaired = RepairUtf8(s);
  return *repaired != s;
}

void AppendInt(int64_t v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace

uint32_t FileDB::Append(std::string_view name, int64_t timestamp) {
  Item it{names_.size(), static_cast<uint32_t>(name.size()), 0, timestamp};
  names_.append(name.data(), name.size());
  std::string repaired;
  if (NeedsRepair(name, &repaired)) {
    it.repaired = static_cast<uint32_t>(repaired.size());
    names_.append(repaired.data(), repaired.size());
  }
  items_.push_back(it);
  return static_cast<uint32_t>(items_.size() - 1);
}

int64_t FileDB::FindKey(std::string_view key) const {
  // Names are mostly looked up in byte order: first try the place after the
  // last one found.
  size_t h = hint_;
  if (h < index_.size() && Key(index_[h]) == key && (h + 1 == index_.size() || Key(index_[h + 1]) != key)) {
    hint_ = h + 1;
    return index_[h];
  }
  // The last of equal keys in the index: the later duplicate.
  auto it =
      std::upper_bound(index_.begin(), index_.end(), key, [&](std::string_view k, uint32_t i) { return k < Key(i); });
  if (it != index_.begin() && Key(*(it - 1)) == key) {
    hint_ = static_cast<size_t>(it - index_.begin());
    return *(it - 1);
  }
  auto p = std::lower_bound(pending_.begin(), pending_.end(), key,
                            [&](uint32_t i, std::string_view k) { return Key(i) < k; });
  if (p != pending_.end() && Key(*p) == key) return *p;
  return -1;
}

// Names are written repaired (JsonQuote), so they are looked up repaired:
// a name that is not valid UTF-8 finds the element stored for it.
int64_t FileDB::Lookup(const std::string& name) const {
  std::string repaired;
  int64_t i = FindKey(NeedsRepair(name, &repaired) ? std::string_view(repaired) : std::string_view(name));
  return i < 0 ? -1 : items_[i].timestamp;
}

void FileDB::Record(const std::string& name, int64_t timestamp) {
  std::string repaired;
  std::string_view key = NeedsRepair(name, &repaired) ? std::string_view(repaired) : std::string_view(name);
  int64_t found = FindKey(key);
  if (found >= 0) {
    items_[found].timestamp = timestamp;
    return;
  }
  uint32_t i = Append(name, timestamp);
  if (pending_.empty() && (index_.empty() || Key(index_.back()) < key)) {
    index_.push_back(i);  // names recorded in order (a first readout) stay cheap
    return;
  }
  auto p = std::lower_bound(pending_.begin(), pending_.end(), key,
                            [&](uint32_t j, std::string_view k) { return Key(j) < k; });
  pending_.insert(p, i);
  size_t limit = 64;
  while (limit * limit < index_.size()) limit *= 2;
  if (pending_.size() > limit) MergePending();
}

// Merges the pending numbers into the index from the back: each finds its
// place by binary search, and the index moves once per merge.
void FileDB::MergePending() {
  size_t i = index_.size();
  size_t j = pending_.size();
  index_.resize(i + j);
  size_t out = index_.size();
  while (j > 0) {
    std::string_view key = Key(pending_[j - 1]);
    size_t pos = std::upper_bound(index_.begin(), index_.begin() + i, key,
                                  [&](std::string_view k, uint32_t x) { return k < Key(x); }) -
                 index_.begin();
    std::move_backward(index_.begin() + pos, index_.begin() + i, index_.begin() + out);
    out -= i - pos;
    i = pos;
    index_[--out] = pending_[--j];
  }
  pending_.clear();
}

void FileDB::remap() {
  pending_.clear();
  index_.resize(items_.size());
  for (size_t i = 0; i < items_.size(); i++) index_[i] = static_cast<uint32_t>(i);
  auto less = [&](uint32_t a, uint32_t b) { return Key(a) < Key(b); };
  // Stable: equal keys stay in element order, the later one last.
  SortStable(&index_, less);
}

void RepairedNameClashes::Note(std::string_view name) {
  if (IsAscii(name)) return;
  std::string repaired = RepairUtf8(std::string(name));
  auto [it, fresh] = first_.try_emplace(repaired, name);
  if (!fresh && it->second != name) clashing_.insert(std::move(repaired));
}

bool RepairedNameClashes::Clashes(std::string_view name) const {
  if (clashing_.empty() || IsAscii(name)) return false;
  return clashing_.count(RepairUtf8(std::string(name))) != 0;
}

FileDBItem FileDB::item(size_t i) const { return FileDBItem{std::string(Name(items_[i])), items_[i].timestamp}; }

Status TimestampsJsonWriter::Add(std::string_view name, int64_t timestamp) {
  if (!err_.ok()) return err_;
  if (count_ == 0) {
    buf_.reserve(60000 + 1024);
    buf_ = "{\"timestampdb\":[";
  }
  bool first = count_++ == 0;
  if (PlainJsonText(name)) {
    // ,{"f":"<name>","t":<number>} written in place: the number takes at
    // most 20 bytes.
    static const char kHead[] = ",{\"f\":\"";
    static const char kMid[] = "\",\"t\":";
    size_t at = buf_.size();
    buf_.resize(at + name.size() + 64);
    char* p = buf_.data() + at;
    size_t head = sizeof kHead - 1 - (first ? 1 : 0);
    std::memcpy(p, kHead + (first ? 1 : 0), head);
    p += head;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, kMid, sizeof kMid - 1);
    p += sizeof kMid - 1;
    p = std::to_chars(p, p + 24, timestamp).ptr;
    *p++ = '}';
    buf_.resize(static_cast<size_t>(p - buf_.data()));
  } else {
    if (!first) buf_ += ",";
    buf_ += "{\"f\":";
    buf_ += JsonQuote(std::string(name));
    buf_ += ",\"t\":";
    AppendInt(timestamp, &buf_);
    buf_ += "}";
  }
  if (buf_.size() < 60000) return Status::OK();
  err_ = out_->Write(buf_.data(), buf_.size());
  buf_.clear();
  return err_;
}

Status TimestampsJsonWriter::Finish() {
  if (!err_.ok()) return err_;
  if (count_ == 0) {
    static const char kEmpty[] = "{\"timestampdb\":null}";
    err_ = out_->Write(kEmpty, sizeof kEmpty - 1);
    return err_;
  }
  buf_ += "]}";
  err_ = out_->Write(buf_.data(), buf_.size());
  return err_;
}

Status FileDB::WriteJson(zip::Sink* out) const {
  TimestampsJsonWriter json(out);
  for (const Item& it : items_) {
    Status s = json.Add(Name(it), it.timestamp);
    if (!s.ok()) return s;
  }
  return json.Finish();
}

std::string FileDB::ToJson() const {
  std::string out;
  zip::StringSink sink(&out);
  WriteJson(&sink).IgnoreError();  // writing into a string cannot fail
  return out;
}

// Decodes timestamps.json from the parser's events, without a tree. The
// rules are those of the tree decoders: "timestampdb" and the element keys
// match without regard to case, null leaves a field (a null element is an
// empty one), the last of two "timestampdb" members wins, a value of the
// wrong type fails the record. What was decoded before such a failure
// stays; after a syntax error nothing does.
class FileDBBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar(kNull, 0); }
  bool boolean(bool) override { return Scalar(kOther, 0); }
  bool number_integer(number_integer_t v) override { return Scalar(kInt, v); }
  bool number_unsigned(number_unsigned_t v) override {
    return v > static_cast<uint64_t>(INT64_MAX) ? Scalar(kOther, 0) : Scalar(kInt, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(kOther, 0); }
  bool string(string_t& v) override {
    if (skip_ == 0 && !failed_ && state_ == kElement && field_ == 1) {
      name_ = v;
      return true;
    }
    return Scalar(kOther, 0);
  }
  bool binary(binary_t&) override { return Scalar(kNull, 0); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (skip_ > 0 || failed_) return true;
    if (state_ == kRoot) {
      in_db_ = JsonKeyEqualFold(k, "timestampdb");
    } else if (state_ == kElement) {
      field_ = JsonKeyEqualFold(k, "f") ? 1 : JsonKeyEqualFold(k, "t") ? 2 : 0;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  FileDB staged;  // the elements of the array being read
  FileDB result;  // the elements of the last whole "timestampdb" array
  bool have_result = false;
  bool failed_ = false;  // a value of the wrong type: the rest is only parsed
  bool not_object = false;

 private:
  enum Kind { kNull, kInt, kOther };
  enum State { kTop, kRoot, kArray, kElement, kDone };

  bool Fail() {
    failed_ = true;
    return true;
  }

  bool Scalar(Kind kind, int64_t v) {
    if (skip_ > 0 || failed_) return true;
    switch (state_) {
      case kTop:
        if (kind != kNull) not_object = true;
        state_ = kDone;
        return kind == kNull ? true : Fail();
      case kRoot:
        if (in_db_ && kind != kNull) return Fail();
        return true;
      case kArray:
        if (kind != kNull) return Fail();
        staged.Append({}, 0);  // a null element: an empty one
        return true;
      case kElement:
        if (field_ == 0 || kind == kNull) return true;
        if (field_ == 2 && kind == kInt) {
          ts_ = v;
          return true;
        }
        return Fail();
      default:
        return true;
    }
  }

  bool Open(bool object) {
    if (++depth_ > 513) return false;  // as deep as the tree reader goes
    if (skip_ > 0 || failed_) {
      skip_++;
      return true;
    }
    switch (state_) {
      case kTop:
        if (!object) {
          not_object = true;
          skip_++;
          return Fail();
        }
        state_ = kRoot;
        return true;
      case kRoot:
        if (!in_db_) {
          skip_++;
          return true;
        }
        if (object) {
          skip_++;
          return Fail();
        }
        staged = FileDB();
        state_ = kArray;
        return true;
      case kArray:
        if (!object) {
          skip_++;
          return Fail();
        }
        name_.clear();
        ts_ = 0;
        field_ = 0;
        state_ = kElement;
        return true;
      case kElement:
        skip_++;
        if (field_ != 0) return Fail();
        return true;
      default:
        skip_++;
        return true;
    }
  }

  bool Close() {
    depth_--;
    if (skip_ > 0) {
      skip_--;
      return true;
    }
    if (failed_) return true;
    switch (state_) {
      case kElement:
        staged.Append(name_, ts_);
        state_ = kArray;
        return true;
      case kArray:
        result = std::move(staged);
        staged = FileDB();
        have_result = true;
        state_ = kRoot;
        return true;
      default:
        state_ = kDone;
        return true;
    }
  }

  State state_ = kTop;
  size_t depth_ = 0;
  size_t skip_ = 0;  // depth inside a value that is passed over
  bool in_db_ = false;
  int field_ = 0;  // 1 "f", 2 "t", 0 another key
  std::string name_;
  int64_t ts_ = 0;
};

namespace {

// The bytes of an entry's stream, read in chunks, at most `limit` of them; a
// read error or a longer entry ends the bytes and is kept.
class EntryBytes {
 public:
  EntryBytes(zip::ReadCloser* in, uint64_t limit) : in_(in), limit_(limit), buf_(new char[kChunk]) {}
  bool failed() const { return failed_; }

  // True while bytes are left, reading the next chunk when needed.
  bool More() { return cur_ != end_ || Refill(); }
  char Peek() const { return *cur_; }
  void Next() { ++cur_; }
  // The bytes read and not yet taken (after More()), and taking n of them.
  std::string_view Chunk() const { return std::string_view(cur_, static_cast<size_t>(end_ - cur_)); }
  void Skip(size_t n) { cur_ += n; }
  // Reads and drops the rest of the bytes.
  void Drain() {
    while (More()) cur_ = end_;
  }

  // The bytes as an input iterator for the parser; a default one is the end.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    explicit Iterator(EntryBytes* src) : src_(src) {}
    char operator*() const { return src_->Peek(); }
    Iterator& operator++() {
      src_->Next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      src_->Next();
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.AtEnd() == b.AtEnd(); }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return a.AtEnd() != b.AtEnd(); }

   private:
    bool AtEnd() const { return src_ == nullptr || !src_->More(); }
    EntryBytes* src_ = nullptr;
  };

 private:
  static constexpr size_t kChunk = 64 * 1024;

  bool Refill() {
    while (!ended_) {
      size_t got = 0;
      Status s = in_->Read(buf_.get(), kChunk, &got);
      total_ += got;
      // As ReadEntry: the length is checked while more may follow.
      if (!s.IsEndOfData() && (!s.ok() || total_ > limit_)) failed_ = true;
      if (s.IsEndOfData() || failed_) ended_ = true;
      if (failed_) break;
      if (got > 0) {
        cur_ = buf_.get();
        end_ = cur_ + got;
        return true;
      }
    }
    return false;
  }

  zip::ReadCloser* in_;
  uint64_t limit_;
  std::unique_ptr<char[]> buf_;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  uint64_t total_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// The bytes of a text, as EntryBytes gives an entry's.
class StringBytes {
 public:
  explicit StringBytes(const std::string& text) : cur_(text.data()), end_(text.data() + text.size()) {}
  bool More() const { return cur_ != end_; }
  char Peek() const { return *cur_; }
  void Next() { ++cur_; }
  std::string_view Chunk() const { return std::string_view(cur_, static_cast<size_t>(end_ - cur_)); }
  void Skip(size_t n) { cur_ += n; }

 private:
  const char* cur_;
  const char* end_;
};

template <typename Source>
bool Expect(Source* in, std::string_view text) {
  for (char c : text) {
    if (!in->More() || in->Peek() != c) return false;
    in->Next();
  }
  return true;
}

// Reads a text in the very form FileDB::ToJson writes (no spaces, names of
// printable ASCII without escapes, numbers of up to 18 digits), each element
// to emit(name, timestamp) in order; *null tells a null array, *marks
// whether a name holds '<', '>' or '&' (which ToJson writes escaped). False
// when the text is of any other form or its bytes end early, after whatever
// was emitted by then.
template <typename Source, typename Emit>
bool ReadPlainElements(Source* in, bool* null, bool* marks, Emit emit) {
  *null = false;
  *marks = false;
  bool mark = false;
  if (!Expect(in, "{\"timestampdb\":") || !in->More()) return false;
  if (in->Peek() == 'n') {
    *null = true;
    return Expect(in, "null}") && !in->More();
  }
  if (!Expect(in, "[") || !in->More()) return false;
  std::string name;
  if (in->Peek() == ']') {
    in->Next();
  } else {
    for (;;) {
      if (!Expect(in, "{\"f\":\"")) return false;
      name.clear();
      for (bool closed = false; !closed;) {
        if (!in->More()) return false;
        std::string_view chunk = in->Chunk();
        size_t n = 0;
        for (; n < chunk.size(); n++) {
          char c = chunk[n];
          if (c == '"') break;
          if (c < 0x20 || c > 0x7E || c == '\\') return false;
          mark |= c == '<' || c == '>' || c == '&';
        }
        name.append(chunk.data(), n);
        closed = n < chunk.size();
        in->Skip(closed ? n + 1 : n);
      }
      if (!Expect(in, ",\"t\":") || !in->More()) return false;
      bool negative = in->Peek() == '-';
      if (negative) in->Next();
      int64_t value = 0;
      int digits = 0;
      while (in->More() && in->Peek() >= '0' && in->Peek() <= '9') {
        if (++digits > 18 || (digits == 2 && value == 0)) return false;
        value = value * 10 + (in->Peek() - '0');
        in->Next();
      }
      if (digits == 0 || (negative && value == 0)) return false;
      if (!Expect(in, "}") || !in->More()) return false;
      emit(std::string_view(name), negative ? -value : value);
      char c = in->Peek();
      in->Next();
      if (c == ']') break;
      if (c != ',') return false;
    }
  }
  *marks = mark;
  return Expect(in, "}") && !in->More();
}

}  // namespace

// What the parser's events make of this form: each element appended in
// order with its name and time, the array the record's; null keeps the
// record as it was. Anything else is left to the parser.
template <typename Source>
bool FileDB::DecodePlain(Source* in, uint64_t size) {
  pending_result_ = false;
  FileDB staged;
  // Room from the text's length, which bounds the names' and is some 40
  // bytes an element; what is not written to takes no memory.
  size = std::min<uint64_t>(size, 64u << 20);
  bool null = false, marks = false;
  bool reserved = false;
  bool ok = ReadPlainElements(in, &null, &marks, [&](std::string_view name, int64_t timestamp) {
    if (!reserved) {
      reserved = true;
      staged.names_.reserve(static_cast<size_t>(size));
      staged.items_.reserve(static_cast<size_t>(size / 32));
    }
    staged.Append(name, timestamp);
  });
  if (!ok || null) return ok;
  staged.names_.shrink_to_fit();
  staged.items_.shrink_to_fit();
  staged_names_ = std::move(staged.names_);
  staged_items_ = std::move(staged.items_);
  pending_result_ = true;
  return true;
}

bool VisitPlainTimestamps(const zip::File& entry, const std::function<void(std::string_view, int64_t)>& visit,
                          bool* escaped_names, zip::DeflateContinuation* plan) {
  std::unique_ptr<zip::ReadCloser> stream;
  uint64_t size = entry.uncompressed_size();
  Status opened = plan != nullptr ? plan->OpenPlanning(entry, size >= 2 ? size - 2 : 0, &stream) : entry.Open(&stream);
  if (!opened.ok()) return false;
  EntryBytes bytes(stream.get(), kMetadataEntryLimit);
  bool null = false;
  // A whole plain text has been read to the stream's end, where the length
  // and checksum are checked.
  bool marks = false;
  bool ok = ReadPlainElements(&bytes, &null, &marks, visit);
  if (escaped_names != nullptr) *escaped_names = marks;
  stream->Close().IgnoreError();  // only read: a read failure shows in the buffer
  ok = ok && !bytes.failed();
  if (ok && plan != nullptr) plan->Planned(entry);
  return ok;
}

template <typename Parse>
Status FileDB::Decode(Parse&& parse, bool* syntax_ok) {
  FileDBBuilder b;
  bool ok = false;
  try {
    ok = parse(&b);
  } catch (const std::exception&) {
    ok = false;
  }
  *syntax_ok = ok;
  if (!ok) return Status::Error("niepoprawny JSON");
  pending_result_ = b.have_result;
  if (b.have_result) {
    staged_names_ = std::move(b.result.names_);
    staged_items_ = std::move(b.result.items_);
  }
  if (b.not_object) return Status::Error("timestamps.json: not an object");
  if (b.failed_) return Status::Error("timestamps.json: wrong type of a value");
  return Status::OK();
}

void FileDB::TakeDecoded() {
  if (!pending_result_) return;
  pending_result_ = false;
  names_ = std::move(staged_names_);
  items_ = std::move(staged_items_);
  staged_names_ = PodBuffer<char>();
  staged_items_ = PodBuffer<Item>();
  index_.clear();
  pending_.clear();
}

Status FileDB::FromJson(const std::string& text) {
  StringBytes plain(text);
  if (DecodePlain(&plain, text.size())) {
    TakeDecoded();
    return Status::OK();
  }
  bool syntax_ok = false;
  Status s = Decode(
      [&](FileDBBuilder* b) {
        return nlohmann::json::sax_parse(text, b, nlohmann::json::input_format_t::json, true, false);
      },
      &syntax_ok);
  if (syntax_ok) TakeDecoded();
  return s;
}

Status loadJSON(const zip::File& entry, FileDB* target) {
  std::unique_ptr<zip::ReadCloser> stream;
  if (!entry.Open(&stream).ok()) return Status::Error("Nie można otworzyć pliku");
  {
    // Most often the text is in the form it was written in: read without
    // the parser. Otherwise the entry is read again through the parser.
    EntryBytes bytes(stream.get(), kMetadataEntryLimit);
    bool plain = target->DecodePlain(&bytes, entry.uncompressed_size());
    if (plain || bytes.failed()) {
      stream->Close().IgnoreError();  // only read: a read failure shows in the buffer
      if (bytes.failed()) {
        target->pending_result_ = false;
        return Status::Error("Nie można odczytać pliku");
      }
      target->TakeDecoded();
      return Status::OK();
    }
    stream->Close().IgnoreError();  // read again below
    stream.reset();
    if (!entry.Open(&stream).ok()) return Status::Error("Nie można otworzyć pliku");
  }
  // Decoded straight from the entry's stream: the text is never held whole.
  EntryBytes bytes(stream.get(), kMetadataEntryLimit);
  bool syntax_ok = false;
  Status s = target->Decode(
      [&](FileDBBuilder* b) {
        return nlohmann::json::sax_parse(EntryBytes::Iterator(&bytes), EntryBytes::Iterator(), b,
                                         nlohmann::json::input_format_t::json, true, false);
      },
      &syntax_ok);
  // A text that could not be read whole (or failed its checksum) is no
  // record at all, whatever of it was decoded; past a syntax error the rest
  // is read as well, since a read error is the one reported.
  if (!syntax_ok) bytes.Drain();
  stream->Close().IgnoreError();  // only read: a read failure shows in the buffer below
  if (bytes.failed()) {
    target->pending_result_ = false;
    return Status::Error("Nie można odczytać pliku");
  }
  if (!syntax_ok) return Status::Error("Niepoprawny plik JSON");
  target->TakeDecoded();
  if (!s.ok()) return Status::Error("Niepoprawny plik JSON");
  return Status::OK();
}

Status ReadEntry(const zip::File& entry, std::string* content, uint64_t limit) {
  std::unique_ptr<zip::ReadCloser> stream;
  if (!entry.Open(&stream).ok()) return Status::Error("Nie można otworzyć pliku");
  content->clear();
  std::vector<char> buf(512);
  for (;;) {
    size_t got = 0;
    Status s = stream->Read(buf.data(), buf.size(), &got);
    content->append(buf.data(), got);
    if (s.IsEndOfData()) break;
    if (!s.ok() || content->size() > limit) {
      stream->Close().IgnoreError();  // only read; the failure is reported
      return Status::Error("Nie można odczytać pliku");
    }
    if (got == buf.size() && buf.size() < 65536) buf.resize(buf.size() * 2);
  }
  stream->Close().IgnoreError();  // only read, to its end
  return Status::OK();
}

namespace {

// Passes an entry's bytes on, and tells whether the entry refused them (the
// archive's own write failed) rather than the text failing to come.
class EntryOut : public zip::Sink {
 public:
  explicit EntryOut(zip::Sink* entry) : entry_(entry) {}
  Status Write(const void* buf, size_t n) override {
    Status s = entry_->Write(buf, n);
    refused_ = refused_ || !s.ok();
    return s;
  }
  bool refused() const { return refused_; }

 private:
  zip::Sink* entry_;
  bool refused_ = false;
};

// The old timestamps.json stopped reading after the new one was started:
// what was written of it cannot stand, and the append is undone.
Status OldTimestampsUnreadable(const std::string& cause) {
  return Status::Error("nie można ponownie odczytać pliku timestamps.json z archiwum" +
                       (cause.empty() ? std::string() : ": " + cause));
}

}  // namespace

ReadoutTimestamps::ReadoutTimestamps() = default;
ReadoutTimestamps::~ReadoutTimestamps() = default;

void ReadoutTimestamps::Begin(const FileDir* device, const EntryNames* names, std::vector<FileFacts>* facts) {
  device_ = device;
  names_ = names;
  facts_ = facts;
  ascii_paths_ = device->KeysAreAscii();
  // Names that are not ASCII are matched through their repaired form:
  // which of them share one are noted, the device's here and the archive's
  // as they come.
  if (ascii_paths_) return;
  for (const auto& [key, d] : device->items()) {
    if (names->journal() || !IsJournalPath(key)) clashes_.Note(names->Name(key));
  }
}

void ReadoutTimestamps::NoteEntry(std::string_view name) {
  if (!ascii_paths_) clashes_.Note(name);
  if (name == "timestamps.json") entries_++;
}

bool ReadoutTimestamps::PlaceOf(std::string_view name, size_t* place, size_t* hint) const {
  std::string_view key;
  return names_->PathOf(name, &key) && device_->PlaceOf(key, place, hint);
}

void ReadoutTimestamps::Load(const zip::File& entry) {
  // Only an archive's one timestamps.json is viewed; several are each
  // loaded over the one before.
  if (entries_ == 1 && View(entry)) return;
  LoadWhole(entry);
}

void ReadoutTimestamps::LoadWhole(const zip::File& entry) {
  assert(mode_ == Mode::kLoaded);
  Status s = loadJSON(entry, &db_);
  if (!s.ok()) {
    LogWarning(s.message() + " - Plik timestamps.json niepoprawny, użyte zostaną nowe znaczniki czasu plików");
  }
  db_.remap();
}

bool ReadoutTimestamps::View(const zip::File& entry) {
  assert(mode_ == Mode::kLoaded);
  // An element's name is the entry name it is looked up by only when both
  // are ASCII; other names are matched by the database's rules.
  if (!ascii_paths_) return false;
  size_t hint = 0;
  uint64_t count = 0;
  bool escaped = false;
  bool ok = VisitPlainTimestamps(
      entry,
      [&](std::string_view name, int64_t timestamp) {
        size_t place = 0;
        // A later element of a name wins.
        if (PlaceOf(name, &place, &hint)) (*facts_)[place].SetElement(timestamp, device_->OrigAt(place));
        count++;
      },
      &escaped, &continuation_);
  if (!ok) {
    for (FileFacts& f : *facts_) f.ClearElement();
    return false;
  }
  mode_ = Mode::kViewed;
  viewed_ = entry;
  viewed_elements_ = count;
  viewed_plain_names_ = !escaped;
  return true;
}

ReadoutTimestamps::Stored ReadoutTimestamps::StoredFor(uint32_t place, const std::string& name) const {
  if (mode_ == Mode::kViewed) {
    FileFacts facts = (*facts_)[place];
    if (!facts.stored_valid()) return Stored::kNone;
    return facts.stored_same() ? Stored::kSame : Stored::kChanged;
  }
  // An element that two names share says nothing of either.
  int64_t stored = clashes_.Clashes(name) ? -1 : db_.Lookup(name);
  if (stored < 1) return Stored::kNone;
  return stored == device_->OrigAt(place) ? Stored::kSame : Stored::kChanged;
}

void ReadoutTimestamps::Record(uint32_t place, const std::string& name, int64_t timestamp) {
  if (mode_ == Mode::kViewed) {
    updates_.push_back({place, timestamp});
  } else {
    db_.Record(name, timestamp);
  }
}

std::vector<std::pair<uint32_t, int64_t>> ReadoutTimestamps::AddedElements() const {
  std::vector<std::pair<uint32_t, int64_t>> added;
  std::unordered_map<uint32_t, size_t> added_at;
  for (const auto& [place, timestamp] : updates_) {
    if ((*facts_)[place].has_element()) continue;
    auto [it, fresh] = added_at.try_emplace(place, added.size());
    if (fresh) {
      added.push_back({place, timestamp});
    } else {
      added[it->second].second = timestamp;
    }
  }
  return added;
}

Status ReadoutTimestamps::FinishText(TimestampsJsonWriter* json) const {
  for (const auto& [place, timestamp] : AddedElements()) {
    Status s = json->Add(names_->Name(device_->KeyAt(place)), timestamp);
    if (!s.ok()) return s;
  }
  return json->Finish();
}

Status ReadoutTimestamps::ViewedChanges(std::vector<std::pair<uint64_t, int64_t>>* changed) const {
  assert(mode_ == Mode::kViewed);
  // Each update of a name with elements goes to the last of them, as the
  // database records it: their numbers are found by reading the text once
  // more. Of two updates of one element the later stands.
  changed->clear();
  std::unordered_map<uint32_t, uint64_t> last;  // place -> element
  for (const auto& [place, timestamp] : updates_) {
    if ((*facts_)[place].has_element()) last.emplace(place, 0);
  }
  if (last.empty()) return Status::OK();
  size_t hint = 0;
  uint64_t element = 0;
  bool ok = VisitPlainTimestamps(*viewed_, [&](std::string_view name, int64_t) {
    size_t place = 0;
    if (PlaceOf(name, &place, &hint)) {
      auto it = last.find(static_cast<uint32_t>(place));
      if (it != last.end()) it->second = element;
    }
    element++;
  });
  if (!ok) return Status::Error("Nie można odczytać pliku");
  for (const auto& [place, timestamp] : updates_) {
    auto it = last.find(place);
    if (it != last.end()) changed->push_back({it->second, timestamp});
  }
  SortStable(changed, [](const auto& a, const auto& b) { return a.first < b.first; });
  return Status::OK();
}

Status ReadoutTimestamps::WriteViewed(const std::vector<std::pair<uint64_t, int64_t>>& changed, zip::Sink* out) const {
  assert(mode_ == Mode::kViewed);
  TimestampsJsonWriter json(out);
  Status s;
  uint64_t element = 0;
  size_t next = 0;
  bool ok = VisitPlainTimestamps(*viewed_, [&](std::string_view name, int64_t timestamp) {
    for (; next < changed.size() && changed[next].first == element; next++) timestamp = changed[next].second;
    element++;
    if (s.ok()) s = json.Add(name, timestamp);
  });
  if (!s.ok()) return s;
  // The text read whole before holds the same elements: what can fail now
  // is the reading.
  if (!ok || element != viewed_elements_) return Status::Error("Nie można odczytać pliku");
  return FinishText(&json);
}

bool ReadoutTimestamps::Continue(zip::Writer* w, Status* result, bool* spoilt) {
  // Only new elements at the end: the old text is kept up to its closing
  // "]}", and its compressed form with it, up to where that can be cut.
  if (mode_ != Mode::kViewed || !viewed_plain_names_ || viewed_elements_ == 0) return false;
  for (const auto& [place, timestamp] : updates_) {
    if ((*facts_)[place].has_element()) return false;
  }
  if (!continuation_.ready()) return false;
  std::string tail;
  zip::StringSink tail_sink(&tail);
  TimestampsJsonWriter json(&tail_sink, viewed_elements_);
  if (!FinishText(&json).ok()) return false;
  // Everything but reading the old data on is checked before the entry
  // starts; what fails here is written whole instead.
  if (!continuation_.Prepare(tail).ok()) return false;
  // Written as Create would: deflated, no time, a data descriptor behind.
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = "timestamps.json";
  fh->Method = zip::kDeflate;
  fh->Flags = zip::kFlagDataDescriptor;
  Result<std::shared_ptr<zip::Sink>> entry = w->CreateRaw(fh);
  if (!entry.ok()) {
    *result = entry.status();
    return true;
  }
  uint32_t crc = 0;
  uint64_t size = 0;
  EntryOut out(entry->get());
  *result = continuation_.Write(&out, &crc, &size);
  *spoilt = !result->ok() && !out.refused();
  // Known once the data is written; the data descriptor carries them.
  if (result->ok()) *result = w->FinishRaw(crc, size);
  return true;
}

Status ReadoutTimestamps::Write(zip::Writer* w, const std::string& archive, bool* failed) {
  *failed = false;
  Status s;
  bool spoilt = false;
  if (Continue(w, &s, &spoilt)) {
    if (spoilt) return OldTimestampsUnreadable(s.message());
    *failed = !s.ok();
    return Status::OK();
  }
  // What changes in the old text is found before the new entry starts: an
  // old entry that no longer reads then leaves the archive the one it had.
  const bool viewed = mode_ == Mode::kViewed;
  std::vector<std::pair<uint64_t, int64_t>> changed;
  if (viewed && !ViewedChanges(&changed).ok()) {
    LogWarning("Nie można ponownie odczytać pliku timestamps.json z archiwum", {{"archive", archive}});
    *failed = true;
    return Status::OK();
  }
  Result<std::shared_ptr<zip::Sink>> entry = w->Create("timestamps.json");
  if (!entry.ok()) {
    *failed = true;
    return Status::OK();
  }
  EntryOut out(entry->get());
  s = viewed ? WriteViewed(changed, &out) : db_.WriteJson(&out);
  // Only the old entry is read here: a failure that is not the archive's
  // own write is that entry no longer reading.
  if (!s.ok() && viewed && !out.refused()) return OldTimestampsUnreadable("");
  *failed = !s.ok();
  return Status::OK();
}

}  // namespace trv
