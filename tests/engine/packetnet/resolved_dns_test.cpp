// The systemd-resolved backend of per-link DNS against a stand-in resolvectl that records its
// arguments (resolved does not run here), and the choice of this machine's backend at start.
#include "engine/packetnet/resolved_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/file/atomic_file.h"
#include "support/test_support.h"

namespace velto::packetnet {
namespace {

namespace fs = std::filesystem;

netaddr::IPText resolvedAddr(std::string_view s) { return *netaddr::ParseIP(s, true); }

// bin/resolvectl appends its arguments to calls, one line a run; it fails while "fail" exists.
fs::path standIn(const testing::TempDir& dir) {
  fs::create_directories(dir / "bin");
  fs::path tool = dir / "bin" / "resolvectl";
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "calls").string() +
                       "'\nif [ -e '" + (dir / "fail").string() +
                       "' ]; then echo 'Failed to set DNS configuration' >&2; exit 1; fi\n";
  EXPECT_TRUE(platform::WriteFileAtomic(tool, script, {.mode = 0755}));
  return tool;
}

std::string takeCalls(const testing::TempDir& dir) {
  std::string out = platform::ReadFile(dir / "calls").value_or("");
  fs::remove(dir / "calls");
  return out;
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
      {"nothing writable kept", "", {dir / "none"}, "emulated"},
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

}  // namespace
}  // namespace velto::packetnet
