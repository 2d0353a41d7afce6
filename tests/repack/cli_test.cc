// journrezip started as a real program: its command line, usage listing,
// version, reports and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/repack/repack_test_util.h"

namespace trv::repack {
namespace {

using trv::testing::OnWindows;
using trv::testing::ReadFileBytes;
using trv::testing::RunProgram;
using trv::testing::TempDir;
using trv::testing::WriteFileBytes;

// Printed on standard output when the positional arguments are not exactly two. Parsing stops at
// the first name, so later options count as names. For example, {src, t.zip, "-nadpisz"} gives
// three names, and {"-postep", src, t.zip, "-poziomlogu", "INFO"} gives four.
const char kCountMessage[] = "Niewłaściwa ilość nazw plików archiwów - oczekiwano 2 - żródło cel\n";
// Printed when source and target are one file. The later tests show that different spellings,
// links and letter case on Windows lead here too, not only equal strings.
const char kSameMessage[] = "Nazwy archiwum docelowego i źródłowego muszą być różne\n";

// Expected on standard error after any parser line. The name differs by platform, and the text
// opens with two empty lines.
std::string Usage() {
  std::string name = OnWindows() ? "journrezip.exe" : "journrezip";
  return "\n\nUżycie " + name + ":\n  " + name +
         " <opcje> <źródło> <cel>\n\n"
         "Parametry:\n"
         "  -logplik string\n"
         "    \tPlik do zapisu informacji diagnostycznych, jeśli nie podano - ekran\n"
         "  -nadpisz\n"
         "    \tNadpisz archiwum docelowe jeśli istnieje\n"
         "  -postep\n"
         "    \tWyświetlaj postęp\n"
         "  -poziomlogu string\n"
         "    \tPoziom szczegółowości informacji diagnostycznej (ERROR,WARN,INFO,DEBUG,TRACE) (default \"WARN\")\n"
         "  -wersja\n"
         "    \tWyświetla wersję aplikacji i kończy pracę\n";
}

// Every case exits with 2 and prints nothing on standard output. Help flags give the bare usage,
// while parse errors put one line first. "-wersja -katalog x" shows that the whole line is parsed
// before -wersja acts.
TEST(RepackCli, UsageListingOnHelpAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // the parser's own line; empty for help
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help", "a.zip", "b.zip"}, ""},
      {{"-nieznana", "a.zip", "b.zip"}, "nieznana opcja: -nieznana\n"},
      {{"-wersja", "-katalog", "x"}, "nieznana opcja: -katalog\n"},
      {{"-logplik"}, "opcja wymaga wartości: -logplik\n"},
      {{"-nadpisz=może", "a.zip", "b.zip"}, "niewłaściwa wartość \"może\" opcji -nadpisz: oczekiwano true lub false\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProgram("journrezip", c.args);
    // Each case has at least one argument, so args[0] exists as a failure label.
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.first_line + Usage()) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

// The second line carries an invalid level "bzdura" and a stray name "a", yet still prints the
// version and exits with 0. So -wersja is handled before the level check and the name count.
// "--wersja=true" shows that two dashes and an explicit value are accepted.
TEST(RepackCli, VersionLineWithTheToolsOwnConstants) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-wersja"}, std::vector<std::string>{"-poziomlogu", "bzdura", "--wersja=true", "a"}}) {
    ProcessResult r = RunProgram("journrezip", args);
    EXPECT_EQ(r.exit_code, 0);
    // regex_match must cover the whole output, so it is exactly one line on standard output. The
    // branch and the "-N-gHEX" commit suffix may vary.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Wersja: 3\\.1\\.0\\.3, Git: heads/[^ ]+-[0-9]+-g[0-9a-f]+, "
                                                   "Data:2019-11-02_18:19, Platforma:x64\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Command lines rejected after parsing: the report on standard output (and
// as an error log line on standard error), exit code 1, nothing on disk.
TEST(RepackCli, RejectedCommandLines) {
  TempDir dir;
  std::string src = dir.File("src.zip");
  // The source is a valid archive, so every refusal below comes from the command line, not from
  // reading it.
  const std::string archive = testing::NewArchive({{"a.txt", "abc", 1500000000}});
  WriteFileBytes(src, archive);
  std::string log = dir.File("rezip.log");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, kCountMessage},
      {{"-nadpisz", "-postep"}, kCountMessage},
      {{src}, kCountMessage},
      {{src, dir.File("t.zip"), dir.File("u.zip")}, kCountMessage},
      {{src, dir.File("t.zip"), "-nadpisz"}, kCountMessage},
      {{"-postep", src, dir.File("t.zip"), "-poziomlogu", "INFO"}, kCountMessage},
      {{src, src}, kSameMessage},
      {{"-nadpisz", dir.File("brak.zip"), dir.File("brak.zip")}, kSameMessage},
      {{"-poziomlogu", "verbose", "-logplik", log, src, dir.File("t.zip")},
       "Niewłaściwy poziom informacji diagnostycznych -> verbose dopuszczalne: ERROR,WARN,INFO,DEBUG,TRACE\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // The working directory is dir, so any stray target, temporary or log file would land there
    // and fail the FolderNames check.
    ProcessResult r = RunProgram("journrezip", c.args, dir.path());
    EXPECT_EQ(r.exit_code, 1) << label;
    EXPECT_EQ(r.out, c.out) << label;
    // The same report also appears as an error log line. In the last case -logplik names a file,
    // but the bad level is found before the log opens, so the line goes to standard error and no
    // rezip.log is made.
    EXPECT_NE(r.err.find("level=error msg="), std::string::npos) << label << r.err;
    EXPECT_EQ(testing::FolderNames(dir.path()), std::vector<std::string>{"src.zip"}) << label;
    EXPECT_EQ(ReadFileBytes(src), archive);
  }
}

TEST(RepackCli, PathWithAQuoteIsRefusedWithAHint) {
  TempDir dir;
  std::string src = dir.File("src.zip");
  WriteFileBytes(src, testing::NewArchive({{"a.txt", "abc", 1500000000}}));
  // The hint follows the quoted path in every case below, telling how a trailing backslash inside
  // quotes swallows the rest of the line.
  const std::string hint =
      " - ścieżka w cudzysłowie kończy się ukośnikiem \\, a wiersz poleceń Windows czyta \\\" jako znak cudzysłowu i "
      "dołącza do ścieżki dalsze parametry. Usuń końcowy ukośnik (\"C:\\Archiwa\") albo go podwój "
      "(\"C:\\Archiwa\\\\\")\n";
  const std::string bad = "zawiera znak \", który nie może wystąpić w nazwie pliku: ";
  struct Case {
    std::vector<std::string> args;  // as the C runtime splits the line
    std::string out;
  } cases[] = {
      // journrezip "C:\Archiwa\" D:\kopia.zip
      {{"C:\\Archiwa\" D:\\kopia.zip"},
       "Ścieżka w nazwie archiwum źródłowego " + bad + "C:\\Archiwa\" D:\\kopia.zip" + hint},
      // journrezip src.zip "C:\Archiwa\"
      {{src, "C:\\Archiwa\""}, "Ścieżka w nazwie archiwum docelowego " + bad + "C:\\Archiwa\"" + hint},
      // journrezip -logplik "C:\Archiwa\" src.zip t.zip
      {{"-logplik", "C:\\Archiwa\" src.zip t.zip"},
       "Ścieżka w opcji -logplik " + bad + "C:\\Archiwa\" src.zip t.zip" + hint},
      {{src, "C:\\Archiwa\\\\\""}, "Ścieżka w nazwie archiwum docelowego " + bad + "C:\\Archiwa\\\\\"" + hint},
  };
  // Each case exits with 1 and leaves only src.zip. For -logplik this means the quote check runs
  // before the log file is opened.
  for (const auto& c : cases) {
    ProcessResult r = RunProgram("journrezip", c.args, dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find("level=error msg="), std::string::npos) << r.err;
    EXPECT_EQ(testing::FolderNames(dir.path()), std::vector<std::string>{"src.zip"});
  }
  // Only Windows splits a raw line through the C runtime. Here the program gets the same single
  // argument as cases[0] and must print the same report.
  if (!OnWindows()) return;
  // The same line through the C runtime, started from System32.
  ProcessResult r;
  ASSERT_TRUE(RunCommandLine("\"" + trv::testing::ProgramPath("journrezip") + "\" \"C:\\Archiwa\\\" D:\\kopia.zip",
                             "C:\\windows\\system32", "", &r)
                  .ok());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, cases[0].out);
}

TEST(RepackCli, PathsPastTheWindowsLimit) {
  TempDir dir;
  const char sep = OnWindows() ? '\\' : '/';
  // An empty result means the long folder could not be made, and the test stops.
  std::string folder = trv::testing::MakeLongFolder(dir.path(), 300);
  ASSERT_NE(folder, "");
  // "pod" must exist so that "pod/.." in the target resolves back to folder.
  ASSERT_TRUE(Env::Default()->CreateDir(folder + sep + "pod").ok());
  // The name has a space and non-ASCII letters, which must survive as one argument.
  std::string src = folder + sep + "kasa źródło.zip";
  const std::string archive = testing::NewArchive({{"EJ0/a.txt", testing::TextBytes(500), 1500000000}});
  WriteFileBytes(src, archive);
  // The target through a folder and back, with the other slash on Windows.
  std::string tgt = folder + sep + "pod" + sep + ".." + sep + "kopia.zip";
  if (OnWindows()) {
    // On Windows, all separators in the target become forward slashes, so it mixes no backslashes
    // with the native ones in src.
    for (char& c : tgt) c = c == '\\' ? '/' : c;
  }
  std::string log = folder + sep + "rezip.log";
  ProcessResult r = RunProgram("journrezip", {"-poziomlogu", "INFO", "-logplik", log, src, tgt});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Reading kopia.zip directly in folder proves that the "pod/.." spelling put the target there.
  std::string copy = ReadFileBytes(folder + sep + "kopia.zip");
  auto listed = testing::ListArchive(copy);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].data, testing::TextBytes(500));
  // At INFO the log file holds the finish message, so the long log path was opened and written.
  EXPECT_NE(ReadFileBytes(log).find("msg=\"Zakończono kopiowanie\""), std::string::npos);
  // The same file under two spellings is still one file.
  r = RunProgram("journrezip", {src, folder + sep + "pod" + sep + ".." + sep + "kasa źródło.zip"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kSameMessage);
}

std::string FolderName(const std::string& path) {
  // The last path component, converted to UTF-8 bytes so that non-ASCII folder names build a valid
  // "../<name>/src.zip" path.
  std::u8string n = std::filesystem::u8path(path).filename().u8string();
  return std::string(n.begin(), n.end());
}

// Two different paths to one existing file are refused like equal names,
// and the file is left alone even with -nadpisz.
TEST(RepackCli, TwoPathsToOneFileAreRefused) {
  TempDir dir;
  std::string src = dir.File("src.zip");
  const std::string archive = testing::NewArchive({{"a.txt", "abc", 1500000000}});
  WriteFileBytes(src, archive);
  std::string sep(1, OnWindows() ? '\\' : '/');
  // Each pair mixes an absolute, a "./" or a "../<dir>/" spelling with a plain relative one, all
  // run from dir.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"src.zip", src},
      {src, "." + sep + "src.zip"},
      {"src.zip", ".." + sep + FolderName(dir.path()) + sep + "src.zip"},
  };
  std::vector<std::string> expected_names = {"src.zip"};
  if (OnWindows()) {
    // The file system ignores letter case.
    pairs.push_back({"src.zip", "SRC.ZIP"});
    pairs.push_back({dir.File("Src.Zip"), "src.zip"});
  } else {
    // The link's relative target "src.zip" resolves inside dir, beside the link.
    std::filesystem::create_symlink("src.zip", std::filesystem::u8path(dir.File("link.zip")));
    std::filesystem::create_hard_link(std::filesystem::u8path(src), std::filesystem::u8path(dir.File("hard.zip")));
    pairs.push_back({"src.zip", "link.zip"});
    pairs.push_back({dir.File("link.zip"), "src.zip"});
    pairs.push_back({"hard.zip", "src.zip"});
    // Both links live in dir, so they must stay listed after each refused run.
    expected_names = {"hard.zip", "link.zip", "src.zip"};
  }
  for (const auto& [a, b] : pairs) {
    // -nadpisz is given to show that permission to overwrite does not bypass the same-file check.
    // The hard link case would otherwise overwrite src's own bytes.
    ProcessResult r = RunProgram("journrezip", {"-nadpisz", a, b}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << a << " " << b;
    EXPECT_EQ(r.out, kSameMessage) << a << " " << b;
    EXPECT_EQ(testing::FolderNames(dir.path()), expected_names);
    EXPECT_EQ(ReadFileBytes(src), archive);
  }
}

// The log goes to the file alone once it opens; the level shows the run
// markers, the command line and the summary.
TEST(RepackCli, LogFileAndRunMarkers) {
  TempDir dir;
  WriteFileBytes(dir.File("src.zip"), testing::NewArchive({{"a.txt", "abc", 1500000000}}));
  // A lowercase level is accepted, and the relative log name resolves against dir.
  ProcessResult r =
      RunProgram("journrezip", {"-poziomlogu", "info", "-logplik", "run.log", "src.zip", "t.zip"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // With the log in a file, standard output still shows the reading line, and standard error stays
  // empty.
  EXPECT_EQ(r.out, "Odczytuję zawartość pliku archiwum: src.zip\n");
  EXPECT_EQ(r.err, "");
  std::string log = ReadFileBytes(dir.File("run.log"));
  // The whole file must match in this order: start marker, version, the command line without the
  // program name, a summary with errors, ok and total counts, exit code, end marker.
  std::regex line(
      "time=\"[^\"]+\" level=info msg=\"-----------NEW RUN--------------\"\n"
      "time=\"[^\"]+\" level=info msg=\"Wersja: 3\\.1\\.0\\.3, Git: heads/[^ ]+, Data:2019-11-02_18:19, "
      "Platforma:x64\"\n"
      "time=\"[^\"]+\" level=info msg=\"Użyta linia poleceń: -poziomlogu info -logplik run\\.log src\\.zip t\\.zip\"\n"
      "time=\"[^\"]+\" level=info msg=\"Zakończono kopiowanie\" errors=0 filename=t\\.zip ok=1 total=1\n"
      "time=\"[^\"]+\" level=info msg=\"Exit code: 0\"\n"
      "time=\"[^\"]+\" level=info msg=------------FINISHED--------------\n");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

}  // namespace
}  // namespace trv::repack
