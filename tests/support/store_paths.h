// The file locations of a store in one directory of a test (header-only, without the test
// framework, so benchmarks and fuzz targets use it too).
#pragma once

#include <filesystem>

#include "config/config.h"

namespace velto::testing {

inline config::Paths StorePathsIn(const std::filesystem::path& d) {
  config::Paths p;
  p.ConfigDir = (d / "config").string();
  p.RuntimeDir = (d / "run").string();
  p.LogDir = (d / "logs").string();
  p.StateFile = (d / "config" / "state.json").string();
  p.ProfilesDir = (d / "config" / "profiles").string();
  p.CredentialsKeyFile = (d / "config" / "credentials.key").string();
  return p;
}

// A daemon's socket and PID file, in the runtime directory.
inline void PlaceDaemonFiles(config::Paths& p) {
  std::filesystem::path run(p.RuntimeDir);
  p.SocketPath = (run / "control.sock").string();
  p.ControlAddr = p.SocketPath;
  p.PIDFile = (run / "velto.pid").string();
}

inline config::Paths DaemonPathsIn(const std::filesystem::path& d) {
  config::Paths p = StorePathsIn(d);
  PlaceDaemonFiles(p);
  return p;
}

}  // namespace velto::testing
