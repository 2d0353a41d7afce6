// The agent's build constants.
#pragma once

#include "common/buildinfo.h"

namespace trv {

inline constexpr const char* kAgentVersion = "3.1.0.13";

// Version, source-control description, build time and platform of journfetch.
inline BuildInfo AgentBuildInfo() { return BuildInfo{kAgentVersion, kGitDescription, kBuildTime, "x64"}; }

}  // namespace trv
