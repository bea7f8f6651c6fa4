// The emulated per-link DNS store: the platform's texts and their rules, links that went away,
// and a writer killed mid-write that always leaves a whole file behind.
#include "engine/packetnet/link_dns_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "platform/file/atomic_file.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::packetnet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoreWriterRole = "link-dns-store-writer";

netaddr::IPText dnsAddr(std::string_view s) { return *netaddr::ParseIP(s, true); }

std::vector<std::string> texts(const std::vector<OptAddr>& a) {
  std::vector<std::string> out;
  for (const OptAddr& x : a) out.push_back(x.String());
  return out;
}

// Writes the store in a loop: state i has the server 10.0.<i/250>.<i%250> and the search domain
// "s<i>.example". It announces each write by the number of the file "written".
[[noreturn]] void runStoreWriter(const std::string& dir) {
  auto store = linkDNSStore::Open(fs::path(dir) / "link_dns.json", {{"velto0", 7}});
  if (!store) _exit(2);
  for (int i = 1;; ++i) {
    windowsDNSSettings s{
        {dnsAddr("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250))},
        {"s" + std::to_string(i) + ".example"}};
    if (!(*store)->Set("velto0", 7, 4, s)) _exit(3);
    (void)platform::WriteFileAtomic(fs::path(dir) / "written", std::to_string(i));
  }
}

class StoreChildRoles : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto arg = testing::ChildArg(kStoreWriterRole)) runStoreWriter(*arg);
  }
};
[[maybe_unused]] ::testing::Environment* const kStoreChildRoles =
    ::testing::AddGlobalTestEnvironment(new StoreChildRoles);

TEST(LinkDNSTexts, SplitAsThePlatformWritesThem) {
  EXPECT_EQ(texts(parseWindowsDNSNameServers("10.0.0.1,,fd00::1 word\tfe80::1%eth0\r\n")),
            (std::vector<std::string>{"10.0.0.1", "fd00::1", "fe80::1%eth0"}));
  EXPECT_EQ(parseWindowsDNSSearchList(" a.example,b.example\n,, c.example "),
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(joinAddrStrings({dnsAddr("10.0.0.1"), dnsAddr("::ffff:10.0.0.2")}),
            "10.0.0.1,::ffff:10.0.0.2");
  EXPECT_TRUE(parseWindowsDNSNameServers("").empty());
}

TEST(LinkDNSStore, RulesOfTheStoreAndLinksThatWentAway) {
  testing::TempDir dir;
  const fs::path path = dir / "network" / "link_dns.json";
  {
    auto store = linkDNSStore::Open(path, {});
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->GetAutoConfig("velto0", 7), (windowsIPv6DNSAutoConfig{true, true}));
    ASSERT_TRUE((*store)->Set("velto0", 7, 4, {{dnsAddr("10.99.0.1")}, {"corp.example"}}));
    ASSERT_TRUE((*store)->Set("velto0", 7, 6, {{dnsAddr("fd00::1")}, {}}));
    ASSERT_TRUE((*store)->Set("eth0", 2, 4, {{dnsAddr("192.168.1.53")}, {}}));
    ASSERT_TRUE((*store)->SetAutoConfig("velto0", 7, {false, true}));
    // An empty set clears the servers and leaves the search list.
    ASSERT_TRUE((*store)->Set("velto0", 7, 4, {}));
    windowsDNSSettings v4 = (*store)->Get("velto0", 7, 4);
    EXPECT_TRUE(v4.Servers.empty());
    EXPECT_EQ(v4.SearchDomains, std::vector<std::string>{"corp.example"});
    // Another link under the same index is another link.
    EXPECT_TRUE((*store)->Get("other0", 7, 6).Servers.empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // velto0 went away (its index now names another link); eth0 is still there.
  auto store = linkDNSStore::Open(path, {{"eth0", 2}, {"velto1", 7}});
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->Get("velto0", 7, 6).Servers.empty());
  EXPECT_EQ((*store)->GetAutoConfig("velto0", 7), (windowsIPv6DNSAutoConfig{true, true}));
  EXPECT_EQ(texts((*store)->Get("eth0", 2, 4).Servers), std::vector<std::string>{"192.168.1.53"});
  Result<std::string> data = platform::ReadFile(path);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->find("velto0"), std::string::npos) << *data;

  ASSERT_TRUE(platform::WriteFileAtomic(path, "{\"links\":7}"));
  EXPECT_FALSE(linkDNSStore::Open(path, {}).has_value());
}

TEST(LinkDNSStore, AWriterKilledMidWriteLeavesAWholeFile) {
  testing::TempDir dir;
  pid_t child = testing::SpawnSelf(kStoreWriterRole, dir.path().string());
  ASSERT_GT(child, 0);
  // Let it write a good number of states, then kill it wherever it is.
  ASSERT_TRUE(testing::WaitForPath(dir / "written"));
  ASSERT_TRUE(testing::Eventually(
      [&] {
        Result<std::string> n = platform::ReadFile(dir / "written");
        return n && !n->empty() && std::stoi(*n) >= 200;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(testing::WaitExit(child), -SIGKILL);

  Result<std::string> data = platform::ReadFile(dir / "link_dns.json");
  ASSERT_TRUE(data.has_value());
  Result<linkDNSFile> f = parseLinkDNSFile(*data);
  ASSERT_TRUE(f.has_value()) << *data;
  ASSERT_EQ(f->Links.size(), 1u);
  const linkDNSEntry& e = f->Links[0];
  ASSERT_TRUE(e.IPv4.SearchList.starts_with("s")) << *data;
  int i = std::stoi(e.IPv4.SearchList.substr(1));
  EXPECT_EQ(e.IPv4.NameServer, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250))
      << *data;
  EXPECT_EQ(e.IPv4.SearchList, "s" + std::to_string(i) + ".example");
}

}  // namespace
}  // namespace velto::packetnet
