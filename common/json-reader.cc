/*
 * Parses JSON text into a JsonValue tree by feeding nlohmann's SAX events to TreeBuilder, which
 * keeps a stack of open arrays and objects with one pending key each and attaches every finished
 * value to the innermost open container, or makes it the root. On a syntax error, ParseJson turns
 * the parser's count of characters read into a line and column. It also offers a key comparison
 * that folds ASCII, Latin-1 and Latin Extended-A case over UTF-8, and typed decoders that leave
 * their output untouched for null.
 */
#include "common/json-reader.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace trv {

namespace {

// Builds a JsonValue tree from nlohmann's SAX events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonValue root;
  std::string error;

  bool null() override { return Put(JsonValue{}); }
  bool boolean(bool v) override {
    JsonValue j;
    j.type = JsonValue::Type::kBool;
    j.boolean = v;
    return Put(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    JsonValue j;
    j.type = JsonValue::Type::kInt;
    j.i = v;
    return Put(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue j;
    j.type = JsonValue::Type::kUint;
    j.u = v;
    return Put(std::move(j));
  }
  bool number_float(number_float_t v, const string_t&) override {
    JsonValue j;
    j.type = JsonValue::Type::kFloat;
    j.f = v;
    return Put(std::move(j));
  }
  bool string(string_t& v) override {
    JsonValue j;
    j.type = JsonValue::Type::kString;
    j.str = v;
    return Put(std::move(j));
  }
  bool binary(binary_t&) override { return Put(JsonValue{}); }
  bool start_object(std::size_t) override {
    // More than 512 open containers ends the parse: returning false stops sax_parse, and `error`
    // holds the text ParseJson returns.
    if (stack_.size() > 512) {
      error = "zbyt głębokie zagnieżdżenie JSON";
      return false;
    }
    JsonValue j;
    j.type = JsonValue::Type::kObject;
    stack_.push_back(std::move(j));
    // keys_ runs parallel to stack_, one slot per open container; an array's slot stays empty.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // The next value event's Put pairs this key with its value, so each key lives only until that
    // value arrives.
    keys_.back() = k;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (stack_.size() > 512) {
      error = "zbyt głębokie zagnieżdżenie JSON";
      return false;
    }
    JsonValue j;
    j.type = JsonValue::Type::kArray;
    stack_.push_back(std::move(j));
    keys_.emplace_back();
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error = true;
    error_position = position;
    std::string what = ex.what();
    // Whether the fault is an escape is judged from the exception's message text.
    bad_escape = what.find("after backslash") != std::string::npos || what.find("'\\u'") != std::string::npos;
    return false;
  }

  bool syntax_error = false;
  size_t error_position = 0;  // characters read when the error showed
  bool bad_escape = false;

 private:
  // A duplicate key is not merged: each occurrence is appended as its own member, in order.
  bool Put(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    JsonValue& top = stack_.back();
    if (top.type == JsonValue::Type::kObject) {
      top.members.emplace_back(keys_.back(), std::move(v));
    } else {
      top.items.push_back(std::move(v));
    }
    return true;
  }
  // A container is attached to its parent only once it is complete, after its key slot is popped
  // with it.
  bool Close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return Put(std::move(v));
  }

  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
};

// The next character; an invalid byte stands for itself (above U+10FFFF).
uint32_t NextRune(const std::string& s, size_t* i) {
  uint32_t cp = 0;
  size_t len = DecodeUtf8(s, *i, &cp);
  if (len == 0) {
    // An invalid byte maps above every code point, e.g. 0xFF to 0x1100FF, so it equals only the
    // same invalid byte.
    cp = 0x110000 + static_cast<unsigned char>(s[*i]);
    len = 1;
  }
  *i += len;
  return cp;
}

uint32_t FoldRune(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  // Latin-1 capitals À to Þ fold by +32; 0xD7 (×) is not a letter and is skipped.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  // Latin Extended-A pairs (Ą ą, Ć ć, Ę ę, Ł ł, Ń ń, Ś ś, Ź ź, Ż ż ...).
  if (r >= 0x100 && r <= 0x17F) {
    // In these two ranges the capital is the odd code (Ĺ 0x139 to ĺ 0x13A); elsewhere in the block
    // it is the even one (Ą 0x104 to ą 0x105). The five codes excluded below are returned
    // unchanged.
    bool odd_lower = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_lower) return (r % 2 == 1) ? r + 1 : r;
    if (r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) return r % 2 == 0 ? r + 1 : r;
  }
  return r;
}

Status TypeError(const std::string& field, const JsonValue& v, const char* want) {
  return Status::Error("niewłaściwy typ wartości pola \"" + field + "\": " + v.TypeName() + ", oczekiwano: " + want);
}

}  // namespace

const char* JsonValue::TypeName() const {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kInt:
    case Type::kUint:
    case Type::kFloat:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "?";
}

Result<JsonValue> ParseJson(const std::string& text, JsonSyntaxError* where) {
  TreeBuilder b;
  bool ok = false;
  try {
    // Strict mode makes text after the value a syntax error.
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    // Exceptions become a plain failure reported with the builder's text or the generic one.
    ok = false;
  }
  if (ok) return std::move(b.root);
  if (b.syntax_error) {
    // The position counts the characters read, the faulty one included.
    JsonSyntaxError e;
    // E.g. error_position 5 means five characters were read and the faulty one is at index 4.
    size_t at = b.error_position > 0 ? b.error_position - 1 : 0;
    // A bad escape shows a few characters after its backslash: point at it.
    if (b.bad_escape) {
      size_t back = text.rfind('\\', std::min(at, text.size()));
      if (back != std::string::npos && at - back <= 6) at = back;
    }
    TextPosition(text, at, &e.line, &e.column);
    e.bad_escape = b.bad_escape;
    if (where) *where = e;
    return Status::Error("niepoprawny JSON: błąd składni w wierszu " + std::to_string(e.line) + ", kolumnie " +
                         std::to_string(e.column));
  }
  // Failures that are not syntax errors, such as the depth limit, carry the builder's text.
  return Status::Error(b.error.empty() ? "niepoprawny JSON" : b.error);
}

bool JsonKeyEqualFold(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  // Strings match only if they fold rune by rune and end together, so "Łódź" matches "łÓDŹ" but a
  // prefix does not.
  while (i < a.size() && j < b.size()) {
    if (FoldRune(NextRune(a, &i)) != FoldRune(NextRune(b, &j))) return false;
  }
  return i == a.size() && j == b.size();
}

Status JsonDecodeString(const JsonValue& v, const std::string& field, std::string* out) {
  // Null leaves *out as it was, so the caller's default survives; the decoders below do the same.
  if (v.type == JsonValue::Type::kNull) return Status::OK();
  if (v.type != JsonValue::Type::kString) return TypeError(field, v, "string");
  *out = v.str;
  return Status::OK();
}

Status JsonDecodeBool(const JsonValue& v, const std::string& field, bool* out) {
  if (v.type == JsonValue::Type::kNull) return Status::OK();
  if (v.type != JsonValue::Type::kBool) return TypeError(field, v, "bool");
  *out = v.boolean;
  return Status::OK();
}

Status JsonDecodeInt64(const JsonValue& v, const std::string& field, int64_t* out) {
  switch (v.type) {
    case JsonValue::Type::kNull:
      return Status::OK();
    case JsonValue::Type::kInt:
      *out = v.i;
      return Status::OK();
    case JsonValue::Type::kUint:
      // An unsigned value above INT64_MAX, e.g. 9223372036854775808, is rejected rather than
      // wrapped to a negative number.
      if (v.u > static_cast<uint64_t>(INT64_MAX)) return TypeError(field, v, "liczba całkowita 64-bitowa");
      *out = static_cast<int64_t>(v.u);
      return Status::OK();
    default:
      return TypeError(field, v, "liczba całkowita");
  }
}

}  // namespace trv
