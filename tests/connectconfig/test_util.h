// Helpers of the connect configuration tests: running the Debian tools that make fixtures
// independently of our code.
#pragma once

#include <cstdio>
#include <string>

#include "base/unicode.h"

namespace velto::connectconfig::testutil {

// Standard output of a shell command built from fixed text and hex digits only; nullopt-like
// empty text with ok=false when the command fails.
struct CommandOutput {
  bool ok = false;
  std::string out;
};
inline CommandOutput RunCommand(const std::string& cmd) {
  CommandOutput r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  r.ok = pclose(f) == 0;
  return r;
}

inline bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1").ok;
}

// 64 hex digits and 48 hex digits for keys whose value does not matter.
inline const std::string kPublicKeyHex =
    "8f3a1c5e7b9d2f4061a3c5e7f9b1d3f5a7c9e1b3d5f7091b3d5f7a9c1e3b5d7f";
inline const std::string kAuthKeyHex = "00112233445566778899aabbccddeeff0011223344556677";

}  // namespace velto::connectconfig::testutil
