#include "check/journcheck.h"

#include <algorithm>

#include "agent/gelf-hook.h"
#include "check/app-versioning.h"
#include "check/archive-check.h"
#include "check/check-report.h"
#include "check/salvage.h"
#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/pending-target.h"
#include "common/setup-logging.h"
#include "platform/env.h"
#include "program/common-options.h"
#include "program/program-shell.h"

namespace trv::check {

namespace {

struct Options {
  LoggingOptions logging;  // -logplik, -poziomlogu, -wersja
  std::string katalog, json, graylog;
  bool odzyskaj = false, nadpisz = false;
};

void Declare(OptionParser* p, Options* o) {
  DeclareLoggingOptions(p, &o->logging);
  p->AddString("katalog", &o->katalog, "", "Katalog archiwów - sprawdza każdy plik *.zip w nim");
  p->AddString("json", &o->json, "", "Plik, do którego zapisać raport sprawdzenia w formacie JSON");
  p->AddString("graylog", &o->graylog, "", "Adres serwera Graylog (host:port), do którego wysłać podsumowanie");
  p->AddBool("odzyskaj", &o->odzyskaj, "Odzyskuje całe wpisy uszkodzonego archiwum do nowego archiwum");
  p->AddBool("nadpisz", &o->nadpisz, "Nadpisz archiwum docelowe jeśli istnieje");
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

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params) {
  ParseOutcome out;
  std::string program = args.empty() ? "journcheck" : args[0];
  OptionParser parser;
  Options o;
  Declare(&parser, &o);
  out.exit_code = ParseOptionsOrExit(&parser, args, CheckUsage(program), &o.logging.wersja, CheckBuildInfo());
  if (out.exit_code >= 0) return out;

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
  params->LogServer = o.graylog;
  params->Rescue = o.odzyskaj;
  params->Overwrite = o.nadpisz;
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

int RunRescue(const CommandLineParameters& params) {
  Env* env = Env::Default();
  const std::string& source = params.Archives[0];
  const std::string& target = params.Archives[1];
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

// Writes the JSON report through a temporary file renamed into place.
Status WriteJson(const std::string& path, const std::string& text) {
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

int RunCheck(const CommandLineParameters& params) {
  Env* env = Env::Default();
  int64_t started = env->MonotonicMillis();
  std::vector<std::string> paths;
  std::vector<bool> automatic;
  for (const std::string& a : params.Archives) {
    paths.push_back(a);
    automatic.push_back(false);
  }
  if (!params.Folder.empty()) {
    std::vector<std::string> names;
    Status s = env->ListDir(params.Folder, &names);
    if (!s.ok()) {
      Report("Nie można odczytać katalogu archiwów -> " + params.Folder + " : " + s.message());
      return 1;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string path = JoinPath(params.Folder, n);
      bool is_dir = false;
      if (!HasZipSuffix(n) || !env->Stat(path, nullptr, &is_dir).ok() || is_dir) continue;
      paths.push_back(path);
      automatic.push_back(true);
    }
  }

  std::vector<ArchiveCheck> checks(paths.size());
  CheckSummary summary;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (Interrupted()) {
      PrintRunFailure(Status::Interrupted(kInterruptedText));
      return 1;
    }
    CheckOptions options;
    options.automatic_name = automatic[i];
    CheckArchive(paths[i], options, &checks[i]);
    env->WriteStdout(ArchiveLine(checks[i]));
    AddToSummary(checks[i], &summary);
  }
  summary.millis = env->MonotonicMillis() - started;
  std::string line = SummaryLine(summary);
  env->WriteStdout(line);

  // The summary reaches Graylog whatever the level of the other entries.
  if (!params.LogServer.empty()) InstallGelfHook(params.LogServer, "trelvo", "journcheck");
  Level level = Logger::Get().level();
  if (static_cast<int>(level) < static_cast<int>(Level::kInfo)) Logger::Get().SetLevel(Level::kInfo);
  LogInfo(line.substr(0, line.size() - 1), SummaryFields(summary));
  Logger::Get().SetLevel(level);

  int code = summary.intact == summary.archives ? 0 : 1;
  if (!params.JsonFile.empty()) {
    Status s = WriteJson(params.JsonFile, ReportJson(checks, summary));
    if (!s.ok()) {
      Report("Nie można zapisać raportu JSON -> " + params.JsonFile + " : " + s.message());
      code = 1;
    }
  }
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
  return RunProgram(
      args, [&] { return ParseCommandLine(args, &params); },
      [&] { return params.Rescue ? RunRescue(params) : RunCheck(params); });
}

}  // namespace trv::check
