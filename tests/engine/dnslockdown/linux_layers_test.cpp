// The resolver-file and systemd-resolved layers of the lock-down backend: the resolver file on a
// path of the test's own (a regular file and a symbolic link), resolved through the stand-in
// resolvectl with its arguments recorded.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/dnslockdown/linux_backend.h"
#include "engine/dnslockdown/resolv_conf_state.h"
#include "platform/file/atomic_file.h"
#include "support/fake_dns_guard.h"
#include "support/fake_network_api.h"
#include "support/resolvectl_stand_in.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeDNSGuard;
using velto::testing::FakeNetworkAPI;
using velto::testing::TempDir;

// The plan the layer tests share; a test passes its own servers when it needs more than one. The
// expected values below come from these fields: "Velto" and "tunnel" show up in the guard's log as
// "Apply Velto tunnel", and "vpn.test" in the search line and the domain call. RoutingDomains
// stays unset, so a "~." in a resolvectl call is the backend's own addition.
DNSLockdownPlan layerPlan(std::vector<std::string> servers = {"198.19.0.2"}) {
  return {.TunnelLink = {"Velto", ""},
          .PrimaryLink = {"eth0", ""},
          .Servers = std::move(servers),
          .SearchDomains = {"vpn.test"},
          .IPv6Mode = "tunnel"};
}

TEST(ResolvConfStateTest, ReadingTheFile) {
  struct Row {
    const char* where;
    std::string bytes;
    std::vector<std::string> servers, search;
  } rows[] = {
      {"plain", "nameserver 192.168.1.1\nsearch lan\n", {"192.168.1.1"}, {"lan"}},
      {"CRLF and blanks",
       "nameserver\t192.168.1.1\r\n  search a.lan  b.lan\r\n",
       {"192.168.1.1"},
       {"a.lan", "b.lan"}},
      {"comments of both kinds",
       "# nameserver 1.1.1.1\n; nameserver 2.2.2.2\nnameserver ::1\n",
       {"::1"},
       {}},
      {"the last search or domain line wins", "search a\ndomain b\n", {}, {"b"}},
      {"options and sortlist are skipped", "options ndots:2 edns0\nsortlist 10.0.0.0\n", {}, {}},
      {"a host name is no server, an IPv6 text is made canonical",
       "nameserver dns.example\nnameserver FD00:0::53\n",
       {"fd00::53"},
       {}},
      {"NUL bytes and invalid UTF-8 stay out of the names",
       std::string("nameserver 10.0.0.1\0junk\nsearch ok \xff\xfe bad\n", 42),
       {"10.0.0.1"},
       {"ok", "bad"}},
      {"no line end at the end", "nameserver 10.0.0.2", {"10.0.0.2"}, {}},
  };
  for (const Row& row : rows) {
    // Servers and search names are checked in file order. The rows also pin the asymmetry between
    // them: name server lines add up, while a later search or domain line replaces the earlier
    // one, so "search a" then "domain b" leaves just "b".
    resolvConfNames n = parseResolvConf(row.bytes);
    EXPECT_EQ(n.servers, row.servers) << row.where;
    EXPECT_EQ(n.search, row.search) << row.where;
  }
}

// Restoring depends on this round trip, since RawConfig is what carries a file's bytes, mode or
// link target through a snapshot.
TEST(ResolvConfStateTest, TheRawStateComesBackExactly) {
  // The six bytes hold a NUL, a CR LF pair and an invalid UTF-8 byte, which a plain text encoding
  // would cut short or alter. The mode travels with them.
  packetnet::resolvConfFileState file{
      .exists = true, .content = std::string("a\0b\r\n\xff", 6), .mode = 0640};
  packetnet::resolvConfFileState link{.exists = true, .symlink = true, .target = "../run/x.conf"};
  // The third state is default-constructed, so a state with nothing filled in has to survive the
  // trip too.
  for (const packetnet::resolvConfFileState& s : {file, link, packetnet::resolvConfFileState{}}) {
    Result<packetnet::resolvConfFileState> back = decodeResolvConfRaw(encodeResolvConfRaw(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  // An unknown kind in valid JSON is refused just like text that is no JSON at all, so a damaged
  // record gives an error instead of a made-up state to restore.
  EXPECT_FALSE(decodeResolvConfRaw("{\"kind\": \"fifo\"}").has_value());
  EXPECT_FALSE(decodeResolvConfRaw("not json").has_value());
}

struct LayerEnv {
  // Declared first because conf and resolvectl are built from it; members are initialised in this
  // order and destroyed in reverse, so the directory outlives what lies in it.
  TempDir dir;
  std::shared_ptr<FakeNetworkAPI> api = std::make_shared<FakeNetworkAPI>();
  std::shared_ptr<FakeDNSGuard> guard = std::make_shared<FakeDNSGuard>();
  fs::path conf = dir / "resolv.conf";
  velto::testing::ResolvectlStandIn resolvectl{dir / "resolvectl"};
  std::shared_ptr<DNSLockdownBackend> backend;
  explicit LayerEnv(std::string_view layer) {
    // The interface is added before the backend is made, and the index 7 is the one the canned
    // "Link 7 (Velto)" replies use.
    api->AddInterface("Velto", 7);
    backend = *newLinuxDNSLockdownBackend({.api = api,
                                           .guard = guard,
                                           .layer = std::string(layer),
                                           .resolv_conf = conf,
                                           .resolvectl = resolvectl.Path().native()});
  }
  dnsRecoveryLinkObserver& observer() { return *backend->RecoveryLinkObserver(); }
};

// Follows one file through its whole life: recorded, replaced, edited by someone else and put
// back. Each step builds on the state the previous one left, so the order matters.
TEST(ResolvConfLayerTest, ApplyObserveAndRestoreAFile) {
  LayerEnv e(kResolvConfLayer);
  const std::string original = "# the user's\nnameserver 192.168.1.1\nsearch lan\noptions edns0\n";
  // The mode 0640 is set on purpose: the later edit writes 0644, so the final check passes only if
  // Restore brings back the mode as well as the text.
  ASSERT_TRUE(platform::WriteFileAtomic(e.conf, original, {.mode = 0640}));

  Result<DNSLockdownSnapshot> snap = e.backend->Snapshot(Context::Background(), layerPlan());
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  ASSERT_EQ(snap->Links.size(), 1u);
  // A copy, kept as the fixed point of comparison for the observations further down.
  const DNSLockdownLinkState recorded = snap->Links[0];
  EXPECT_EQ(recorded.Layer, "linux_resolv_conf");
  EXPECT_EQ(recorded.Owner, "user");
  EXPECT_EQ(recorded.Servers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(recorded.SearchDomains, std::vector<std::string>{"lan"});
  EXPECT_FALSE(recorded.RawConfig.empty());

  ASSERT_TRUE(e.backend->Apply(Context::Background(), layerPlan(), {}));
  // The whole text is compared, so the user's comment and "options edns0" must be gone while the
  // lock-down is on. They survive only in the snapshot.
  const std::string applied = *platform::ReadFile(e.conf);
  EXPECT_EQ(applied,
            "# Written by velto while it is connected; the original comes back when it "
            "disconnects.\nnameserver 198.19.0.2\nsearch vpn.test\n");
  EXPECT_EQ(e.guard->log.Calls(), std::vector<std::string>{"Apply Velto tunnel"});
  // The test switches the fake guard to active by hand before observing; the expected "tunnel"
  // state is for a plan whose file and guard are both in place.
  e.guard->active = true;
  Result<DNSLockdownObservation> o = e.backend->Observe(Context::Background(), layerPlan());
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Status.State.str(), "tunnel");
  EXPECT_EQ(o->Status.Message, "DNS lockdown active on Velto");

  // The file outlives the TUN: it is observed whether or not the link is there.
  e.api->RemoveInterface("Velto");
  Result<DNSLockdownLinkState> now =
      e.observer().ObserveRecoveryLink(Context::Background(), recorded, nullptr);
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  EXPECT_EQ(now->Servers, std::vector<std::string>{"198.19.0.2"});

  // A foreign edit: neither the original nor what we wrote.
  ASSERT_TRUE(platform::WriteFileAtomic(e.conf, "nameserver 9.9.9.9\n", {.mode = 0644}));
  now = e.observer().ObserveRecoveryLink(Context::Background(), recorded, nullptr);
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(now->Servers, recorded.Servers);
  EXPECT_NE(now->Servers, std::vector<std::string>{"198.19.0.2"});
  EXPECT_NE(now->RawConfig, recorded.RawConfig);

  // Restore writes the recorded state over the foreign edit, and does so although the Velto
  // interface has already been removed.
  ASSERT_TRUE(e.backend->Restore(Context::Background(), *snap));
  EXPECT_EQ(*platform::ReadFile(e.conf), original);
  struct stat st {};
  ASSERT_EQ(::stat(e.conf.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(e.guard->log.Calls(), (std::vector<std::string>{"Apply Velto tunnel", "Clear"}));
  now = e.observer().ObserveRecoveryLink(Context::Background(), recorded, nullptr);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->RawConfig, recorded.RawConfig);
  EXPECT_EQ(now->Servers, recorded.Servers);
}

TEST(ResolvConfLayerTest, ASymbolicLinkComesBackAsTheSameLink) {
  LayerEnv e(kResolvConfLayer);
  ASSERT_TRUE(platform::WriteFileAtomic(e.dir / "stub.conf", "nameserver 127.0.0.53\n"));
  // The target is relative, and the last check expects the same text back, so the link must be
  // recorded as written and not as a resolved path.
  fs::create_symlink("stub.conf", e.conf);
  Result<DNSLockdownSnapshot> snap = e.backend->Snapshot(Context::Background(), layerPlan());
  ASSERT_TRUE(snap.has_value());
  // Reading follows the link: the servers come from stub.conf, even though the link itself is what
  // gets restored.
  EXPECT_EQ(snap->Links[0].Servers, std::vector<std::string>{"127.0.0.53"});
  ASSERT_TRUE(e.backend->Apply(Context::Background(), layerPlan(), {}));
  EXPECT_FALSE(fs::is_symlink(e.conf)) << "the link is replaced, not written through";
  // Whatever else uses the target file must keep seeing its old content while the lock-down is on.
  EXPECT_EQ(*platform::ReadFile(e.dir / "stub.conf"), "nameserver 127.0.0.53\n");
  ASSERT_TRUE(e.backend->Restore(Context::Background(), *snap));
  ASSERT_TRUE(fs::is_symlink(e.conf));
  EXPECT_EQ(fs::read_symlink(e.conf), "stub.conf");
}

TEST(ResolvedLayerTest, TheCallsOfApplyRestoreAndObserve) {
  LayerEnv e(kResolvedLayer);
  // Two servers of different families show that they go out in one "dns" call in plan order. In
  // the "domain" call the search name comes first and "~." after it, which makes the link the
  // route for all names.
  ASSERT_TRUE(e.backend->Apply(Context::Background(), layerPlan({"198.19.0.2", "fd00::2"}), {}));
  EXPECT_EQ(e.resolvectl.TakeCalls(),
            "dns Velto 198.19.0.2 fd00::2\ndomain Velto vpn.test ~.\ndefault-route Velto yes\n");

  // The observer has to skip the "Link 7 (Velto):" prefix and sort the domain entries by their
  // leading "~": "vpn.test" becomes a search domain, "~." a routing domain.
  e.resolvectl.SetOutput("dns", "Link 7 (Velto): 198.19.0.2 fd00::2\n");
  e.resolvectl.SetOutput("domain", "Link 7 (Velto): vpn.test ~.\n");
  const DNSLockdownLinkState recorded{.Name = "Velto", .Layer = "linux_resolved"};
  Result<DNSLockdownLinkState> now =
      e.observer().ObserveRecoveryLink(Context::Background(), recorded, nullptr);
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  // TakeCalls hands over the calls since the last take, so this list holds the two queries and
  // none of the settings made by Apply.
  EXPECT_EQ(e.resolvectl.TakeCalls(), "dns Velto\ndomain Velto\n");
  EXPECT_EQ(now->Servers, (std::vector<std::string>{"198.19.0.2", "fd00::2"}));
  EXPECT_EQ(now->SearchDomains, std::vector<std::string>{"vpn.test"});
  EXPECT_EQ(now->RoutingDomains, std::vector<std::string>{"~."});

  ASSERT_TRUE(e.backend->Restore(Context::Background(), {.Version = 1, .Links = {recorded}}));
  EXPECT_EQ(e.resolvectl.TakeCalls(), "revert Velto\n");
  EXPECT_EQ(e.guard->log.Calls(), (std::vector<std::string>{"Apply Velto tunnel", "Clear"}));
  // With WasPrimary set, a revert alone is not enough: the recorded servers and domains are set
  // again after it. The order is part of the expectation, because a revert coming last would wipe
  // them.
  DNSLockdownLinkState primary{.Name = "Velto",
                               .Layer = "linux_resolved",
                               .WasPrimary = true,
                               .Servers = {"192.168.1.1"},
                               .SearchDomains = {"lan"},
                               .RoutingDomains = {"~lan"}};
  ASSERT_TRUE(e.backend->Restore(Context::Background(), {.Version = 1, .Links = {primary}}));
  EXPECT_EQ(e.resolvectl.TakeCalls(),
            "revert Velto\ndns Velto 192.168.1.1\ndomain Velto lan ~lan\n");

  // The failure must reach the caller with the link name and the failing subcommand in its
  // message.
  e.resolvectl.SetFailing(true);
  Status s = e.backend->Restore(Context::Background(), {.Version = 1, .Links = {recorded}});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(
      s.error().Message().starts_with("restore DNS lockdown DNS on \"Velto\": resolvectl "
                                      "revert: "))
      << s.error().Message();
  // Switched off again so that the next error can be put down to the missing interface and not to
  // a failing command.
  e.resolvectl.SetFailing(false);

  // The link's settings went with the link.
  e.api->RemoveInterface("Velto");
  now = e.observer().ObserveRecoveryLink(Context::Background(), recorded, nullptr);
  // The opposite of the resolver-file layer, which still reports state after the interface is
  // gone; here the caller gets an error it can recognise as nothing left to restore.
  ASSERT_FALSE(now.has_value());
  EXPECT_TRUE(errors::Is(now.error(), ErrNoRemainingState));
}

}  // namespace
}  // namespace velto::dnslockdown
