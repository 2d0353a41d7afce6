// The error-message catalogue: line format, file reading, messages, and
// where the files are looked for.
#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/timepoint.h"
#include "devlib/trelvo-errors.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

using testing::TempDir;

// An unknown code gives the decimal code, then the code as eight lower-case hex digits. A known
// code gives the hex code, then the catalogue message, even when that message is empty.
TEST(ErrorForCode, UnknownAndKnownCodes) {
  TrelvoErrorMessages m;
  EXPECT_EQ(m.ErrorForCode(3), "Błąd biblioteki TRELVO -> 3 [0x00000003]");
  EXPECT_EQ(m.ErrorForCode(65539), "Błąd biblioteki TRELVO -> 65539 [0x00010003]");
  EXPECT_EQ(m.ErrorForCode(0xFFFFFFFF), "Błąd biblioteki TRELVO -> 4294967295 [0xffffffff]");
  // Errors is a map from code to entry, and the test fills it directly.
  m.Errors[17] = {"SOME_ERROR", "Coś poszło nie tak"};
  EXPECT_EQ(m.ErrorForCode(17), "Błąd biblioteki TRELVO [0x00000011] -> Coś poszło nie tak");
  m.Errors[0xABCDEF01] = {"X", ""};
  EXPECT_EQ(m.ErrorForCode(0xABCDEF01), "Błąd biblioteki TRELVO [0xabcdef01] -> ");
}

// A line is an entry when it starts with a decimal code with no sign and no leading blank, then
// one whitespace byte, then a name of letters and underscores, then one whitespace byte. The rest
// of the line, which may be empty or hold any bytes, is the message. A vertical tab does not count
// as whitespace.
TEST(ParseCatalogueLine, Table) {
  struct Row {
    std::string line;
    bool entry;
    uint32_t code;
    std::string name, message;
  };
  const std::vector<Row> rows = {
      {"17\tSOME_ERROR\tKomunikat", true, 17, "SOME_ERROR", "Komunikat"},
      {"17 SOME_ERROR Komunikat z  odstępami ", true, 17, "SOME_ERROR", "Komunikat z  odstępami "},
      {"17 NAME ", true, 17, "NAME", ""},
      {"17 NAME", false, 0, "", ""},
      {"17  NAME msg", false, 0, "", ""},  // two blanks before the name
      {"17 NAM3 msg", false, 0, "", ""},   // a digit in the name
      {"17 NAME\tmsg\twith\ttabs", true, 17, "NAME", "msg\twith\ttabs"},
      {"17\fNAME\rmsg", true, 17, "NAME", "msg"},  // form feed and carriage return are whitespace
      {"17\vNAME msg", false, 0, "", ""},          // vertical tab is not
      {" 17 NAME msg", false, 0, "", ""},
      {"x17 NAME msg", false, 0, "", ""},
      {"-17 NAME msg", false, 0, "", ""},
      {"", false, 0, "", ""},
      {"0017 lower_case msg", true, 17, "lower_case", "msg"},
      {"4294967313 WRAPPED msg", true, 17, "WRAPPED", "msg"},
      {"9223372036854775807 MAX m", true, 0xFFFFFFFF, "MAX", "m"},
      {"9223372036854775808 TOO_BIG m", false, 0, "", ""},
      {"99999999999999999999999 TOO_BIG m", false, 0, "", ""},
      {std::string("5 NUL \0\xff\xfe", 9), true, 5, "NUL", std::string("\0\xff\xfe", 3)},
  };
  // The code is kept modulo 2^32. 4294967313 is 2^32 + 17, so it gives 17. 9223372036854775807 is
  // 0x7FFFFFFFFFFFFFFF, whose low 32 bits are 0xFFFFFFFF. One more than that no longer fits in a
  // signed 64-bit value, and the line is rejected.
  for (const Row& r : rows) {
    uint32_t code = 0;
    TrelvoErrorMessage m;
    ASSERT_EQ(ParseCatalogueLine(r.line, &code, &m), r.entry) << r.line;
    // A rejected line puts no expectation on the outputs.
    if (!r.entry) continue;
    EXPECT_EQ(code, r.code) << r.line;
    EXPECT_EQ(m.InternalName, r.name) << r.line;
    EXPECT_EQ(m.ExternalName, r.message) << r.line;
  }
}

// The file mixes CRLF and LF endings, a comment, a blank line and a last line with no end.
// 4294967313 wraps to code 17, so that later line replaces FIRST, and codes 17 to 20 remain.
TEST(LoadFromFile, LinesOfAFile) {
  TempDir dir;
  std::string path = dir.File("prnlk_pl.lng");
  testing::WriteFileBytes(path,
                          "# komentarz\r\n"
                          "17\tFIRST\tpierwszy\r\n"
                          "18 EIGHTEEN osiemnaście\n"
                          "\n"
                          "4294967313 WRAPPED zawinięty\n"
                          "19 CR_INSIDE a\rb\r\r\n"
                          "20 LAST bez końca linii");
  TrelvoErrorMessages m;
  ASSERT_TRUE(m.LoadFromFile(path));
  ASSERT_EQ(m.Errors.size(), 4u);
  EXPECT_EQ(m.Errors[17].ExternalName, "zawinięty");  // the later line replaces the earlier
  EXPECT_EQ(m.Errors[17].InternalName, "WRAPPED");
  EXPECT_EQ(m.Errors[18].ExternalName, "osiemnaście");
  EXPECT_EQ(m.Errors[19].ExternalName, "a\rb\r");  // only the carriage return before the line end goes
  EXPECT_EQ(m.Errors[20].ExternalName, "bez końca linii");

  // The same code in the other order: the later line wins again.
  testing::WriteFileBytes(path, "4294967313 WRAPPED zawinięty\n17\tFIRST\tpierwszy\n");
  ASSERT_TRUE(m.LoadFromFile(path));
  EXPECT_EQ(m.Errors[17].ExternalName, "pierwszy");
  EXPECT_EQ(m.ErrorForCode(17), "Błąd biblioteki TRELVO [0x00000011] -> pierwszy");
}

// Lines of up to 65536 bytes are read; a longer line stops the reading, which drops the lines
// after it. The load still reports success, as it does for a file with no line ends.
TEST(LoadFromFile, LongLinesJunkAndNoLineEnds) {
  TempDir dir;
  std::string path = dir.File("x.lng");
  struct Row {
    const char* name;
    std::string content;
    size_t entries;
  };
  std::string junk;
  // The 300000 bytes come from a fixed formula, so every run sees the same junk, and the entry
  // after it is still expected to be found.
  for (uint32_t i = 0; i < 300000; ++i) junk.push_back(static_cast<char>((i * 7919 + i / 13) & 0xFF));
  const std::vector<Row> rows = {
      {"a line of 65536 bytes is read", "1 A a\n" + std::string(65536, 'x') + "\n2 B b\n", 2},
      {"a longer line ends the reading", "1 A a\n" + std::string(65537, 'x') + "\n2 B b\n", 1},
      {"a long entry line is kept", "1 A " + std::string(65532, 'y') + "\n", 1},
      {"no line ends at all", std::string(200000, 'z'), 0},
      {"binary junk", junk + "\n7 SEVEN siedem\n", 1},
      {"empty file", "", 0},
      {"zero bytes", std::string(100, '\0') + "\n3 C c", 1},
  };
  for (const Row& r : rows) {
    testing::WriteFileBytes(path, r.content);
    TrelvoErrorMessages m;
    m.Errors[999] = {"OLD", "old"};  // a load starts a new map
    EXPECT_TRUE(m.LoadFromFile(path)) << r.name;
    EXPECT_EQ(m.Errors.size(), r.entries) << r.name;
    EXPECT_EQ(m.Errors.count(999), 0u) << r.name;
  }
}

// A missing file returns false and leaves the map empty. One warning line goes to standard error:
// the local time as YYYY/MM/DD HH:MM:SS, then the text, with two spaces before the path.
TEST(LoadFromFile, MissingFileWarnsOnStandardErrorWithTheLocalTime) {
  TempDir dir;
  std::string path = dir.File("brak.lng");
  testing::CaptureEnv env;
  // The scoped default Env sends the warning into the capture, where err() and out() read it back.
  ScopedDefaultEnv use_env(&env);
  // The time is read before and after the load, and the stamp may match either, so crossing a
  // second boundary during the call does not fail the test.
  Civil before = TimePoint::Now().ToCivil();
  TrelvoErrorMessages m;
  EXPECT_FALSE(m.LoadFromFile(path));
  Civil after = TimePoint::Now().ToCivil();
  EXPECT_TRUE(m.Errors.empty());
  EXPECT_EQ(m.ErrorForCode(3), "Błąd biblioteki TRELVO -> 3 [0x00000003]");
  std::string tail = " Ostrzeżenie: nie można załadować pliku komunikatów o błędzie ->  " + path + "\n";
  std::string err = env.err();
  auto stamp = [](const Civil& c) {
    return Format("%04lld/%02d/%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute,
                  c.second);
  };
  EXPECT_TRUE(err == stamp(before) + tail || err == stamp(after) + tail) << err;
  EXPECT_EQ(env.out(), "");
}

// The program's folder and the file name are joined with a forward slash. A relative program path
// is resolved against the current folder and normalised, so bin/../bin becomes bin; a program at
// the root gives a double slash.
TEST(CatalogueFilePath, DirectoryOfTheProgramAsStarted) {
  Env* env = Env::Default();
  std::string cwd;
  ASSERT_TRUE(env->CurrentDir(&cwd).ok());
  if (testing::OnWindows()) {
    EXPECT_EQ(CatalogueFilePathFor("C:\\agent\\journfetch.exe", "prnlk_pl.lng"), "C:\\agent/prnlk_pl.lng");
    EXPECT_EQ(CatalogueFilePathFor("journfetch", "trelvo_pl.lng"), cwd + "/trelvo_pl.lng");
  } else {
    EXPECT_EQ(CatalogueFilePathFor("/opt/agent/journfetch", "prnlk_pl.lng"), "/opt/agent/prnlk_pl.lng");
    EXPECT_EQ(CatalogueFilePathFor("bin/../bin/journfetch", "prnlk_pl.lng"), cwd + "/bin/prnlk_pl.lng");
    EXPECT_EQ(CatalogueFilePathFor("journfetch", "trelvo_pl.lng"), cwd + "/trelvo_pl.lng");
    EXPECT_EQ(CatalogueFilePathFor("/journfetch", "trelvo_pl.lng"), "//trelvo_pl.lng");
  }
  // Recorded by the agent's entry; the executable's own folder otherwise.
  std::string exe;
  ASSERT_TRUE(env->ExecutablePath(&exe).ok());
  // SetProgramStartPath records the path that CatalogueFilePath then uses; it is given the running
  // executable, so both forms must agree.
  SetProgramStartPath(exe);
  std::string from_start = CatalogueFilePath("prnlk_pl.lng");
  EXPECT_EQ(from_start, CatalogueFilePathFor(exe, "prnlk_pl.lng"));
  // The build ships the stand-ins' catalogue beside the programs.
  TrelvoErrorMessages m;
  EXPECT_TRUE(m.LoadFromFile(from_start));
  // 0x10003 is also the wait status the scripted library gives once no step is left, and its
  // catalogue message is the timeout text.
  EXPECT_EQ(m.ErrorForCode(0x10003),
            "Błąd biblioteki TRELVO [0x00010003] -> Przekroczono czas oczekiwania na zakończenie zlecenia");
}

}  // namespace
}  // namespace trv
