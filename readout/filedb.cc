#include "readout/filedb.h"

#include <cinttypes>

#include "common/json-reader.h"
#include "common/json-writer.h"
#include "common/logger.h"
#include "zip/reader.h"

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
      case 0: return JsonDecodeString(m, "ip", &comm->IP);
      case 1: return JsonDecodeInt64(m, "port", &comm->Port);
      default: return JsonDecodeString(m, "type", &comm->Type);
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
  static const std::vector<std::string> kNames = {"comm", "fm",     "name",    "pm",
                                                  "uniq", "volids", "oldtype", "type"};
  return JsonForEachField(*doc, kNames, [&](int i, const JsonValue& v) {
    switch (i) {
      case 0: return DecodeComm(v, &Comm);
      case 1: return JsonDecodeBool(v, "fm", &Fm);
      case 2: return JsonDecodeString(v, "name", &Name);
      case 3: return JsonDecodeBool(v, "pm", &Pm);
      case 4: return JsonDecodeString(v, "uniq", &Uniq);
      case 5: return DecodeIntList(v, &Volids);
      case 6: return JsonDecodeBool(v, "oldtype", &OldType);
      default: return JsonDecodeInt64(v, "type", &DeviceType);
    }
  });
}

// Names are written repaired (JsonQuote), so they are looked up repaired:
// a name that is not valid UTF-8 finds the element stored for it.
int64_t FileDB::Lookup(const std::string& name) const {
  auto it = mapped.find(RepairUtf8(name));
  if (it == mapped.end() || it->second >= Items.size()) return -1;
  return Items[it->second].Timestamp;
}

void FileDB::Record(const std::string& name, int64_t timestamp) {
  std::string key = RepairUtf8(name);
  auto it = mapped.find(key);
  if (it != mapped.end() && it->second < Items.size()) {
    Items[it->second].Timestamp = timestamp;
    return;
  }
  Items.push_back(FileDBItem{name, timestamp});
  mapped[key] = Items.size() - 1;
}

void FileDB::remap() {
  mapped.clear();
  for (size_t i = 0; i < Items.size(); i++) mapped[RepairUtf8(Items[i].Filename)] = i;
}

std::string FileDB::ToJson() const {
  if (Items.empty()) return "{\"timestampdb\":null}";
  std::string out = "{\"timestampdb\":[";
  for (size_t i = 0; i < Items.size(); i++) {
    if (i > 0) out += ",";
    out += "{\"f\":" + JsonQuote(Items[i].Filename) + ",\"t\":" + Int(Items[i].Timestamp) + "}";
  }
  return out + "]}";
}

Status FileDB::FromJson(const std::string& text) {
  Result<JsonValue> doc = ParseJson(text);
  if (!doc.ok()) return doc.status();
  if (doc->type == JsonValue::Type::kNull) return Status::OK();
  if (doc->type != JsonValue::Type::kObject) return Status::Error("timestamps.json: not an object");
  return JsonForEachField(*doc, {"timestampdb"}, [&](int, const JsonValue& v) -> Status {
    if (v.type == JsonValue::Type::kNull) return Status::OK();
    if (v.type != JsonValue::Type::kArray) return Status::Error("timestampdb: not an array");
    std::vector<FileDBItem> items(v.items.size());
    for (size_t i = 0; i < v.items.size(); i++) {
      const JsonValue& e = v.items[i];
      if (e.type == JsonValue::Type::kNull) continue;
      if (e.type != JsonValue::Type::kObject) return Status::Error("timestampdb: not an object");
      Status s = JsonForEachField(e, {"f", "t"}, [&](int k, const JsonValue& m) {
        return k == 0 ? JsonDecodeString(m, "f", &items[i].Filename)
                      : JsonDecodeInt64(m, "t", &items[i].Timestamp);
      });
      if (!s.ok()) return s;
    }
    Items = std::move(items);
    return Status::OK();
  });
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

}  // namespace trv
