// The check tool's build constants.
#pragma once

#include "common/buildinfo.h"

namespace trv::check {

inline constexpr const char* kCheckVersion = "1.0.0.0";

// Version, source-control description, build time and platform of journcheck.
inline BuildInfo CheckBuildInfo() { return BuildInfo{kCheckVersion, kGitDescription, kBuildTime, "x64"}; }

}  // namespace trv::check
