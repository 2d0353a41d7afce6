#include "agent/cmdline.h"

#include "agent/app-versioning.h"
#include "program/config-file.h"
#include "agent/setup-logging.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/output-guard.h"
#include "common/path-option.h"
#include "common/setup-logging.h"
#include "platform/env.h"
#include "program/program-shell.h"

namespace trv {

namespace {

void Declare(OptionParser* p, AgentOptions* o) {
  ConfigFileItem* d = &o->device;
  p->AddString("rodzaj", &d->ConnectionType, "SERIAL", "Rodzaj połączenia: SERIAL lub IP");
  p->AddString("parametry", &d->ConnectionParams, "COM1,9600,8,N,1,N", "Parametry połączenia");
  p->AddString("logkomplik", &d->CommLogFile, "", "Plik do zapisu informacji diagnostycznych komunikacji");
  p->AddBool("logkom", &d->CommDebugEnabled, "Włącz informacje diagnostyczne komunikacji po protokole");
  DeclareLoggingOptions(p, &o->logging);
  p->AddString("protokol", &d->ReadProtocol, "UDP", "Protokół odczytu [UDP,PRINTER,CASH]");
  p->AddString("archiwum", &d->ArchiveFile, "",
               "Nazwa pliku archiwum wraz ze ścieżką jesli nie korzysta się z automatycznego nazewnictwa "
               "plików (opcja katalog)");
  p->AddString("katalog", &o->katalog, "",
               "Katalog, w którym zostaną umieszczone pliki odczytu (automatycznie nazwane numerami "
               "unikatowymi urządzeń)");
  p->AddString("nazwa", &d->DeviceName, "",
               "Nazwa urządzenia umieszczana w pliku opisu odczytywanym przez TRELVO ZAPIR (zapisywana "
               "tylko wyedy, gdy archiwum zostanie w wyniku odczytu uaktualnione)");
  p->AddString("graylog", &o->graylog, "", "Adres serwera Graylog");
  p->AddString("plikkonfig", &o->plikkonfig, "", "Plik JSON z konfiguracją");
  p->AddString("konfiguracja", &o->konfiguracja, "", "Wpis z pliku konfiguracyjnego do użycia");
  p->AddBool("bezfm", &d->NoFM, "Pomiń odczyt pamięci fiskalnej");
  p->AddBool("zakresnum", &o->zakresnum, "Odczytaj dokumenty z zakresu numerów");
  p->AddInt("odnumeru", &o->odnumeru, 0, "Czytaj od numeru");
  p->AddInt("donumeru", &o->donumeru, 0, "Czytaj do numeru");
  p->AddBool("zakresdat", &o->zakresdat, "Odczytaj w zakresie dat");
  p->AddString("oddaty", &o->oddaty, "", "Data początkowa zakresu w formacie 2019-01-01T00:00:00");
  p->AddString("dodaty", &o->dodaty, "", "Data końcowa zakresu w formacie 2019-01-01T00:00:00");
}

// A path that holds a quote took in what followed it on a cmd.exe line;
// nothing of the run can be trusted.
Status CheckPathOptions(const AgentOptions& o) {
  std::string problem = FirstQuotedPathProblem({{"opcji -logkomplik", o.device.CommLogFile},
                                                {"opcji -logplik", o.logging.logplik},
                                                {"opcji -archiwum", o.device.ArchiveFile},
                                                {"opcji -katalog", o.katalog},
                                                {"opcji -plikkonfig", o.plikkonfig}});
  return problem.empty() ? Status::OK() : Status::Error(problem);
}

// Reads the configuration file named by -plikkonfig into *file and finds
// the entry named by -konfiguracja (*entry stays null without a file).
Status ReadConfiguration(const AgentOptions& o, ConfigFile* file, const ConfigFileItem** entry) {
  *entry = nullptr;
  if (o.plikkonfig.empty()) return Status::OK();
  if (o.konfiguracja.empty()) {
    return Status::Error("Używając pliku konfiguracyjnego należy podać nazwę wpisu -konfiguracja");
  }
  file->LogLevel = o.logging.poziomlogu;
  Status s = file->LoadFromFile(o.plikkonfig);
  if (!s.ok()) return Status::Error("Nie można odczytać danych z pliku konfiguracyjnego: " + s.message());
  auto it = file->Devices.find(o.konfiguracja);
  if (it == file->Devices.end()) return Status::Error("Nie znaleziono podanego wpisu w pliku konfiguracyjnym");
  *entry = &it->second;
  return Status::OK();
}

bool IsGlobalUnicast(const IpAddress& a) {
  const uint8_t* b = a.bytes;
  bool v4 = !a.v6;
  uint8_t v4b[4];
  if (a.v6) {
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    mapped = mapped && b[10] == 0xff && b[11] == 0xff;
    if (mapped) {
      v4 = true;
      for (int i = 0; i < 4; ++i) v4b[i] = b[12 + i];
      b = v4b;
    }
  }
  if (v4) {
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 127) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  if (zero && (b[15] == 0 || b[15] == 1)) return false;     // :: and ::1
  if (b[0] == 0xff) return false;                           // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

// Turns an IPv4-mapped IPv6 address (::ffff:a.b.c.d) into the IPv4 one;
// false for any other IPv6 address.
bool MappedIpv4(IpAddress* a) {
  for (int i = 0; i < 10; ++i) {
    if (a->bytes[i] != 0) return false;
  }
  if (a->bytes[10] != 0xff || a->bytes[11] != 0xff) return false;
  IpAddress v4;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = a->bytes[12 + i];
  *a = v4;
  return true;
}

// Host and port in the usual host:port form; an unsplittable text is all host.
void SplitParams(const std::string& text, std::string* host, std::string* port) {
  *host = text;
  port->clear();
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':' &&
        text.find(']', close + 1) == std::string::npos && text.find('[', 1) == std::string::npos) {
      *host = text.substr(1, close - 1);
      *port = text.substr(close + 2);
    }
    return;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || text.find(':') != colon) return;
  if (text.find('[') != std::string::npos || text.find(']') != std::string::npos) return;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
}

Status ReadRangeDate(const std::string& value, const char* label, TimePoint* out) {
  Result<TimePoint> t = ParseClockTextUTC(value);
  if (!t.ok()) return Status::Error(std::string(label) + value + " błąd: " + t.status().message());
  *out = t.value();
  return Status::OK();
}

}  // namespace

std::string AgentUsage(const std::string& program_path) {
  OptionParser p;
  AgentOptions o;
  Declare(&p, &o);
  return "\n\nUżycie " + ProgramBaseName(program_path) + ":\n\n\nParametry:\n" + p.Defaults();
}

bool SerialParamsValid(const std::string& s) {
  size_t i = 0;
  // Device-namespace prefixes: two backslashes, any one character, a backslash.
  while (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == '\\') {
    size_t j = i + 2;
    if (j >= s.size() || s[j] == '\n') return false;
    unsigned char c = static_cast<unsigned char>(s[j]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    j += len;
    if (j >= s.size() || s[j] != '\\') return false;
    i = j + 1;
  }
  auto digits = [&](size_t* k) {
    size_t start = *k;
    while (*k < s.size() && s[*k] >= '0' && s[*k] <= '9') ++*k;
    return *k > start;
  };
  auto one_of = [&](size_t* k, const char* set) {
    if (*k >= s.size() || std::string(set).find(s[*k]) == std::string::npos) return false;
    ++*k;
    return true;
  };
  auto lit = [&](size_t* k, const char* text) {
    size_t n = std::string(text).size();
    if (s.compare(*k, n, text) != 0) return false;
    *k += n;
    return true;
  };
  return lit(&i, "COM") && digits(&i) && lit(&i, ",") && digits(&i) && lit(&i, ",") && one_of(&i, "78") &&
         lit(&i, ",") && one_of(&i, "NEO") && lit(&i, ",") && one_of(&i, "12") && lit(&i, ",") && one_of(&i, "HRSN") &&
         i == s.size();
}

Status CheckIpParams(std::string* params) {
  std::string host, port;
  SplitParams(*params, &host, &port);
  Env* env = Env::Default();
  IpAddress addr;
  if (env->ParseIpLiteral(host, &addr)) {
    if (!IsGlobalUnicast(addr)) return Status::Error("Adres IP nie jest unicast");
  } else {
    std::vector<IpAddress> addrs;
    Status s = env->Resolve(host, &addrs);
    if (!s.ok()) return s;
    addr = addrs[0];
    for (const auto& a : addrs) {
      if (!a.v6) {
        addr = a;
        break;
      }
    }
    LogInfo("Używam adresu IP: " + addr.ToString());
  }
  // The transports and the archive's description take host and port apart
  // at a colon: an IPv6 address can't pass through them, so it is refused
  // here. An IPv4 address written the IPv6 way goes on as IPv4.
  if (addr.v6 && !MappedIpv4(&addr)) return Status::Error(kIpv6Refused);
  *params = addr.ToString() + (port.empty() ? "" : ":" + port);
  return Status::OK();
}

// The log files are never written into an archive of the readout, nor
// into any other archive.
Status GuardLogFiles(const AgentSettings& m, bool from_file) {
  ArchiveScope scope{{m.device.ArchiveFile}, {m.ArchivesFolder}};
  Status s = GuardOutputFile(from_file ? "pliku konfiguracyjnym jako \"logplik\"" : "opcji -logplik", m.LogFile, scope);
  if (!s.ok()) return s;
  return GuardOutputFile(from_file ? "pliku konfiguracyjnym jako \"logkomplik\"" : "opcji -logkomplik",
                         m.device.CommLogFile, scope);
}

AgentSettings MergeSettings(const AgentOptions& o, const ConfigFile* file, const ConfigFileItem* entry) {
  AgentSettings m;
  if (file != nullptr && entry != nullptr) {
    m.device = *entry;
    m.LogServer = file->LogServer;
    m.ArchivesFolder = file->ArchivesFolder;
    m.LogFile = file->LogFile;
    m.LogLevel = file->LogLevel;
  } else {
    m.device = o.device;
    m.LogServer = o.graylog;
    m.ArchivesFolder = o.katalog;
    m.LogFile = o.logging.logplik;
    m.LogLevel = o.logging.poziomlogu;
  }
  m.zakresnum = o.zakresnum;
  m.odnumeru = o.odnumeru;
  m.donumeru = o.donumeru;
  m.zakresdat = o.zakresdat;
  m.oddaty = o.oddaty;
  m.dodaty = o.dodaty;
  return m;
}

Status ValidateSettings(const AgentSettings& m, CommandLineParameters* params) {
  Env* env = Env::Default();
  const ConfigFileItem& dev = m.device;
  ReadoutParams& r = params->Readout;

  // Diagnostics, connection kind, parameters.
  r.CommLogFile = dev.CommLogFile;
  r.CommDebugLevel = dev.CommDebugEnabled ? 2147483647 : 0;
  std::string kind = AsciiUpper(dev.ConnectionType);
  bool ip_kind = kind == "IP";
  if (!ip_kind && kind != "SERIAL")
    return Status::Error("Niewłaściwy rodzaj połączenia z urządzeniem: " + dev.ConnectionType);
  r.ConnectionParams = dev.ConnectionParams;
  r.NoFM = dev.NoFM;
  r.ConnectionPassword = dev.ConnectionPassword;

  // Number range.
  if (m.zakresnum) {
    if (m.odnumeru == 0 || m.donumeru == 0 || m.donumeru < m.odnumeru) {
      return Status::Error("Niewłaściwy zakres dokumentów: Od=" + std::to_string(m.odnumeru) +
                           " Do=" + std::to_string(m.donumeru));
    }
    r.RangeNum = true;
    r.NumFrom = m.odnumeru;
    r.NumTo = m.donumeru;
  }

  // Date range.
  if (m.zakresdat) {
    TimePoint from, to;
    Status s = ReadRangeDate(m.oddaty, "Niewłaściwa data początkowa", &from);
    if (s.ok()) s = ReadRangeDate(m.dodaty, "Niewłaściwa data końcowa", &to);
    if (!s.ok()) return s;
    if (!to.After(from)) {
      return Status::Error("Data końcowa" + m.dodaty + " musi być późniejsza niż początkowa " + m.oddaty);
    }
    r.RangeDate = true;
    r.DateFrom = from;
    r.DateTo = to;
  }

  // Ranges.
  if (r.RangeDate && r.RangeNum)
    return Status::Error("Jednoczesne filtrowanie po dacie i numerach nie jest obsługiwane");
  if (r.RangeDate || r.RangeNum) {
    if (!r.NoFM) {
      const char* text = "Ograniczenie zakresu odczytu wymusza automatyczne wyłączenie odczytu pamięci fiskalnej";
      LogInfo(text);
      env->WriteStdout(std::string(text) + "\n");
    }
    r.NoFM = true;
  }

  // Connection parameters.
  if (ip_kind) {
    std::string given = r.ConnectionParams;
    Status s = CheckIpParams(&r.ConnectionParams);
    if (!s.ok()) return Status::Error("Niewłaściwy adres IP/nazwa hosta lub port: " + given + " " + s.message());
  } else if (!SerialParamsValid(r.ConnectionParams)) {
    return Status::Error("Niewłaściwe parametry połączenia z urządzeniem: " + r.ConnectionParams);
  }

  // Protocol.
  std::string protocol = AsciiUpper(dev.ReadProtocol);
  if (!ip_kind && protocol == "UDP")
    return Status::Error("Połączenie szeregowe jest niewłaściwe w przypadku protokołu UDP");
  if (protocol == "UDP") {
    r.ConnectionType = 3;
  } else if (protocol == "CASH") {
    r.ConnectionType = 4;
  } else if (protocol == "PRINTER") {
    r.ConnectionType = 2;
  } else {
    return Status::Error("Niewłaściwy protokół odczytu z urządzenia: " + dev.ReadProtocol);
  }

  // Archive.
  r.DeviceName = dev.DeviceName;
  r.ArchiveFile = dev.ArchiveFile;
  r.ArchivesFolder = m.ArchivesFolder;
  if (r.ArchiveFile.empty() && r.ArchivesFolder.empty()) {
    return Status::Error("Należy podać nazwę archiwum lub katalog do umieszczenia automatycznie nazywanych archiwów.");
  }
  if (!r.ArchiveFile.empty() && !r.ArchivesFolder.empty()) {
    return Status::Error(
        "Nie można korzystać jednocześnie z nazwy archiwum i katalog do umieszczenia automatycznie "
        "nazywanych archiwów.");
  }
  // A folder given as the archive would fail only after the whole device
  // listing, as a bare "access denied".
  bool is_dir = false;
  if (!r.ArchiveFile.empty() && env->Stat(r.ArchiveFile, nullptr, &is_dir).ok() && is_dir) {
    return Status::Error("Podana nazwa archiwum " + r.ArchiveFile +
                         " wskazuje katalog, a nie plik archiwum. Katalog na automatycznie nazywane archiwa podaje "
                         "się opcją -katalog (w pliku konfiguracyjnym: \"katalog\"), a nazwę pliku archiwum opcją "
                         "-archiwum.");
  }
  return Status::OK();
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params) {
  ParseOutcome out;
  std::string program = args.empty() ? "journfetch" : args[0];

  // Options; version.
  OptionParser parser;
  AgentOptions o;
  Declare(&parser, &o);
  out.exit_code = ParseOptionsOrExit(&parser, args, AgentUsage(program), &o.logging.wersja, AgentBuildInfo());
  if (out.exit_code >= 0) return out;

  // Paths, then the configuration file or the command line.
  ConfigFile file;
  const ConfigFileItem* entry = nullptr;
  Status s = CheckPathOptions(o);
  if (s.ok()) s = ReadConfiguration(o, &file, &entry);
  if (!s.ok()) {
    Report(s.message());
    return out;
  }
  if (entry != nullptr) Report("Użyto konfiguracji: " + o.konfiguracja);
  AgentSettings settings = MergeSettings(o, entry != nullptr ? &file : nullptr, entry);
  s = GuardLogFiles(settings, entry != nullptr);
  if (!s.ok()) {
    Report(s.message());
    return out;
  }

  // Level, then logging.
  uint32_t level = 0;
  if (!ParseLevelName(settings.LogLevel, &level)) {
    Report(BadLevelMessage(settings.LogLevel));
    return out;
  }
  params->LogLevel = level;
  params->LogServer = settings.LogServer;
  params->LogFile = settings.LogFile;
  Logger::Get().SetLevel(static_cast<Level>(level));
  SetupLogging(*params);

  // The rest of the settings.
  s = ValidateSettings(settings, params);
  if (!s.ok()) {
    Report(s.message());
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace trv
