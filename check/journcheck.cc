#include "check/journcheck.h"

#include <algorithm>

#include "check/app-versioning.h"
#include "check/archive-check.h"
#include "check/check-report.h"
#include "check/html-report.h"
#include "check/leftovers.h"
#include "check/salvage.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/output-guard.h"
#include "common/path-option.h"
#include "common/pending-target.h"
#include "common/setup-logging.h"
#include "platform/env.h"
#include "program/common-options.h"
#include "program/gelf-hook.h"
#include "program/program-shell.h"

namespace trv::check {

namespace {

struct Options {
  LoggingOptions logging;  // -logplik, -poziomlogu, -wersja
  std::string katalog, json, html, graylog;
  bool odzyskaj = false, nadpisz = false;
  int64_t maxwiek = 0;
};

void Declare(OptionParser* p, Options* o) {
  DeclareLoggingOptions(p, &o->logging);
  p->AddString("katalog", &o->katalog, "", "Katalog archiwów - sprawdzany jest każdy plik *.zip w tym katalogu");
  p->AddString("json", &o->json, "", "Plik, do którego zapisać raport sprawdzenia w formacie JSON");
  p->AddString("html", &o->html, "",
               "Plik, do którego zapisać raport sprawdzenia jako stronę HTML (do otwarcia w przeglądarce i wydruku)");
  p->AddString("graylog", &o->graylog, "",
               "Adres serwera Graylog (host:port), do którego wysłać wynik każdego archiwum i podsumowanie");
  p->AddBool("odzyskaj", &o->odzyskaj, "Odzyskuje całe wpisy uszkodzonego archiwum do nowego archiwum");
  p->AddBool("nadpisz", &o->nadpisz, "Nadpisz archiwum docelowe, jeśli istnieje");
  p->AddInt("maxwiek", &o->maxwiek, 0,
            "Archiwum, którego najnowszy dokument dziennika jest starszy niż tyle dni, jest nieaktualne");
}

bool HasZipSuffix(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = AsciiUpper(name.substr(name.size() - 4));
  return ext == ".ZIP";
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  char sep = Env::Default()->PathSeparator();
  if (folder.empty()) return name;
  char last = folder.back();
  if (last == '/' || last == sep) return folder + name;
  return folder + sep + name;
}

// A path that holds a quote took in what followed it on a cmd.exe line.
std::string QuotedPaths(const Options& o, const std::vector<std::string>& given) {
  std::vector<std::pair<std::string, std::string>> paths = {{"opcji -logplik", o.logging.logplik},
                                                            {"opcji -katalog", o.katalog},
                                                            {"opcji -json", o.json},
                                                            {"opcji -html", o.html}};
  for (size_t i = 0; i < given.size(); ++i) {
    const char* what = !o.odzyskaj ? "nazwie archiwum"
                       : i == 0    ? "nazwie archiwum źródłowego"
                                   : "nazwie archiwum docelowego";
    paths.emplace_back(what, given[i]);
  }
  return FirstQuotedPathProblem(paths);
}

// Reads the command line. A refused one is reported and leaves `ok` false
// with no exit code: mainWrapped ends such a run with 2.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params) {
  ParseOutcome out;
  std::string program = args.empty() ? "journcheck" : args[0];
  OptionParser parser;
  Options o;
  Declare(&parser, &o);
  out.exit_code = ParseOptionsOrExit(&parser, args, CheckUsage(program), &o.logging.wersja, CheckBuildInfo());
  if (out.exit_code >= 0) return out;
  std::string quoted = QuotedPaths(o, parser.positional());
  if (!quoted.empty()) {
    Report(quoted);
    return out;
  }
  // The log and the report are never written into an archive.
  ArchiveScope scope{parser.positional(), {o.katalog}};
  Status guarded = GuardOutputFile("opcji -logplik", o.logging.logplik, scope);
  if (guarded.ok()) guarded = GuardOutputFile("opcji -json", o.json, scope);
  if (guarded.ok()) guarded = GuardOutputFile("opcji -html", o.html, scope);
  if (!guarded.ok()) {
    Report(guarded.message());
    return out;
  }

  params->LogFile = o.logging.logplik;
  uint32_t level = 0;
  if (!ParseLevelName(o.logging.poziomlogu, &level)) {
    Report(BadLevelMessage(o.logging.poziomlogu));
    return out;
  }
  Logger::Get().SetLevel(static_cast<Level>(level));
  SetupLogOutputs(params->LogFile, CheckBuildInfo());

  params->Archives = parser.positional();
  params->Folder = o.katalog;
  params->JsonFile = o.json;
  params->HtmlFile = o.html;
  params->LogServer = o.graylog;
  params->Rescue = o.odzyskaj;
  params->Overwrite = o.nadpisz;
  if (parser.Given("maxwiek")) {
    if (o.maxwiek < 0) {
      Report("Niewłaściwa liczba dni -maxwiek -> " + std::to_string(o.maxwiek) + " dopuszczalne: 0 lub więcej");
      out.exit_code = 2;
      return out;
    }
    params->MaxAgeDays = o.maxwiek;
  }
  if (params->Rescue) {
    if (params->Archives.size() != 2 || !params->Folder.empty()) {
      Report("Niewłaściwa ilość nazw plików archiwów - oczekiwano 2 - uszkodzone nowe");
      return out;
    }
    Env* env = Env::Default();
    FileId a, b;
    if (params->Archives[0] == params->Archives[1] ||
        (env->GetFileId(params->Archives[0], &a).ok() && env->GetFileId(params->Archives[1], &b).ok() && a == b)) {
      Report("Nazwy archiwum docelowego i źródłowego muszą być różne");
      return out;
    }
  } else if (params->Archives.empty() && params->Folder.empty()) {
    Report("Nie podano archiwów do sprawdzenia - podaj nazwy plików lub -katalog");
    return out;
  }
  out.ok = true;
  return out;
}

// Why the file at `path` must not be opened as an archive, or "" when it
// may be (a regular file, or one whose opening will tell what is wrong).
// A pipe or a device could keep the run waiting for ever.
std::string NotAnArchiveFile(const std::string& path) {
  PathKind kind = PathKind::kRegular;
  std::string target;
  if (!Env::Default()->GetPathKind(path, &kind, &target).ok()) return "";
  switch (kind) {
    case PathKind::kRegular:
      break;
    case PathKind::kDirectory:
      return "to jest katalog, nie plik archiwum";
    case PathKind::kOther:
      return "to nie jest zwykły plik (potok, urządzenie lub gniazdo); pominięto go bez otwierania";
    case PathKind::kDanglingLink:
      return "dowiązanie symboliczne do pliku, którego nie ma" + (target.empty() ? "" : " (" + target + ")");
  }
  return "";
}

int RunRescue(const CommandLineParameters& params) {
  Env* env = Env::Default();
  const std::string& source = params.Archives[0];
  const std::string& target = params.Archives[1];
  std::string refused = NotAnArchiveFile(source);
  if (!refused.empty()) {
    LogError("Nie można odzyskać wpisów archiwum", {{"archive", source}, {"error", refused}});
    PrintRunFailure(Status::Error(source + ": " + refused));
    return 1;
  }
  env->WriteStdout("Odzyskuję wpisy archiwum " + source + "\n");
  SalvageReport r;
  Status s = SalvageArchive(source, target, params.Overwrite, &r);
  if (!s.ok()) {
    PrintRunFailure(s);
    return 1;
  }
  env->WriteStdout("Odzyskano wpisów: " + std::to_string(r.rescued) + ", utracono: " + std::to_string(r.lost) +
                   ", pominięto starszych kopii: " + std::to_string(r.superseded) + "\n");
  if (r.unconfirmed > 0) {
    env->WriteStdout(
        "Wpisów zapisanych w folderze " + std::string(kUnconfirmedFolder) +
        " (niepotwierdzonych przez katalog centralny ani układ archiwum albo o nazwie nie do zapisania): " +
        std::to_string(r.unconfirmed) + "\n");
  }
  if (!r.older_kept.empty()) {
    std::string lines =
        "Zachowano starsze kopie wpisów, których najnowsze kopie utracono (timestamps.json ich nie "
        "obejmuje, następny odczyt pobierze je ponownie): " +
        std::to_string(r.older_kept.size()) + "\n";
    for (const std::string& name : r.older_kept) lines += "  " + name + "\n";
    env->WriteStdout(lines);
  }
  env->WriteStdout("Zapisano archiwum " + target + "\n");
  return 0;
}

// Writes a report file (the JSON report, the page) through a temporary file
// renamed into place. The one place where a report's path is examined
// before anything is written to it.
Status WriteReportFile(const std::string& path, const std::string& text) {
  bool exists = false;
  Status s = CheckTarget(path, true, &exists);
  if (!s.ok()) return s;
  PendingTarget pending(path);
  s = pending.Create();
  if (s.ok()) s = pending.file()->Write(text.data(), text.size());
  if (s.ok()) s = pending.Finish();
  if (s.ok()) s = pending.Replace();
  return s;
}

// An archive to check: its path, and whether it lies in the -katalog folder.
struct Candidate {
  std::string path;
  bool automatic = false;
};

// Adds the *.zip files of the -katalog folder to `todo` in byte order, and
// to `problems` what the folder itself shows: a name listed more than once
// (a fault of the file system or the network share), no archive at all (a
// scheduled check pointed at the wrong folder). Folders named *.zip are
// passed over.
Status ListFolder(const std::string& folder, std::vector<Candidate>* todo, std::vector<std::string>* problems) {
  std::vector<std::string> names;
  Status s = Env::Default()->ListDir(folder, &names);
  if (!s.ok()) return s;
  std::sort(names.begin(), names.end());
  size_t found = 0;
  for (size_t i = 0; i < names.size();) {
    size_t same = 1;
    while (i + same < names.size() && names[i + same] == names[i]) ++same;
    const std::string& name = names[i];
    i += same;
    if (!HasZipSuffix(name)) continue;
    std::string path = JoinPath(folder, name);
    PathKind kind = PathKind::kRegular;
    if (Env::Default()->GetPathKind(path, &kind, nullptr).ok() && kind == PathKind::kDirectory) continue;
    if (same > 1) {
      problems->push_back("Katalog archiwów " + folder + " podaje nazwę " + name + " " + std::to_string(same) +
                          " razy (błąd systemu plików lub udziału sieciowego); archiwum sprawdzono raz");
    }
    ++found;
    todo->push_back({path, true});
  }
  if (found == 0) problems->push_back("W katalogu archiwów " + folder + " nie ma żadnego archiwum (pliku *.zip)");
  return Status::OK();
}

// Checks one archive, or refuses a file that is not one, into *c; false
// when the user asked the run to stop meanwhile.
bool CheckCandidate(const Candidate& todo, const CommandLineParameters& params, const TimePoint& now, ArchiveCheck* c) {
  std::string refused = NotAnArchiveFile(todo.path);
  if (!refused.empty()) {
    c->path = todo.path;
    c->verdict = Verdict::kNotChecked;
    c->not_checked = refused;
    LogError("Archiwum niesprawdzone: " + refused, {{"archive", c->path}});
    return true;
  }
  CheckOptions options;
  options.automatic_name = todo.automatic;
  CheckArchive(todo.path, options, c);
  // An interruption ends the check of a long archive before its end: its
  // line would tell less than it seems.
  if (Interrupted()) return false;
  JudgeCurrency(now, params.MaxAgeDays, todo.path, &c->journal);
  return true;
}

// Prints the summary line. The folder's problems, each archive's message
// and the summary reach Graylog whatever the level of the other entries;
// the summary is logged in any case.
void ReportRun(const CommandLineParameters& params, const std::vector<ArchiveCheck>& checks,
               const std::vector<std::string>& problems, const CheckSummary& summary) {
  Env* env = Env::Default();
  bool graylog = !params.LogServer.empty();
  if (graylog) InstallGelfHook(params.LogServer, "trelvo", "journcheck");
  for (const std::string& p : problems) Report(p);
  std::string line = SummaryLine(summary);
  env->WriteStdout(line);
  Level level = Logger::Get().level();
  if (static_cast<int>(level) < static_cast<int>(Level::kInfo)) Logger::Get().SetLevel(Level::kInfo);
  if (graylog) {
    for (const ArchiveCheck& c : checks) {
      std::string text = ArchiveLine(c);
      LogInfo(text.substr(0, text.size() - 1), ArchiveFields(c));
    }
  }
  LogInfo(line.substr(0, line.size() - 1), SummaryFields(summary));
  Logger::Get().SetLevel(level);
}

// Writes the page when one was asked for; false, with the failure's line
// printed, when it cannot be written.
bool WritePage(const CommandLineParameters& params, const PageInput& page) {
  if (params.HtmlFile.empty()) return true;
  Status s = WriteReportFile(params.HtmlFile, HtmlPage(page));
  if (s.ok()) return true;
  Report("Nie można zapisać raportu HTML -> " + params.HtmlFile + " : " + s.message());
  return false;
}

int RunCheck(const CommandLineParameters& params) {
  Env* env = Env::Default();
  int64_t started = env->MonotonicMillis();
  const TimePoint now = TimePoint::Now();  // every archive's age on one clock reading
  std::vector<Candidate> todo;
  std::vector<std::string> problems;
  for (const std::string& a : params.Archives) todo.push_back({a, false});
  if (!params.Folder.empty()) {
    Status s = ListFolder(params.Folder, &todo, &problems);
    if (!s.ok()) {
      // The page says so rather than keep an earlier run's news.
      std::string problem = "Nie można odczytać katalogu archiwów -> " + params.Folder + " : " + s.message();
      Report(problem);
      problems.push_back(problem);
      std::vector<ArchiveCheck> none;
      std::vector<Leftover> no_leftovers;
      CheckSummary summary;
      summary.max_age_days = params.MaxAgeDays;
      WritePage(params, {params.Folder, now, false, &none, &problems, &no_leftovers, &summary});
      return 1;
    }
  }

  std::vector<ArchiveCheck> checks(todo.size());
  CheckSummary summary;
  summary.max_age_days = params.MaxAgeDays;
  bool attention = false;       // a file left beside the archives calls for a technician
  std::vector<Leftover> stray;  // files left in the folder without their archive
  for (size_t i = 0; i < todo.size(); ++i) {
    if (Interrupted()) {
      PrintRunFailure(Status::Interrupted(kInterruptedText));
      return 1;
    }
    ArchiveCheck& c = checks[i];
    if (!CheckCandidate(todo[i], params, now, &c)) {
      PrintRunFailure(Status::Interrupted(kInterruptedText));
      return 1;
    }
    env->WriteStdout(ArchiveLine(c));
    AddToSummary(c, &summary);
    attention = attention || c.needs_attention;
  }
  // What other runs left in the folder for archives that are not there.
  if (!params.Folder.empty()) {
    for (const Leftover& l : LeftoversWithoutArchive(params.Folder)) {
      LogWarning("Pozostałość w katalogu archiwów", {{"filename", l.path}, {"archive", l.archive}});
      env->WriteStdout(LeftoverLine(l));
      attention = attention || LeftoverNeedsAttention(l, false);
      stray.push_back(l);
    }
  }
  summary.millis = env->MonotonicMillis() - started;
  ReportRun(params, checks, problems, summary);

  int code = summary.intact == summary.archives && summary.stale == 0 && problems.empty() && !attention ? 0 : 1;
  bool all_well = code == 0;
  if (!params.JsonFile.empty()) {
    Status s = WriteReportFile(params.JsonFile, ReportJson(checks, problems, summary));
    if (!s.ok()) {
      Report("Nie można zapisać raportu JSON -> " + params.JsonFile + " : " + s.message());
      code = 1;
    }
  }
  if (!WritePage(params, {params.Folder, now, all_well, &checks, &problems, &stray, &summary})) code = 1;
  return code;
}

}  // namespace

std::string CheckUsage(const std::string& program_path) {
  OptionParser p;
  Options o;
  Declare(&p, &o);
  std::string name = ProgramBaseName(program_path);
  return "\n\nUżycie " + name + ":\n  " + name + " <opcje> <archiwum>...\n  " + name +
         " <opcje> -katalog <katalog>\n  " + name + " <opcje> -odzyskaj <uszkodzone> <nowe>\n\nParametry:\n" +
         p.Defaults();
}

int mainWrapped(const std::vector<std::string>& args) {
  CommandLineParameters params;
  bool refused = false;
  int code = RunProgram(
      args,
      [&] {
        ParseOutcome parsed = ParseCommandLine(args, &params);
        refused = !parsed.ok && parsed.exit_code < 0;
        return parsed;
      },
      [&] { return params.Rescue ? RunRescue(params) : RunCheck(params); });
  // Every refused command line ends as the option parser's refusals do.
  return refused ? 2 : code;
}

}  // namespace trv::check
