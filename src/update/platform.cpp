// The platform words of the release service and the machine a release is normalised for.
#include "base/unicode.h"
#include "update/update.h"

namespace velto::update {

std::string PlatformForGOOS(std::string_view goos) {
  const std::string os = unicode::ToLower(unicode::TrimSpaceView(goos));
  if (os == "windows") return "windows-cli";
  if (os == "linux") return "linux-cli";
  if (os == "darwin") return "macos-cli";
  return "";
}

std::string GUIPlatformForGOOS(std::string_view goos) {
  const std::string os = unicode::ToLower(unicode::TrimSpaceView(goos));
  if (os == "windows") return "WINDOWS";
  if (os == "linux") return "LINUX";
  if (os == "darwin") return "MAC";
  return "";
}

std::string RunningGOOS() { return "linux"; }

Target RunningTarget() {
#if defined(__aarch64__)
  return {.system = RunningGOOS(), .arch = "arm64"};
#else
  return {.system = RunningGOOS(), .arch = "amd64"};
#endif
}

}  // namespace velto::update
