// The agent's settings step by step: the merge of the command line with a
// configuration entry, and the order in which the checks refuse settings.
#include <gtest/gtest.h>

#include <functional>

#include "agent/cmdline.h"
#include "program/config-file.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

// Tests how the agent builds its settings in two stages: MergeSettings combines the parsed
// command-line options with an optional configuration file and one of its device entries, and
// ValidateSettings then refuses bad settings or fills a CommandLineParameters with the readout
// record. CommandLine() returns options in which every device field and global option holds a
// value unlike the file's, so each expectation shows which source a merged field came from. The
// ConfigFile tests give Decode raw JSON. They check how path values holding control characters are
// refused, and how device entries keep their written order when keys repeat or differ in case.
// Valid() returns a minimal serial-printer setting that passes ValidateSettings, and each
// validation case spoils it with its own set of changes.
AgentOptions CommandLine() {
  AgentOptions o;
  o.device.ConnectionType = "ip";
  o.device.ConnectionParams = "10.0.0.5";
  o.device.ReadProtocol = "cash";
  o.device.ArchiveFile = "cli.zip";
  o.device.DeviceName = "kasa 1";
  o.device.CommDebugEnabled = true;
  o.device.CommLogFile = "kom.log";
  o.logging.logplik = "cli.log";
  o.logging.poziomlogu = "DEBUG";
  o.katalog = "cli-folder";
  o.graylog = "cli-graylog:12201";
  o.zakresnum = true;
  o.odnumeru = 5;
  o.donumeru = 9;
  o.oddaty = "2020-01-01T00:00:00";
  return o;
}

TEST(MergeSettings, CommandLineAlone) {
  // With no file and no entry (both nullptr), every field comes from the command line. The
  // password is expected empty because CommandLine() never sets it.
  AgentSettings m = MergeSettings(CommandLine(), nullptr, nullptr);
  EXPECT_EQ(m.device.ConnectionType, "ip");
  EXPECT_EQ(m.device.ConnectionParams, "10.0.0.5");
  EXPECT_EQ(m.device.ReadProtocol, "cash");
  EXPECT_EQ(m.device.ArchiveFile, "cli.zip");
  EXPECT_EQ(m.device.DeviceName, "kasa 1");
  EXPECT_TRUE(m.device.CommDebugEnabled);
  EXPECT_EQ(m.device.CommLogFile, "kom.log");
  EXPECT_EQ(m.device.ConnectionPassword, "");
  EXPECT_EQ(m.LogFile, "cli.log");
  EXPECT_EQ(m.LogLevel, "DEBUG");
  EXPECT_EQ(m.ArchivesFolder, "cli-folder");
  EXPECT_EQ(m.LogServer, "cli-graylog:12201");
}

TEST(MergeSettings, ConfigurationEntryReplacesTheDeviceAndTheGlobalOptions) {
  ConfigFile file;
  file.LogLevel = "DEBUG";  // preset from -poziomlogu; the file's text replaces it
  ASSERT_TRUE(file.Decode(R"({"poziomlogu": "trace", "katalog": "C:/Archiwa",
      "devices": {"d": {"rodzaj": "serial", "parametry": "COM2,9600,8,N,1,N", "haslo": "tajne",
                        "protokol": "printer", "bezfm": true}}})")
                  .ok());
  // The entry is a reference into file.Devices, so file must outlive it. MergeSettings gets the
  // whole file for the global options and this one entry for the device.
  const ConfigFileItem& entry = file.Devices.at("d");
  AgentSettings m = MergeSettings(CommandLine(), &file, &entry);
  EXPECT_EQ(m.device.ConnectionType, "serial");
  EXPECT_EQ(m.device.ConnectionParams, "COM2,9600,8,N,1,N");
  EXPECT_EQ(m.device.ConnectionPassword, "tajne");
  EXPECT_EQ(m.device.ReadProtocol, "printer");
  // The entry's bezfm key arrives as NoFM.
  EXPECT_TRUE(m.device.NoFM);
  // Nothing of the device comes from the command line, not even what the
  // entry leaves out.
  EXPECT_EQ(m.device.ArchiveFile, "");
  EXPECT_EQ(m.device.DeviceName, "");
  EXPECT_FALSE(m.device.CommDebugEnabled);
  EXPECT_EQ(m.device.CommLogFile, "");
  // The global options of the command line don't count with a file.
  EXPECT_EQ(m.LogLevel, "trace");
  EXPECT_EQ(m.ArchivesFolder, "C:/Archiwa");
  // Keys the file leaves out stay empty rather than falling back to cli.log or cli-graylog:12201.
  EXPECT_EQ(m.LogFile, "");
  EXPECT_EQ(m.LogServer, "");
  // The read ranges always come from the command line.
  EXPECT_TRUE(m.zakresnum);
  EXPECT_EQ(m.odnumeru, 5);
  EXPECT_EQ(m.donumeru, 9);
  EXPECT_EQ(m.oddaty, "2020-01-01T00:00:00");
}

TEST(ConfigFile, PathsHoldingControlCharactersAreRefused) {
  // "C:\temp\nowe" with single backslashes is valid JSON: a tab and a line
  // end. Every path value is refused so; other texts may hold them.
  const std::string hint =
      " - ukośnik odwrotny \\ rozpoczyna w tekście JSON znak specjalny; w ścieżce Windows zapisz go podwójnie "
      "(\"C:\\\\Archiwa\\\\kasa.zip\") albo użyj ukośnika / (\"C:/Archiwa/kasa.zip\")";
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"katalog": "C:\temp\nowe"})", "ścieżka w polu \"katalog\" zawiera znak sterujący (w tekście JSON \\t)"},
      {R"({"LOGPLIK": "C:\nowy.log"})", "ścieżka w polu \"logplik\" zawiera znak sterujący (w tekście JSON \\n)"},
      {R"({"devices": {"Kasa 1": {"archiwum": "D:\bufor.zip"}}})",
       "ścieżka w polu \"archiwum\" wpisu \"Kasa 1\" zawiera znak sterujący (w tekście JSON \\b)"},
      {R"({"devices": {"K": {"logkomplik": "C:\\x\r.log"}}})",
       "ścieżka w polu \"logkomplik\" wpisu \"K\" zawiera znak sterujący (w tekście JSON \\r)"},
      {R"({"katalog": "C:\\Archiwa\f"})", "ścieżka w polu \"katalog\" zawiera znak sterujący (w tekście JSON \\f)"},
      {R"({"katalog": "C:/Archiwa/\u001f"})",
       "ścieżka w polu \"katalog\" zawiera znak sterujący (w tekście JSON \\u001f)"},
  };
  // Each case gets a fresh ConfigFile, so nothing decoded by an earlier case remains.
  for (const auto& c : cases) {
    ConfigFile file;
    Status s = file.Decode(c.json);
    EXPECT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.message(), c.error + hint) << c.json;
  }
  ConfigFile file;
  // These paths use doubled backslashes, forward slashes or a network-share prefix, so they decode
  // to text with no control characters and are accepted. The tab in nazwa and the line end in
  // haslo pass because those fields are not paths.
  Status s = file.Decode(R"({"katalog": "C:\\temp\\nowe", "logplik": "C:/Archiwa/dziennik.log",
      "devices": {"K": {"nazwa": "Kasa\t1", "haslo": "a\nb", "archiwum": "\\\\serwer\\kopie\\k.zip"}}})");
  ASSERT_TRUE(s.ok()) << s.message();
  // Each doubled backslash of the JSON decodes to a single one, which is what this C++ literal
  // holds.
  EXPECT_EQ(file.ArchivesFolder, "C:\\temp\\nowe");
  EXPECT_EQ(file.Devices.at("K").DeviceName, "Kasa\t1");
  // Four backslashes in the JSON give the two that start a network path.
  EXPECT_EQ(file.Devices.at("K").ArchiveFile, "\\\\serwer\\kopie\\k.zip");
}

TEST(ConfigFile, KeepsTheEntriesInTheFilesOrder) {
  // A map would give them sorted; a run over all devices takes them as
  // written. A name given twice keeps its first place (and its last value).
  ConfigFile file;
  // Four devices result. The second Drukarka folds into the first, the upper-case DEVICES key adds
  // to the same list, and the null Kasa 1 still counts as an entry.
  ASSERT_TRUE(file.Decode(R"({"devices": {"Kasa2": {}, "Drukarka": {"nazwa": "a"}, "Kasa 1": null,
      "Drukarka": {"nazwa": "b"}}, "DEVICES": {"Zaplecze": {}}})")
                  .ok());
  EXPECT_EQ(file.DeviceOrder, (std::vector<std::string>{"Kasa2", "Drukarka", "Kasa 1", "Zaplecze"}));
  EXPECT_EQ(file.Devices.size(), 4u);
  EXPECT_EQ(file.Devices.at("Drukarka").DeviceName, "b");
  // Decoding again into the same ConfigFile with devices null empties both the order and the map,
  // so no entry of the earlier decode survives.
  ASSERT_TRUE(file.Decode(R"({"devices": null})").ok());
  EXPECT_TRUE(file.DeviceOrder.empty());
  EXPECT_TRUE(file.Devices.empty());
}

// Valid settings of a serial printer, which need no name resolution.
AgentSettings Valid() {
  // Only these four fields are set. ArchivesFolder stays empty, so the archive name alone
  // satisfies the archive check.
  AgentSettings m;
  m.device.ConnectionType = "serial";
  m.device.ConnectionParams = "COM1,9600,8,N,1,N";
  m.device.ReadProtocol = "printer";
  m.device.ArchiveFile = "a.zip";
  return m;
}

// Each case applies several faults, and only the message of the earliest check is expected. The
// rows therefore give the check order from top to bottom: connection kind, number range, date
// range, both ranges at once, connection parameters, UDP over serial, protocol, missing archive,
// and archive together with folder.
TEST(ValidateSettings, FirstProblemInTheFixedOrderWins) {
  auto bad_kind = [](AgentSettings* m) { m->device.ConnectionType = "usb"; };
  auto bad_numbers = [](AgentSettings* m) {
    m->zakresnum = true;
    m->odnumeru = 9;
    m->donumeru = 5;
  };
  auto bad_dates = [](AgentSettings* m) {
    m->zakresdat = true;
    m->oddaty = "2020-02-01T00:00:00";
    m->dodaty = "2020-01-01T00:00:00";
  };
  auto both_ranges = [](AgentSettings* m) {
    m->zakresnum = true;
    m->odnumeru = 1;
    m->donumeru = 2;
    m->zakresdat = true;
    m->oddaty = "2020-01-01T00:00:00";
    m->dodaty = "2020-02-01T00:00:00";
  };
  // COM1 alone lacks the comma-separated fields that follow the port in Valid().
  auto bad_serial = [](AgentSettings* m) { m->device.ConnectionParams = "COM1"; };
  // udp passes the protocol check by itself; the sixth row shows it refused only together with a
  // serial connection.
  auto udp = [](AgentSettings* m) { m->device.ReadProtocol = "udp"; };
  auto bad_protocol = [](AgentSettings* m) { m->device.ReadProtocol = "ftp"; };
  auto no_archive = [](AgentSettings* m) { m->device.ArchiveFile.clear(); };
  auto folder_too = [](AgentSettings* m) { m->ArchivesFolder = "archiwa"; };
  using Change = std::function<void(AgentSettings*)>;
  struct Case {
    std::vector<Change> changes;
    const char* error;
  } cases[] = {
      {{bad_kind, bad_numbers, bad_serial}, "Niewłaściwy rodzaj połączenia z urządzeniem: usb"},
      {{bad_numbers, bad_dates, bad_serial}, "Niewłaściwy zakres dokumentów: Od=9 Do=5"},
      {{bad_dates, bad_serial, bad_protocol},
       "Data końcowa2020-01-01T00:00:00 musi być późniejsza niż początkowa 2020-02-01T00:00:00"},
      {{both_ranges, bad_serial}, "Jednoczesne filtrowanie po dacie i numerach nie jest obsługiwane"},
      {{bad_serial, udp}, "Niewłaściwe parametry połączenia z urządzeniem: COM1"},
      {{udp, no_archive}, "Połączenie szeregowe jest niewłaściwe w przypadku protokołu UDP"},
      {{bad_protocol, no_archive}, "Niewłaściwy protokół odczytu z urządzenia: ftp"},
      {{no_archive}, "Należy podać nazwę archiwum lub katalog do umieszczenia automatycznie nazywanych archiwów."},
      {{folder_too},
       "Nie można korzystać jednocześnie z nazwy archiwum i katalog do umieszczenia automatycznie nazywanych "
       "archiwów."},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh valid settings, so only its own changes count.
    AgentSettings m = Valid();
    for (const Change& change : c.changes) change(&m);
    CommandLineParameters params;
    Status s = ValidateSettings(m, &params);
    EXPECT_EQ(s.message(), c.error);
  }
}

TEST(ValidateSettings, FillsTheReadoutRecord) {
  // Each protocol name maps to a numeric ConnectionType: printer to 2, Cash to 4. Cash is given in
  // mixed case and is still expected to be accepted.
  struct Case {
    const char* protocol;
    int64_t type;
  } cases[] = {{"printer", 2}, {"Cash", 4}};
  for (const Case& c : cases) {
    AgentSettings m = Valid();
    m.device.ReadProtocol = c.protocol;
    m.device.ConnectionPassword = "tajne";
    m.device.DeviceName = "drukarka";
    m.device.CommDebugEnabled = true;
    m.device.CommLogFile = "kom.log";
    m.zakresnum = true;
    m.odnumeru = 3;
    // A range whose start equals its end (3 to 3) passes the number-range check.
    m.donumeru = 3;
    CommandLineParameters params;
    ASSERT_TRUE(ValidateSettings(m, &params).ok()) << c.protocol;
    const ReadoutParams& r = params.Readout;
    EXPECT_EQ(r.ConnectionType, c.type);
    EXPECT_EQ(r.ConnectionParams, "COM1,9600,8,N,1,N");
    EXPECT_EQ(r.ConnectionPassword, "tajne");
    EXPECT_EQ(r.ArchiveFile, "a.zip");
    EXPECT_EQ(r.DeviceName, "drukarka");
    // CommDebugEnabled set to true is expected to arrive as level 2147483647, not as 1.
    EXPECT_EQ(r.CommDebugLevel, 2147483647);
    EXPECT_EQ(r.CommLogFile, "kom.log");
    EXPECT_TRUE(r.RangeNum);
    EXPECT_EQ(r.NumFrom, 3);
    EXPECT_EQ(r.NumTo, 3);
    EXPECT_TRUE(r.NoFM);  // a read range leaves the fiscal memory out
  }
}

}  // namespace
}  // namespace trv
