// What a running daemon costs in threads and resident memory: signed in with the catalog held but
// not connected, and connected to a node through the local proxy, through the veltovpn tunnel and
// through WireGuard, each with a page fetched through it. The figures are read from /proc (the
// entries of /proc/PID/task, VmRSS of /proc/PID/status) and printed, for the record of what a
// change to the daemon's threads did. The bounds are what one I/O pool for the whole daemon is to
// reach, and each is asserted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "proxy_chain.h"
#include "support/wait.h"
#include "vpn_chain.h"
#include "wireguard_chain.h"

namespace velto::e2e {
namespace {

struct ProcessCost {
  size_t threads = 0;
  size_t rssKiB = 0;
  std::map<std::string, int> names;  // the threads by name (/proc/PID/task/TID/comm)
};

std::string NamesOf(const ProcessCost& c) {
  std::string out;
  for (const auto& [name, n] : c.names) {
    out += (out.empty() ? "" : ", ") + name + (n > 1 ? " x" + std::to_string(n) : "");
  }
  return out;
}

ProcessCost CostOf(pid_t pid) {
  ProcessCost c;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    ++c.threads;
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++c.names[name];
  }
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) c.rssKiB = std::stoul(line.substr(6));
  }
  return c;
}

// Background work the daemon starts for a moment (a refresh, an observation, a blocking call on
// its own thread) ends on its own: the figure taken is the first at or under the bound, else the
// last of ten seconds of readings. Two equal readings in a row are no sign of a settled daemon:
// on a busy machine a moment's thread outlives many readings.
ProcessCost SettledCost(pid_t pid, size_t bound) {
  ProcessCost c;
  (void)velto::testing::Eventually(
      [&] {
        c = CostOf(pid);
        return c.threads <= bound;
      },
      std::chrono::seconds(10));
  return c;
}

constexpr size_t kIdleThreads = 8;
constexpr size_t kConnectedThreads = 12;
constexpr size_t kVeltoVPNThreads = 14;
constexpr size_t kWireGuardThreads = 16;

// The figures of one connected run, printed and kept as test properties.
void Record(const std::string& what, const ProcessCost& c) {
  std::cout << "daemon connected " << what << ": " << c.threads << " threads, VmRSS " << c.rssKiB
            << " kB (" << NamesOf(c) << ")\n";
  ::testing::Test::RecordProperty("connected_threads", static_cast<int>(c.threads));
  ::testing::Test::RecordProperty("connected_rss_kib", static_cast<int>(c.rssKiB));
}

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
  std::cout << "daemon idle: " << idle.threads << " threads, VmRSS " << idle.rssKiB << " kB ("
            << NamesOf(idle) << ")\n"
            << "daemon connected through the local proxy: " << connected.threads
            << " threads, VmRSS " << connected.rssKiB << " kB (" << NamesOf(connected) << ")\n";
  RecordProperty("idle_threads", static_cast<int>(idle.threads));
  RecordProperty("idle_rss_kib", static_cast<int>(idle.rssKiB));
  RecordProperty("connected_threads", static_cast<int>(connected.threads));
  RecordProperty("connected_rss_kib", static_cast<int>(connected.rssKiB));
  EXPECT_GT(idle.threads, 0u);
  EXPECT_LE(idle.threads, kIdleThreads);
  EXPECT_GT(connected.threads, 0u);
  EXPECT_LE(connected.threads, kConnectedThreads);
}

TEST(DaemonThreads, ThreadsAndMemoryConnectedThroughTheVeltoVPNTunnel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and the TUN";
  DaemonHarness h;
  std::ostringstream out;
  VPNChainOptions o;
  o.out = &out;
  o.split = o.switchNode = o.ipv6 = o.killAndRestart = o.failedStart = false;
  ProcessCost connected;
  o.whileConnected = {{"threads and memory connected through veltovpn", [&](DaemonHarness& d) {
                         connected = SettledCost(d.daemonPid(), kVeltoVPNThreads);
                         return Error();
                       }}};
  VPNChainResult r = RunVPNChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
  Record("through veltovpn", connected);
  EXPECT_GT(connected.threads, 0u);
  EXPECT_LE(connected.threads, kVeltoVPNThreads);
}

TEST(DaemonThreads, ThreadsAndMemoryConnectedThroughWireGuard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and the TUN";
  DaemonHarness h;
  std::ostringstream out;
  WireGuardChainOptions o;
  o.out = &out;
  o.killAndRestart = false;
  ProcessCost connected;
  o.whileConnected = {{"threads and memory connected through WireGuard", [&](DaemonHarness& d) {
                         connected = SettledCost(d.daemonPid(), kWireGuardThreads);
                         return Error();
                       }}};
  WireGuardChainResult r = RunWireGuardChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
  Record("through WireGuard", connected);
  EXPECT_GT(connected.threads, 0u);
  EXPECT_LE(connected.threads, kWireGuardThreads);
}

}  // namespace
}  // namespace velto::e2e
