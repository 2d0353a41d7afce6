// Build constants of a program, printed by option wersja and logged at the
// start of every run.
#pragma once

#include <string>

namespace trv {

// Source-control description taken when the program is built, in the form
// heads/<branch>-<count>-g<abbreviated commit id>.
extern const char kGitDescription[];
// Build time, YYYY-MM-DD_HH:MM.
extern const char kBuildTime[];

struct BuildInfo {
  std::string version;
  std::string git;
  std::string date;
  std::string platform = "x64";

  // "Wersja: %s, Git: %s, Data:%s, Platforma:%s".
  std::string VersionLine() const {
    return "Wersja: " + version + ", Git: " + git + ", Data:" + date + ", Platforma:" + platform;
  }
};

}  // namespace trv
