// The program's version text: the built-in value fixed at build time, or, for a development
// build, the release base with "-dev" and the executable's build hour.
//
//   std::string v = version::Effective();  // "2.5.0-rc+26120801"
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace velto::version {

// The build's version as configured (CMake cache value VELTO_VERSION).
std::string_view Builtin();

// effectiveVersion of the built-in version and devVersionBuildTime.
std::string Effective();

// Blank or "dev" becomes "2.5.0-dev"; a version with build metadata stays; "X.Y.Z-dev" gains
// "+YYMMDDHH" from build_time in local time; anything else stays.
std::string effectiveVersion(std::string_view v, std::chrono::system_clock::time_point build_time);

// "X.Y.Z" of "X.Y.Z-dev[+meta]" (the suffix "dev" in any case); not ok otherwise.
std::pair<std::string, bool> devBaseVersion(std::string_view v);
// "X.Y.Z" of "X.Y.Z[-suffix][+meta]" with three non-empty runs of ASCII digits.
std::pair<std::string, bool> releaseBaseVersion(std::string_view v);

// The running executable's modification time; now when it cannot be read or is zero.
std::chrono::system_clock::time_point devVersionBuildTime();

}  // namespace velto::version
