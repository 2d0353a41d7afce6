// journall's build constants.
#pragma once

#include "common/buildinfo.h"

namespace trv::fleet {

inline constexpr const char* kFleetVersion = "1.0.0.0";

// Version, source-control description, build time and platform of journall.
inline BuildInfo FleetBuildInfo() { return BuildInfo{kFleetVersion, kGitDescription, kBuildTime, "x64"}; }

}  // namespace trv::fleet
