// devemu: the fiscal-device emulator used by the tests.
//
//   devemu --root DIR --udp HOST:PORT [server and fault options]
//     serves DIR over FSP; prints the bound address as its first line on
//     standard output, then serves until killed.
//   devemu gen --root DIR [device options]
//     writes a sample device tree into DIR.
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "common/logger.h"
#include "emulator/sample-device.h"
#include "emulator/udp-server.h"
#include "platform/entry.h"
#include "platform/env.h"

namespace trv {

namespace {

const char kUsage[] =
    "usage: devemu --root DIR --udp HOST:PORT [--password P] [--dir-block N] [--file-block N]\n"
    "              [--no-dots] [--seed N] [--drop F] [--error F] [--stale F] [--corrupt F]\n"
    "              [--dup F] [--delay F] [--delay-ms N] [--stop-after N]\n"
    "         (F: a rate 0..1, or @N / @NxK for request numbers N..N+K-1)\n"
    "       devemu gen --root DIR [--layout new|old] [--descriptor NAME] [--uniq TEXT]\n"
    "              [--volume N] [--devtype N] [--first-doc N] [--docs N] [--seed N]\n";

int Fail(const std::string& text) {
  Env::Default()->WriteStderr("devemu: " + text + "\n" + kUsage);
  return 2;
}

template <typename T>
bool ParseNumber(const std::string& s, T* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// "--name value" pairs; "--no-dots" takes no value.
bool ParseOptions(const std::vector<std::string>& args, size_t first,
                  std::map<std::string, std::string>* opts, std::string* bad) {
  for (size_t i = first; i < args.size(); i++) {
    const std::string& a = args[i];
    bool flag = a == "--no-dots";
    if (a.rfind("--", 0) != 0 || (!flag && i + 1 >= args.size())) {
      bad->assign(a.begin(), a.end());
      return false;
    }
    (*opts)[a] = flag ? std::string("1") : args[++i];
  }
  return true;
}

int Generate(const std::map<std::string, std::string>& opts) {
  SampleDeviceOptions o;
  for (const auto& [name, value] : opts) {
    bool ok = true;
    if (name == "--root") o.root = value;
    else if (name == "--layout") ok = (o.old_layout = value == "old") || value == "new";
    else if (name == "--descriptor") o.descriptor = value;
    else if (name == "--uniq") o.uniq = value;
    else if (name == "--volume") ok = ParseNumber(value, &o.volume);
    else if (name == "--devtype") ok = ParseNumber(value, &o.dev_type);
    else if (name == "--first-doc") ok = ParseNumber(value, &o.first_doc);
    else if (name == "--docs") ok = ParseNumber(value, &o.documents);
    else if (name == "--seed") ok = ParseNumber(value, &o.seed);
    else ok = false;
    if (!ok) return Fail("bad option " + name + " " + value);
  }
  if (o.root.empty()) return Fail("--root is required");
  Status s = WriteSampleDevice(o);
  if (!s.ok()) return Fail(s.message());
  return 0;
}

int Serve(const std::map<std::string, std::string>& opts) {
  ServerOptions server;
  FaultOptions faults;
  std::string udp;
  const std::map<std::string, FaultRule*> rules = {
      {"--drop", &faults.drop},       {"--error", &faults.error}, {"--stale", &faults.stale},
      {"--corrupt", &faults.corrupt}, {"--dup", &faults.duplicate}, {"--delay", &faults.delay}};
  for (const auto& [name, value] : opts) {
    bool ok = true;
    if (name == "--root") server.root = value;
    else if (name == "--udp") udp = value;
    else if (name == "--password") server.password = value;
    else if (name == "--dir-block") ok = ParseNumber(value, &server.dir_block);
    else if (name == "--file-block") ok = ParseNumber(value, &server.file_block);
    else if (name == "--no-dots") server.list_dots = false;
    else if (name == "--seed") ok = ParseNumber(value, &faults.seed) && ParseNumber(value, &server.seed);
    else if (name == "--delay-ms") ok = ParseNumber(value, &faults.delay_ms);
    else if (name == "--stop-after") ok = ParseNumber(value, &faults.stop_after);
    else if (rules.count(name)) ok = ParseFaultRule(value, rules.at(name));
    else ok = false;
    if (!ok) return Fail("bad option " + name + " " + value);
  }
  if (server.root.empty() || udp.empty()) return Fail("--root and --udp are required");
  UdpFspServer emu(server, faults);
  Status s = emu.Bind(udp);
  if (!s.ok()) return Fail(s.message());
  Env::Default()->WriteStdout(emu.address() + "\n");
  emu.Serve();
  return 0;
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opts;
  std::string bad;
  bool gen = args.size() > 1 && args[1] == "gen";
  if (!ParseOptions(args, gen ? 2 : 1, &opts, &bad)) return Fail("bad argument " + bad);
  return gen ? Generate(opts) : Serve(opts);
}

}  // namespace trv
