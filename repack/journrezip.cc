/*
 * Parses journrezip's command line and runs one archive copy with the result. ParseCommandLine
 * declares the logging options plus -nadpisz and -postep. It checks the paths for a stray quote
 * and keeps the log file out of the archives, then sets the log level and opens logging. Only
 * after that are the two names validated. mainWrapped hands the filled CommandLineParameters to
 * the copy and turns its Status into exit code 0 or 1.
 */
#include "repack/journrezip.h"

#include "common/logger.h"
#include "common/optparse.h"
#include "common/output-guard.h"
#include "common/path-option.h"
#include "common/setup-logging.h"
#include "platform/env.h"
#include "program/common-options.h"
#include "program/program-shell.h"
#include "repack/app-versioning.h"

namespace trv::repack {

namespace {

struct Options {
  LoggingOptions logging;  // -logplik, -poziomlogu, -wersja
  bool nadpisz = false, postep = false;
};

// Both the parser and RepackUsage declare through here, so the usage listing shows exactly the
// options and defaults that are parsed.
void Declare(OptionParser* p, Options* o) {
  DeclareLoggingOptions(p, &o->logging);
  p->AddBool("nadpisz", &o->nadpisz, "Nadpisz archiwum docelowe jeśli istnieje");
  p->AddBool("postep", &o->postep, "Wyświetlaj postęp");
}

// A path that holds a quote took in what followed it on a cmd.exe line.
Status CheckPaths(const Options& o, const std::vector<std::string>& given) {
  // The log path is always checked. The names are labelled by position and checked only as far as
  // they were given, so a wrong count is still screened here before ValidateNames reports it.
  std::vector<std::pair<std::string, std::string>> paths = {{"opcji -logplik", o.logging.logplik}};
  if (given.size() > 0) paths.emplace_back("nazwie archiwum źródłowego", given[0]);
  if (given.size() > 1) paths.emplace_back("nazwie archiwum docelowego", given[1]);
  std::string problem = FirstQuotedPathProblem(paths);
  return problem.empty() ? Status::OK() : Status::Error(problem);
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
  // Equal texts match even when neither file exists. Otherwise both identities must be readable,
  // so a target that does not exist yet never matches.
  if (a == b) return true;
  Env* env = Env::Default();
  FileId ia, ib;
  return env->GetFileId(a, &ia).ok() && env->GetFileId(b, &ib).ok() && ia == ib;
}

Status ValidateNames(const std::vector<std::string>& names, CommandLineParameters* params) {
  if (names.size() != 2) return Status::Error("Niewłaściwa ilość nazw plików archiwów - oczekiwano 2 - żródło cel");
  params->SourceArchive = names[0];
  params->TargetArchive = names[1];
  // Never copy a file onto itself.
  if (SameFile(params->SourceArchive, params->TargetArchive)) {
    return Status::Error("Nazwy archiwum docelowego i źródłowego muszą być różne");
  }
  return Status::OK();
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLineParameters* params) {
  ParseOutcome out;
  std::string program = args.empty() ? "journrezip" : args[0];

  // Options (a rejected command line ends the run with the usage listing);
  // version.
  OptionParser parser;
  Options o;
  Declare(&parser, &o);
  // A value of 0 or more means the version was printed or the line was rejected; it is returned
  // untouched.
  out.exit_code = ParseOptionsOrExit(&parser, args, RepackUsage(program), &o.logging.wersja, RepackBuildInfo());
  if (out.exit_code >= 0) return out;
  Status s = CheckPaths(o, parser.positional());
  // The log is never written into an archive.
  if (s.ok()) s = GuardOutputFile("opcji -logplik", o.logging.logplik, ArchiveScope{parser.positional(), {}});
  // On each reported problem out.ok stays false and exit_code stays negative.
  if (!s.ok()) {
    Report(s.message());
    return out;
  }

  // Log file and level, then logging.
  params->LogFile = o.logging.logplik;
  uint32_t level = 0;
  if (!ParseLevelName(o.logging.poziomlogu, &level)) {
    Report(BadLevelMessage(o.logging.poziomlogu));
    return out;
  }
  params->LogLevel = level;
  // The level is set before SetupLogging, so the start marker and version line already pass
  // through it.
  Logger::Get().SetLevel(static_cast<Level>(level));
  SetupLogging(*params);

  // The two names.
  params->Overwrite = o.nadpisz;
  params->Progress = o.postep;
  s = ValidateNames(parser.positional(), params);
  if (!s.ok()) {
    Report(s.message());
    return out;
  }
  out.ok = true;
  return out;
}

int mainWrapped(const std::vector<std::string>& args, const CopyArchive& copy) {
  CommandLineParameters params;
  // params is filled by the parse lambda and read by the copy lambda, so the copy relies on a
  // successful parse having run first.
  return RunProgram(
      args, [&] { return ParseCommandLine(args, &params); },
      [&] {
        Status s = copy(params.SourceArchive, params.TargetArchive, params.Overwrite, params.Progress);
        if (s.ok()) return 0;
        PrintRunFailure(s);
        return 1;
      });
}

}  // namespace trv::repack
