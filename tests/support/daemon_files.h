// Where a test daemon keeps its files (header-only, without the test framework, so benchmarks
// and fuzz targets use it too): the test store's locations with the socket and the PID file in
// the runtime directory.
#pragma once

#include <filesystem>

#include "config/config.h"
#include "support/temp_store.h"

namespace velto::testing {

inline void PlaceDaemonFiles(config::Paths& p) {
  std::filesystem::path run(p.RuntimeDir);
  p.SocketPath = (run / "control.sock").string();
  p.ControlAddr = p.SocketPath;
  p.PIDFile = (run / "velto.pid").string();
}

inline config::Paths DaemonPathsIn(const std::filesystem::path& dir) {
  config::Paths p = StorePathsIn(dir);
  PlaceDaemonFiles(p);
  return p;
}

}  // namespace velto::testing
