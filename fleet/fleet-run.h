// The run over the devices: journfetch started once for each entry, as a
// child process, at most a given number at a time, in the entries' order.
// A child that crashes or hangs takes only its own device down; the others
// go on meanwhile. A Ctrl-C starts nothing more and is passed on to the
// running children, which end as a single run ends after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleet/child-output.h"
#include "fleet/fleet-console.h"

namespace trv::fleet {

struct FleetRunOptions {
  std::string program;               // the journfetch to start
  std::string config;                // -plikkonfig, as given
  std::vector<std::string> entries;  // the entries to read, in order
  size_t at_once = 4;                // children running at the same time
};

// How the child of one entry ended, as the run saw it.
struct ChildEnd {
  bool started = false;         // a child was started (or its start failed)
  std::string start_error;      // why no child could be started, "" when one was
  int64_t exit_code = -1;       // the child's exit code, -1 when unknown
  bool interrupted = false;     // the run passed a Ctrl-C on to it
  ChildProgress progress;       // what its standard output told
  std::string last_error_line;  // its last whole line on standard error
  int64_t millis = 0;           // from its start to its end
};

// Runs `options.program -plikkonfig CONFIG -konfiguracja ENTRY` for each
// entry, printing through `console`; returns one ChildEnd per entry (those
// never started after a Ctrl-C have started false).
std::vector<ChildEnd> RunFleet(const FleetRunOptions& options, FleetConsole* console);

}  // namespace trv::fleet
