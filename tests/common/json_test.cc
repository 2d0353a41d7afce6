/*
 * Tests the JSON reader and writer against tables of cases. Decoding goes from ParseJson to
 * JsonForEachField, which hands each matched key's index and value to a callback that picks the
 * typed decoder. The reader tests also cover the text of syntax errors, their line and column, the
 * bad-escape flag and deep nesting. The writer tests cover JsonQuote's escaping, RepairUtf8, and
 * when PlainJsonText holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json-reader.h"
#include "common/json-writer.h"

namespace trv {
namespace {

// num starts at 7, so the cases that omit "num" expect 7, which shows that absent keys leave the
// member untouched.
struct Rec {
  std::string name;
  bool flag = false;
  int64_t num = 7;
};

Status DecodeRec(const std::string& text, Rec* r) {
  Result<JsonValue> doc = ParseJson(text);
  if (!doc.ok()) return doc.status();
  // The callback's index is the position in this table, so "Name" at index 3 lands in the default
  // branch and writes the same member as "name".
  static const std::vector<std::string> kNames = {"name", "flag", "num", "Name"};
  return JsonForEachField(doc.value(), kNames, [&](int i, const JsonValue& v) -> Status {
    switch (i) {
      case 0:
        return JsonDecodeString(v, "name", &r->name);
      case 1:
        return JsonDecodeBool(v, "flag", &r->flag);
      case 2:
        return JsonDecodeInt64(v, "num", &r->num);
      default:
        return JsonDecodeString(v, "Name", &r->name);
    }
  });
}

TEST(JsonReader, DecodingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string name;
    bool flag;
    int64_t num;
  } cases[] = {
      {R"({"name":"a","flag":true,"num":3})", true, "a", true, 3},
      {R"({"NAME":"b","FLAG":true})", true, "b", true, 7},
      {R"({"name":"x","name":"y"})", true, "y", false, 7},
      {R"({"name":null,"num":null})", true, "keep", false, 7},
      {R"({"unknown":[1,2,{"a":null}],"name":"z"})", true, "z", false, 7},
      {R"({"Ñame":"q"})", true, "keep", false, 7},
      {R"({"flag":"yes"})", false, "", false, 0},
      {R"({"num":1.5})", false, "", false, 0},
      {R"({"num":"1"})", false, "", false, 0},
      {R"({"name":5})", false, "", false, 0},
      {R"({"name":"a",})", false, "", false, 0},
      {"", false, "", false, 0},
      {"{\"name\":\"\xff\"}", false, "", false, 0},
  };
  // Each record starts with name "keep", so null values, unknown keys and a non-ASCII key ("Ñame")
  // are seen to change nothing. The cases also expect "NAME" and "FLAG" to match, and a repeated
  // "name" to keep the last value, "y".
  for (const auto& c : cases) {
    Rec r;
    r.name = "keep";
    Status s = DecodeRec(c.text, &r);
    EXPECT_EQ(s.ok(), c.ok) << c.text << " " << s.message();
    // Fields are compared only when success was expected and happened.
    if (!c.ok || !s.ok()) continue;
    EXPECT_EQ(r.name, c.name) << c.text;
    EXPECT_EQ(r.flag, c.flag) << c.text;
    EXPECT_EQ(r.num, c.num) << c.text;
  }
}

// The error message must not contain any piece of a string value from the input, even when the
// syntax error sits right after it.
TEST(JsonReader, ErrorsNeverQuoteTheDocument) {
  Result<JsonValue> r = ParseJson(R"({"haslo": "tajne123" x})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().find("tajne"), std::string::npos) << r.status().message();
}

// Columns count characters, not bytes, and skip the BOM, so x in {"łódź": x} is column 10. CRLF
// counts as one line break. An invalid escape such as \A is reported at its backslash (column 17)
// with bad_escape set, while doubled backslashes parse and the error falls on x. Input that ends
// early is reported one column past its last character.
TEST(JsonReader, SyntaxErrorsGiveLineAndColumn) {
  struct Case {
    std::string text;
    size_t line, column;
    bool bad_escape;
  } cases[] = {
      {"{\"a\": 1,\r\n  \"b\" 2\r\n}", 2, 7, false},
      {"\xEF\xBB\xBF{\"łódź\": x}", 1, 10, false},
      {"{\"archiwum\": \"C:\\Archiwa\\kasa.zip\"}", 1, 17, true},
      {"{\"devices\": {\n  \"k\": {\"archiwum\": \"C:\\users\\kasa.zip\"}}}", 2, 24, true},
      {"{\"a\": \"C:\\\\Archiwa\\\\\" x}", 1, 23, false},
      {"{\"a\": 1", 1, 8, false},
  };
  for (const auto& c : cases) {
    JsonSyntaxError where;
    Result<JsonValue> r = ParseJson(c.text, &where);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), "niepoprawny JSON: błąd składni w wierszu " + std::to_string(c.line) +
                                        ", kolumnie " + std::to_string(c.column))
        << c.text;
    EXPECT_EQ(where.bad_escape, c.bad_escape) << c.text;
  }
}

TEST(JsonReader, DeepNestingFailsWithoutCrash) {
  // 100000 unclosed brackets must produce an error status rather than exhaust the stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseJson(deep).ok());
}

TEST(JsonWriter, EscapesLikeTheArchiveFiles) {
  EXPECT_EQ(JsonQuote("a<b>&c"), "\"a\\u003cb\\u003e\\u0026c\"");
  EXPECT_EQ(JsonQuote("\"\\\n\r\t\x01"), "\"\\\"\\\\\\n\\r\\t\\u0001\"");
  EXPECT_EQ(JsonQuote("ABC 123\xff"), "\"ABC 123\\ufffd\"");
  EXPECT_EQ(JsonQuote("\u2028\u2029Łódź"), "\"\\u2028\\u2029Łódź\"");
  EXPECT_EQ(RepairUtf8("a\xc5z"), "a\xEF\xBF\xBDz");
}

TEST(JsonWriter, PlainTextIsWhatQuotingLeavesAlone) {
  // Plain: JsonQuote changes nothing between the quotes. Every byte alone
  // and within text, and texts that are UTF-8 beyond ASCII (quoted unchanged
  // too, but not taken as plain).
  std::vector<std::string> texts = {"", "1/EJ0/DOC/00000001.XML", "\u0142\u00f3d\u017a", "a\u2028"};
  // Each of the 256 byte values is tried alone and inside a path-like string.
  for (int b = 0; b < 256; b++) {
    texts.push_back(std::string(1, static_cast<char>(b)));
    texts.push_back("EJ0/" + std::string(1, static_cast<char>(b)) + ".XML");
  }
  for (const std::string& t : texts) {
    bool unchanged = JsonQuote(t) == "\"" + t + "\"";
    bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // PlainJsonText must be true exactly when quoting leaves the text unchanged and every byte is
    // below 0x80. So the empty string is plain, and "łódź" is unchanged but not plain.
    EXPECT_EQ(PlainJsonText(t), unchanged && ascii) << testing::PrintToString(t);
  }
}

}  // namespace
}  // namespace trv
