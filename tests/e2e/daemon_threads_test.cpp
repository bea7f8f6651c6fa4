// What a running daemon costs in threads and resident memory: signed in with the catalog held but
// not connected, and connected to a node through the local proxy with a page fetched through it.
// The figures are read from /proc (the entries of /proc/PID/task, VmRSS of /proc/PID/status) and
// printed, for the record of what a change to the daemon's threads did. The bounds are what one
// I/O pool for the whole daemon is to reach (idle at most 12 threads, connected at most 14), and
// both are asserted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "proxy_chain.h"
#include "support/wait.h"

namespace velto::e2e {
namespace {

struct ProcessCost {
  size_t threads = 0;
  size_t rssKiB = 0;
};

ProcessCost CostOf(pid_t pid) {
  ProcessCost c;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    ++c.threads;
  }
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) c.rssKiB = std::stoul(line.substr(6));
  }
  return c;
}

// Background work the daemon starts for a moment (a refresh, an observation) ends on its own: the
// figure taken is the first at or under the bound, else the first that two readings agree on.
ProcessCost SettledCost(pid_t pid, size_t bound) {
  ProcessCost c = CostOf(pid);
  (void)velto::testing::Eventually(
      [&] {
        const ProcessCost last = c;
        c = CostOf(pid);
        return c.threads <= bound || c.threads == last.threads;
      },
      std::chrono::seconds(10));
  return c;
}

constexpr size_t kIdleThreads = 12;
constexpr size_t kConnectedThreads = 14;

TEST(DaemonThreads, ThreadsAndMemoryIdleAndConnectedThroughTheLocalProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  o.checkPAC = false;
  ProcessCost idle, connected;
  o.whileSignedIn = {{"threads and memory signed in, not connected", [&](DaemonHarness& d) {
                        idle = SettledCost(d.daemonPid(), kIdleThreads);
                        return Error();
                      }}};
  o.whileConnected = {
      {"threads and memory connected through the local proxy", [&](DaemonHarness& d) {
         connected = SettledCost(d.daemonPid(), kConnectedThreads);
         return Error();
       }}};
  ProxyChainResult r = RunProxyChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
  std::cout << "daemon idle: " << idle.threads << " threads, VmRSS " << idle.rssKiB << " kB\n"
            << "daemon connected through the local proxy: " << connected.threads
            << " threads, VmRSS " << connected.rssKiB << " kB\n";
  RecordProperty("idle_threads", static_cast<int>(idle.threads));
  RecordProperty("idle_rss_kib", static_cast<int>(idle.rssKiB));
  RecordProperty("connected_threads", static_cast<int>(connected.threads));
  RecordProperty("connected_rss_kib", static_cast<int>(connected.rssKiB));
  EXPECT_GT(idle.threads, 0u);
  EXPECT_LE(idle.threads, kIdleThreads);
  EXPECT_GT(connected.threads, 0u);
  EXPECT_LE(connected.threads, kConnectedThreads);
}

}  // namespace
}  // namespace velto::e2e
