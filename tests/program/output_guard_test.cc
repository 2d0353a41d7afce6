// The three programs' output files (the log, journcheck's JSON report, the
// agent's protocol log) pointed at an archive: refused before any work, the
// archive left byte for byte, nothing created. Run as the real programs.
#include <gtest/gtest.h>

#include "tests/support/test-util.h"
#include "zip/writer.h"

namespace trv {
namespace {

using testing::FileExists;
using testing::ReadFileBytes;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFileBytes;

// A small archive of one entry.
std::string SmallArchive(const std::string& text) {
  // Builds the archive in memory through a StringSink. It uses EXPECT rather than ASSERT because
  // gtest's ASSERT macros work only in functions returning void.
  std::string bytes;
  zip::StringSink sink(&bytes);
  std::unique_ptr<zip::Writer> w = zip::NewWriter(&sink);
  auto entry = w->Create("dokument.txt");
  EXPECT_TRUE(entry.ok());
  if (entry.ok()) {
    EXPECT_TRUE((*entry)->Write(text.data(), text.size()).ok());
  }
  EXPECT_TRUE(w->Close().ok());
  return bytes;
}

// SetUp makes three small archives with different contents: two side by side, and one inside
// folder_, the folder the -katalog cases check.
class OutputGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.File("archiwa");
    ASSERT_TRUE(Env::Default()->CreateDir(folder_).ok());
    archive_ = dir_.File("ARCHIWUM.zip");
    other_ = dir_.File("INNE.zip");
    // in_folder_ is built with the Env's separator, so it matches the path the program prints in
    // the second test.
    in_folder_ = folder_ + Env::Default()->PathSeparator() + "ABC123.zip";
    WriteFileBytes(archive_, SmallArchive("pierwsze archiwum"));
    WriteFileBytes(other_, SmallArchive("drugie archiwum"));
    WriteFileBytes(in_folder_, SmallArchive("archiwum w katalogu"));
  }

  // The agent's arguments up to the archive: a device nobody serves, never
  // reached by a refused run.
  static std::vector<std::string> Agent(std::vector<std::string> rest) {
    std::vector<std::string> args = {"-rodzaj", "IP", "-parametry", "localhost:9"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  TempDir dir_;
  std::string folder_, archive_, other_, in_folder_;
};

// Each case runs a real program with an output option pointed at an archive, at an archive the run
// would make, or at a *.ZIP name inside a folder it checks. It expects the exit code, a telling
// phrase on standard output, no sign that work began, and the guarded file unchanged in both
// existence and bytes.
TEST_F(OutputGuardTest, AnOutputFileIsNeverAnArchive) {
  const std::string missing_target = dir_.File("NOWE.zip");
  const std::string new_in_folder = folder_ + Env::Default()->PathSeparator() + "dziennik.ZIP";
  const std::string config = dir_.File("konfiguracja.json");
  // The configuration names the archive with forward slashes because a backslash inside a JSON
  // string starts an escape.
  std::string json_path = archive_;
  for (char& c : json_path) {
    if (c == '\\') c = '/';
  }
  // logplik points at archive_ while the device's archive is archive_ followed by "2", so the
  // refusal concerns an existing archive other than the run's own.
  WriteFileBytes(config, "{\"logplik\": \"" + json_path +
                             "\", \"devices\": {\"kasa\": {\"rodzaj\": \"IP\", "
                             "\"parametry\": \"localhost:9\", \"archiwum\": \"" +
                             json_path + "2\"}}}");
  // Shared phrases, matched by usage: kZip for any archive, kOwn for the archive this run works
  // on, and kFolder for a file inside an archives folder.
  const char kZip[] = "jest archiwum ZIP";
  const char kOwn[] = "jest archiwum, na którym pracuje to uruchomienie";
  const char kFolder[] = "leży w katalogu archiwów";
  // journcheck refuses with exit code 2, journrezip and journfetch with 1. The missing_target and
  // new_in_folder cases also show that refusal creates nothing, and dziennik.ZIP shows that an
  // upper-case extension counts too.
  struct Case {
    const char* label;
    const char* program;
    std::vector<std::string> args;
    int exit_code;
    std::string says;
    std::string untouched;  // left byte for byte, or never made when missing before
  } cases[] = {
      {"journcheck -json given an archive in place of the report",
       "journcheck",
       {"-json", archive_, other_},
       2,
       "opcji -json (" + archive_ + ") " + kZip,
       archive_},
      {"journcheck -html given an archive in place of the page",
       "journcheck",
       {"-html", archive_, other_},
       2,
       "opcji -html (" + archive_ + ") " + kZip,
       archive_},
      {"journcheck -logplik at an archive", "journcheck", {"-logplik", archive_, other_}, 2, kZip, archive_},
      {"journcheck -logplik at the archive it checks", "journcheck", {"-logplik", other_, other_}, 2, kOwn, other_},
      {"journcheck -json at a rescue's new archive",
       "journcheck",
       {"-json", missing_target, "-odzyskaj", archive_, missing_target},
       2,
       kOwn,
       missing_target},
      {"journcheck -logplik at a *.ZIP of the folder checked",
       "journcheck",
       {"-katalog", folder_, "-logplik", new_in_folder},
       2,
       kFolder,
       new_in_folder},
      {"journrezip -logplik at an archive",
       "journrezip",
       {"-logplik", archive_, other_, missing_target},
       1,
       kZip,
       archive_},
      {"journrezip -logplik at its new archive",
       "journrezip",
       {"-logplik", missing_target, other_, missing_target},
       1,
       kOwn,
       missing_target},
      {"journfetch -logplik at its archive", "journfetch", Agent({"-archiwum", archive_, "-logplik", archive_}), 1,
       kOwn, archive_},
      {"journfetch -logplik at its archive to be made", "journfetch",
       Agent({"-archiwum", missing_target, "-logplik", missing_target}), 1, kOwn, missing_target},
      {"journfetch -logplik at another archive", "journfetch", Agent({"-archiwum", missing_target, "-logplik", other_}),
       1, kZip, other_},
      {"journfetch -logkomplik at an archive", "journfetch",
       Agent({"-archiwum", missing_target, "-logkom", "-logkomplik", archive_}), 1, "opcji -logkomplik", archive_},
      {"journfetch -logplik at a *.ZIP of its archives folder", "journfetch",
       Agent({"-katalog", folder_, "-logplik", new_in_folder}), 1, kFolder, new_in_folder},
      {"journfetch logplik of the configuration file at an archive",
       "journfetch",
       {"-plikkonfig", config, "-konfiguracja", "kasa"},
       1,
       "pliku konfiguracyjnym jako \"logplik\"",
       archive_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // existed and before are taken ahead of the run, so a file the run would create, delete or
    // change is caught either way.
    bool existed = FileExists(c.untouched);
    std::string before = ReadFileBytes(c.untouched);
    ProcessResult r = RunProgram(c.program, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Błąd wykonania"), std::string::npos) << "refused before any work: " << r.out;
    EXPECT_EQ(FileExists(c.untouched), existed);
    EXPECT_TRUE(ReadFileBytes(c.untouched) == before);
  }
}

// A log file and a report that are no archives are written as before.
TEST_F(OutputGuardTest, AnOutputFileBesideTheArchivesIsWritten) {
  const std::string log = dir_.File("journcheck.log"), report = dir_.File("raport.json");
  // The old line is 58 bytes, so a log that still holds it and exceeds 60 bytes shows the run
  // appended instead of replacing it.
  WriteFileBytes(log, "time=\"2026-01-01T00:00:00+01:00\" level=info msg=poprzedni\n");
  // The test's archives hold no device.json: damaged, exit code 1, but checked.
  ProcessResult r = RunProgram("journcheck", {"-logplik", log, "-json", report, "-katalog", folder_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // in_folder_ appears as damaged, so -katalog did reach the folder's archives.
  EXPECT_NE(r.out.find(in_folder_ + ": USZKODZONE"), std::string::npos) << r.out;
  EXPECT_NE(ReadFileBytes(log).find("msg=poprzedni\n"), std::string::npos);
  EXPECT_GT(ReadFileBytes(log).size(), 60u);
  // An rfind from position 0 is a starts-with test: the report must begin with {.
  EXPECT_EQ(ReadFileBytes(report).rfind("{", 0), 0u);
}

}  // namespace
}  // namespace trv
