/*
 * Helpers for the tests: finding and running the built programs next to the test binary, building
 * deep folders, reading and writing whole files as raw bytes, and counting and splitting text.
 */
#include "tests/support/test-util.h"

#include <fstream>
#include <sstream>

namespace trv::testing {

namespace fs = std::filesystem;

bool OnWindows() { return Env::Default()->PathSeparator() == '\\'; }

std::string ProgramPath(const std::string& name) {
  std::string self;
  // Without it the program is looked for by its bare name, and the test
  // that starts it fails there.
  Env::Default()->ExecutablePath(&self).IgnoreError();
  // When no separator is found, cut is npos and cut + 1 wraps to 0, so the result is the bare
  // name.
  size_t cut = self.find_last_of(OnWindows() ? "\\/" : "/");
  return self.substr(0, cut + 1) + name + (OnWindows() ? ".exe" : "");
}

ProcessResult RunProgram(const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {ProgramPath(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r;
  Status s = RunProcess(argv, cwd, "", &r);
  if (!s.ok()) r.err = s.message();
  return r;
}

std::string MakeLongFolder(const std::string& base, size_t min_chars) {
  std::string folder = base;
  // Nested folders are appended and created one by one until the path reaches min_chars; a base
  // that is already long enough is returned as it is, and a failed create gives "".
  for (int i = 0; folder.size() < min_chars; ++i) {
    folder +=
        Env::Default()->PathSeparator() + std::string("Archiwum kasy ") + std::to_string(i) + " zażółć gęślą jaźń";
    if (!Env::Default()->CreateDir(folder).ok()) return "";
  }
  return folder;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(fs::u8path(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(fs::u8path(path), std::ios::binary | std::ios::trunc);
  f << bytes;
}

bool FileExists(const std::string& path) { return fs::exists(fs::u8path(path)); }

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace trv::testing
