// The agent's entry driven in-process: validation helpers, the hand-over of
// the readout parameters to the engine, and the failure line.
#include <gtest/gtest.h>

#include "agent/cmdline.h"
#include "agent/journfetch.h"
#include "common/logger.h"
#include "common/setup-logging.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

// Each case is a serial parameter text and whether SerialParamsValid accepts it. The accepted ones
// are a port COM plus digits, with or without one or more device prefixes (even one whose middle
// character is not a dot), then baud, data bits, parity, stop bits and a flow letter. The refused
// ones each break one part: a lowercase port, an unknown or doubled flow letter, no port number,
// no baud, 9 data bits, 3 stop bits, a leading or trailing blank, a prefix without its backslash,
// a line feed inside it, or an empty text.
TEST(SerialCheck, Pattern) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"COM1,9600,8,N,1,N", true},
      {"\\\\.\\COM12,9600,8,N,1,N", true},
      {"\\\\.\\\\\\.\\COM3,1,7,E,2,H", true},
      {"\\\\ł\\COM3,115200,8,O,1,R", true},
      {"COM1,9600,8,N,1,S", true},
      {"com1,9600,8,N,1,N", false},
      {"COM1,9600,8,N,1,X", false},
      {"COM,9600,8,N,1,N", false},
      {"COM1,,8,N,1,N", false},
      {"COM1,9600,9,N,1,N", false},
      {"COM1,9600,8,N,3,N", false},
      {"COM1,9600,8,N,1,N ", false},
      {" COM1,9600,8,N,1,N", false},
      {"\\\\.COM1,9600,8,N,1,N", false},
      {"\\\\.\\", false},
      {"", false},
      {"COM1,9600,8,N,1,NN", false},
      {"\\\\\n\\COM1,9600,8,N,1,N", false},
  };
  // The text is streamed into the failure so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(SerialParamsValid(c.text), c.ok) << c.text;
}

TEST(IpCheck, LiteralsAndNames) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"192.168.1.10:2121", true, "192.168.1.10:2121"},
      {"10.0.0.5", true, "10.0.0.5"},
      {"8.8.8.8:", true, "8.8.8.8"},
      {"::ffff:10.1.2.3", true, "10.1.2.3"},  // IPv4 written the IPv6 way
      {"[::ffff:10.1.2.3]:4000", true, "10.1.2.3:4000"},
      {"2001:db8::1", false, kIpv6Refused},  // IPv6 can't reach a device
      {"[2001:DB8:0:0:0:0:0:1]:4000", false, kIpv6Refused},
      {"2001:db8::1:4000", false, kIpv6Refused},
      {"localhost:4000", true, "127.0.0.1:4000"},
      {"localhost", true, "127.0.0.1"},
      {"127.0.0.1", false, ""},
      {"127.255.0.1:1", false, ""},
      {"169.254.1.1:2121", false, ""},
      {"239.1.1.1", false, ""},
      {"::", false, ""},
      {"::ffff:127.0.0.1", false, ""},
      {"ff02::1", false, ""},
  };
  for (const auto& c : cases) {
    std::string p = c.in;
    Status s = CheckIpParams(&p);
    EXPECT_EQ(s.ok(), c.ok) << c.in << " " << s.message();
    if (c.ok && s.ok()) {
      EXPECT_EQ(p, c.out) << c.in;
    }
    if (!c.ok) {
      // `*c.out` is false only for an empty text, which selects the generic message.
      EXPECT_EQ(s.message(), *c.out ? c.out : "Adres IP nie jest unicast") << c.in;
    }
  }
}

// ParseLevelName ignores case and maps the names to 0 to 6, warn and WARNING both to 3; an unknown
// name, an empty one or one with a trailing blank fails.
TEST(LevelNames, AnyCase) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t level;
  } cases[] = {{"PANIC", true, 0},    {"fatal", true, 1}, {"Error", true, 2}, {"warn", true, 3},
               {"WARNING", true, 3},  {"info", true, 4},  {"Debug", true, 5}, {"trace", true, 6},
               {"verbose", false, 0}, {"", false, 0},     {"INFO ", false, 0}};
  for (const auto& c : cases) {
    // 99 is outside 0 to 6, so a success that left the level unset would not match any expected
    // value.
    uint32_t l = 99;
    EXPECT_EQ(ParseLevelName(c.name, &l), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(l, c.level) << c.name;
    }
  }
}

// mainWrapped sets up the process-wide Logger::Get(); TearDown puts back its output, hooks and
// info level so that no test inherits another test's logging.
class EntryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Logger::Get().SetOutputForTest(nullptr);
    Logger::Get().ClearHooksForTest();
    Logger::Get().SetLevel(Level::kInfo);
  }
};

TEST_F(EntryTest, HandsTheSettingsToTheEngine) {
  testing::CaptureEnv env;
  ScopedDefaultEnv use_env(&env);
  ReadoutParams seen;
  int calls = 0;
  // The fake engine records what mainWrapped hands over, so the test can check the parsed and
  // resolved settings without reaching a device.
  ReadoutEngine fake = [&](const ReadoutParams& p) {
    seen = p;
    ++calls;
    return Status::OK();
  };
  int code =
      mainWrapped({"journfetch", "-rodzaj", "ip", "-parametry", "localhost:5000", "-archiwum", "D:\\Archiwa\\Łódź.zip",
                   "-nazwa", "Kasa <1> & \"2\"", "-logkom", "-logkomplik", "kom.log", "-zakresdat", "-oddaty",
                   "2019-01-01T00:00:00", "-dodaty", "2019-02-01T12:30:00", "-poziomlogu", "info"},
                  fake);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(calls, 1);
  // The option value ip gives type 3, and localhost is resolved before the hand-over. The bare
  // -logkom flag gives the largest 32-bit int, and -zakresdat without -bezfm forces NoFM, which
  // the notice on standard output reports.
  EXPECT_EQ(seen.ConnectionType, 3);
  EXPECT_EQ(seen.ConnectionParams, "127.0.0.1:5000");
  EXPECT_EQ(seen.ConnectionPassword, "");
  EXPECT_EQ(seen.ArchiveFile, "D:\\Archiwa\\Łódź.zip");
  EXPECT_EQ(seen.ArchivesFolder, "");
  EXPECT_EQ(seen.DeviceName, "Kasa <1> & \"2\"");
  EXPECT_EQ(seen.CommDebugLevel, 2147483647);
  EXPECT_EQ(seen.CommLogFile, "kom.log");
  EXPECT_TRUE(seen.NoFM);
  EXPECT_FALSE(seen.RangeNum);
  EXPECT_TRUE(seen.RangeDate);
  EXPECT_EQ(seen.DateFrom.Unix(), 1546300800);
  // 1546300800 is 2019-01-01T00:00:00 UTC. Adding 31 days, 12 hours and 30 minutes gives
  // 2019-02-01T12:30:00, the -dodaty value.
  EXPECT_EQ(seen.DateTo.Unix(), 1546300800 + 31 * 86400 + 12 * 3600 + 30 * 60);
  EXPECT_EQ(env.out(), "Ograniczenie zakresu odczytu wymusza automatyczne wyłączenie odczytu pamięci fiskalnej\n");
  EXPECT_NE(env.err().find("msg=\"Używam adresu IP: 127.0.0.1\""), std::string::npos) << env.err();
  // The logged command line escapes the value: each backslash is doubled and the device name's
  // quotes appear as \", while DeviceName itself kept the raw text.
  EXPECT_NE(env.err().find("msg=\"Użyta linia poleceń: -rodzaj ip -parametry localhost:5000 -archiwum "
                           "D:\\\\Archiwa\\\\Łódź.zip -nazwa Kasa <1> & \\\"2\\\" -logkom"),
            std::string::npos)
      << env.err();
}

// The entry supplies type SERIAL (2), the parameters, password and name. With logkom false,
// CommDebugLevel is 0. The file's top-level katalog wins over -katalog, and -odnumeru without
// -zakresnum leaves RangeNum off.
TEST_F(EntryTest, PasswordAndDeviceComeFromTheConfigurationEntry) {
  testing::TempDir dir;
  testing::WriteFileBytes(dir.File("c.json"),
                          R"({"katalog": "archiwa", "devices": {"d": {"rodzaj": "SERIAL", "parametry":
                          "COM7,19200,8,E,1,H", "protokol": "printer", "haslo": "sekret", "nazwa": "Drukarka",
                          "bezfm": true, "logkom": false}}})");
  testing::CaptureEnv env;
  ScopedDefaultEnv use_env(&env);
  ReadoutParams seen;
  int code = mainWrapped(
      {"journfetch", "-plikkonfig", dir.File("c.json"), "-konfiguracja", "d", "-katalog", "ignored", "-odnumeru", "3"},
      [&](const ReadoutParams& p) {
        seen = p;
        return Status::OK();
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.ConnectionType, 2);
  EXPECT_EQ(seen.ConnectionParams, "COM7,19200,8,E,1,H");
  EXPECT_EQ(seen.ConnectionPassword, "sekret");
  EXPECT_EQ(seen.ArchivesFolder, "archiwa");
  EXPECT_EQ(seen.DeviceName, "Drukarka");
  EXPECT_TRUE(seen.NoFM);
  EXPECT_EQ(seen.CommDebugLevel, 0);
  EXPECT_FALSE(seen.RangeNum);
  EXPECT_EQ(env.out(), "Użyto konfiguracji: d\n");
}

// An error from the engine gives exit code 1 and one line on standard output: the fixed label, two
// blanks, then the engine's message.
TEST_F(EntryTest, AFailedReadoutPrintsTheFailureLine) {
  testing::CaptureEnv env;
  ScopedDefaultEnv use_env(&env);
  int code = mainWrapped({"journfetch", "-protokol", "cash", "-archiwum", "a.zip"},
                         [](const ReadoutParams&) { return Status::Error("Nie można połączyć się z urządzeniem"); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(env.out(), "Błąd wykonania:  Nie można połączyć się z urządzeniem\n");
  // The line is printed, not logged.
  EXPECT_EQ(env.err().find("Błąd wykonania"), std::string::npos);
}

}  // namespace
}  // namespace trv
