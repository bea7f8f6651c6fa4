// Publishing the shared DNS recovery record of 20 links: ours encodes it, writes it atomically
// with both flushes (the file and its folder) and recomputes the pending status; the reference
// writes the same bytes with the same system calls in plain code (exclusive create, write, fsync,
// rename, fsync of the folder). Both wait on the disk, so they run in a folder on the build disk
// (the current directory), not on a memory file system, and their rates come from real time.
//
// The control-plane resolver's recorded system servers: ours asks ControlPlaneSystemDNSEndpoints
// of a registered lock-down whose shared record holds the 20 links, which reads and decodes the
// record on every call; the reference reads the same file and parses it with boost::json::parse.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/dnslockdown/control_plane_view.h"
#include "engine/dnslockdown/recovery_record.h"

namespace {

using namespace velto;
using namespace velto::dnslockdown;
namespace fs = std::filesystem;

struct BenchDir {
  fs::path path = fs::current_path() / (".velto-bench-dns-record-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() { fs::remove_all(path); }
};

DNSLockdownSnapshot TwentyLinks() {
  DNSLockdownSnapshot r{.Version = 1};
  for (int i = 0; i < 20; ++i) {
    r.Links.push_back(
        {.Name = "eth" + std::to_string(i),
         .Layer = "windows_dns_client",
         .WasPrimary = i == 0,
         .Servers = {"192.168.1." + std::to_string(i + 1), "fd00::" + std::to_string(i + 1)},
         .SearchDomains = {"lan.example"},
         .WindowsIPv6AutoDNS = WindowsIPv6AutoDNSState{.DHCP = true},
         .WindowsDNSFamilies = {"ipv4", "ipv6"}});
  }
  r.RecoveryPlan = DNSLockdownPlan{.TunnelLink = {"Velto", ""},
                                   .PrimaryLink = {"eth0", "windows_dns_client"},
                                   .PrimaryFamilies = {4},
                                   .Servers = {"10.7.0.1"},
                                   .IPv6Mode = "block_no_tunnel"};
  r.RecoveryOwner = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return r;
}

void BM_RecoveryRecordPublish_Ours(benchmark::State& bs) {
  BenchDir dir;
  packetSnapshotRecovery rec({.root = dir.path.string()});
  const DNSLockdownSnapshot record = TwentyLinks();
  RecoveryLock held = rec.lock();
  for (auto _ : bs) {
    if (Status s = rec.publish(held, record); !s) bs.SkipWithError(s.error().Message().c_str());
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_RecoveryRecordPublish_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecoveryRecordPublish_Reference(benchmark::State& bs) {
  BenchDir dir;
  const std::string data = encodeDNSLockdownSnapshot(TwentyLinks()).value();
  const std::string target = (dir.path / "dns_lockdown_snapshot_owner.json").string();
  const std::string tmp = (dir.path / ".dns_lockdown_snapshot_owner.json.tmp-1").string();
  for (auto _ : bs) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    if (!ok) bs.SkipWithError("plain write failed");
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_RecoveryRecordPublish_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ControlPlaneSystemDNS_Ours(benchmark::State& bs) {
  BenchDir dir;
  packetSnapshotRecovery rec({.root = dir.path.string()});
  {
    RecoveryLock held = rec.lock();
    if (Status s = rec.publish(held, TwentyLinks()); !s) {
      bs.SkipWithError(s.error().Message().c_str());
      return;
    }
  }
  controlPlaneDNSRegistry registry;
  auto lockdown = std::make_shared<appliedLockdown>(
      nullptr, rec.recordPath(), *TwentyLinks().RecoveryPlan, &rec, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  std::function<void()> release = registry.registerLockdown(lockdown);
  for (auto _ : bs) {
    std::vector<dnsServerEndpoint> eps = ControlPlaneSystemDNSEndpoints(registry);
    if (eps.size() != 2) bs.SkipWithError("unexpected servers");
    benchmark::DoNotOptimize(eps);
  }
  release();
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_ControlPlaneSystemDNS_Ours)->Unit(benchmark::kMicrosecond);

void BM_ControlPlaneSystemDNS_Reference(benchmark::State& bs) {
  BenchDir dir;
  const std::string path = (dir.path / "dns_lockdown_snapshot_owner.json").string();
  if (Status s = writeDNSLockdownSnapshot(path, TwentyLinks()); !s) {
    bs.SkipWithError(s.error().Message().c_str());
    return;
  }
  for (auto _ : bs) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    boost::json::value v = boost::json::parse(text.str());
    benchmark::DoNotOptimize(v);
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_ControlPlaneSystemDNS_Reference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
