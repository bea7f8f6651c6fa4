// What the tests of the real velto binary share: where it is, its golden files, and the outcome
// of one run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/test_support.h"
#include "support/tmux_pane.h"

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

// A test of velto at a real terminal: a tmux pane in a network namespace of the test's own, on
// XDG folders under dir_ (skipped without tmux).
class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velto::testing::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
    auto ns = velto::testing::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    pane_ = std::make_unique<velto::testing::TmuxPane>(dir(), ns_.get());
  }
  void TearDown() override { pane_.reset(); }

  std::string dir() const { return dir_.path().string(); }
  // velto with args in the pane; the pane stays after velto ends, showing its exit code.
  void startPane(const std::string& args) {
    pane_->Start(veltoPath() + " " + args, {"VELTO_DISABLE_API_DOMAINS_CDN=1"});
  }

  velto::testing::TempDir dir_;
  std::unique_ptr<velto::testing::NetNamespace> ns_;
  std::unique_ptr<velto::testing::TmuxPane> pane_;
};

}  // namespace velto::cmd::binary
