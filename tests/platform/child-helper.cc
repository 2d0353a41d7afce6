// A test tool: a child process whose behaviour the test chooses.
//
//   child_helper args A B ...     prints each argument after "args", one a line
//   child_helper streams CODE     writes 1000 lines to standard output and as many to
//                                 standard error, in turns, then ends with CODE
//   child_helper wait-interrupt   prints "ready", waits (at most 30 s) for Ctrl-C,
//                                 Ctrl-Break or SIGINT, prints "interrupted" and ends
//                                 with 1 (3 when nothing came)
//   child_helper sleep MS         sleeps, prints "done"
//   child_helper stdin            reads standard input to its end, prints the bytes read
//
// Copied as journfetch (journfetch.exe) beside a copy of journall, it stands
// in for the agent: started as "journfetch -plikkonfig F -konfiguracja NAME"
// it runs the script NAME.script of the folder of F, one step a line:
//   out TEXT     TEXT and a line end on standard output
//   raw TEXT     TEXT on standard output, \r and \n in it as the control characters
//   err TEXT     TEXT and a line end on standard error
//   sleep MS     waits
//   note TEXT    adds TEXT and a line end to notes.txt beside the script
//   big N        N bytes "x" on standard output, no line end
//   interrupt    waits (at most 30 s) for an interruption, watched from the start as
//                journfetch watches, then prints journfetch's two lines and ends with 1
//   crash        ends by an invalid memory access
//   exit N       ends with N (the end of the script ends with 0)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/path-parts.h"
#include "platform/entry.h"
#include "platform/env.h"

namespace trv {

namespace {

std::atomic<bool> g_interrupted{false};

void Out(const std::string& s) { Env::Default()->WriteStdout(s); }

void WatchInterrupts() {
  Env::Default()->WatchInterrupts([] { g_interrupted = true; });
}

bool WaitForInterrupt() {
  for (int i = 0; i < 3000 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return g_interrupted;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n')) {
      out += s[++i] == 'r' ? '\r' : '\n';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(std::filesystem::u8path(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int RunScript(const std::string& config, const std::string& entry) {
  Env* env = Env::Default();
  std::string folder = FolderOfPath(config, env->PathSeparator());
  std::istringstream script(ReadAll(JoinPath(folder, entry + ".script", env->PathSeparator())));
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string step = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (step == "out") {
      Out(arg + "\n");
    } else if (step == "raw") {
      Out(Unescape(arg));
    } else if (step == "err") {
      env->WriteStderr(arg + "\n");
    } else if (step == "sleep") {
      env->SleepMillis(std::atoll(arg.c_str()));
    } else if (step == "note") {
      std::unique_ptr<File> f;
      if (env->OpenFile(JoinPath(folder, "notes.txt", env->PathSeparator()), OpenMode::kAppend, &f).ok()) {
        std::string text = arg + "\n";
        f->Write(text.data(), text.size()).IgnoreError();
        f->Close().IgnoreError();
      }
    } else if (step == "big") {
      Out(std::string(static_cast<size_t>(std::atoll(arg.c_str())), 'x'));
    } else if (step == "interrupt") {
      if (!WaitForInterrupt()) return 3;
      Out("Naciśnięto Ctrl-C, proszę czekać ....\nBłąd wykonania:  Przerwano na życzenie użytkownika\n");
      return 1;
    } else if (step == "crash") {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    } else if (step == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  Env* env = Env::Default();
  std::string self = args.empty() ? "" : BaseNameOfPath(args[0], env->PathSeparator());
  if (self.rfind("journfetch", 0) == 0) {
    WatchInterrupts();  // as the agent does first
    if (args.size() == 5 && args[1] == "-plikkonfig" && args[3] == "-konfiguracja") return RunScript(args[2], args[4]);
    Out("niespodziewane argumenty\n");
    return 2;
  }
  std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) Out(args[i] + "\n");
    return 0;
  }
  if (mode == "streams" && args.size() == 3) {
    for (int i = 0; i < 1000; ++i) {
      Out("out " + std::to_string(i) + "\n");
      env->WriteStderr("err " + std::to_string(i) + "\n");
    }
    return std::atoi(args[2].c_str());
  }
  if (mode == "wait-interrupt") {
    WatchInterrupts();
    Out("ready\n");
    if (!WaitForInterrupt()) return 3;
    Out("interrupted\n");
    return 1;
  }
  if (mode == "sleep" && args.size() == 3) {
    env->SleepMillis(std::atoll(args[2].c_str()));
    Out("done\n");
    return 0;
  }
  if (mode == "stdin") {
    size_t total = 0;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) total += n;
    Out(std::to_string(total) + "\n");
    return 0;
  }
  Out("usage: child_helper args|streams CODE|wait-interrupt|sleep MS|stdin\n");
  return 2;
}

}  // namespace trv
