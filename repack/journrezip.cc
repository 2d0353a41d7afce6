#include "repack/journrezip.h"

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "common/optparse.h"
#include "common/path-option.h"
#include "common/setup-logging.h"
#include "platform/env.h"
#include "programs/program-shell.h"
#include "repack/app-versioning.h"

namespace trv::repack {

namespace {

struct Options {
  std::string logplik, poziomlogu;
  bool wersja = false, nadpisz = false, postep = false;
};

void Declare(OptionParser* p, Options* o) {
  p->AddString("logplik", &o->logplik, "",
               "Plik do zapisu informacji diagnostycznych, jeśli nie podano - ekran");
  p->AddString("poziomlogu", &o->poziomlogu, "WARN",
               "Poziom szczegółowości informacji diagnostycznej (ERROR,WARN,INFO,DEBUG,TRACE)");
  p->AddBool("wersja", &o->wersja, "Wyświetla wersję aplikacji i kończy pracę");
  p->AddBool("nadpisz", &o->nadpisz, "Nadpisz archiwum docelowe jeśli istnieje");
  p->AddBool("postep", &o->postep, "Wyświetlaj postęp");
}

}  // namespace

std::string RepackUsage(const std::string& program_path) {
  OptionParser p;
  Options o;
  Declare(&p, &o);
  std::string name = ProgramBaseName(program_path);
  return "\n\nUżycie " + name + ":\n  " + name + " <opcje> <źródło> <cel>\n\nParametry:\n" + p.Defaults();
}

void SetupLogging(const CommandLineParameters& params) { SetupLogOutputs(params.LogFile, RepackBuildInfo()); }

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  Env* env = Env::Default();
  FileId ia, ib;
  return env->GetFileId(a, &ia).ok() && env->GetFileId(b, &ib).ok() && ia == ib;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params) {
  Env* env = Env::Default();
  ParseOutcome out;
  std::string program = args.empty() ? "journrezip" : args[0];

  // 1-2. Options (a rejected command line ends the run with the usage
  // listing); version.
  OptionParser parser;
  Options o;
  Declare(&parser, &o);
  out.exit_code = ParseOptionsOrExit(&parser, args, RepackUsage(program), &o.wersja, RepackBuildInfo());
  if (out.exit_code >= 0) return out;

  // A path that holds a quote took in what followed it on a cmd.exe line.
  const std::vector<std::string>& given = parser.positional();
  std::vector<std::pair<std::string, std::string>> paths = {{"opcji -logplik", o.logplik}};
  if (given.size() > 0) paths.emplace_back("nazwie archiwum źródłowego", given[0]);
  if (given.size() > 1) paths.emplace_back("nazwie archiwum docelowego", given[1]);
  for (const auto& [what, value] : paths) {
    std::string problem = QuotedPathProblem(what, value);
    if (!problem.empty()) {
      Report(problem);
      return out;
    }
  }

  // 3-5. Log file and level, then logging.
  params->LogFile = o.logplik;
  uint32_t level = 0;
  if (!ParseLevelName(o.poziomlogu, &level)) {
    Report("Niewłaściwy poziom informacji diagnostycznych -> " + o.poziomlogu +
           " dopuszczalne: ERROR,WARN,INFO,DEBUG,TRACE");
    return out;
  }
  params->LogLevel = level;
  Logger::Get().SetLevel(static_cast<Level>(level));
  SetupLogging(*params);

  // 6-7. The two names.
  const std::vector<std::string>& names = parser.positional();
  if (names.size() != 2) {
    Report("Niewłaściwa ilość nazw plików archiwów - oczekiwano 2 - żródło cel");
    return out;
  }
  params->SourceArchive = names[0];
  params->TargetArchive = names[1];
  params->Overwrite = o.nadpisz;
  params->Progress = o.postep;

  // 8. Never copy a file onto itself.
  if (SameFile(params->SourceArchive, params->TargetArchive)) {
    Report("Nazwy archiwum docelowego i źródłowego muszą być różne");
    return out;
  }
  out.ok = true;
  return out;
}

int mainWrapped(const std::vector<std::string>& args, const CopyArchive& copy) {
  Env* env = Env::Default();
  createCtrlCHandler();
  CommandLineParameters params;
  ParseOutcome parsed = ParseCommandLine(args, &params);
  if (parsed.exit_code >= 0) env->Exit(parsed.exit_code);
  if (!parsed.ok) return 1;

  LogCommandLine(args);

  Status s = copy(params.SourceArchive, params.TargetArchive, params.Overwrite, params.Progress);
  if (!s.ok()) {
    PrintRunFailure(s);
    return 1;
  }
  return 0;
}

}  // namespace trv::repack
