// journfetch started as a real program: its command line, configuration file,
// reports, exit codes and log outputs.
#include <gtest/gtest.h>

#include <regex>

#include "common/logger.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

using testing::OnWindows;
using trv::ProcessResult;
using testing::RunProgram;
using testing::TempDir;

#include "tests/agent/usage_expected.inc"

std::string Usage() {
  return std::string("\n\nUżycie ") + (OnWindows() ? "journfetch.exe" : "journfetch") + ":\n\n\n" +
         kAgentOptionsListing;
}

TEST(AgentCli, UsageListingOnHelpAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // the parser's own line, empty for help
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-nieznana"}, "nieznana opcja: -nieznana\n"},
      {{"-wersja", "-nieznana"}, "nieznana opcja: -nieznana\n"},
      {{"-rodzaj"}, "opcja wymaga wartości: -rodzaj\n"},
      {{"-odnumeru", "abc"}, "niewłaściwa wartość \"abc\" opcji -odnumeru: oczekiwano liczby całkowitej\n"},
      {{"-logkom=może"}, "niewłaściwa wartość \"może\" opcji -logkom: oczekiwano true lub false\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProgram("journfetch", c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.first_line + Usage()) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(AgentCli, VersionComesBeforeEveryCheck) {
  ProcessResult r = RunProgram("journfetch", {"-rodzaj", "zły", "-wersja", "-poziomlogu", "bzdura"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Wersja: 3\\.1\\.0\\.13, Git: heads/[^ ]+-[0-9]+-g[0-9a-f]+, "
                        "Data:[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}, Platforma:x64\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

struct Rejection {
  std::vector<std::string> args;
  std::string out;  // everything printed on standard output
};

void ExpectRejections(const std::vector<Rejection>& cases) {
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ProcessResult r = RunProgram("journfetch", c.args);
    EXPECT_EQ(r.exit_code, 1) << label;
    EXPECT_EQ(r.out, c.out) << label;
    // Each report is also a log line at error level (standard error here).
    EXPECT_NE(r.err.find("level=error msg="), std::string::npos) << label << r.err;
  }
}

TEST(AgentCli, ValidationMessagesInOrder) {
  const std::string unicast = "Niewłaściwy adres IP/nazwa hosta lub port: ";
  ExpectRejections({
      {{}, "Połączenie szeregowe jest niewłaściwe w przypadku protokołu UDP\n"},
      {{"ignored", "-wersja"}, "Połączenie szeregowe jest niewłaściwe w przypadku protokołu UDP\n"},
      {{"--", "-wersja"}, "Połączenie szeregowe jest niewłaściwe w przypadku protokołu UDP\n"},
      {{"-poziomlogu", "verbose"},
       "Niewłaściwy poziom informacji diagnostycznych -> verbose dopuszczalne: ERROR,WARN,INFO,DEBUG,TRACE\n"},
      {{"-rodzaj", "USB"}, "Niewłaściwy rodzaj połączenia z urządzeniem: USB\n"},
      {{"-zakresnum"}, "Niewłaściwy zakres dokumentów: Od=0 Do=0\n"},
      {{"-zakresnum", "-odnumeru", "10", "-donumeru", "5"}, "Niewłaściwy zakres dokumentów: Od=10 Do=5\n"},
      {{"-zakresnum", "-odnumeru", "-3", "-donumeru", "0"}, "Niewłaściwy zakres dokumentów: Od=-3 Do=0\n"},
      {{"-zakresdat", "-oddaty", "2019-01-01T00:00:00", "-dodaty", "2019-01-01T00:00:00"},
       "Data końcowa2019-01-01T00:00:00 musi być późniejsza niż początkowa 2019-01-01T00:00:00\n"},
      {{"-zakresdat", "-oddaty", "2019-01-01T00:00:00", "-zakresnum", "-odnumeru", "1", "-donumeru", "2",
        "-dodaty", "2019-01-02T00:00:00"},
       "Jednoczesne filtrowanie po dacie i numerach nie jest obsługiwane\n"},
      {{"-zakresnum", "-odnumeru", "5", "-donumeru", "5", "-parametry", "com1,9600,8,N,1,N"},
       "Ograniczenie zakresu odczytu wymusza automatyczne wyłączenie odczytu pamięci fiskalnej\n"
       "Niewłaściwe parametry połączenia z urządzeniem: com1,9600,8,N,1,N\n"},
      {{"-zakresnum", "-odnumeru", "5", "-donumeru", "5", "-bezfm", "-parametry", "COM1,9600,8,N,1,X"},
       "Niewłaściwe parametry połączenia z urządzeniem: COM1,9600,8,N,1,X\n"},
      {{"-rodzaj", "ip", "-parametry", "127.0.0.1"}, unicast + "127.0.0.1 Adres IP nie jest unicast\n"},
      {{"-rodzaj", "IP", "-parametry", "169.254.1.1:2121"}, unicast + "169.254.1.1:2121 Adres IP nie jest unicast\n"},
      {{"-rodzaj", "IP", "-parametry", "224.0.0.1"}, unicast + "224.0.0.1 Adres IP nie jest unicast\n"},
      {{"-rodzaj", "IP", "-parametry", "255.255.255.255:1"}, unicast + "255.255.255.255:1 Adres IP nie jest unicast\n"},
      {{"-rodzaj", "IP", "-parametry", "[::1]:2121"}, unicast + "[::1]:2121 Adres IP nie jest unicast\n"},
      {{"-rodzaj", "IP", "-parametry", "fe80::1"}, unicast + "fe80::1 Adres IP nie jest unicast\n"},
      {{"-rodzaj", "IP", "-parametry", "0.0.0.0"}, unicast + "0.0.0.0 Adres IP nie jest unicast\n"},
      {{"-rodzaj", "IP", "-parametry", "2001:db8::1"},
       unicast + "2001:db8::1 Adresy IPv6 nie są obsługiwane, należy podać adres IPv4 lub nazwę hosta\n"},
      {{"-rodzaj", "IP", "-parametry", "[2001:db8::1]:6001"},
       unicast + "[2001:db8::1]:6001 Adresy IPv6 nie są obsługiwane, należy podać adres IPv4 lub nazwę hosta\n"},
      {{"-rodzaj", "Ip", "-parametry", "localhost:2121", "-protokol", "xyz"},
       "Niewłaściwy protokół odczytu z urządzenia: xyz\n"},
      {{"-parametry", "\\\\.\\COM12,9600,8,N,1,N", "-protokol", "printer"},
       "Należy podać nazwę archiwum lub katalog do umieszczenia automatycznie nazywanych archiwów.\n"},
      {{"-protokol", "Cash", "-archiwum", "a.zip", "-katalog", "k"},
       "Nie można korzystać jednocześnie z nazwy archiwum i katalog do umieszczenia automatycznie nazywanych "
       "archiwów.\n"},
      {{"-rodzaj", "Łódź"}, "Niewłaściwy rodzaj połączenia z urządzeniem: Łódź\n"},
  });
}

TEST(AgentCli, BadDatesShowTheValueAndTheParserError) {
  for (const char* bad : {"2019-02-30T00:00:00", "2019-01-01", "jutro"}) {
    ProcessResult r = RunProgram("journfetch", {"-zakresdat", "-oddaty", bad, "-dodaty", "2020-01-01T00:00:00"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind(std::string("Niewłaściwa data początkowa") + bad + " błąd: ", 0), 0u) << r.out;
    r = RunProgram("journfetch", {"-zakresdat", "-oddaty", "2020-01-01T00:00:00", "-dodaty", bad});
    EXPECT_EQ(r.out.rfind(std::string("Niewłaściwa data końcowa") + bad + " błąd: ", 0), 0u) << r.out;
  }
}

TEST(AgentCli, ConfigurationFile) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    testing::WriteFileBytes(dir.File(name), text);
    return dir.File(name);
  };
  std::string good = write("good.json", R"({
    "DEVICES": {"kasa": {"RODZAJ": "ip", "Parametry": "127.0.0.1", "archiwum": "a.zip"},
                "bez": {"parametry": "x"},
                "nizej": {"rodzaj": "serial", "protokol": "cash", "parametry": "COM1,9600,8,N,1,N"}},
    "nieznany": [1, 2, 3]
  })");
  std::string secret = write("secret.json", R"({"devices": {"d": {"haslo": "tajne123" "rodzaj": "ip"}}})");
  std::string typed = write("typed.json", R"({"devices": {"d": {"bezfm": "tak"}}})");
  std::string level = write("level.json", R"({"poziomlogu": "nic", "devices": {"d": {}}})");
  std::string junk = write("junk.json", std::string("\x00\xff{[\"\x01", 6));

  ExpectRejections({
      {{"-plikkonfig", good}, "Używając pliku konfiguracyjnego należy podać nazwę wpisu -konfiguracja\n"},
      {{"-plikkonfig", good, "-konfiguracja", "brak"},
       "Nie znaleziono podanego wpisu w pliku konfiguracyjnym\n"},
      {{"-plikkonfig", good, "-konfiguracja", "KASA"}, "Nie znaleziono podanego wpisu w pliku konfiguracyjnym\n"},
      {{"-plikkonfig", good, "-konfiguracja", "kasa", "-rodzaj", "serial"},
       "Użyto konfiguracji: kasa\n"
       "Niewłaściwy adres IP/nazwa hosta lub port: 127.0.0.1 Adres IP nie jest unicast\n"},
      {{"-plikkonfig", good, "-konfiguracja", "bez"},
       "Użyto konfiguracji: bez\nNiewłaściwy rodzaj połączenia z urządzeniem: \n"},
      // The entry's own archive counts, not the option.
      {{"-plikkonfig", good, "-konfiguracja", "nizej", "-archiwum", "x.zip"},
       "Użyto konfiguracji: nizej\n"
       "Należy podać nazwę archiwum lub katalog do umieszczenia automatycznie nazywanych archiwów.\n"},
      {{"-plikkonfig", level, "-konfiguracja", "d", "-poziomlogu", "info"},
       "Użyto konfiguracji: d\n"
       "Niewłaściwy poziom informacji diagnostycznych -> nic dopuszczalne: ERROR,WARN,INFO,DEBUG,TRACE\n"},
  });
  struct LoadCase {
    std::string path;
    std::string must_not_contain;
  } loads[] = {{dir.File("missing.json"), ""}, {secret, "tajne"}, {typed, "tak"}, {junk, "\x01"}};
  for (const auto& c : loads) {
    ProcessResult r = RunProgram("journfetch", {"-plikkonfig", c.path, "-konfiguracja", "d"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("Nie można odczytać danych z pliku konfiguracyjnego: ", 0), 0u) << r.out;
    EXPECT_GT(r.out.size(), std::string("Nie można odczytać danych z pliku konfiguracyjnego: \n").size());
    if (!c.must_not_contain.empty()) {
      EXPECT_EQ(r.out.find(c.must_not_contain), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(c.must_not_contain), std::string::npos) << r.err;
    }
  }
}

TEST(AgentCli, ConfigurationLevelOverridesTheOption) {
  TempDir dir;
  testing::WriteFileBytes(dir.File("c.json"), R"({"poziomlogu": "debug", "devices": {"d": {"rodzaj": "x"}}})");
  ProcessResult r = RunProgram("journfetch", {"-plikkonfig", dir.File("c.json"), "-konfiguracja", "d",
                                              "-poziomlogu", "ERROR"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("level=info msg=\"-----------NEW RUN--------------\""), std::string::npos) << r.err;
}

TEST(AgentCli, LogFileTakesTheLogAndTheConsoleKeepsTheReports) {
  TempDir dir;
  std::string log = dir.File("Łódź dziennik.log");
  testing::WriteFileBytes(log, "earlier line\n");
  ProcessResult r = RunProgram("journfetch", {"-logplik", log, "-poziomlogu", "info", "-rodzaj", "IP",
                                              "-parametry", "127.0.0.1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Niewłaściwy adres IP/nazwa hosta lub port: 127.0.0.1 Adres IP nie jest unicast\n");
  std::string text = testing::ReadFileBytes(log);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  std::vector<std::string> want = {
      "level=info msg=\"-----------NEW RUN--------------\"\n",
      "level=info msg=\"Wersja: 3.1.0.13, Git: ",
      "level=error msg=\"Niewłaściwy adres IP/nazwa hosta lub port: 127.0.0.1 Adres IP nie jest unicast\"\n",
      "level=info msg=\"Exit code: 1\"\n",
      "level=info msg=------------FINISHED--------------\n",
  };
  size_t at = 0;
  for (const auto& w : want) {
    size_t found = text.find(w, at);
    EXPECT_NE(found, std::string::npos) << w << "\n" << text;
    if (found != std::string::npos) at = found;
  }
}

TEST(AgentCli, LogFileInAMissingFolderWarnsOnStandardError) {
  TempDir dir;
  std::string log = dir.File("nie-ma") + (OnWindows() ? "\\" : "/") + "x.log";
  ProcessResult r = RunProgram("journfetch", {"-logplik", log, "-poziomlogu", "info", "-rodzaj", "USB"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("level=warning msg=" + FormatLogValue("Nie można otworzyć pliku diagnostycznego -> " + log) +
                       "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("level=error msg=\"Niewłaściwy rodzaj połączenia z urządzeniem: USB\""), std::string::npos);
  EXPECT_NE(r.err.find("msg=\"Exit code: 1\""), std::string::npos);
  EXPECT_FALSE(testing::FileExists(log));
}

TEST(AgentCli, AnyArgumentTextNeverCrashes) {
  std::vector<std::vector<std::string>> odd = {
      {std::string("-\xff\xfe")}, {"-rodzaj=", "-parametry="}, {"-rodzaj", "ip", "-parametry", ""},
      {"-rodzaj", "ip", "-parametry", "[[::1]]:x"}, {"-rodzaj", "ip", "-parametry", ":::::"},
      {"-parametry", "\\\\"}, {"-parametry", "\\\\.\\"}, {"-parametry", std::string(5000, 'C')},
      {"-zakresdat", "-oddaty", std::string(100, '9'), "-dodaty", ""},
  };
  for (const auto& args : odd) {
    ProcessResult r = RunProgram("journfetch", args);
    EXPECT_TRUE(r.exit_code == 1 || r.exit_code == 2) << args[0] << " -> " << r.exit_code;
  }
}

}  // namespace
}  // namespace trv
