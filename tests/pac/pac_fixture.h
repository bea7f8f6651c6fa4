// Shared by the PAC tests: a configuration and an ACL assets directory of their own, and node
// running a generated script (support/pac_node.h).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "support/pac_node.h"
#include "support/test_support.h"

namespace velto::pac::testing {

namespace fs = std::filesystem;

// A configuration directory and an ACL assets directory (through VELTO_ACL_ASSETS_DIR), both
// empty, so that only what a test writes is found besides the embedded files.
class PacDirs {
 public:
  PacDirs() {
    paths.ConfigDir = (tmp.path() / "config").native();
    paths.RuntimeDir = (tmp.path() / "run").native();
    paths.LogDir = (tmp.path() / "log").native();
    assets = tmp.path() / "assets";
    fs::create_directories(assets);
    ::setenv("VELTO_ACL_ASSETS_DIR", assets.c_str(), 1);
  }
  ~PacDirs() { ::unsetenv("VELTO_ACL_ASSETS_DIR"); }

  // Writes a file below the configuration or the assets directory, creating its folders.
  void Put(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    velto::testing::WriteFile(path, content);
  }

  velto::testing::TempDir tmp;
  config::Paths paths;
  fs::path assets;
};

}  // namespace velto::pac::testing
