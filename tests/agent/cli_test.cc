// journfetch started as a real program: its command line, configuration file,
// reports, exit codes and log outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/json-writer.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

using testing::OnWindows;
using testing::RunProgram;
using testing::TempDir;
using trv::ProcessResult;

#include "tests/agent/usage_expected.inc"

// The expected help text: two line feeds, the program's name with .exe on Windows, three line
// feeds, then the listing from usage_expected.inc.
std::string Usage() {
  return std::string("\n\nUżycie ") + (OnWindows() ? "journfetch.exe" : "journfetch") + ":\n\n\n" +
         kAgentOptionsListing;
}

// Help and every parse error exit with 2, print the parser's line (if any) and the usage on
// standard error, and leave standard output empty. With -wersja before an unknown option the parse
// error still wins, unlike the validation errors of the next test.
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

// -wersja ends the run with 0 before the invalid -rodzaj and -poziomlogu values are looked at. The
// regex fixes the version number and the shape of the Git description, build date and platform.
TEST(AgentCli, VersionComesBeforeEveryCheck) {
  ProcessResult r = RunProgram("journfetch", {"-rodzaj", "zły", "-wersja", "-poziomlogu", "bzdura"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Wersja: 3\\.1\\.0\\.13, Git: heads/[^ ]+-[0-9]+-g[0-9a-f]+, "
                                                 "Data:[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}, Platforma:x64\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

struct Rejection {
  std::vector<std::string> args;
  std::string out;  // everything printed on standard output
};

// Each case must exit with 1 and print exactly `out`; `label` joins the arguments with blanks so
// that a failure names its command line.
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
  // The checks run in a fixed order, and each case trips the first failing one. "ignored" and "--"
  // end option parsing, so the following -wersja is not taken as an option and the default
  // settings fail as with no arguments. Equal document numbers pass while equal dates do not. The
  // fiscal-memory notice precedes a later error unless -bezfm is given. An IPv6 address has its
  // own reason after the shared prefix.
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
      {{"-zakresdat", "-oddaty", "2019-01-01T00:00:00", "-zakresnum", "-odnumeru", "1", "-donumeru", "2", "-dodaty",
        "2019-01-02T00:00:00"},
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

TEST(AgentCli, ArchiveNamingAFolderIsRefusedWithTheRightOption) {
  TempDir dir;
  std::string folder = dir.File("Archiwa ąę");
  // u8path reads the UTF-8 name, so the folder is created with its Polish letters on Windows too.
  std::filesystem::create_directory(std::filesystem::u8path(folder));
  testing::WriteFileBytes(dir.File("c.json"),
                          "{\"devices\": {\"k\": {\"rodzaj\": \"IP\", \"parametry\": "
                          "\"192.0.2.1:2121\", \"protokol\": \"UDP\", \"archiwum\": " +
                              JsonQuote(folder) + "}}}");
  // A global address: the run would go on to the device.
  const std::string refusal = "Podana nazwa archiwum " + folder +
                              " wskazuje katalog, a nie plik archiwum. Katalog na automatycznie nazywane archiwa "
                              "podaje się opcją -katalog (w pliku konfiguracyjnym: \"katalog\"), a nazwę pliku "
                              "archiwum opcją -archiwum.\n";
  ExpectRejections({
      {{"-rodzaj", "IP", "-parametry", "192.0.2.1:2121", "-archiwum", folder}, refusal},
      {{"-plikkonfig", dir.File("c.json"), "-konfiguracja", "k"}, "Użyto konfiguracji: k\n" + refusal},
  });
}

// The values tested are an impossible day, a date without its time, and a word. Each must give
// exit 1 and a line that starts with the label, the value with no blank before it, and " błąd: ",
// then the parser's own text; `rfind(..., 0) == 0` is a prefix test.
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
  // Key names match in any case ("DEVICES", "RODZAJ", "Parametry"), entry names do not ("KASA" is
  // not found), and the unknown top-level key is ignored.
  std::string good = write("good.json", R"({
    "DEVICES": {"kasa": {"RODZAJ": "ip", "Parametry": "127.0.0.1", "archiwum": "a.zip"},
                "bez": {"parametry": "x"},
                "nizej": {"rodzaj": "serial", "protokol": "cash", "parametry": "COM1,9600,8,N,1,N"}},
    "nieznany": [1, 2, 3]
  })");
  // The missing comma after the password makes the file unparsable; its error must not echo the
  // password.
  std::string secret = write("secret.json", R"({"devices": {"d": {"haslo": "tajne123" "rodzaj": "ip"}}})");
  // A text where a true or false is expected.
  std::string typed = write("typed.json", R"({"devices": {"d": {"bezfm": "tak"}}})");
  std::string level = write("level.json", R"({"poziomlogu": "nic", "devices": {"d": {}}})");
  // A NUL, a byte that is not valid UTF-8 and a control byte; the error must not echo the control
  // byte.
  std::string junk = write("junk.json", std::string("\x00\xff{[\"\x01", 6));

  // With the kasa entry, -rodzaj serial does not override the entry's ip, so the address check
  // refuses 127.0.0.1. The bez entry has no type, giving an empty one in the message. In
  // level.json, the file's level wins over -poziomlogu.
  ExpectRejections({
      {{"-plikkonfig", good}, "Używając pliku konfiguracyjnego należy podać nazwę wpisu -konfiguracja\n"},
      {{"-plikkonfig", good, "-konfiguracja", "brak"}, "Nie znaleziono podanego wpisu w pliku konfiguracyjnym\n"},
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
  // Every load failure starts with the same prefix and adds a reason after it; the size check
  // proves the reason is not empty.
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

// The UTF-8 text as UTF-16 bytes with a byte order mark, lines ended CRLF.
std::string Utf16WithBom(const std::string& utf8, bool big_endian) {
  // The byte order mark matches the chosen byte order.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  // Writes one 16-bit code unit, high byte first for big-endian.
  auto unit = [&](uint32_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  };
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(utf8, i, &cp);
    i += len;
    // A CR unit goes before each LF, so lines end CRLF.
    if (cp == '\n') unit('\r');
    // A code point above U+FFFF becomes a surrogate pair. For U+1F600, the emoji in the entry
    // name: 0x1F600 - 0x10000 = 0xF600, 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF =
    // 0x200 gives 0xDE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// The same configuration in several encodings. Those readable as text (UTF-8 with a BOM and CRLF,
// UTF-16 in either byte order) decode the entry name and stop at the loopback refusal. Each broken
// one gives its own reason, most with the hint to save as UTF-8.
TEST(AgentCli, ConfigurationFileAsNotepadSavesIt) {
  TempDir dir;
  // The entry's name proves that its Polish letters were decoded; the run
  // then stops at the loopback address, before any device is reached.
  const std::string json =
      "{\n  \"devices\": {\"Kasa Łódź 😀\": {\"rodzaj\": \"IP\", \"parametry\": \"127.0.0.1\",\n"
      "    \"archiwum\": \"C:\\\\Archiwa\\\\kasa.zip\"}}\n}\n";
  const std::string used =
      "Użyto konfiguracji: Kasa Łódź 😀\n"
      "Niewłaściwy adres IP/nazwa hosta lub port: 127.0.0.1 Adres IP nie jest unicast\n";
  const std::string failed = "Nie można odczytać danych z pliku konfiguracyjnego: ";
  const std::string save_as = "zapisz go jako UTF-8 (w Notatniku: Plik, Zapisz jako, Kodowanie: UTF-8)\n";
  std::string crlf;
  for (char c : json) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string cp1250 = json;  // "Łódź" in Windows-1250, one byte a letter
  cp1250.replace(cp1250.find("Łódź"), std::string("Łódź").size(), "\xA3\xF3\x64\x9F");
  struct Case {
    std::string label, bytes, out;
  } cases[] = {
      {"UTF-8 with a BOM and CRLF", "\xEF\xBB\xBF" + crlf, used},
      {"UTF-16 LE (Notepad's Unicode)", Utf16WithBom(json, false), used},
      {"UTF-16 BE", Utf16WithBom(json, true), used},
      {"UTF-16 cut in the middle of a character", Utf16WithBom(json, false).substr(0, 31),
       failed + "plik w kodowaniu UTF-16 jest uszkodzony; " + save_as},
      {"ANSI (Windows-1250)", cp1250,
       failed +
           "plik nie jest zapisany w UTF-8 (niepoprawny bajt w wierszu 2, kolumnie 21), zapewne zapisano go w "
           "kodowaniu ANSI (Windows-1250); " +
           save_as},
      {"UTF-16 without a BOM", Utf16WithBom(json, false).substr(2),
       failed + "plik zawiera bajty zerowe, zapewne zapisano go w UTF-16 bez znacznika BOM; " + save_as},
      {"a Windows path with single backslashes", "\xEF\xBB\xBF{\r\n  \"katalog\": \"C:\\Archiwa\\\"\r\n}",
       failed + "niepoprawny JSON: błąd składni w wierszu 2, kolumnie 17 - ukośnik odwrotny \\ rozpoczyna w "
                "tekście JSON znak specjalny; w ścieżce Windows zapisz go podwójnie (\"C:\\\\Archiwa\\\\kasa.zip\") "
                "albo użyj ukośnika / (\"C:/Archiwa/kasa.zip\")\n"},
      {"a Windows path whose \\t and \\n read as JSON escapes", "{\r\n  \"katalog\": \"C:\\temp\\nowe\"\r\n}",
       failed + "ścieżka w polu \"katalog\" zawiera znak sterujący (w tekście JSON \\t) - ukośnik odwrotny \\ "
                "rozpoczyna w tekście JSON znak specjalny; w ścieżce Windows zapisz go podwójnie "
                "(\"C:\\\\Archiwa\\\\kasa.zip\") albo użyj ukośnika / (\"C:/Archiwa/kasa.zip\")\n"},
  };
  // Every case overwrites the same file and asks for the entry whose name holds Polish letters and
  // the emoji.
  for (const auto& c : cases) {
    testing::WriteFileBytes(dir.File("konfig.json"), c.bytes);
    ProcessResult r =
        RunProgram("journfetch", {"-plikkonfig", dir.File("konfig.json"), "-konfiguracja", "Kasa Łódź 😀"});
    EXPECT_EQ(r.exit_code, 1) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
  }
}

// A relative name is resolved against the working directory; the message shows the full path and
// explains that resolution. An absolute name gets the short message without the hint.
TEST(AgentCli, ConfigurationFileNotFoundShowsTheFullPath) {
  // A scheduled task starts in System32: a relative name is looked for there.
  TempDir dir;
  // On Windows the run starts in C:\windows\system32, as a scheduled task does.
  std::string cwd = OnWindows() ? "C:\\windows\\system32" : dir.path();
  std::string sep = OnWindows() ? "\\" : "/";
  ProcessResult r = RunProgram("journfetch", {"-plikkonfig", "konfig.json", "-konfiguracja", "Kasa"}, cwd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Nie można odczytać danych z pliku konfiguracyjnego: nie znaleziono pliku " + cwd + sep +
                       "konfig.json; ścieżka względna konfig.json jest liczona od bieżącego katalogu " + cwd +
                       ", podaj pełną ścieżkę\n");
  std::string full = dir.File("brak.json");
  r = RunProgram("journfetch", {"-plikkonfig", full, "-konfiguracja", "Kasa"});
  EXPECT_EQ(r.out, "Nie można odczytać danych z pliku konfiguracyjnego: nie znaleziono pliku " + full + "\n");
}

// The file's debug level beats -poziomlogu ERROR: the info-level start line on standard error
// could not appear at ERROR level. The entry's type "x" then ends the run with 1.
TEST(AgentCli, ConfigurationLevelOverridesTheOption) {
  TempDir dir;
  testing::WriteFileBytes(dir.File("c.json"), R"({"poziomlogu": "debug", "devices": {"d": {"rodzaj": "x"}}})");
  ProcessResult r =
      RunProgram("journfetch", {"-plikkonfig", dir.File("c.json"), "-konfiguracja", "d", "-poziomlogu", "ERROR"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("level=info msg=\"-----------NEW RUN--------------\""), std::string::npos) << r.err;
}

// With -logplik, standard error stays empty, reports still go to standard output, and the log is
// appended after the file's earlier line.
TEST(AgentCli, LogFileTakesTheLogAndTheConsoleKeepsTheReports) {
  TempDir dir;
  std::string log = dir.File("Łódź dziennik.log");
  testing::WriteFileBytes(log, "earlier line\n");
  ProcessResult r =
      RunProgram("journfetch", {"-logplik", log, "-poziomlogu", "info", "-rodzaj", "IP", "-parametry", "127.0.0.1"});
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
  // Each search starts where the previous line was found, so the lines must appear in this order.
  size_t at = 0;
  for (const auto& w : want) {
    size_t found = text.find(w, at);
    EXPECT_NE(found, std::string::npos) << w << "\n" << text;
    if (found != std::string::npos) at = found;
  }
}

// The log file cannot be opened, so the warning and all later log lines go to standard error, and
// no file is created. FormatLogValue quotes the path as the logger does.
TEST(AgentCli, LogFileInAMissingFolderWarnsOnStandardError) {
  TempDir dir;
  std::string log = dir.File("nie-ma") + (OnWindows() ? "\\" : "/") + "x.log";
  ProcessResult r = RunProgram("journfetch", {"-logplik", log, "-poziomlogu", "info", "-rodzaj", "USB"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("level=warning msg=" + FormatLogValue("Nie można otworzyć pliku diagnostycznego -> " + log) + "\n"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("level=error msg=\"Niewłaściwy rodzaj połączenia z urządzeniem: USB\""), std::string::npos);
  EXPECT_NE(r.err.find("msg=\"Exit code: 1\""), std::string::npos);
  EXPECT_FALSE(testing::FileExists(log));
}

// The refusal of a path that holds a double quote, with the hint for
// cmd.exe's "C:\Archiwa\" trap; `meant` is the path before the quote.
std::string QuoteRefusal(const std::string& option, const std::string& value, const std::string& meant) {
  // The refusal names the option and the whole value, then gives both ways out: the path without
  // its final backslash, or with it doubled.
  std::string msg = "Ścieżka w opcji -" + option + " zawiera znak \", który nie może wystąpić w nazwie pliku: " + value;
  return msg +
         " - ścieżka w cudzysłowie kończy się ukośnikiem \\, a wiersz poleceń Windows czyta \\\" jako znak "
         "cudzysłowu i dołącza do ścieżki dalsze parametry. Usuń końcowy ukośnik (\"" +
         meant + "\") albo go podwój (\"" + meant + "\\\\\")\n";
}

TEST(AgentCli, PathWithAQuoteIsRefusedBeforeAnythingElse) {
  // The arguments as the C runtime splits `-katalog "C:\Archiwa\" -nazwa
  // Kasa`: everything after the quote lands in the path. The device (an
  // address that would be refused) is never looked at.
  const std::vector<std::string> device = {"-rodzaj", "IP", "-parametry", "127.0.0.1"};
  struct Case {
    std::string option, value, meant;
  } cases[] = {
      {"katalog", "C:\\Archiwa\" -nazwa Kasa", "C:\\Archiwa"},
      {"archiwum", "D:\\Odczyty ąę\\kasa.zip\" -poziomlogu INFO", "D:\\Odczyty ąę\\kasa.zip"},
      // "C:\Program Files\Journ\\\" (three backslashes) leaves one before the quote
      {"plikkonfig", "C:\\Program Files\\Journ\\\" -konfiguracja Kasa", "C:\\Program Files\\Journ"},
      {"logplik", "\\\\serwer\\logi\\\" -katalog C:\\A", "\\\\serwer\\logi"},
      {"logkomplik", "kom\"", "kom"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = device;
    args.push_back("-" + c.option);
    args.push_back(c.value);
    ProcessResult r = RunProgram("journfetch", args);
    EXPECT_EQ(r.exit_code, 1) << c.value;
    EXPECT_EQ(r.out, QuoteRefusal(c.option, c.value, c.meant));
    EXPECT_NE(r.err.find("level=error msg="), std::string::npos) << r.err;
  }
}

// Here the line is passed as one text and split by the program's own runtime: the \" before the
// closing quote becomes a literal quote, so "-nazwa Kasa" joins the path, as in the first case
// above.
TEST(AgentCli, CmdExeLineWithAFinalBackslashInQuotes) {
  if (!OnWindows()) GTEST_SKIP() << "the C runtime's splitting of a command line is Windows'";
  // As the Task Scheduler starts it: from System32, the line as typed.
  std::string line = "\"" + testing::ProgramPath("journfetch") +
                     "\" -rodzaj IP -parametry 192.0.2.1:2121 -katalog \"C:\\Archiwa\\\" -nazwa Kasa";
  ProcessResult r;
  ASSERT_TRUE(RunCommandLine(line, "C:\\windows\\system32", "", &r).ok());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, QuoteRefusal("katalog", "C:\\Archiwa\" -nazwa Kasa", "C:\\Archiwa"));
}

// Malformed input, such as bytes that are not UTF-8, empty values, 5000 characters or a 100-digit
// date, must end in a validation or a parse error (exit 1 or 2), never in a crash or a run that
// goes on.
TEST(AgentCli, AnyArgumentTextNeverCrashes) {
  std::vector<std::vector<std::string>> odd = {
      {std::string("-\xff\xfe")},
      {"-rodzaj=", "-parametry="},
      {"-rodzaj", "ip", "-parametry", ""},
      {"-rodzaj", "ip", "-parametry", "[[::1]]:x"},
      {"-rodzaj", "ip", "-parametry", ":::::"},
      {"-parametry", "\\\\"},
      {"-parametry", "\\\\.\\"},
      {"-parametry", std::string(5000, 'C')},
      {"-zakresdat", "-oddaty", std::string(100, '9'), "-dodaty", ""},
  };
  for (const auto& args : odd) {
    ProcessResult r = RunProgram("journfetch", args);
    EXPECT_TRUE(r.exit_code == 1 || r.exit_code == 2) << args[0] << " -> " << r.exit_code;
  }
}

}  // namespace
}  // namespace trv
