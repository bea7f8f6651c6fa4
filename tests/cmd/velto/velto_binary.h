// What the tests of the real velto binary share: where it is, its golden files, and the outcome
// of one run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace velto::cmd::binary {

using Words = std::vector<std::string>;

inline std::string binaryDir() { return velto::testing::BinaryDir().string(); }
inline std::string veltoPath() { return binaryDir() + "/src/cmd/velto/velto"; }

inline std::string golden(const std::string& name) {
  std::ifstream in(velto::testing::SourceDir().string() + "/tests/cmd/velto/golden/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole content of a memfd (or file) from its start; the descriptor is closed.
inline std::string readFd(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// The environment of a velto process of a test: XDG directories under dir (home, config, cache,
// run and tmp), no domain directory, no supervisor.
inline void setVeltoEnvironment(const std::string& dir) {
  setenv("HOME", (dir + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  setenv("VELTO_DISABLE_API_DOMAINS_CDN", "1", 1);
  unsetenv("NOTIFY_SOCKET");
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

}  // namespace velto::cmd::binary
