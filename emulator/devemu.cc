// devemu: the fiscal-device emulator used by the tests.
//
//   devemu --root DIR --udp HOST:PORT [server and fault options]
//     serves DIR over FSP; prints the bound address as its first line on
//     standard output, then serves until killed. --cache-listings keeps
//     each directory's listing while the directory's time is unchanged;
//     all of them are read before the address is printed.
//   devemu --root DIR [--udp HOST:PORT] [--tcp HOST:PORT] [--pty] [...]
//     also (or only) serves the device-library stand-ins over TCP and a
//     pseudo-terminal, printing "tcp HOST:PORT" and "pty PATH" lines.
//   devemu gen --root DIR [device options]
//     writes a sample device tree into DIR; --doc-size MIN-MAX sets the
//     range of document sizes (default 200-20199 bytes); --time UNIX the
//     modification time of its first file (seconds since 1970; each later
//     file a minute after the one before), as a device whose clock showed it.
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "common/logger.h"
#include "emulator/lib-server.h"
#include "emulator/sample-device.h"
#include "emulator/udp-server.h"
#include "platform/entry.h"
#include "platform/env.h"

namespace trv {

namespace {

const char kUsage[] =
    "usage: devemu --root DIR --udp HOST:PORT [--password P] [--dir-block N] [--file-block N]\n"
    "              [--no-dots] [--cache-listings] [--seed N] [--drop F] [--error F]\n"
    "              [--stale F] [--corrupt F] [--dup F] [--delay F] [--delay-ms N] [--stop-after N]\n"
    "              [--tcp HOST:PORT] [--pty] [--chunk N] [--lib-refuse-open S]\n"
    "              [--lib-fail @N[xK]] [--lib-fail-status S] [--lib-silent @N[xK]]\n"
    "         (F: a rate 0..1, or @N / @NxK for request numbers N..N+K-1)\n"
    "       devemu gen --root DIR [--layout new|old] [--descriptor NAME] [--uniq TEXT]\n"
    "              [--volume N] [--devtype N] [--first-doc N] [--docs N] [--seed N]\n"
    "              [--doc-size MIN-MAX]  (bytes of the documents after the first ten)\n"
    "              [--time UNIX]  (the first file's time; each later one a minute after)\n";

int Fail(const std::string& text) {
  Env::Default()->WriteStderr("devemu: " + text + "\n" + kUsage);
  return 2;
}

template <typename T>
bool ParseNumber(const std::string& s, T* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// "MIN-MAX" (or one number N for N-N) with MIN <= MAX.
bool ParseSizeRange(const std::string& s, uint32_t* min, uint32_t* max) {
  size_t dash = s.find('-');
  if (dash == std::string::npos) return ParseNumber(s, min) && ParseNumber(s, max);
  return ParseNumber(s.substr(0, dash), min) && ParseNumber(s.substr(dash + 1), max) && *min <= *max;
}

// "--name value" pairs; "--no-dots", "--pty" and "--cache-listings" take no value.
bool ParseOptions(const std::vector<std::string>& args, size_t first, std::map<std::string, std::string>* opts,
                  std::string* bad) {
  for (size_t i = first; i < args.size(); i++) {
    const std::string& a = args[i];
    bool flag = a == "--no-dots" || a == "--pty" || a == "--cache-listings";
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
    if (name == "--root")
      o.root = value;
    else if (name == "--layout")
      ok = (o.old_layout = value == "old") || value == "new";
    else if (name == "--descriptor")
      o.descriptor = value;
    else if (name == "--uniq")
      o.uniq = value;
    else if (name == "--volume")
      ok = ParseNumber(value, &o.volume);
    else if (name == "--devtype")
      ok = ParseNumber(value, &o.dev_type);
    else if (name == "--first-doc")
      ok = ParseNumber(value, &o.first_doc);
    else if (name == "--docs")
      ok = ParseNumber(value, &o.documents);
    else if (name == "--seed")
      ok = ParseNumber(value, &o.seed);
    else if (name == "--time")
      ok = ParseNumber(value, &o.base_time);
    else if (name == "--doc-size")
      ok = ParseSizeRange(value, &o.doc_size_min, &o.doc_size_max);
    else
      ok = false;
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
  LibServerOptions lib;
  std::string udp, tcp;
  bool pty = false;
  const std::map<std::string, FaultRule*> rules = {{"--drop", &faults.drop},     {"--error", &faults.error},
                                                   {"--stale", &faults.stale},   {"--corrupt", &faults.corrupt},
                                                   {"--dup", &faults.duplicate}, {"--delay", &faults.delay}};
  for (const auto& [name, value] : opts) {
    bool ok = true;
    if (name == "--root")
      server.root = value;
    else if (name == "--udp")
      udp = value;
    else if (name == "--tcp")
      tcp = value;
    else if (name == "--pty")
      pty = true;
    else if (name == "--chunk")
      ok = ParseNumber(value, &lib.chunk_bytes) && lib.chunk_bytes > 0;
    else if (name == "--lib-refuse-open")
      ok = ParseNumber(value, &lib.refuse_open);
    else if (name == "--lib-fail")
      ok = ParseFaultRule(value, &lib.fail);
    else if (name == "--lib-fail-status")
      ok = ParseNumber(value, &lib.fail_status);
    else if (name == "--lib-silent")
      ok = ParseFaultRule(value, &lib.silent);
    else if (name == "--password")
      server.password = value;
    else if (name == "--dir-block")
      ok = ParseNumber(value, &server.dir_block);
    else if (name == "--file-block")
      ok = ParseNumber(value, &server.file_block);
    else if (name == "--no-dots")
      server.list_dots = false;
    else if (name == "--cache-listings")
      server.cache_listings = true;
    else if (name == "--seed")
      ok = ParseNumber(value, &faults.seed) && ParseNumber(value, &server.seed);
    else if (name == "--delay-ms")
      ok = ParseNumber(value, &faults.delay_ms);
    else if (name == "--stop-after")
      ok = ParseNumber(value, &faults.stop_after);
    else if (rules.count(name))
      ok = ParseFaultRule(value, rules.at(name));
    else
      ok = false;
    if (!ok) return Fail("bad option " + name + " " + value);
  }
  if (server.root.empty() || (udp.empty() && tcp.empty() && !pty)) {
    return Fail("--root and one of --udp, --tcp, --pty are required");
  }
  Env* env = Env::Default();
  UdpFspServer emu(server, faults);
  if (!udp.empty()) {
    Status s = emu.Bind(udp);
    if (!s.ok()) return Fail(s.message());
    emu.server().ReadAllListings();
    env->WriteStdout(emu.address() + "\n");
  }
  LibFspServer libs(server, lib);
  if (!tcp.empty()) {
    Status s = libs.ListenTcp(tcp);
    if (!s.ok()) return Fail(s.message());
    env->WriteStdout("tcp " + libs.address() + "\n");
  }
  if (pty) {
    std::string line;
    Status s = libs.OpenPty(&line);
    if (!s.ok()) return Fail(s.message());
    env->WriteStdout("pty " + line + "\n");
  }
  libs.Start();
  if (!udp.empty()) {
    emu.Serve();
  } else {
    for (;;) env->SleepMillis(1000);
  }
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
