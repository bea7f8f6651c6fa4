// Where a test's store lives: every file location of config::Paths inside one test folder (a
// TempDir), so a store, its profiles and its credentials key never touch the machine's own.
#pragma once

#include <filesystem>

#include "config/config.h"

namespace velto::testing {

inline config::Paths StorePathsIn(const std::filesystem::path& dir) {
  config::Paths p;
  p.ConfigDir = dir.string();
  p.RuntimeDir = (dir / "run").string();
  p.LogDir = (dir / "run" / "logs").string();
  p.StateFile = (dir / "state.json").string();
  p.CredentialsKeyFile = (dir / "credentials.key").string();
  p.ProfilesDir = (dir / "profiles").string();
  return p;
}

}  // namespace velto::testing
