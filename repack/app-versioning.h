// The repack tool's build constants.
#pragma once

#include "common/buildinfo.h"

namespace trv::repack {

inline constexpr const char* kRepackVersion = "3.1.0.3";
inline constexpr const char* kRepackBuildTime = "2019-11-02_18:19";

// Version, source-control description, build time and platform of journrezip.
inline BuildInfo RepackBuildInfo() { return BuildInfo{kRepackVersion, kGitDescription, kRepackBuildTime, "x64"}; }

}  // namespace trv::repack
