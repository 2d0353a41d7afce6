/*
 * Parses command-line options into variables the caller registers and lists them for the usage
 * text. Each Add call writes the default into its target and records an Option. Parse walks the
 * arguments, finds each option by exact name and converts its value through Set, which also marks
 * it given. Any error leaves one message in error_ and ends parsing at once.
 */
#include "common/optparse.h"

#include <algorithm>

#include "platform/env.h"

namespace trv {

std::string AsciiUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool ParseDecimalInt64(const std::string& text, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  uint64_t v = 0;
  // Negatives may reach INT64_MAX + 1, so "-9223372036854775808" is accepted while
  // "9223372036854775808" is not.
  const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects before v*10+d would pass the limit: with the positive limit, v = 922337203685477580
    // takes d = 7 but not d = 8, as (limit - 8) / 10 is 922337203685477579.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool ParseBoolText(const std::string& text, bool* out) {
  std::string u = AsciiUpper(text);
  // Case is folded first, so "t", "True" and "TRUE" mean true; anything else, "yes" included,
  // fails and leaves *out unchanged.
  if (u == "1" || u == "T" || u == "TRUE") {
    *out = true;
    return true;
  }
  if (u == "0" || u == "F" || u == "FALSE") {
    *out = false;
    return true;
  }
  return false;
}

void OptionParser::AddString(const std::string& name, std::string* target, const std::string& def,
                             const std::string& help) {
  *target = def;
  Option o{name, Kind::kString, help, def};
  o.s = target;
  options_.push_back(o);
}

void OptionParser::AddBool(const std::string& name, bool* target, const std::string& help) {
  *target = false;
  Option o{name, Kind::kBool, help, "false"};
  o.b = target;
  options_.push_back(o);
}

void OptionParser::AddInt(const std::string& name, int64_t* target, int64_t def, const std::string& help) {
  *target = def;
  Option o{name, Kind::kInt, help, std::to_string(def)};
  o.i = target;
  options_.push_back(o);
}

// Exact, case-sensitive match; of two options with one name, the first declared is found.
OptionParser::Option* OptionParser::Find(const std::string& name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool OptionParser::Given(const std::string& name) const {
  for (const auto& o : options_) {
    if (o.name == name) return o.given;
  }
  return false;
}

bool OptionParser::Set(Option* opt, const std::string& value) {
  // Marked given even when the value is then rejected.
  opt->given = true;
  switch (opt->kind) {
    case Kind::kString:
      *opt->s = value;
      return true;
    case Kind::kBool:
      if (!ParseBoolText(value, opt->b)) {
        error_ = "niewłaściwa wartość \"" + value + "\" opcji -" + opt->name + ": oczekiwano true lub false";
        return false;
      }
      return true;
    case Kind::kInt:
      if (!ParseDecimalInt64(value, opt->i)) {
        error_ = "niewłaściwa wartość \"" + value + "\" opcji -" + opt->name + ": oczekiwano liczby całkowitej";
        return false;
      }
      return true;
  }
  return false;
}

OptionParser::Outcome OptionParser::Parse(const std::vector<std::string>& args) {
  positional_.clear();
  error_.clear();
  for (auto& o : options_) o.given = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends the options and, with all that
    // follows, becomes positional.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "niewłaściwa składnia opcji: " + a;
      return Outcome::kError;
    }
    ++i;
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Option* opt = Find(name);
    if (!opt) {
      // Checked only after Find fails, so a declared -h or -help is an ordinary option.
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "nieznana opcja: -" + name;
      return Outcome::kError;
    }
    if (opt->kind == Kind::kBool) {
      // A flag never takes the next argument: in "-v false", v becomes true and "false" starts the
      // positional arguments.
      if (!has_value) value = "true";
      if (!Set(opt, value)) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) {
        error_ = "opcja wymaga wartości: -" + name;
        return Outcome::kError;
      }
      // Taken whole even when it starts with a dash, so "-o -x" sets o to "-x".
      value = args[i++];
    }
    if (!Set(opt, value)) return Outcome::kError;
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string OptionParser::Defaults() const {
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    if (o->kind == Kind::kString) out += " string";
    if (o->kind == Kind::kInt) out += " int";
    out += "\n    \t" + o->help;
    // Flags are always declared with "false", so their default is never printed; AddInt named n
    // with 5 gives "  -n int", then the help and " (default 5)".
    bool zero = (o->kind == Kind::kString && o->def_text.empty()) ||
                (o->kind == Kind::kBool && o->def_text == "false") || (o->kind == Kind::kInt && o->def_text == "0");
    if (!zero) {
      if (o->kind == Kind::kString) {
        out += " (default \"" + o->def_text + "\")";
      } else {
        out += " (default " + o->def_text + ")";
      }
    }
    out += "\n";
  }
  return out;
}

std::string ProgramBaseName(const std::string& path) {
  size_t cut = path.find_last_of(Env::Default()->PathSeparator() == '\\' ? "\\/" : "/");
  std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  // A path ending in a separator, or an empty one, gives "."; where the separator is '\\',
  // "C:\bin\x.exe" and "C:/bin/x.exe" both give "x.exe".
  return base.empty() ? "." : base;
}

}  // namespace trv
