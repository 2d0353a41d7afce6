// A JSON document read into a small tree that keeps object members in the
// order and multiplicity of the text, so that decoders can apply the rules
// the programs need: keys matched without regard to letter case (an exact
// match first), the last of two equal keys wins, null leaves a field as it
// was, a value of the wrong type is an error. Error texts never quote the
// document (it may hold a password).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace trv {

struct JsonMember;

struct JsonValue {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string str;
  std::vector<JsonValue> items;     // kArray
  std::vector<JsonMember> members;  // kObject, in text order

  // "null", "bool", "number", "string", "array", "object".
  const char* TypeName() const;
};

// One member of an object: its key and value. (A std::pair would need
// JsonValue complete where JsonValue itself is being defined.)
struct JsonMember {
  JsonMember(std::string key, JsonValue value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  JsonValue second;
};

// Where a text stops being JSON: line and column (1-based, the column in
// characters), and whether the fault is a backslash that starts no valid
// escape, as in an unescaped Windows path ("C:\Archiwa").
struct JsonSyntaxError {
  size_t line = 0;
  size_t column = 0;
  bool bad_escape = false;
};

// Parses a whole JSON text (one value, white space around it allowed).
// A syntax error reads "niepoprawny JSON: błąd składni w wierszu L,
// kolumnie C"; *where, when given, receives its details.
Result<JsonValue> ParseJson(const std::string& text, JsonSyntaxError* where = nullptr);

// True when a and b are equal ignoring the letter case of ASCII letters
// (and of Polish and other Latin letters in UTF-8, by simple folding).
bool JsonKeyEqualFold(const std::string& a, const std::string& b);

// Decoding helpers for struct-like records. Each takes the member's value
// and the destination; null leaves the destination unchanged; a value of
// another type returns an error naming `field` and the expected type.
Status JsonDecodeString(const JsonValue& v, const std::string& field, std::string* out);
Status JsonDecodeBool(const JsonValue& v, const std::string& field, bool* out);
Status JsonDecodeInt64(const JsonValue& v, const std::string& field, int64_t* out);

// Walks an object's members in text order and, for each, finds the field
// among `names` (exact match first, then without regard to case) and calls
// `decode(index, value)`. Unknown keys are ignored. The first error stops.
template <typename Fn>
Status JsonForEachField(const JsonValue& obj, const std::vector<std::string>& names, Fn decode) {
  for (const auto& [key, value] : obj.members) {
    int found = -1;
    for (size_t i = 0; i < names.size() && found < 0; ++i) {
      if (names[i] == key) found = static_cast<int>(i);
    }
    for (size_t i = 0; i < names.size() && found < 0; ++i) {
      if (JsonKeyEqualFold(names[i], key)) found = static_cast<int>(i);
    }
    if (found < 0) continue;
    Status s = decode(found, value);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace trv
