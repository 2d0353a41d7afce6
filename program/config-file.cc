#include "program/config-file.h"

#include <memory>

#include "common/json-reader.h"
#include "common/utf8.h"
#include "platform/env.h"

namespace trv {

namespace {

constexpr size_t kMaxConfigSize = 64u << 20;

// What a single backslash in a Windows path does to a JSON text, and how to
// write the path instead.
constexpr char kBackslashHint[] =
    " - ukośnik odwrotny \\ rozpoczyna w tekście JSON znak specjalny; w ścieżce Windows "
    "zapisz go podwójnie (\"C:\\\\Archiwa\\\\kasa.zip\") albo użyj ukośnika / (\"C:/Archiwa/kasa.zip\")";

// How a control character is written in a JSON text: "\t" for a tab.
std::string JsonEscapeName(unsigned char c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
  }
  static const char kHex[] = "0123456789abcdef";
  return std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
}

// Decodes a path value. "C:\temp\nowe" is valid JSON whose \t and \n
// decode into a tab and a line end; no Windows path holds a control
// character, so such a value is refused here rather than failing late with
// a message broken across lines. `where` names the entry, when there is one.
Status DecodePath(const JsonValue& v, const std::string& field, const std::string& where, std::string* out) {
  Status s = JsonDecodeString(v, field, out);
  if (!s.ok()) return s;
  for (unsigned char c : *out) {
    if (c >= 0x20) continue;
    return Status::Error("ścieżka w polu \"" + field + "\"" + where + " zawiera znak sterujący (w tekście JSON " +
                         JsonEscapeName(c) + ")" + kBackslashHint);
  }
  return Status::OK();
}

Status DecodeItem(const JsonValue& v, const std::string& name, ConfigFileItem* item) {
  if (v.type == JsonValue::Type::kNull) return Status::OK();
  if (v.type != JsonValue::Type::kObject) {
    return Status::Error(std::string("niewłaściwy typ wpisu w \"devices\": ") + v.TypeName() + ", oczekiwano: object");
  }
  static const std::vector<std::string> kNames = {"rodzaj", "parametry", "haslo",      "protokol", "archiwum",
                                                  "nazwa",  "logkom",    "logkomplik", "bezfm"};
  const std::string where = " wpisu \"" + name + "\"";
  return JsonForEachField(v, kNames, [&](int i, const JsonValue& f) -> Status {
    const std::string& n = kNames[static_cast<size_t>(i)];
    switch (i) {
      case 0:
        return JsonDecodeString(f, n, &item->ConnectionType);
      case 1:
        return JsonDecodeString(f, n, &item->ConnectionParams);
      case 2:
        return JsonDecodeString(f, n, &item->ConnectionPassword);
      case 3:
        return JsonDecodeString(f, n, &item->ReadProtocol);
      case 4:
        return DecodePath(f, n, where, &item->ArchiveFile);
      case 5:
        return JsonDecodeString(f, n, &item->DeviceName);
      case 6:
        return JsonDecodeBool(f, n, &item->CommDebugEnabled);
      case 7:
        return DecodePath(f, n, where, &item->CommLogFile);
      default:
        return JsonDecodeBool(f, n, &item->NoFM);
    }
  });
}

constexpr char kSaveAsUtf8[] = "zapisz go jako UTF-8 (w Notatniku: Plik, Zapisz jako, Kodowanie: UTF-8)";

// The file's bytes as UTF-8 text. UTF-16 with a byte order mark (Notepad's
// "Unicode") is converted; other bytes that are not UTF-8 are refused with
// the encoding to use. Error texts give positions, never content.
Status ToUtf8Text(const std::string& bytes, std::string* text) {
  bool le = bytes.compare(0, 2, "\xFF\xFE") == 0, be = bytes.compare(0, 2, "\xFE\xFF") == 0;
  if (le || be) {
    if (!Utf16ToUtf8(bytes.substr(2), be, text)) {
      return Status::Error(std::string("plik w kodowaniu UTF-16 jest uszkodzony; ") + kSaveAsUtf8);
    }
    return Status::OK();
  }
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\0') {
      return Status::Error(std::string("plik zawiera bajty zerowe, zapewne zapisano go w UTF-16 bez znacznika BOM; ") +
                           kSaveAsUtf8);
    }
    uint32_t cp = 0;
    size_t len = DecodeUtf8(bytes, i, &cp);
    if (len == 0) {
      size_t line = 0, column = 0;
      TextPosition(bytes, i, &line, &column);
      return Status::Error("plik nie jest zapisany w UTF-8 (niepoprawny bajt w wierszu " + std::to_string(line) +
                           ", kolumnie " + std::to_string(column) +
                           "), zapewne zapisano go w kodowaniu ANSI (Windows-1250); " + kSaveAsUtf8);
    }
    i += len;
  }
  *text = bytes;
  return Status::OK();
}

// True when the path does not start at a root or a drive.
bool IsRelative(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] == '/' || path[0] == '\\') return false;
  return !(path.size() >= 2 && path[1] == ':');
}

// The failure to open the configuration file, with the full path that was
// tried: a relative path counts from the current folder, which for a
// scheduled task is usually C:\Windows\System32.
Status OpenError(const std::string& path, const Status& cause) {
  Env* env = Env::Default();
  std::string full = path;
  env->AbsolutePath(path, &full).IgnoreError();  // the path as given, then
  std::string msg = cause.IsNotFound() ? "nie znaleziono pliku " + full
                                       : "nie można otworzyć pliku " + full + " (" + cause.message() + ")";
  if (IsRelative(path)) {
    std::string cwd;
    env->CurrentDir(&cwd).IgnoreError();  // the hint without the folder, then
    msg += "; ścieżka względna " + path + " jest liczona od bieżącego katalogu " + cwd + ", podaj pełną ścieżkę";
  }
  return Status::Error(msg);
}

}  // namespace

Status ConfigFile::Decode(const std::string& text) {
  JsonSyntaxError where;
  Result<JsonValue> doc = ParseJson(text, &where);
  if (!doc.ok()) {
    if (!where.bad_escape) return doc.status();
    return Status::Error(doc.status().message() + kBackslashHint);
  }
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
          DeviceOrder.clear();
          return Status::OK();
        }
        if (f.type != JsonValue::Type::kObject) {
          return Status::Error(std::string("niewłaściwy typ wartości pola \"devices\": ") + f.TypeName() +
                               ", oczekiwano: object");
        }
        for (const auto& [name, entry] : f.members) {
          ConfigFileItem item;
          Status s = DecodeItem(entry, name, &item);
          if (!s.ok()) return s;
          if (Devices.count(name) == 0) DeviceOrder.push_back(name);
          Devices[name] = item;
        }
        return Status::OK();
      }
      case 1:
        return JsonDecodeString(f, n, &LogServer);
      case 2:
        return DecodePath(f, n, "", &ArchivesFolder);
      case 3:
        return DecodePath(f, n, "", &LogFile);
      default:
        return JsonDecodeString(f, n, &LogLevel);
    }
  });
}

Status ConfigFile::LoadFromFile(const std::string& path) {
  std::unique_ptr<File> f;
  Status s = Env::Default()->OpenFile(path, OpenMode::kRead, &f);
  if (!s.ok()) return OpenError(path, s);
  uint64_t size = 0;
  s = f->Size(&size);
  if (!s.ok()) return s;
  if (size > kMaxConfigSize) return Status::Error("plik konfiguracyjny jest zbyt duży");
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  s = f->ReadAt(0, text.data(), text.size(), &got);
  if (!s.ok()) return s;
  text.resize(got);
  std::string utf8;
  s = ToUtf8Text(text, &utf8);
  if (!s.ok()) return s;
  return Decode(utf8);
}

}  // namespace trv
