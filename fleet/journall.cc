/*
 * Runs journfetch for every selected device of a configuration file and reports the results.
 * ParseCommandLine reads the options and the file and picks the entries. It refuses two entries
 * that share one archive, finds journfetch beside journall and fills the CommandLineParameters
 * that RunDevices then uses. RunDevices runs the children through RunFleet with a FleetConsole,
 * turns each ChildEnd into a DeviceOutcome, and prints and logs every device line and the summary.
 * It exits 1 unless every device fetched or had nothing new. mainWrapped joins the two steps
 * through RunProgram.
 */
#include "fleet/journall.h"

#include <set>

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/path-option.h"
#include "common/path-parts.h"
#include "common/setup-logging.h"
#include "fleet/app-versioning.h"
#include "fleet/fleet-console.h"
#include "fleet/fleet-report.h"
#include "fleet/fleet-run.h"
#include "platform/env.h"
#include "program/common-options.h"
#include "program/config-file.h"
#include "program/gelf-hook.h"
#include "program/program-shell.h"

namespace trv::fleet {

namespace {

// Upper bound for -naraz, checked in ParseCommandLine.
constexpr int64_t kMaxAtOnce = 32;

struct Options {
  LoggingOptions logging;  // -logplik, -poziomlogu, -wersja
  std::string plikkonfig, konfiguracje;
  int64_t naraz = 4;
};

// Also used by FleetUsage, which lists the declared options with their defaults.
void Declare(OptionParser* p, Options* o) {
  DeclareLoggingOptions(p, &o->logging,
                        "Plik do zapisu informacji diagnostycznych, jeśli nie podano - plik \"logplik\" z pliku "
                        "konfiguracyjnego, a bez niego ekran");
  p->AddString("plikkonfig", &o->plikkonfig, "",
               "Plik JSON z konfiguracją: odczytywane są wszystkie urządzenia z jego \"devices\"");
  p->AddString("konfiguracje", &o->konfiguracje, "",
               "Wpisy z pliku konfiguracyjnego do odczytu, rozdzielone przecinkami (jeśli nie podano - wszystkie)");
  p->AddInt("naraz", &o->naraz, 4, "Ile urządzeń odczytywać jednocześnie (od 1 do 32)");
}

// The names of -konfiguracje, split at commas.
std::vector<std::string> SplitNames(const std::string& list) {
  // Empty names are kept: "a,,b" gives "a", "", "b", and "a," ends with an empty name, which
  // SelectEntries refuses.
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The entries to read, in the file's order: all, or those -konfiguracje
// names (each of which the file must have).
Status SelectEntries(const Options& o, const ConfigFile& file, std::vector<std::string>* entries) {
  if (o.konfiguracje.empty()) {
    *entries = file.DeviceOrder;
    return Status::OK();
  }
  std::set<std::string> wanted;
  std::vector<std::string> missing;
  for (const std::string& name : SplitNames(o.konfiguracje)) {
    // An empty name is refused at once, before any lookup.
    if (name.empty()) {
      return Status::Error("Niewłaściwa lista wpisów -konfiguracje -> " + o.konfiguracje +
                           " : pusta nazwa wpisu (nazwy rozdziela się pojedynczymi przecinkami)");
    }
    // All unknown names are gathered, so the refusal names them together.
    if (file.Devices.count(name) == 0) {
      missing.push_back(name);
    } else {
      wanted.insert(name);
    }
  }
  if (!missing.empty()) {
    return Status::Error(std::string("Nie znaleziono w pliku konfiguracyjnym ") +
                         (missing.size() == 1 ? "wpisu: " : "wpisów: ") + JoinNames(missing) +
                         " (-konfiguracje; wielkość liter ma znaczenie)");
  }
  entries->clear();
  // The result follows the file's order and holds each entry once: the list "B,A,B" with entries
  // A, B, C gives A, B.
  for (const std::string& name : file.DeviceOrder) {
    if (wanted.count(name) != 0) entries->push_back(name);
  }
  return Status::OK();
}

// Two entries that name one archive file would read two devices into one
// archive: the second would be refused as another device's, or, were it the
// same device twice, only serialised by the lock. Refused before any device
// is contacted.
Status CheckArchivesApart(const std::vector<std::string>& entries, const std::vector<std::string>& archives) {
  Env* env = Env::Default();
  std::vector<std::string> full(archives.size());
  for (size_t i = 0; i < archives.size(); ++i) {
    // An empty archive (automatic names) is not compared with anything.
    if (archives[i].empty()) continue;
    full[i] = archives[i];
    // When the call fails, full[i] keeps the path as given.
    env->AbsolutePath(archives[i], &full[i]).IgnoreError();  // compared as given, then
  }
  for (size_t i = 0; i < archives.size(); ++i) {
    for (size_t j = i + 1; j < archives.size() && !full[i].empty(); ++j) {
      if (full[j].empty()) continue;
      FileId a, b;
      // Two paths count as one file when their absolute paths are equal, or when both files exist
      // and share a FileId. Two spellings of one existing file are caught this way; a missing file
      // is compared by its text only.
      bool same =
          full[i] == full[j] || (env->GetFileId(full[i], &a).ok() && env->GetFileId(full[j], &b).ok() && a == b);
      if (!same) continue;
      // Refuses at the first pair found.
      return Status::Error("Wpisy " + entries[i] + " i " + entries[j] +
                           " pliku konfiguracyjnego wskazują ten sam plik archiwum " + archives[i] +
                           "; każde urządzenie musi mieć własne archiwum. Nie odczytano żadnego urządzenia.");
    }
  }
  return Status::OK();
}

// The journfetch in journall's own folder (with journall's own ending,
// ".exe" on Windows).
Status FindJournfetch(std::string* program) {
  Env* env = Env::Default();
  std::string self;
  Status s = env->ExecutablePath(&self);
  if (!s.ok()) return Status::Error("Nie można ustalić folderu programu journall: " + s.message());
  char sep = env->PathSeparator();
  std::string base = BaseNameOfPath(self, sep);
  // The ending is matched without regard to case, and the base name must be longer than those four
  // characters.
  bool exe = base.size() > 4 && AsciiUpper(base.substr(base.size() - 4)) == ".EXE";
  *program = JoinPath(FolderOfPath(self, sep), exe ? "journfetch.exe" : "journfetch", sep);
  bool is_dir = false;
  // The program must exist and must not be a folder.
  if (!env->Stat(*program, nullptr, &is_dir).ok() || is_dir) {
    return Status::Error("Nie znaleziono programu journfetch: " + *program +
                         " (journall uruchamia go z folderu, w którym sam się znajduje)");
  }
  return Status::OK();
}

// Reads the command line and the configuration file. A refused one is
// reported; out.refusal_code tells its exit code.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params) {
  ParseOutcome out;
  // Refusals up to the selection of entries exit with 2; from the archive check on, with 1.
  out.refusal_code = 2;
  std::string program = args.empty() ? "journall" : args[0];
  OptionParser parser;
  Options o;
  Declare(&parser, &o);
  // A non-negative result ends parsing there, and that code is returned.
  out.exit_code = ParseOptionsOrExit(&parser, args, FleetUsage(program), &o.logging.wersja, FleetBuildInfo());
  if (out.exit_code >= 0) return out;

  // Checks run in order, and only the first problem found is reported.
  std::string problem =
      FirstQuotedPathProblem({{"opcji -plikkonfig", o.plikkonfig}, {"opcji -logplik", o.logging.logplik}});
  if (problem.empty() && !parser.positional().empty()) {
    problem = "Nieoczekiwany argument: " + parser.positional()[0] +
              " (journall przyjmuje tylko opcje; plik konfiguracyjny podaje się opcją -plikkonfig)";
  }
  if (problem.empty() && o.plikkonfig.empty()) {
    problem = "Należy podać plik konfiguracyjny opcją -plikkonfig (journall odczytuje urządzenia z jego \"devices\")";
  }
  if (problem.empty() && (o.naraz < 1 || o.naraz > kMaxAtOnce)) {
    problem = "Niewłaściwa liczba jednoczesnych odczytów -naraz -> " + std::to_string(o.naraz) +
              " dopuszczalne: od 1 do " + std::to_string(kMaxAtOnce);
  }
  ConfigFile file;
  if (problem.empty()) {
    Status s = file.LoadFromFile(o.plikkonfig);
    if (!s.ok()) problem = "Nie można odczytać danych z pliku konfiguracyjnego: " + s.message();
  }
  // The level as given, else the file's, else the default.
  std::string level_name = parser.Given("poziomlogu") || file.LogLevel.empty() ? o.logging.poziomlogu : file.LogLevel;
  uint32_t level = 0;
  if (problem.empty() && !ParseLevelName(level_name, &level)) problem = BadLevelMessage(level_name);
  if (!problem.empty()) {
    Report(problem);
    return out;
  }

  params->ConfigFile = o.plikkonfig;
  params->AtOnce = o.naraz;
  // Likewise, -logplik wins when given; otherwise the file's log file is used.
  params->LogFile = parser.Given("logplik") ? o.logging.logplik : file.LogFile;
  params->LogServer = file.LogServer;
  // Logging is set up before the entries are selected and checked.
  Logger::Get().SetLevel(static_cast<Level>(level));
  SetupLogOutputs(params->LogFile, FleetBuildInfo());

  // A file with no device entries is refused before -konfiguracje is looked at.
  Status s =
      file.DeviceOrder.empty()
          ? Status::Error("Plik konfiguracyjny " + o.plikkonfig + " nie ma żadnego wpisu urządzenia w \"devices\"")
          : SelectEntries(o, file, &params->Entries);
  if (!s.ok()) {
    Report(s.message());
    return out;
  }
  // Archives runs parallel to Entries: index i of one belongs to index i of the other.
  for (const std::string& entry : params->Entries) params->Archives.push_back(file.Devices[entry].ArchiveFile);
  out.refusal_code = 1;
  s = CheckArchivesApart(params->Entries, params->Archives);
  if (s.ok()) s = FindJournfetch(&params->Program);
  if (!s.ok()) {
    Report(s.message());
    return out;
  }
  out.ok = true;
  return out;
}

// Prints and logs the devices' lines and the summary; they reach the log and
// Graylog whatever the level of the other entries. Failed devices are
// logged as errors, interrupted and not started ones as warnings.
void ReportRun(const CommandLineParameters& params, const std::vector<DeviceOutcome>& outcomes,
               const FleetSummary& summary) {
  std::string text = "Wyniki odczytów:\n";
  // All lines are gathered first and written in one call.
  for (const DeviceOutcome& o : outcomes) text += "  " + DeviceLine(o) + "\n";
  text += SummaryLine(summary) + "\n";
  Env::Default()->WriteStdout(text);

  // The Graylog hook is installed only here, after the run, and only when a server is configured.
  if (!params.LogServer.empty()) InstallGelfHook(params.LogServer, "trelvo", "journall");
  Level level = Logger::Get().level();
  // A level below kInfo is raised to kInfo for these entries and restored at the end.
  if (static_cast<int>(level) < static_cast<int>(Level::kInfo)) Logger::Get().SetLevel(Level::kInfo);
  for (const DeviceOutcome& o : outcomes) {
    Level l = o.result == DeviceResult::kFailed                                                 ? Level::kError
              : o.result == DeviceResult::kInterrupted || o.result == DeviceResult::kNotStarted ? Level::kWarning
                                                                                                : Level::kInfo;
    Logger::Get().Log(l, DeviceLine(o), DeviceFields(o));
  }
  LogInfo(SummaryLine(summary), SummaryFields(summary));
  Logger::Get().SetLevel(level);
}

int RunDevices(const CommandLineParameters& params) {
  Env* env = Env::Default();
  int64_t started = env->MonotonicMillis();
  // The console width turns the progress line on or off (0 for none).
  FleetConsole console(env, params.Entries, env->StdoutConsoleColumns());
  FleetRunOptions options;
  options.program = params.Program;
  options.config = params.ConfigFile;
  options.entries = params.Entries;
  options.at_once = static_cast<size_t>(params.AtOnce);
  std::vector<ChildEnd> ends = RunFleet(options, &console);
  // Closed before the report, so the progress line is erased and later lines print plainly.
  console.Close();

  std::vector<DeviceOutcome> outcomes;
  for (size_t i = 0; i < ends.size(); ++i) {
    // ends, Entries and Archives share indices.
    outcomes.push_back(JudgeDevice(params.Entries[i], ends[i], params.Archives[i]));
  }
  // Needs all outcomes at once, since a locked archive is explained by another entry.
  NoteSharedArchives(&outcomes);
  // The time covers the whole run, from before the console was made.
  FleetSummary summary = Summarize(outcomes, env->MonotonicMillis() - started);
  ReportRun(params, outcomes, summary);
  // After a Ctrl-C the interruption is reported once more, after the summary.
  if (Interrupted()) PrintRunFailure(Status::Interrupted(kInterruptedText));
  // Exit 0 only when every device fetched or had nothing new: 3 devices with 2 fetched and 1 with
  // nothing new give 0. One interrupted device gives 1.
  bool all_ok = summary.fetched + summary.nothing_new == summary.devices;
  return all_ok ? 0 : 1;
}

}  // namespace

std::string FleetUsage(const std::string& program_path) {
  OptionParser p;
  Options o;
  Declare(&p, &o);
  std::string name = ProgramBaseName(program_path);
  // The options part is p.Defaults() of the options Declare adds.
  return "\n\nUżycie " + name + ":\n  " + name +
         " -plikkonfig <plik> [-konfiguracje <wpis>,<wpis>...] [-naraz <liczba>]\n\n" + "Parametry:\n" + p.Defaults();
}

int mainWrapped(const std::vector<std::string>& args) {
  CommandLineParameters params;
  // RunProgram gets parsing and running as two steps that share params: ParseCommandLine fills it
  // and RunDevices reads it.
  return RunProgram(
      args, [&] { return ParseCommandLine(args, &params); }, [&] { return RunDevices(params); });
}

}  // namespace trv::fleet
