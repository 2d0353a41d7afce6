#include "agent/config-file.h"

#include <memory>

#include "common/json-reader.h"
#include "platform/env.h"

namespace trv {

namespace {

constexpr size_t kMaxConfigSize = 64u << 20;

Status DecodeItem(const JsonValue& v, ConfigFileItem* item) {
  if (v.type == JsonValue::Type::kNull) return Status::OK();
  if (v.type != JsonValue::Type::kObject) {
    return Status::Error(std::string("niewłaściwy typ wpisu w \"devices\": ") + v.TypeName() +
                         ", oczekiwano: object");
  }
  static const std::vector<std::string> kNames = {"rodzaj",   "parametry", "haslo",      "protokol", "archiwum",
                                                  "nazwa",    "logkom",    "logkomplik", "bezfm"};
  return JsonForEachField(v, kNames, [&](int i, const JsonValue& f) -> Status {
    const std::string& n = kNames[static_cast<size_t>(i)];
    switch (i) {
      case 0: return JsonDecodeString(f, n, &item->ConnectionType);
      case 1: return JsonDecodeString(f, n, &item->ConnectionParams);
      case 2: return JsonDecodeString(f, n, &item->ConnectionPassword);
      case 3: return JsonDecodeString(f, n, &item->ReadProtocol);
      case 4: return JsonDecodeString(f, n, &item->ArchiveFile);
      case 5: return JsonDecodeString(f, n, &item->DeviceName);
      case 6: return JsonDecodeBool(f, n, &item->CommDebugEnabled);
      case 7: return JsonDecodeString(f, n, &item->CommLogFile);
      default: return JsonDecodeBool(f, n, &item->NoFM);
    }
  });
}

}  // namespace

Status ConfigFile::Decode(const std::string& text) {
  Result<JsonValue> doc = ParseJson(text);
  if (!doc.ok()) return doc.status();
  const JsonValue& root = doc.value();
  if (root.type == JsonValue::Type::kNull) return Status::OK();
  if (root.type != JsonValue::Type::kObject) {
    return Status::Error(std::string("niewłaściwy typ dokumentu: ") + root.TypeName() + ", oczekiwano: object");
  }
  static const std::vector<std::string> kNames = {"devices", "graylog", "katalog", "logplik", "poziomlogu"};
  return JsonForEachField(root, kNames, [&](int i, const JsonValue& f) -> Status {
    const std::string& n = kNames[static_cast<size_t>(i)];
    switch (i) {
      case 0: {
        if (f.type == JsonValue::Type::kNull) {
          Devices.clear();
          return Status::OK();
        }
        if (f.type != JsonValue::Type::kObject) {
          return Status::Error(std::string("niewłaściwy typ wartości pola \"devices\": ") + f.TypeName() +
                               ", oczekiwano: object");
        }
        for (const auto& [name, entry] : f.members) {
          ConfigFileItem item;
          Status s = DecodeItem(entry, &item);
          if (!s.ok()) return s;
          Devices[name] = item;
        }
        return Status::OK();
      }
      case 1: return JsonDecodeString(f, n, &LogServer);
      case 2: return JsonDecodeString(f, n, &ArchivesFolder);
      case 3: return JsonDecodeString(f, n, &LogFile);
      default: return JsonDecodeString(f, n, &LogLevel);
    }
  });
}

Status ConfigFile::LoadFromFile(const std::string& path) {
  std::unique_ptr<File> f;
  Status s = Env::Default()->OpenFile(path, OpenMode::kRead, &f);
  if (!s.ok()) return s;
  uint64_t size = 0;
  s = f->Size(&size);
  if (!s.ok()) return s;
  if (size > kMaxConfigSize) return Status::Error("plik konfiguracyjny jest zbyt duży");
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  s = f->ReadAt(0, text.data(), text.size(), &got);
  if (!s.ok()) return s;
  text.resize(got);
  return Decode(text);
}

}  // namespace trv
