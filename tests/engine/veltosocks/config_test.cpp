#include "engine/veltosocks/config.h"

#include <gtest/gtest.h>

#include "harness.h"

namespace velto::veltosocks {
namespace {

using std::chrono::seconds;
using testing::LegacyConfig;
using testing::NodeKeys;

EndpointConfig Valid() { return LegacyConfig(NodeKeys(), 443, {"a"}); }

TEST(NormalizeEndpointConfigTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(EndpointConfig&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"ss_version 34", [](auto& c) { c.SSVersion = 34; },
       "veltosocks client requires ss_version=35 or 36, got 34"},
      {"no server",
       [](auto& c) {
         c.Server = " ";
         c.ServerCandidates = {};
       },
       "server is required"},
      {"port 0", [](auto& c) { c.ServerPort = 0; }, "server_port out of range: 0"},
      {"port 65536", [](auto& c) { c.ServerPort = 65536; }, "server_port out of range: 65536"},
      {"short public key", [](auto& c) { c.ServerPublicKey.resize(31); },
       "public_key must be 32 bytes"},
      {"no key text", [](auto& c) { c.ServerPublicKeyText = "  "; }, "public_key text is required"},
      {"no udp key", [](auto& c) { c.UDPSessionKey.clear(); }, "udp session key is required"},
      {"pool -2", [](auto& c) { c.TCPReusePoolSize = -2; },
       "tcp_reuse_pool_size must be >= -1 (-1 disables reuse, 0 is unbounded), got -2"},
      {"fast open", [](auto& c) { c.TCPFastOpenMode = "Maybe"; },
       "tcp_fast_open must be auto, on, or off, got \"Maybe\""},
      {"cap", [](auto& c) { c.TCPReuseClientKeepaliveCap = -1; },
       "tcp_reuse_client_keepalive_cap must be >= 0, got -1"},
      {"jitter", [](auto& c) { c.TCPReuseClientKeepaliveJitter = -seconds(1); },
       "tcp_reuse_client_keepalive_jitter must be >= 0"},
      {"v36 budget",
       [](auto& c) {
         c.SSVersion = 36;
         c.V36RecvBudget = 112;
       },
       "v36 receive budget cannot fit handshake/control messages"},
  };
  for (const Case& c : cases) {
    EndpointConfig cfg = Valid();
    c.edit(cfg);
    Result<EndpointConfig> r = NormalizeEndpointConfig(cfg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  for (auto edit : {+[](EndpointConfig& c) { c.AuthUID = 0; },
                    +[](EndpointConfig& c) { c.AuthKey.resize(23); }}) {
    EndpointConfig cfg = Valid();
    cfg.SSVersion = 36;
    edit(cfg);
    Result<EndpointConfig> r = NormalizeEndpointConfig(cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrV36Auth));
  }
}

TEST(NormalizeEndpointConfigTest, CandidatesDefaultsAndIdempotence) {
  EndpointConfig cfg = Valid();
  cfg.Server = "  a ";
  cfg.ServerCandidates = {"b", "a", " ", "b "};
  cfg.TCPConnectTimeout = -seconds(5);
  cfg.TCPReuseClientKeepaliveCap = 2;
  Result<EndpointConfig> r = NormalizeEndpointConfig(cfg);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Server, "a");
  EXPECT_EQ(r->ServerCandidates, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->UDPTimeout, seconds(60));
  EXPECT_EQ(r->TCPConnectTimeout, seconds(10));
  EXPECT_EQ(r->TCPStreamInactiveTimeout, seconds(900));
  EXPECT_EQ(r->TCPWaitACKTimeout, seconds(30));
  EXPECT_EQ(r->TCPReuseIdleTimeout, seconds(240));
  EXPECT_EQ(r->TCPReuseClientKeepaliveIntervalMin, seconds(120));
  EXPECT_EQ(r->TCPReuseClientPongTimeout, seconds(30));
  EXPECT_EQ(r->TCPFastOpenMode, "auto");
  Result<EndpointConfig> again = NormalizeEndpointConfig(*r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ServerCandidates, r->ServerCandidates);
  EXPECT_EQ(again->TCPReuseIdleTimeout, r->TCPReuseIdleTimeout);

  // Without reuse the reuse tunings stay as given.
  cfg = Valid();
  cfg.Server = "";
  cfg.ServerCandidates = {"c"};
  cfg.TCPReusePoolSize = -1;
  cfg.TCPReuseClientKeepaliveCap = 1;
  r = NormalizeEndpointConfig(cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Server, "c");
  EXPECT_EQ(r->TCPReuseIdleTimeout, Duration::zero());
  EXPECT_EQ(r->TCPReuseClientPongTimeout, Duration::zero());

  // v36: the method is fixed, the budget defaults, and the legacy-only keys may be empty.
  cfg = Valid();
  cfg.SSVersion = 36;
  cfg.Method = "aes-128-gcm";
  cfg.UDPSessionKey.clear();
  cfg.ServerPublicKeyText.clear();
  r = NormalizeEndpointConfig(cfg);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Method, "chacha20-ietf-poly1305");
  EXPECT_EQ(r->V36RecvBudget, 2048);
  cfg.V36RecvBudget = 113;
  EXPECT_TRUE(NormalizeEndpointConfig(cfg));
}

TEST(RuntimeAuthTimeTest, SharedPerRuntimeAndNeverBackwards) {
  FakeClock clock(Time::FromUnix(2000000000));
  Context rt = WithRuntimeAuthTime(Context::Background(), clock);
  EndpointConfig a = BindRuntimeAuthTime(rt, Valid());
  EndpointConfig b = BindRuntimeAuthTime(rt, Valid());
  EXPECT_EQ(a.authTime, 2000000000u);
  EXPECT_EQ(a.authTime, b.authTime);
  EXPECT_EQ(BindRuntimeAuthTime(Context::Background(), a).authTime, 0u);
  clock.Set(Time::FromUnix(1999999000));  // the system clock stepped back
  EXPECT_EQ(newRuntimeAuthTime(clock), 2000000000u);
}

}  // namespace
}  // namespace velto::veltosocks
