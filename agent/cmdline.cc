#include "agent/cmdline.h"

#include "agent/app-versioning.h"
#include "agent/config-file.h"
#include "agent/setup-logging.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/path-option.h"
#include "common/setup-logging.h"
#include "platform/env.h"
#include "programs/program-shell.h"

namespace trv {

namespace {

// The device settings of a run, from the command line or a configuration entry.
struct DeviceSettings {
  std::string kind;
  std::string params;
  std::string password;
  std::string protocol;
  std::string archive;
  std::string name;
  bool comm_debug = false;
  std::string comm_log;
  bool no_fm = false;
};

struct Options {
  std::string rodzaj, parametry, logkomplik, logplik, poziomlogu, protokol, archiwum, katalog, nazwa, graylog,
      plikkonfig, konfiguracja, oddaty, dodaty;
  bool logkom = false, wersja = false, bezfm = false, zakresnum = false, zakresdat = false;
  int64_t odnumeru = 0, donumeru = 0;
};

void Declare(OptionParser* p, Options* o) {
  p->AddString("rodzaj", &o->rodzaj, "SERIAL", "Rodzaj połączenia: SERIAL lub IP");
  p->AddString("parametry", &o->parametry, "COM1,9600,8,N,1,N", "Parametry połączenia");
  p->AddString("logkomplik", &o->logkomplik, "", "Plik do zapisu informacji diagnostycznych komunikacji");
  p->AddBool("logkom", &o->logkom, "Włącz informacje diagnostyczne komunikacji po protokole");
  p->AddString("logplik", &o->logplik, "",
               "Plik do zapisu informacji diagnostycznych, jeśli nie podano - ekran");
  p->AddString("poziomlogu", &o->poziomlogu, "WARN",
               "Poziom szczegółowości informacji diagnostycznej (ERROR,WARN,INFO,DEBUG,TRACE)");
  p->AddString("protokol", &o->protokol, "UDP", "Protokół odczytu [UDP,PRINTER,CASH]");
  p->AddString("archiwum", &o->archiwum, "",
               "Nazwa pliku archiwum wraz ze ścieżką jesli nie korzysta się z automatycznego nazewnictwa "
               "plików (opcja katalog)");
  p->AddString("katalog", &o->katalog, "",
               "Katalog, w którym zostaną umieszczone pliki odczytu (automatycznie nazwane numerami "
               "unikatowymi urządzeń)");
  p->AddString("nazwa", &o->nazwa, "",
               "Nazwa urządzenia umieszczana w pliku opisu odczytywanym przez TRELVO ZAPIR (zapisywana "
               "tylko wyedy, gdy archiwum zostanie w wyniku odczytu uaktualnione)");
  p->AddBool("wersja", &o->wersja, "Wyświetla wersję aplikacji i kończy pracę");
  p->AddString("graylog", &o->graylog, "", "Adres serwera Graylog");
  p->AddString("plikkonfig", &o->plikkonfig, "", "Plik JSON z konfiguracją");
  p->AddString("konfiguracja", &o->konfiguracja, "", "Wpis z pliku konfiguracyjnego do użycia");
  p->AddBool("bezfm", &o->bezfm, "Pomiń odczyt pamięci fiskalnej");
  p->AddBool("zakresnum", &o->zakresnum, "Odczytaj dokumenty z zakresu numerów");
  p->AddInt("odnumeru", &o->odnumeru, 0, "Czytaj od numeru");
  p->AddInt("donumeru", &o->donumeru, 0, "Czytaj do numeru");
  p->AddBool("zakresdat", &o->zakresdat, "Odczytaj w zakresie dat");
  p->AddString("oddaty", &o->oddaty, "", "Data początkowa zakresu w formacie 2019-01-01T00:00:00");
  p->AddString("dodaty", &o->dodaty, "", "Data końcowa zakresu w formacie 2019-01-01T00:00:00");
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
  if (zero && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xff) return false;                        // multicast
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
  if (!t.ok()) {
    Report(std::string(label) + value + " błąd: " + t.status().message());
    return t.status();
  }
  *out = t.value();
  return Status::OK();
}

}  // namespace

std::string AgentUsage(const std::string& program_path) {
  OptionParser p;
  Options o;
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
         lit(&i, ",") && one_of(&i, "NEO") && lit(&i, ",") && one_of(&i, "12") && lit(&i, ",") &&
         one_of(&i, "HRSN") && i == s.size();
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

ReadoutParams MakeReadoutParams(const CommandLineParameters& p) {
  ReadoutParams r;
  r.ConnectionType = p.DeviceProtocol;
  r.ConnectionParams = p.PortParams;
  r.ConnectionPassword = p.CommPassword;
  r.ArchiveFile = p.Archive;
  r.ArchivesFolder = p.ArchiveFolder;
  r.DeviceName = p.DeviceComment;
  r.CommDebugLevel = p.CommDebugLevel;
  r.CommLogFile = p.CommDebugPath;
  r.NoFM = p.NoFM;
  r.RangeNum = p.RangeNum;
  r.NumFrom = p.NumFrom;
  r.NumTo = p.NumTo;
  r.RangeDate = p.RangeDate;
  r.DateFrom = p.DateFrom;
  r.DateTo = p.DateTo;
  return r;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params) {
  Env* env = Env::Default();
  ParseOutcome out;
  std::string program = args.empty() ? "journfetch" : args[0];

  // 1-2. Options; version.
  OptionParser parser;
  Options o;
  Declare(&parser, &o);
  out.exit_code = ParseOptionsOrExit(&parser, args, AgentUsage(program), &o.wersja, AgentBuildInfo());
  if (out.exit_code >= 0) return out;

  // A path that holds a quote took in what followed it on a cmd.exe line;
  // nothing of the run can be trusted.
  const std::pair<const char*, const std::string*> paths[] = {{"logkomplik", &o.logkomplik},
                                                              {"logplik", &o.logplik},
                                                              {"archiwum", &o.archiwum},
                                                              {"katalog", &o.katalog},
                                                              {"plikkonfig", &o.plikkonfig}};
  for (const auto& [name, value] : paths) {
    std::string problem = QuotedPathProblem(std::string("opcji -") + name, *value);
    if (!problem.empty()) {
      Report(problem);
      return out;
    }
  }

  // 3-5. Configuration file or command line.
  ConfigFile cfg;
  cfg.LogLevel = o.poziomlogu;
  DeviceSettings dev;
  if (!o.plikkonfig.empty()) {
    if (o.konfiguracja.empty()) {
      Report("Używając pliku konfiguracyjnego należy podać nazwę wpisu -konfiguracja");
      return out;
    }
    Status s = cfg.LoadFromFile(o.plikkonfig);
    if (!s.ok()) {
      Report("Nie można odczytać danych z pliku konfiguracyjnego: " + s.message());
      return out;
    }
    auto it = cfg.Devices.find(o.konfiguracja);
    if (it == cfg.Devices.end()) {
      Report("Nie znaleziono podanego wpisu w pliku konfiguracyjnym");
      return out;
    }
    Report("Użyto konfiguracji: " + o.konfiguracja);
    const ConfigFileItem& e = it->second;
    dev = DeviceSettings{e.ConnectionType, e.ConnectionParams, e.ConnectionPassword, e.ReadProtocol,
                         e.ArchiveFile,    e.DeviceName,       e.CommDebugEnabled,   e.CommLogFile,
                         e.NoFM};
  } else {
    dev = DeviceSettings{o.rodzaj, o.parametry, "", o.protokol, o.archiwum, o.nazwa, o.logkom, o.logkomplik,
                         o.bezfm};
    cfg.LogServer = o.graylog;
    cfg.ArchivesFolder = o.katalog;
    cfg.LogFile = o.logplik;
    cfg.LogLevel = o.poziomlogu;
  }

  // 6. Level.
  uint32_t level = 0;
  if (!ParseLevelName(cfg.LogLevel, &level)) {
    Report("Niewłaściwy poziom informacji diagnostycznych -> " + cfg.LogLevel +
           " dopuszczalne: ERROR,WARN,INFO,DEBUG,TRACE");
    return out;
  }

  // 7. Logging.
  params->LogLevel = level;
  params->LogServer = cfg.LogServer;
  params->LogFile = cfg.LogFile;
  Logger::Get().SetLevel(static_cast<Level>(level));
  SetupLogging(*params);

  // 8-10. Diagnostics, connection kind, parameters.
  params->CommDebugPath = dev.comm_log;
  params->CommDebugLevel = dev.comm_debug ? 2147483647 : 0;
  std::string kind = AsciiUpper(dev.kind);
  bool ip_kind = kind == "IP";
  if (!ip_kind && kind != "SERIAL") {
    Report("Niewłaściwy rodzaj połączenia z urządzeniem: " + dev.kind);
    return out;
  }
  params->PortParams = dev.params;
  params->NoFM = dev.no_fm;
  params->CommPassword = dev.password;

  // 11. Number range.
  if (o.zakresnum) {
    if (o.odnumeru == 0 || o.donumeru == 0 || o.donumeru < o.odnumeru) {
      Report("Niewłaściwy zakres dokumentów: Od=" + std::to_string(o.odnumeru) +
             " Do=" + std::to_string(o.donumeru));
      return out;
    }
    params->RangeNum = true;
    params->NumFrom = o.odnumeru;
    params->NumTo = o.donumeru;
  }

  // 12. Date range.
  if (o.zakresdat) {
    TimePoint from, to;
    if (!ReadRangeDate(o.oddaty, "Niewłaściwa data początkowa", &from).ok()) return out;
    if (!ReadRangeDate(o.dodaty, "Niewłaściwa data końcowa", &to).ok()) return out;
    if (!to.After(from)) {
      Report("Data końcowa" + o.dodaty + " musi być późniejsza niż początkowa " + o.oddaty);
      return out;
    }
    params->RangeDate = true;
    params->DateFrom = from;
    params->DateTo = to;
  }

  // 13-14. Ranges.
  if (params->RangeDate && params->RangeNum) {
    Report("Jednoczesne filtrowanie po dacie i numerach nie jest obsługiwane");
    return out;
  }
  if (params->RangeDate || params->RangeNum) {
    if (!params->NoFM) {
      const char* text = "Ograniczenie zakresu odczytu wymusza automatyczne wyłączenie odczytu pamięci fiskalnej";
      LogInfo(text);
      env->WriteStdout(std::string(text) + "\n");
    }
    params->NoFM = true;
  }

  // 15. Connection parameters.
  if (ip_kind) {
    std::string given = params->PortParams;
    Status s = CheckIpParams(&params->PortParams);
    if (!s.ok()) {
      Report("Niewłaściwy adres IP/nazwa hosta lub port: " + given + " " + s.message());
      return out;
    }
  } else if (!SerialParamsValid(params->PortParams)) {
    Report("Niewłaściwe parametry połączenia z urządzeniem: " + params->PortParams);
    return out;
  }

  // 16-17. Protocol.
  std::string protocol = AsciiUpper(dev.protocol);
  if (!ip_kind && protocol == "UDP") {
    Report("Połączenie szeregowe jest niewłaściwe w przypadku protokołu UDP");
    return out;
  }
  if (protocol == "UDP") {
    params->DeviceProtocol = 3;
  } else if (protocol == "CASH") {
    params->DeviceProtocol = 4;
  } else if (protocol == "PRINTER") {
    params->DeviceProtocol = 2;
  } else {
    Report("Niewłaściwy protokół odczytu z urządzenia: " + dev.protocol);
    return out;
  }

  // 18-19. Archive.
  params->DeviceComment = dev.name;
  params->Archive = dev.archive;
  params->ArchiveFolder = cfg.ArchivesFolder;
  if (params->Archive.empty() && params->ArchiveFolder.empty()) {
    Report("Należy podać nazwę archiwum lub katalog do umieszczenia automatycznie nazywanych archiwów.");
    return out;
  }
  if (!params->Archive.empty() && !params->ArchiveFolder.empty()) {
    Report("Nie można korzystać jednocześnie z nazwy archiwum i katalog do umieszczenia automatycznie "
           "nazywanych archiwów.");
    return out;
  }
  // A folder given as the archive would fail only after the whole device
  // listing, as a bare "access denied".
  bool is_dir = false;
  if (!params->Archive.empty() && env->Stat(params->Archive, nullptr, &is_dir).ok() && is_dir) {
    Report("Podana nazwa archiwum " + params->Archive +
           " wskazuje katalog, a nie plik archiwum. Katalog na automatycznie nazywane archiwa podaje się opcją "
           "-katalog (w pliku konfiguracyjnym: \"katalog\"), a nazwę pliku archiwum opcją -archiwum.");
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace trv
