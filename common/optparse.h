// The command-line option parser shared by both programs.
//
// Options are written -name value or -name=value (one or two leading
// dashes); a flag is -name alone, or -name=true / -name=false. Parsing stops
// at the first argument that does not begin with a dash (a lone "-"
// included) or after a lone "--"; what follows are the positional arguments.
// "-h" and "-help" ask for the usage listing unless declared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trv {

class OptionParser {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // Declares options; the target receives the default at once.
  void AddString(const std::string& name, std::string* target, const std::string& def, const std::string& help);
  void AddBool(const std::string& name, bool* target, const std::string& help);
  void AddInt(const std::string& name, int64_t* target, int64_t def, const std::string& help);

  // Parses the arguments after the program path. On kError, error() holds
  // the parser's own one-line message.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& positional() const { return positional_; }
  // True when the last Parse met the option `name` (a given value may
  // equal the default).
  bool Given(const std::string& name) const;

  // The options sorted by name, two lines each: "  -name string" (or " int",
  // nothing for flags), then four blanks, a tab and the help text, with
  // (default "X") where the default is not empty, off or 0.
  std::string Defaults() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string def_text;
    std::string* s = nullptr;
    bool* b = nullptr;
    int64_t* i = nullptr;
    bool given = false;
  };

  Option* Find(const std::string& name);
  bool Set(Option* opt, const std::string& value);

  std::vector<Option> options_;
  std::vector<std::string> positional_;
  std::string error_;
};

// Reads a decimal signed 64-bit number: an optional sign, then digits only
// (leading zeros allowed), the whole text.
bool ParseDecimalInt64(const std::string& text, int64_t* out);

// Parses a flag value: 1, 0, t, f, true or false in any letter case.
bool ParseBoolText(const std::string& text, bool* out);

// Upper-cases ASCII letters.
std::string AsciiUpper(std::string s);

// The last element of the path by which a program was started
// ("journfetch.exe"), as the usage listing's head line shows it.
std::string ProgramBaseName(const std::string& path);

}  // namespace trv
