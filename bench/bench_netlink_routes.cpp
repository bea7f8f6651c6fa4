// 1,000 host routes via a veth gateway replaced and then deleted through the machine's network
// API, against iproute2 doing the same 2,000 changes in one "ip -batch" process; and a
// veltovpn-shaped plan with 1,000 literal exceptions applied (without DNS) and reverted by the
// configurator and its handle on a TUN device, against iproute2 making the same changes (the
// address, the MTU, the three tunnel routes and the 1,000 bypass routes, then undoing them) in
// one "ip -batch" process. The program makes its own network namespace with the veth pair and
// the TUN device, so nothing touches the machine's network.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "engine/packetnet/configurator.h"
#include "engine/packetnet/linux_network_api.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/plans.h"
#include "support/io_loop.h"

extern char** environ;

namespace {

using namespace velto;
using namespace velto::packetnet;

constexpr int kRoutes = 1000;
int g_index = 0;  // of the veth end the routes leave by

bool run(const std::vector<std::string>& argv, const std::string& input = "") {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  for (size_t off = 0; off < input.size();) {
    ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(fds[1]);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The machine's network API in this program's namespace, its DNS in memory.
Result<std::shared_ptr<linuxNetworkAPI>> openAPI() {
  auto dns = linkDNSStore::Open({}, {});
  if (!dns) return Fail(dns.error());
  return linuxNetworkAPI::Create(
      {.metrics = std::make_shared<netconfig::InterfaceMetrics>(), .dns = *dns});
}

std::string target(int i) { return Sprintf("198.18.%d.%d/32", i / 250, i % 250 + 1); }

void BM_NetlinkRoutes_Ours(benchmark::State& state) {
  auto api = openAPI();
  if (!api) {
    state.SkipWithError("no network API");
    return;
  }
  std::vector<windowsRoute> routes(kRoutes);
  for (int i = 0; i < kRoutes; ++i) {
    routes[i].Target = *netaddr::ParsePrefix(target(i));
    routes[i].InterfaceIndex = uint32_t(g_index);
    routes[i].Gateway = *netaddr::ParseIP("10.70.0.1");
  }
  Context ctx = Context::Background();
  for (auto _ : state) {
    for (const windowsRoute& r : routes) {
      if (!(*api)->ReplaceRoute(ctx, r)) {
        state.SkipWithError("replace failed");
        return;
      }
    }
    for (const windowsRoute& r : routes) {
      if (!(*api)->DeleteRoute(ctx, r)) {
        state.SkipWithError("delete failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kRoutes);
}

void BM_NetlinkRoutes_Reference(benchmark::State& state) {
  std::string batch;
  for (int i = 0; i < kRoutes; ++i)
    batch += "route replace " + target(i) + " via 10.70.0.1 dev vb0\n";
  for (int i = 0; i < kRoutes; ++i) batch += "route del " + target(i) + " via 10.70.0.1 dev vb0\n";
  for (auto _ : state) {
    if (!run({"/usr/sbin/ip", "-batch", "-"}, batch)) {
      state.SkipWithError("ip -batch failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kRoutes);
}

void BM_NetconfigApplyRevert_Ours(benchmark::State& state) {
  auto quiet = SetNetworkConfigLogger([](std::string_view, std::string_view) {});
  auto api = openAPI();
  if (!api) {
    state.SkipWithError("no network API");
    return;
  }
  packet::VeltoVPNSpec spec;
  spec.Netconfig =
      packet::VeltoVPNNetconfigSpec{.MTU = 1420, .InterfaceAddresses = {"10.7.0.1/30"}};
  netconfig::Plan plan = *buildVeltoVPNNetworkPlan("velto0", spec);
  for (int i = 0; i < kRoutes; ++i) {
    plan.Exceptions.push_back({.Destination = *netaddr::ParsePrefix(target(i))});
  }
  const netmon::Primary primary{.IPv4 = netmon::DefaultRoute{4, "vb0", g_index, "10.70.0.1"}};
  netconfig::ControlPlaneDialerState dialer;
  windowsWireGuardConfigurator conf(*api, {}, &dialer, &SystemClock::Default());
  testing::IoLoop io;
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto h = io.Run(conf.ApplyWithoutDNS(ctx, plan, primary));
    if (!h) {
      state.SkipWithError(("apply failed: " + h.error().Message()).c_str());
      return;
    }
    if (!(*h)->Revert()) {
      state.SkipWithError("revert failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kRoutes);
}

void BM_NetconfigApplyRevert_Reference(benchmark::State& state) {
  std::string batch =
      "link set dev velto0 mtu 1420\n"
      "addr add 10.7.0.1/30 dev velto0\n"
      "route replace 0.0.0.0/1 dev velto0\n"
      "route replace 128.0.0.0/1 dev velto0\n"
      "route replace 10.7.0.2/32 dev velto0\n";
  for (int i = 0; i < kRoutes; ++i) {
    batch += "route replace " + target(i) + " via 10.70.0.1 dev vb0\n";
  }
  for (int i = kRoutes; i-- > 0;) {
    batch += "route del " + target(i) + " via 10.70.0.1 dev vb0\n";
  }
  batch +=
      "route del 10.7.0.2/32 dev velto0\n"
      "route del 128.0.0.0/1 dev velto0\n"
      "route del 0.0.0.0/1 dev velto0\n"
      "addr del 10.7.0.1/30 dev velto0\n"
      "link set dev velto0 mtu 1500\n";
  for (auto _ : state) {
    if (!run({"/usr/sbin/ip", "-batch", "-"}, batch)) {
      state.SkipWithError("ip -batch failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kRoutes);
}

BENCHMARK(BM_NetconfigApplyRevert_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetconfigApplyRevert_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_NetlinkRoutes_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetlinkRoutes_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The routes live in a namespace of this program's own, on a veth pair made here.
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_netlink_routes: unshare: needs root\n");
    return 1;
  }
  if (!run({"/usr/sbin/ip", "-batch", "-"},
           "link set lo up\nlink add vb0 type veth peer name vb1\n"
           "addr add 10.70.0.2/24 dev vb0\naddr add 10.70.0.1/24 dev vb1\n"
           "link set vb0 up\nlink set vb1 up\n"
           "tuntap add dev velto0 mode tun\nlink set velto0 up\n")) {
    std::fprintf(stderr, "bench_netlink_routes: devices failed\n");
    return 1;
  }
  g_index = int(if_nametoindex("vb0"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
