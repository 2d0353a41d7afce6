/*
 * Tests OptionParser. Options are registered with pointers into an Opts struct, and Parse fills
 * them from an argument list and returns kOk, kHelp or kError. error() holds the message,
 * positional() holds the arguments left after the options, and Given reports which options
 * appeared in the last parse. Defaults renders the help listing.
 */
#include "common/optparse.h"

#include <gtest/gtest.h>

namespace trv {
namespace {

struct Opts {
  std::string s;
  bool b = false;
  int64_t i = 0;
};

// The parser keeps pointers into *o, so o must outlive the returned parser, as it does in each
// test.
OptionParser Make(Opts* o) {
  OptionParser p;
  // The empty-argument case expects "SERIAL", so the default is in place without any argument
  // naming it.
  p.AddString("rodzaj", &o->s, "SERIAL", "Rodzaj");
  p.AddBool("bezfm", &o->b, "Pomiń");
  p.AddInt("odnumeru", &o->i, 0, "Od");
  return p;
}

TEST(OptionParser, Syntax) {
  using O = OptionParser::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string s;
    bool b;
    int64_t i;
    std::vector<std::string> rest;
    std::string error;
  } cases[] = {
      {{}, O::kOk, "SERIAL", false, 0, {}, ""},
      {{"-rodzaj", "IP"}, O::kOk, "IP", false, 0, {}, ""},
      {{"--rodzaj=IP"}, O::kOk, "IP", false, 0, {}, ""},
      {{"-rodzaj", "-bezfm"}, O::kOk, "-bezfm", false, 0, {}, ""},
      {{"-bezfm"}, O::kOk, "SERIAL", true, 0, {}, ""},
      {{"-bezfm=false"}, O::kOk, "SERIAL", false, 0, {}, ""},
      {{"-bezfm=TRUE"}, O::kOk, "SERIAL", true, 0, {}, ""},
      {{"-bezfm=T", "-bezfm=0"}, O::kOk, "SERIAL", false, 0, {}, ""},
      {{"-bezfm", "false"}, O::kOk, "SERIAL", true, 0, {"false"}, ""},
      {{"-odnumeru", "00001234"}, O::kOk, "SERIAL", false, 1234, {}, ""},
      {{"-odnumeru=-5"}, O::kOk, "SERIAL", false, -5, {}, ""},
      {{"-odnumeru", "9223372036854775807"}, O::kOk, "SERIAL", false, INT64_MAX, {}, ""},
      {{"a", "-bezfm"}, O::kOk, "SERIAL", false, 0, {"a", "-bezfm"}, ""},
      {{"--", "-bezfm"}, O::kOk, "SERIAL", false, 0, {"-bezfm"}, ""},
      {{"-", "-bezfm"}, O::kOk, "SERIAL", false, 0, {"-", "-bezfm"}, ""},
      {{"-rodzaj=a=b"}, O::kOk, "a=b", false, 0, {}, ""},
      {{"-h"}, O::kHelp, "SERIAL", false, 0, {}, ""},
      {{"--help"}, O::kHelp, "SERIAL", false, 0, {}, ""},
      {{"-x"}, O::kError, "SERIAL", false, 0, {}, "nieznana opcja: -x"},
      {{"-rodzaj"}, O::kError, "SERIAL", false, 0, {}, "opcja wymaga wartości: -rodzaj"},
      {{"-odnumeru", "0x10"},
       O::kError,
       "SERIAL",
       false,
       0,
       {},
       "niewłaściwa wartość \"0x10\" opcji -odnumeru: oczekiwano liczby całkowitej"},
      {{"-odnumeru", "9223372036854775808"},
       O::kError,
       "SERIAL",
       false,
       0,
       {},
       "niewłaściwa wartość \"9223372036854775808\" opcji -odnumeru: oczekiwano liczby całkowitej"},
      {{"-bezfm=tak"},
       O::kError,
       "SERIAL",
       false,
       0,
       {},
       "niewłaściwa wartość \"tak\" opcji -bezfm: oczekiwano true lub false"},
      {{"---bezfm"}, O::kError, "SERIAL", false, 0, {}, "niewłaściwa składnia opcji: ---bezfm"},
      {{"-=x"}, O::kError, "SERIAL", false, 0, {}, "niewłaściwa składnia opcji: -=x"},
  };
  // The cases fix these rules. One or two dashes introduce an option, and the first = splits name
  // from value. A string option takes the next argument even if it starts with a dash. A bool
  // option takes a value only after =, so "-bezfm false" leaves "false" positional. Ints are
  // decimal with a sign or leading zeros, limited to the int64 range, and reject hex. Parsing
  // stops at the first non-option; "--" is consumed while a lone "-" stays.
  for (const auto& c : cases) {
    Opts o;
    OptionParser p = Make(&o);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ASSERT_EQ(p.Parse(c.args), c.outcome) << label;
    EXPECT_EQ(p.error(), c.error) << label;
    // error() must be empty on success; on help or error the values are not compared.
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(o.s, c.s) << label;
    EXPECT_EQ(o.b, c.b) << label;
    EXPECT_EQ(o.i, c.i) << label;
    EXPECT_EQ(p.positional(), c.rest) << label;
  }
}

// An option given with its default value is told from one not given; a
// later parse forgets what an earlier one met.
TEST(OptionParser, TellsWhichOptionsWereGiven) {
  Opts o;
  OptionParser p = Make(&o);
  ASSERT_EQ(p.Parse({"-odnumeru", "0", "-bezfm=false", "a"}), OptionParser::Outcome::kOk);
  EXPECT_TRUE(p.Given("odnumeru"));
  EXPECT_TRUE(p.Given("bezfm"));
  EXPECT_FALSE(p.Given("rodzaj"));
  EXPECT_FALSE(p.Given("nieznana"));
  ASSERT_EQ(p.Parse({"--rodzaj=IP"}), OptionParser::Outcome::kOk);
  EXPECT_TRUE(p.Given("rodzaj"));
  EXPECT_FALSE(p.Given("odnumeru"));
  EXPECT_FALSE(p.Given("bezfm"));
}

TEST(OptionParser, DefaultsListing) {
  // Options are listed by name, not in registration order. A bool shows no type, the int's default
  // of 0 is not shown, and the string's default is quoted.
  Opts o;
  OptionParser p = Make(&o);
  EXPECT_EQ(p.Defaults(),
            "  -bezfm\n    \tPomiń\n"
            "  -odnumeru int\n    \tOd\n"
            "  -rodzaj string\n    \tRodzaj (default \"SERIAL\")\n");
}

}  // namespace
}  // namespace trv
