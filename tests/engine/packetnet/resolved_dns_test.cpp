// The systemd-resolved backend of per-link DNS against a stand-in resolvectl that records its
// arguments (resolved does not run here), and the choice of this machine's backend at start.
#include "engine/packetnet/resolved_dns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/file/atomic_file.h"
#include "support/resolvectl_stand_in.h"
#include "support/test_support.h"

namespace velto::packetnet {
namespace {

namespace fs = std::filesystem;

netaddr::IPText resolvedAddr(std::string_view s) { return *netaddr::ParseIP(s, true); }

// The shared stand-in: bin/resolvectl under dir, failing while dir/"fail" exists.
fs::path standIn(const testing::TempDir& dir) {
  return testing::ResolvectlStandIn(dir.path()).Path();
}

std::string takeCalls(const testing::TempDir& dir) {
  return testing::ResolvectlStandIn::TakeCallsIn(dir.path());
}

TEST(ResolvedDNS, ApplyAndRevertRunTheLinksCalls) {
  testing::TempDir dir;
  fs::path tool = standIn(dir);
  auto store = linkDNSStore::Open(dir / "link_dns.json", {});
  ASSERT_TRUE(store.has_value());
  auto dns = resolvedDNS::Open({.store = *store, .resolvectl = tool.native()});
  ASSERT_TRUE(dns.has_value());
  resolvedDNS& r = **dns;

  ASSERT_TRUE(r.Set("velto0", 7, 4,
                    {{resolvedAddr("10.99.0.1")}, {"corp.example", "lab.example", "-x.example"}}));
  EXPECT_EQ(takeCalls(dir),
            "dns velto0 10.99.0.1\ndomain velto0 corp.example lab.example ~.\n"
            "default-route velto0 yes\n");
  ASSERT_TRUE(r.Set("velto0", 7, 6, {{resolvedAddr("fd00::53")}, {}}));
  EXPECT_EQ(takeCalls(dir),
            "dns velto0 10.99.0.1 fd00::53\ndomain velto0 corp.example lab.example ~.\n"
            "default-route velto0 yes\n");
  // The same settings again change nothing.
  ASSERT_TRUE(r.Set("velto0", 7, 6, {{resolvedAddr("fd00::53")}, {}}));
  EXPECT_EQ(takeCalls(dir), "");
  EXPECT_EQ(r.Get("velto0", 7, 6).Servers.size(), 1u);

  // The reverts, last first: the link keeps the IPv4 servers until both are gone.
  ASSERT_TRUE(r.Set("velto0", 7, 6, {}));
  EXPECT_EQ(takeCalls(dir),
            "dns velto0 10.99.0.1\ndomain velto0 corp.example lab.example ~.\n"
            "default-route velto0 yes\n");
  ASSERT_TRUE(r.Set("velto0", 7, 4, {}));
  EXPECT_EQ(takeCalls(dir), "revert velto0\n");
}

TEST(ResolvedDNS, RepairRevertsWhatADeadDaemonSetAndFailuresCarryTheToolsText) {
  testing::TempDir dir;
  fs::path tool = standIn(dir);
  {
    auto store = linkDNSStore::Open(dir / "link_dns.json", {});
    auto dns = resolvedDNS::Open({.store = *store, .resolvectl = tool.native()});
    ASSERT_TRUE((*dns)->Set("velto0", 7, 4, {{resolvedAddr("10.99.0.1")}, {}}));
    ASSERT_TRUE((*dns)->Set("eth0", 2, 4, {{}, {"home.arpa"}}));  // no servers: never ours
  }
  takeCalls(dir);
  auto store = linkDNSStore::Open(dir / "link_dns.json", {{"velto0", 7}, {"eth0", 2}});
  auto dns = resolvedDNS::Open({.store = *store, .resolvectl = tool.native()});
  ASSERT_TRUE((*dns)->Repair());
  EXPECT_EQ(takeCalls(dir), "revert velto0\n");

  ASSERT_TRUE(platform::WriteFileAtomic(dir / "fail", ""));
  Status st = (*dns)->Set("velto0", 7, 4, {{resolvedAddr("10.99.0.2")}, {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "resolvectl dns: exit status 1: Failed to set DNS configuration");
  EXPECT_FALSE(resolvedDNS::Open({.store = *store, .resolvectl = "resolvectl"}).has_value());
}

TEST(MachineLinkDNS, PicksResolvedThenTheFileThenTheStore) {
  testing::TempDir dir;
  fs::path tool = standIn(dir);
  auto store = linkDNSStore::Open("", {});
  ASSERT_TRUE(store.has_value());
  fs::create_directories(dir / "etc");
  fs::path conf = dir / "etc" / "resolv.conf";
  fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", conf);
  struct choice {
    std::string name;
    fs::path kept;
    std::vector<fs::path> dirs;
    std::string kind;
  };
  // The stand-in is on PATH throughout, yet found only where a program folder names it.
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ASSERT_EQ(::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1), 0);
  const std::vector<choice> cases = {
      {"stub link and resolvectl", dir / "kept.json", {dir / "bin"}, "resolved"},
      {"stub link without resolvectl", dir / "kept.json", {dir / "none"}, "resolv.conf"},
  };
  for (const choice& c : cases) {
    SCOPED_TRACE(c.name);
    Result<machineLinkDNS> m = openMachineLinkDNS(
        {.store = *store, .kept = c.kept, .resolv_conf = conf, .program_dirs = c.dirs});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_TRUE(m->repair);
  }
  ::setenv("PATH", path.c_str(), 1);
}

// The service's unit makes the whole file system read-only but for the paths it names, the
// resolver file among them. Each case runs on a thread with a mount namespace of its own, where a
// folder of the test's is bound over /etc and made read-only as the unit does, with its
// resolv.conf bound writable over it (as the unit's ReadWritePaths= does) or left read-only: the
// file is then written in place and given back, or the backend fails naming the file, never
// falling back to the emulated store.
TEST(MachineLinkDNS, UnderAReadOnlyEtcWritesTheAllowedFileOrFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string lan = "# the LAN's resolver\nnameserver 192.168.1.1\n";
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "resolv.conf bound writable" : "resolv.conf read-only");
    testing::TempDir dir;
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "state");
    testing::WriteFile(dir / "etc" / "resolv.conf", lan);
    std::thread([&] {
      auto sys = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
      ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << sys("unshare");
      ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << sys("private");
      ASSERT_EQ(::mount((dir / "etc").c_str(), "/etc", nullptr, MS_BIND, nullptr), 0)
          << sys("bind /etc");
      ASSERT_EQ(::mount("/etc/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
          << sys("bind resolv.conf");
      ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
          << sys("read-only /etc");
      const unsigned long file_flags = MS_REMOUNT | MS_BIND | (writable ? 0 : MS_RDONLY);
      ASSERT_EQ(::mount(nullptr, "/etc/resolv.conf", nullptr, file_flags, nullptr), 0)
          << sys("remount resolv.conf");
      ASSERT_NE(::access("/etc", W_OK), 0) << "/etc is read-only";

      auto store = linkDNSStore::Open(dir / "state" / "link_dns.json", {{"velto0", 7}});
      ASSERT_TRUE(store) << store.error().Message();
      Result<machineLinkDNS> m = openMachineLinkDNS(
          {.store = *store, .kept = dir / "state" / "kept.json", .program_dirs = {dir / "none"}});
      if (!writable) {
        ASSERT_FALSE(m) << "chose " << m->kind;
        EXPECT_EQ(m.error().Message(),
                  "set machine DNS: /etc/resolv.conf cannot be written: Read-only file system");
        return;
      }
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->kind, "resolv.conf");
      ASSERT_TRUE(m->backend->Set("velto0", 7, 4, {{resolvedAddr("10.99.0.1")}, {}}));
      EXPECT_NE(testing::ReadFile("/etc/resolv.conf").find("nameserver 10.99.0.1"),
                std::string::npos)
          << testing::ReadFile("/etc/resolv.conf");
      ASSERT_TRUE(m->backend->Set("velto0", 7, 4, {}));
      EXPECT_EQ(testing::ReadFile("/etc/resolv.conf"), lan);
    }).join();
    EXPECT_EQ(testing::ReadFile(dir / "etc" / "resolv.conf"), lan);
  }
}

}  // namespace
}  // namespace velto::packetnet
