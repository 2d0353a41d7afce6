// The entry of journfetch: parse and validate the settings, run one readout,
// map the outcome to an exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "readout/readout-params.h"

namespace trv {

// The readout engine as the entry sees it.
using ReadoutEngine = std::function<Status(const ReadoutParams&)>;

// Runs the agent with the process arguments (program path first) and the
// engine; returns the exit code (0 or 1), or ends the process with 0 or 2
// for the version print and a rejected command line.
int mainWrapped(const std::vector<std::string>& args, const ReadoutEngine& engine);

// The engine of this build.
ReadoutEngine DefaultReadoutEngine();

}  // namespace trv
