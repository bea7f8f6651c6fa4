// The endpoint configuration, the split DNS runtime's readings of the settings, the split policy
// status and the decision trace, over the rule fixture in testdata/rules.
#include <gtest/gtest.h>

#include <chrono>

#include "base/field_copy.h"
#include "base/json.h"
#include "base/run_and_wait.h"
#include "cipher/kx.h"
#include "engine/dnsrouter/internal.h"
#include "engine/split/builder.h"
#include "engine/split/fakeip_store.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "state/diagnostics.h"
#include "support/fake_applied_network.h"
#include "support/io_loop.h"
#include "support/test_support.h"

namespace velto::veltovpn {
namespace {

using namespace std::chrono_literals;

// 64 hex digits, which decode to the 32 bytes of 0xaa expected below.
const std::string kKey = std::string(64, 'a');

// Built from the source directory, so the fixture is found whatever directory the test is run
// from.
std::filesystem::path Rules() {
  return testing::SourceDir() / "tests/engine/veltovpn/testdata/rules";
}

// A v35 node with the fixture's rule folders.
packet::VeltoVPNSpec Spec() {
  // The policy and the DNS policy are left unset; tests that need split routing choose them on
  // their own copy.
  packet::VeltoVPNSpec s;
  s.BuiltinListsDir = (Rules() / "builtin").native();
  s.AssetsDir = (Rules() / "assets").native();
  s.ZoneCacheDir = (Rules() / "zones").native();
  s.CustomRulesDir = (Rules() / "custom").native();
  s.Endpoint = packet::VeltoVPNEndpointSpec{.Server = "10.0.0.1",
                                            .ServerPort = 443,
                                            .PublicKey = kKey,
                                            .Method = "chacha20-ietf-poly1305",
                                            .SSVersion = 35};
  // 32 bytes, the key length of the cipher named in the endpoint above.
  s.Secrets = packet::VeltoVPNSecretsSpec{.UDPSessionKey = std::vector<uint8_t>(32, 7)};
  // An IPv4 interface and a numeric tunnel DNS server. Tests replace these to get an IPv6 family
  // or a missing DNS address.
  s.Netconfig = packet::VeltoVPNNetconfigSpec{
      .MTU = 1420, .InterfaceAddresses = {"198.19.0.1/30"}, .DNS = {"198.19.0.2"}};
  return s;
}

// An endpoint without an address becomes an empty string instead of being dropped, so the position
// of a host name in the list stays visible.
std::vector<std::string> Texts(const std::vector<dnsrouter::Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.ip ? e.String() : "");
  return out;
}

TEST(VeltoVPNEndpointConfig, FromSettings) {
  packet::VeltoVPNSpec s = Spec();
  // Four kinds of seconds value: zero where a default applies, two positive ones that are taken
  // over, and a negative one that must not reach the client.
  s.Endpoint->UDPTimeoutSeconds = 0;
  s.Endpoint->TCPConnectTimeoutSeconds = 7;
  s.Endpoint->TCPReuseClientKeepaliveIntervalSeconds = -3;
  s.Endpoint->TCPReuseClientPongTimeoutSeconds = 9;
  auto cfg = veltoVPNEndpointConfigFromSpec(&s, nullptr);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->UDPTimeout, Duration(60s));  // below 1: the client's default
  EXPECT_EQ(cfg->TCPConnectTimeout, Duration(7s));
  // The -3 seconds set above become zero, not a negative duration.
  EXPECT_EQ(cfg->TCPReuseClientKeepaliveIntervalMin, Duration::zero());
  EXPECT_EQ(cfg->TCPReuseClientPongTimeout, Duration(9s));
  // The key text of 64 letters a is read as hex, two digits to a byte.
  EXPECT_EQ(cfg->ServerPublicKey, std::vector<uint8_t>(32, 0xaa));
  // The probe asks the tunnel DNS, over TCP only.
  EXPECT_EQ(cfg->UDPProbeTarget, (protocol::TargetAddr{1, "198.19.0.2", 53}));
  EXPECT_TRUE(cfg->UDPProbeTCPOnly);

  // The options win over the seconds, zeros included.
  s.Endpoint->Options = packet::VeltoVPNEndpointOptions{.TCPDisableEarlyData = true,
                                                        .TCPReuseClientKeepaliveJitter = 2s};
  // Set to disagree with the options on purpose: the result must be their 2 seconds and not these
  // 5.
  s.Endpoint->TCPReuseClientKeepaliveJitterSeconds = 5;
  cfg = veltoVPNEndpointConfigFromSpec(&s, nullptr);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->TCPDisableEarlyData);
  EXPECT_EQ(cfg->TCPReuseClientKeepaliveJitter, Duration(2s));
  // The 9 seconds set earlier no longer count. The options leave this field at zero, and their
  // zero replaces the value instead of falling back to the seconds.
  EXPECT_EQ(cfg->TCPReuseClientPongTimeout, Duration::zero());

  // Without a tunnel DNS address the probe target stays unset.
  s.Netconfig->DNS = {"dns.test"};
  cfg = veltoVPNEndpointConfigFromSpec(&s, nullptr);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->UDPProbeTarget.Host.empty());
  // The TCP-only flag goes with the target: with nothing to probe it stays false.
  EXPECT_FALSE(cfg->UDPProbeTCPOnly);
}

TEST(VeltoVPNEndpointConfig, Errors) {
  // A null spec is answered with an error, so callers need no check of their own.
  EXPECT_EQ(veltoVPNEndpointConfigFromSpec(nullptr, nullptr).error().Message(),
            "veltovpn spec is required");
  packet::VeltoVPNSpec s = Spec();
  s.Endpoint->PublicKey = "zz";
  // The expected text is taken from the decoder itself, so the test asks that its error passes
  // through unchanged, with the field name in it.
  auto want = cipher::DecodeHexKey("public_key", "zz", 32);
  ASSERT_FALSE(want);
  EXPECT_EQ(veltoVPNEndpointConfigFromSpec(&s, nullptr).error().Message(), want.error().Message());
}

// The configuration read from the settings is completed in place with what the network and the
// context supply. Both halves work on a copy of the same base, so the second sees nothing left
// over from the first.
TEST(VeltoVPNEndpointConfig, CompletedFromTheNetwork) {
  packet::VeltoVPNSpec s = Spec();
  auto base = veltoVPNEndpointConfigFromSpec(&s, nullptr);
  ASSERT_TRUE(base);
  FakeClock clock;
  Context ctx = veltosocks::WithRuntimeAuthTime(Context::Background(), clock);
  // Worked out by the same binding the code relies on, so no time value is written into the test.
  const uint32_t want = veltosocks::BindRuntimeAuthTime(ctx, {}).authTime;
  // Must differ from zero, because zero is the value expected without a bound time; otherwise the
  // two halves could not be told apart.
  ASSERT_NE(want, 0u);

  // A clock provider and a binder that is not the primary binder: the strict probe control
  // refuses every socket.
  auto net = testing::MakeFakeNetwork<testing::fakecap::ClockEgress, testing::fakenet::Applied>();
  auto binder = std::make_shared<testing::FakeBinder>();
  veltosocks::EndpointConfig cfg = *base;
  completeVeltoVPNEndpointConfig(cfg, net.get(), binder, ctx);
  EXPECT_TRUE(cfg.Echo);
  EXPECT_EQ(cfg.authTime, want);
  ASSERT_TRUE(cfg.ProbeDialControl);
  Status probe = cfg.ProbeDialControl("tcp4", "10.0.0.1:443", -1);
  // The control refuses although the descriptor is -1, with the binder named as the cause, so no
  // real socket is needed for this check.
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().Message(), "scoped probe binder is unavailable");
  EXPECT_TRUE(cfg.V36ClockEgress);

  // Without a provider: egress (0, no scope), no probe control, auth time 0.
  cfg = *base;
  completeVeltoVPNEndpointConfig(cfg, nullptr, nullptr, Context::Background());
  // The function is set even without a network and can be called; it reports generation 0 and an
  // empty scope.
  auto [gen, scope] = cfg.V36ClockEgress();
  EXPECT_EQ(gen, 0u);
  EXPECT_FALSE(scope);
  EXPECT_FALSE(cfg.ProbeDialControl);
  EXPECT_EQ(cfg.authTime, 0u);
}

// Each row gives the routing policy, region, DNS policy and user resolvers, and expects the
// resolvers and DNS policy that result. Resolvers count only when the routing policy splits
// traffic and the DNS policy allows local lookups.
TEST(VeltoVPNDNSPlan, Table) {
  struct Case {
    std::string name, policy, region, dns_policy;
    std::vector<std::string> local;
    std::vector<std::string> want_local;
    // The policy after defaults are applied. With the DNS policy unset, a split setup gets
    // dual-explicit, while the CN region without user resolvers gets dual-auto together with three
    // public resolvers.
    std::string want_policy;
    bool want_available;
  } cases[] = {
      {"global ignores the DNS settings",
       "global",
       "",
       "dual-auto",
       {"192.168.1.1"},
       {},
       "tunnel-only",
       false},
      {"no policy", "", "", "", {}, {}, "tunnel-only", false},
      {"tunnel-only DNS policy",
       "split",
       "",
       " tunnel-only ",
       {"192.168.1.1"},
       {},
       "tunnel-only",
       false},
      {"user resolvers",
       "split",
       "",
       "",
       {" 192.168.1.1 ", "[fe80::1]:5353", "dns.test", ""},
       {"192.168.1.1:53", "[fe80::1]:5353"},
       "dual-explicit",
       true},
      {"user resolvers, dual-auto",
       "split",
       "",
       "dual-auto",
       {"::ffff:10.1.1.1"},
       {"10.1.1.1:53"},
       "dual-auto",
       true},
      {"bypass-region CN",
       "bypass-region",
       "CN",
       "",
       {},
       {"114.114.114.114:53", "119.29.29.29:53", "223.5.5.5:53"},
       "dual-auto",
       true},
      {"bypass-region elsewhere", "bypass-region", "ir", "", {}, {}, "dual-explicit", false},
      {"an explicit DNS policy turns the CN rule off",
       "bypass-region",
       "cn",
       "dual-explicit",
       {},
       {},
       "dual-explicit",
       false},
  };
  for (const Case& c : cases) {
    packet::VeltoVPNSpec s = Spec();
    s.Policy = c.policy;
    s.Region = c.region;
    s.DNSPolicy = c.dns_policy;
    s.LocalDNS = c.local;
    veltoVPNDNSPlan p = veltoVPNDNSRuntimePlanForSpec(&s);
    EXPECT_EQ(Texts(p.local), c.want_local) << c.name;
    EXPECT_EQ(p.policy, c.want_policy) << c.name;
    // In this table local DNS is available exactly in the rows that end with at least one
    // resolver.
    EXPECT_EQ(p.localAvailable, c.want_available) << c.name;
  }
  // A null spec is accepted and keeps all lookups in the tunnel.
  EXPECT_EQ(veltoVPNDNSRuntimePlanForSpec(nullptr).policy, "tunnel-only");
}

// Covers the two addresses the split DNS router needs from the settings: the DNS server inside the
// tunnel and the node's own endpoints.
TEST(VeltoVPNDNSRuntime, TunnelDNSTargetAndEndpoints) {
  struct TargetCase {
    std::vector<std::string> dns;
    protocol::TargetAddr want;
  } targets[] = {
      {{"dns.test", " 198.19.0.2 "}, {1, "198.19.0.2", 53}},
      {{"::ffff:198.19.0.2"}, {1, "198.19.0.2", 53}},
      {{"fd00::53"}, {4, "fd00::53", 53}},
  };
  for (const auto& c : targets) {
    auto t = VeltoVPNTunnelDNSTarget(c.dns);
    ASSERT_TRUE(t) << c.dns[0];
    EXPECT_EQ(*t, c.want) << c.dns[0];
  }
  // A list holding only names has no usable server and is an error, not an empty target.
  EXPECT_EQ(VeltoVPNTunnelDNSTarget({"dns.test"}).error().Message(),
            "veltovpn split DNS router requires tunnel DNS server");

  packet::VeltoVPNSpec s = Spec();
  // A candidate may be a name. It keeps its place as an endpoint without an address, so the list
  // still lines up with the server followed by its candidates.
  s.Endpoint->ServerCandidates = std::vector<std::string>{"node.test", "::ffff:10.0.0.2"};
  auto eps = veltoVPNTunnelEndpoints(&s);
  ASSERT_TRUE(eps);
  EXPECT_EQ(Texts(*eps), (std::vector<std::string>{"10.0.0.1:443", "", "10.0.0.2:443"}));

  // The main server is held to a stricter rule than the candidates: a name in first place fails,
  // even with a numeric candidate behind it.
  s.Endpoint->Server = "node.test";
  s.Endpoint->ServerCandidates = std::vector<std::string>{"10.0.0.2"};
  EXPECT_TRUE(veltoVPNTunnelEndpoints(&s).error().Message().starts_with(
      "veltovpn split DNS router requires numeric server endpoint: "));
  // Made numeric again, so that the port is what fails next.
  s.Endpoint->Server = "10.0.0.1";
  // Above 65535, the largest port; the error has to show the number as it was given and not cut
  // down to 16 bits.
  s.Endpoint->ServerPort = 70000;
  EXPECT_EQ(veltoVPNTunnelEndpoints(&s).error().Message(), "invalid veltovpn server port 70000");
}

// One composer both seals and opens here, which works because a query and a reply have the same
// layout.
TEST(VeltoVPNDNSRuntime, ComposerRoundTrip) {
  std::vector<uint8_t> key(32, 7);
  protocol::TargetAddr target{1, "198.19.0.2", 53};
  auto c = newVeltoVPNDNSComposer("chacha20-ietf-poly1305", key, target);
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<uint8_t> query = {1, 2, 3, 4};
  auto sealed = (*c)->EncodeDNSQuery(query);
  ASSERT_TRUE(sealed);
  // The node seals its reply the same way: the target address, then the reply.
  auto opened = (*c)->DecodeDNSResponse(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, query);
  // Eight bytes are fewer than the 16-byte authentication tag of this cipher, so there is nothing
  // that could be opened.
  EXPECT_FALSE((*c)->DecodeDNSResponse(std::vector<uint8_t>(8, 0)));
  // An unknown method and a target with an empty host are turned down when the composer is made,
  // before any query is sent.
  EXPECT_FALSE(newVeltoVPNDNSComposer("rot13", key, target));
  EXPECT_FALSE(newVeltoVPNDNSComposer("chacha20-ietf-poly1305", key, {3, "", 53}));
}

// The interface addresses decide which families the tunnel carries and whether fake IPv6 addresses
// can be given out.
TEST(VeltoVPNDNSRuntime, FamiliesAndIPv6FakePool) {
  struct Case {
    std::vector<std::string> addrs;
    // Whether any address could be read at all, the answer for each family, and whether a fake
    // IPv6 pool is expected.
    bool supporter, v4, v6, v6pool;
  } cases[] = {
      {{"198.19.0.1/30"}, true, true, false, false},
      {{"198.19.0.1/30", "fdfe:dcba:9876::ac13:1/126"}, true, true, true, true},
      {{"fdfe::1"}, true, false, true, false},  // an address without a length: no pool
      {{"::ffff:198.19.0.1/126"}, true, true, false, false},
      {{"junk", ""}, false, false, false, false},
  };
  // One address of each family, both outside the interface prefixes: the question is about the
  // family and not about membership in a prefix.
  auto v4 = *netaddr::ParseAddr("192.0.2.1");
  auto v6 = *netaddr::ParseAddr("2001:db8::1");
  for (const Case& c : cases) {
    packet::VeltoVPNSpec s = Spec();
    s.Netconfig->InterfaceAddresses = c.addrs;
    auto sup = veltoVPNTunnelAddrSupporter(&s);
    // With no readable address the result is null, not a supporter that refuses everything. This
    // is an ASSERT because the pointer is used next.
    ASSERT_EQ(sup != nullptr, c.supporter) << c.addrs[0];
    if (sup) {
      EXPECT_EQ(sup->SupportsAddr(v4), c.v4) << c.addrs[0];
      EXPECT_EQ(sup->SupportsAddr(v6), c.v6) << c.addrs[0];
    }
    auto pool = veltoVPNFakeIPV6PoolForSpec(&s);
    // A mapped address with a length of 126 still counts as IPv4, so it brings no IPv6 pool.
    EXPECT_EQ(pool.has_value(), c.v6pool) << c.addrs[0];
    // The pool is a fixed range and is not cut out of the interface's own fdfe prefix.
    if (pool) EXPECT_EQ(pool->String(), "fd00::/96");
  }
}

// The split runtime over real dialers that are never used here.
class VeltoVPNSplitDNSRuntimeTest : public ::testing::Test {
 protected:
  // Starts a split DNS runtime from the settings. Without the datagrams flag the datagram dialer
  // stays null, which protocol 35 accepts and protocol 36 refuses.
  Result<veltoVPNSplitDNSRuntime> Build(const packet::VeltoVPNSpec& s, bool datagrams = false) {
    // The clock is passed by pointer and the executor belongs to the fixture's loop, so a runtime
    // must not outlive the fixture.
    veltoVPNSplitDNSParts parts{.directPackets = std::make_shared<NoPackets>(),
                                .clock = &clock,
                                .executor = loop.executor()};
    if (datagrams) parts.proxyDatagrams = std::make_shared<NoDatagrams>();
    return newVeltoVPNSplitDNSRuntime(s, std::move(parts));
  }
  // Runs the router's close on the loop and waits for it. Tests call it for each runtime they
  // started, since the fake address store stays taken until the router has closed.
  void Close(veltoVPNSplitDNSRuntime& rt) { (void)RunAndWait(loop.executor(), rt.router->Close()); }

  // Fails each attempt, so a direct lookup made by mistake would end in an error instead of
  // touching the network.
  struct NoPackets final : dnsrouter::DirectPacketDialer {
    boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>> ListenPacket(
        Context, std::string, std::string) override {
      co_return Fail(Error::New("no sockets here"));
    }
  };
  // Its presence is what counts: protocol 36 can start with it, although no datagram session can
  // be opened.
  struct NoDatagrams final : dnsrouter::CandidateDialer {
    boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagramForCandidate(
        Context, int) override {
      co_return Fail(Error::New("no datagrams here"));
    }
  };

  testing::IoLoop loop;
  FakeClock clock;
};

// The fake address store takes one runtime at a time. A start that fails halfway has to let go of
// it, or the next start with the same owner would be refused.
TEST_F(VeltoVPNSplitDNSRuntimeTest, FailedStartsDetachTheFakeIPStore) {
  // One owner for all rows, so a runtime left attached by one row would show up at once as a
  // failure.
  auto owner =
      split::NewFakeIPOwner({.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"), .Now = &clock});
  ASSERT_TRUE(owner);
  struct Case {
    std::string name;
    std::function<void(packet::VeltoVPNSpec&)> edit;
    // The beginning of the message, enough where the rest depends on the input. Empty accepts any
    // text, as in the row with the unknown method.
    std::string error;
    bool datagrams = false;
  } cases[] = {
      {"no tunnel DNS", [](auto& s) { s.Netconfig->DNS = {"dns.test"}; },
       "veltovpn split DNS router requires tunnel DNS server"},
      {"a name first", [](auto& s) { s.Endpoint->Server = "node.test"; },
       "veltovpn split DNS router requires numeric server endpoint: "},
      {"port", [](auto& s) { s.Endpoint->ServerPort = 0; }, "invalid veltovpn server port 0"},
      {"v36 without datagrams", [](auto& s) { s.Endpoint->SSVersion = 36; },
       "v36 DNS requires an authenticated datagram dialer"},
      {"bad method", [](auto& s) { s.Endpoint->Method = "rot13"; }, ""},
  };
  for (const Case& c : cases) {
    packet::VeltoVPNSpec s = Spec();
    s.Policy = "split";
    s.FakeIPOwner = owner->get();
    // Applied after the policy and the owner are set, so a row spoils one setting of an otherwise
    // complete start.
    c.edit(s);
    auto rt = Build(s, c.datagrams);
    ASSERT_FALSE(rt) << c.name;
    EXPECT_TRUE(rt.error().Message().starts_with(c.error))
        << c.name << ": " << rt.error().Message();
    // The owner takes a runtime again: the failed one was detached.
    auto again = (*owner)->AttachRuntime(true, false);
    ASSERT_TRUE(again) << c.name << ": " << again.error().Message();
    // The test attached itself to prove that the owner was free, so it has to detach before the
    // next row.
    again->get()->DetachRuntime();
  }

  // Both protocol versions start; the owner is busy until the router closes.
  for (uint8_t version : {35, 36}) {
    packet::VeltoVPNSpec s = Spec();
    s.Policy = "split";
    s.FakeIPOwner = owner->get();
    s.Endpoint->SSVersion = version;
    // Protocol 36 is given the datagram dialer whose absence made it fail in the table above.
    auto rt = Build(s, version == 36);
    ASSERT_TRUE(rt) << int(version) << ": " << rt.error().Message();
    // The running router holds the store, so a second runtime is refused until the close below.
    EXPECT_FALSE((*owner)->AttachRuntime(true, false));
    Close(*rt);
    auto again = (*owner)->AttachRuntime(true, false);
    ASSERT_TRUE(again) << int(version);
    again->get()->DetachRuntime();
  }
  // A required filter list that cannot be found fails the start.
  packet::VeltoVPNSpec s = Spec();
  s.Policy = "split";
  s.SplitProfile = {.DefaultRoute = "proxy", .CustomRules = true};
  // Both folders point to a place without rule files, so neither can supply the list.
  s.BuiltinListsDir = (Rules() / "none").native();
  s.AssetsDir = (Rules() / "none").native();
  auto rt = Build(s);
  ASSERT_FALSE(rt);
  // The message has to name the missing file, so that a user can tell which list to restore.
  EXPECT_NE(rt.error().Message().find("fakeip-filter.list"), std::string::npos)
      << rt.error().Message();
}

// Compares the whole status as JSON text, so a field that is added, renamed or moved shows up
// here. The rows differ in where the resolvers come from: public fallback, the user's settings, or
// none.
TEST_F(VeltoVPNSplitDNSRuntimeTest, SplitPolicyStatusGolden) {
  struct Case {
    std::string name;
    std::function<void(packet::VeltoVPNSpec&)> edit;
    std::string golden;
  } cases[] = {
      {"bypass-region CN: public fallback",
       [](auto& s) {
         s.Policy = "bypass-region";
         // Spaces around the region are trimmed: the status shows "CN", and the zone is looked up
         // as "cn".
         s.Region = " CN ";
       },
       R"({"enabled":true,"policy":"bypass-region","region":"CN","default_route":"proxy","direct_r)"
       R"(egions":["cn"],"gfwlist":true,"lan_routing":"direct","custom_rules":true,"short_command")"
       R"(:"mode veltovpn direct-region cn","full_command":"mode veltovpn split default tunnel dir)"
       R"(ect-region cn gfwlist custom-rules","dns_policy":"dual-auto","auto_cn_default":true,"loc)"
       R"(al_dns":["114.114.114.114:53","119.29.29.29:53","223.5.5.5:53"],"local_dns_source":"publ)"
       R"(ic-fallback","rules":{"dir":"R/custom","custom_proxy_file":"R/custom/tunnel.txt","custom)"
       R"(_direct_file":"R/custom/direct.txt","custom_block_file":"R/custom/block.txt","builtin":[)"
       R"("lan.list","cn-aggregated.zone","cn.list","gfw.list"],"custom_rules":3,"builtin_rules":4)"
       R"(},"route_hints":{},"fake_ip":{"enabled":true,"source":"default","v4_pool":"198.18.0.0/16)"
       R"(","capacity":65536,"resolution_refresh_failed_count":1,"cache_hit_count":3}})"},
      {"user resolvers",
       [](auto& s) {
         s.Policy = "split";
         s.LocalDNS = {"192.168.1.1", "[fe80::1]:5353"};
         // Turned off by hand, which the status reports as source "user"; the other rows leave it
         // unset and show "default".
         s.FakeIPEnabled = false;
       },
       R"({"enabled":true,"policy":"split","default_route":"proxy","gfwlist":true,"lan_routing":"d)"
       R"(irect","custom_rules":true,"full_command":"mode veltovpn split default tunnel gfwlist cu)"
       R"(stom-rules","dns_policy":"dual-explicit","local_dns":["192.168.1.1:53","[fe80::1]:5353"])"
       R"(,"local_dns_source":"user-config","rules":{"dir":"R/custom","custom_proxy_file":"R/custo)"
       R"(m/tunnel.txt","custom_direct_file":"R/custom/direct.txt","custom_block_file":"R/custom/b)"
       R"(lock.txt","builtin":["lan.list","gfw.list"],"custom_rules":3,"builtin_rules":2},"route_h)"
       R"(ints":{},"fake_ip":{"enabled":false,"source":"user","v4_pool":"198.18.0.0/16","capacity")"
       R"(:65536,"resolution_refresh_failed_count":1,"cache_hit_count":3}})"},
      {"no resolvers", [](auto& s) { s.Policy = "gfwlist"; },
       R"({"enabled":true,"policy":"gfwlist","default_route":"direct","gfwlist":true,"lan_routing")"
       R"(:"direct","custom_rules":true,"short_command":"mode veltovpn gfwlist","full_command":"mo)"
       R"(de veltovpn split default direct gfwlist custom-rules","dns_policy":"dual-explicit","loc)"
       R"(al_dns_source":"none","rules":{"dir":"R/custom","custom_proxy_file":"R/custom/tunnel.txt)"
       R"(","custom_direct_file":"R/custom/direct.txt","custom_block_file":"R/custom/block.txt","b)"
       R"(uiltin":["gfw.list"],"custom_rules":3,"builtin_rules":1},"route_hints":{},"fake_ip":{"en)"
       R"(abled":true,"source":"default","v4_pool":"198.18.0.0/16","capacity":65536,"resolution_re)"
       R"(fresh_failed_count":1,"cache_hit_count":3}})"},
      {"an empty zone",
       [](auto& s) {
         s.Policy = "bypass-region";
         s.Region = "ir";
         // A name is not a usable resolver, so the status lists no local DNS and gives its source
         // as "none". The region's zone has no entries and is therefore listed under empty_zones,
         // not among the built-in lists.
         s.LocalDNS = {"dns.test"};
       },
       R"({"enabled":true,"policy":"bypass-region","region":"ir","default_route":"proxy","direct_r)"
       R"(egions":["ir"],"gfwlist":true,"lan_routing":"direct","custom_rules":true,"short_command")"
       R"(:"mode veltovpn direct-region ir","full_command":"mode veltovpn split default tunnel dir)"
       R"(ect-region ir gfwlist custom-rules","dns_policy":"dual-explicit","local_dns_source":"non)"
       R"(e","rules":{"dir":"R/custom","custom_proxy_file":"R/custom/tunnel.txt","custom_direct_fi)"
       R"(le":"R/custom/direct.txt","custom_block_file":"R/custom/block.txt","builtin":["lan.list")"
       R"(,"gfw.list"],"empty_zones":["direct:ir"],"custom_rules":3,"builtin_rules":2},"route_hint)"
       R"(s":{},"fake_ip":{"enabled":true,"source":"default","v4_pool":"198.18.0.0/16","capacity":)"
       R"(65536,"resolution_refresh_failed_count":1,"cache_hit_count":3}})"},
  };
  for (const Case& c : cases) {
    packet::VeltoVPNSpec s = Spec();
    c.edit(s);
    auto rt = Build(s);
    ASSERT_TRUE(rt) << c.name << ": " << rt.error().Message();
    // The counters are passed in as 3 cache hits and 1 failed refresh, and must come out under
    // cache_hit_count and resolution_refresh_failed_count in each golden text.
    auto st = veltoVPNSplitPolicyStatus(&s, rt->classifier.get(), rt->fakeip,
                                        {.cacheHits = 3, .refreshesFailed = 1}, clock.Now());
    ASSERT_TRUE(st) << c.name;
    std::string got = json::Marshal(fieldcopy::As<state::SplitPolicyStatus>(*st));
    std::string dir = Rules().native();
    // Replaces the path of the checkout by R so that the text is the same on every machine. Each
    // pass removes one occurrence, and the loop ends when none is left.
    for (size_t at; (at = got.find(dir)) != std::string::npos;) got.replace(at, dir.size(), "R");
    EXPECT_EQ(got, c.golden) << c.name;
    Close(*rt);
  }
  packet::VeltoVPNSpec global = Spec();
  // The global policy has no split rules to report. The runtime still starts, but the status is
  // empty.
  global.Policy = "global";
  auto rt = Build(global);
  ASSERT_TRUE(rt);
  EXPECT_FALSE(
      veltoVPNSplitPolicyStatus(&global, rt->classifier.get(), rt->fakeip, {}, clock.Now()));
  Close(*rt);
}

}  // namespace
}  // namespace velto::veltovpn

namespace velto::veltovpn {
namespace {

// Traces names, plain addresses and fake addresses to a route, and checks that each answer also
// gives its source and any fallback.
TEST_F(VeltoVPNSplitDNSRuntimeTest, TraceDecision) {
  // Shared, because the trace parts below keep the spec as well.
  auto spec = std::make_shared<packet::VeltoVPNSpec>(Spec());
  spec->Policy = "gfwlist";  // default direct
  // A local resolver has to exist for the trace to answer dns-direct or dns-dual; without one
  // those names would go to the proxy's DNS.
  spec->LocalDNS = {"192.168.1.1"};
  auto rt = Build(*spec);
  ASSERT_TRUE(rt) << rt.error().Message();
  // Gives a name a fake address standing for a real one and returns the fake as text. Both leases
  // are stored with the proxy action, yet the first name is expected to match direct below: the
  // trace goes by the rules for the name, not by the action in the lease.
  auto lease = [&](std::string_view name, std::string_view real) {
    std::vector<split::FakeIPProjection> ps{{.Real = *netaddr::ParseAddr(real),
                                             .Action = split::RouteAction::Proxy,
                                             .TTL = std::chrono::seconds(300)}};
    auto a = rt->fakeip.ProjectAnswerAtGeneration({std::string(name), 1, 1}, ps,
                                                  rt->fakeip.ResolutionGeneration());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string. An empty string stands for a failed lease.
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return std::string();
    return netaddr::FormatIP(a->Records.at(0).Fake.Text());
  };
  const std::string fake_direct = lease("unlisted.test", "192.0.2.77");
  const std::string fake_proxy = lease("tunnelled.test", "192.0.2.99");
  // The physical network reaches IPv4 only, and 192.0.2.77 is taken for unreachable too, so that
  // a fallback of the fake address shows the check was asked about its real one.
  std::vector<std::string> asked;
  traceDecisionParts parts{.classifier = rt->classifier,
                           .fakeip = rt->fakeip,
                           .directAddrSupported =
                               [&](const netaddr::IPText& a) {
                                 // Keeps each address the check is asked about, for the test after
                                 // the table.
                                 asked.push_back(netaddr::FormatIP(a));
                                 return !a.v6 && asked.back() != "192.0.2.77";
                               },
                           .spec = spec};
  struct Case {
    // The matched route and the fallback are filled only when the final route differs from the
    // rule's. For [2001:db8::5]:443 the default matches direct, but the physical network has no
    // IPv6, so the route becomes proxy.
    std::string target, route, matched, fallback, source, rule, input, dns;
  } cases[] = {
      {"direct.test:443", "direct", "", "", "custom", "custom-direct", "domain", "dns-direct"},
      {" tunnelled.test ", "proxy", "", "", "custom", "custom-tunnel", "domain", "dns-proxy"},
      {"blocked.test", "block", "", "", "custom", "custom-block", "domain", "dns-block"},
      {"unlisted.test", "direct", "", "", "default", "", "domain", "dns-dual"},
      {"192.0.2.10", "direct", "", "", "custom", "custom-direct", "ip", ""},
      {"::ffff:192.0.2.10", "direct", "", "", "custom", "custom-direct", "ip", ""},
      {"[2001:db8::5]:443", "proxy", "direct", "direct-primary-family-unsupported", "default", "",
       "ip", ""},
      {fake_proxy, "proxy", "", "", "fake_ip", "tunnelled.test", "fake-ip", ""},
      {fake_direct, "proxy", "direct", "direct-primary-family-unsupported", "fake_ip",
       "unlisted.test", "fake-ip", ""},
  };
  for (const Case& c : cases) {
    auto [d, found] = traceVeltoVPNDecision(c.target, parts);
    ASSERT_TRUE(found) << c.target;
    // The target is returned as typed, spaces and port included, although the lookup uses the
    // cleaned host.
    EXPECT_EQ(d.Target, c.target);
    EXPECT_EQ(d.Route, c.route) << c.target;
    EXPECT_EQ(d.MatchedRoute, c.matched) << c.target;
    EXPECT_EQ(d.RouteFallback, c.fallback) << c.target;
    EXPECT_EQ(d.RouteSource, c.source) << c.target;
    EXPECT_EQ(d.RouteRule, c.rule) << c.target;
    EXPECT_EQ(d.RouteInput, c.input) << c.target;
    EXPECT_EQ(d.DNSAction, c.dns) << c.target;
  }
  // The last row traced the fake address of unlisted.test, so this shows that the check saw the
  // real address behind it.
  EXPECT_EQ(asked.back(), "192.0.2.77");
  // Without a family check nothing falls back.
  parts.directAddrSupported = nullptr;
  // The same target went to the proxy in the table; with no check to object, the matched direct
  // route stands.
  EXPECT_EQ(traceVeltoVPNDecision("[2001:db8::5]:443", parts).first.Route, "direct");
  // Without a classifier nothing is found.
  parts.classifier = nullptr;
  // The flag turns false when there are no rules to ask, so a caller can tell this from a real
  // decision.
  EXPECT_FALSE(traceVeltoVPNDecision("direct.test", parts).second);
  Close(*rt);
}

// Checks the two helpers of the trace on their own: which DNS a route leads to, and how a typed
// target is reduced to a host.
TEST(VeltoVPNTrace, DNSActionAndHost) {
  packet::VeltoVPNSpec dual = Spec();
  dual.Policy = "split";
  // With a resolver present and the DNS policy unset, local lookups are possible; the two copies
  // below each take away one of these conditions.
  dual.LocalDNS = {"192.168.1.1"};
  packet::VeltoVPNSpec tunnel_only = dual;
  tunnel_only.DNSPolicy = "tunnel-only";
  packet::VeltoVPNSpec no_local = dual;
  no_local.LocalDNS = {};
  using A = split::RouteAction;
  struct Case {
    A action;
    std::string source;
    const packet::VeltoVPNSpec* spec;
    std::string want;
  } cases[] = {
      {A::Unknown, "default", &dual, "dns-dual"},
      {A::Direct, "default", &dual, "dns-dual"},  // a default is no decision
      {A::Direct, "default", &tunnel_only, "dns-proxy"},
      {A::Direct, "custom", &dual, "dns-direct"},
      {A::Direct, "custom", &no_local, "dns-proxy"},
      {A::Proxy, "builtin", &dual, "dns-proxy"},
      {A::Block, "default", &dual, "dns-block"},
      {A::Unknown, "builtin", nullptr, "dns-proxy"},
  };
  // A direct route reaches local DNS only if a rule chose it and local lookups are possible. With
  // source "custom" it gives dns-direct, but dns-proxy once the resolvers are gone. Block gives
  // dns-block whatever the source, and a null spec counts as having no local DNS.
  for (const Case& c : cases) {
    EXPECT_EQ(traceDNSAction(c.action, c.source, "any", c.spec), c.want)
        << split::String(c.action) << " " << c.source;
  }
  struct HostCase {
    std::string target, host;
    bool addr;
  } hosts[] = {
      {" [2001:db8::1]:443 ", "2001:db8::1", true}, {"[fe80::1%eth0]", "fe80::1%eth0", true},
      {"site.test:80", "site.test", false},         {"10.0.0.1", "10.0.0.1", true},
      {"[[site.test]]", "site.test", false},        {"", "", false},
  };
  for (const HostCase& c : hosts) {
    // Spaces, the port and the brackets are removed, even doubled ones, while an IPv6 zone such as
    // %eth0 stays part of the host.
    EXPECT_EQ(traceTargetHost(c.target), c.host) << c.target;
    // Fed with the expected host, so a mistake in the host step does not also fail the address
    // step.
    EXPECT_EQ(traceTargetAddr(c.host).has_value(), c.addr) << c.target;
  }
  auto mapped = traceTargetAddr("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  // A mapped address is taken as IPv4, so a network without IPv6 does not push it to the proxy.
  EXPECT_FALSE(mapped->v6);
}

}  // namespace
}  // namespace velto::veltovpn
