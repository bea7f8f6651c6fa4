// POST /v1/proxy/listen over the real server and service: the checks and their texts, what is
// stored with and without a PAC, a live proxy rebound at once with its PAC service following,
// and a runtime without a local proxy that keeps its listeners until the next connection.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "pac/pac.h"
#include "support/fakeruntime.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/netns.h"
#include "support/route_daemon.h"
#include "support/scripted_seams.h"

namespace velto::control::server {
namespace {

using namespace routetest;
using velto::testing::FakeCallLog;

std::string ListenBody(const std::vector<state::Listener>& listeners) {
  return "{\"proxy_listeners\":" + json::Marshal(listeners) + "}";
}
std::vector<state::Listener> Pair(const std::string& addr) {
  return {{"my-socks", "socks5", addr}, {"my-http", "http", addr}};
}
const std::string kHostRule =
    "use an IP address, localhost or a DNS name of letters, digits, hyphens and dots";

class ProxyListenRoute : public ::testing::Test {
 protected:
  Error Start(const std::function<void(state::PersistentState&)>& state) {
    d.emplace(RouteDaemonOptions{.service = [this](ServiceOptions& o) {
      velto::testing::Scripted(o).reconcileSystemProxy = [this](Service&, const std::string& reason) {
        reconciles.Record(reason);
      };
    }});
    if (state) d->b.f.WriteState(state);
    return d->Start();
  }
  state::PersistentState Stored() { return *d->b.f.store.Load(); }

  FakeCallLog reconciles;  // outlives the daemon
  std::optional<RouteDaemon> d;
};

TEST_F(ProxyListenRoute, RefusalsStoreNothingAndPassingSetsStoreTheFirstSocks5AndHTTPListener) {
  ASSERT_FALSE(Start([](state::PersistentState& st) { st.Mode.Transport = "veltovpn"; }));
  const std::string stored = json::Marshal(Stored().ProxyListeners);
  struct Refusal {
    std::string where;
    std::vector<state::Listener> listeners;
    std::string error;  // the whole text, or its beginning when it ends in "..."
  };
  const std::vector<Refusal> refusals = {
      {"different addresses",
       {{"s", "socks5", "127.0.0.1:1080"}, {"h", "http", "127.0.0.1:1081"}},
       "proxy listeners must share one address"},
      {"no http",
       {{"s", "socks5", "127.0.0.1:1080"}},
       "proxy listeners must include both socks5 and http"},
      {"SOCKS5 in capitals",
       {{"s", "SOCKS5", "127.0.0.1:1080"}, {"h", "http", "127.0.0.1:1080"}},
       "proxy listeners must include both socks5 and http"},
      {"no port", Pair("127.0.0.1"), "invalid proxy listen address \"127.0.0.1\": ..."},
      {"port 0 without a runtime", Pair("127.0.0.1:0"), "invalid proxy listen port \"0\""},
      // Hosts outside the listener rule would reach the PAC's strings and the shell lines.
      {"a quote", Pair("a\"b:1080"), "invalid proxy listen host \"a\\\"b\": " + kHostRule},
      {"a command substitution", Pair("$(touch x):1080"),
       "invalid proxy listen host \"$(touch x)\": " + kHostRule},
      {"backquotes", Pair("`id`:1080"), "invalid proxy listen host \"`id`\": " + kHostRule},
      {"a single quote", Pair("'+alert(1)+':1080"),
       "invalid proxy listen host \"'+alert(1)+'\": " + kHostRule},
      {"a backslash", Pair("a\\b:1080"), "invalid proxy listen host \"a\\\\b\": " + kHostRule},
      {"a line break", Pair("a\nb:1080"), "invalid proxy listen host \"a\\nb\": " + kHostRule},
      {"a blank", Pair(" 127.0.0.1:1080"),
       "invalid proxy listen host \" 127.0.0.1\": " + kHostRule},
      {"no host", Pair(":1080"), "invalid proxy listen host \"\": " + kHostRule},
  };
  for (const Refusal& c : refusals) {
    std::string reply = d->Post("/v1/proxy/listen", ListenBody(c.listeners));
    EXPECT_EQ(ReplyStatus(reply), 400) << c.where << ": " << reply;
    if (c.error.ends_with("...")) {
      const std::string head = ErrorBody(c.error.substr(0, c.error.size() - 3));
      EXPECT_TRUE(ReplyBody(reply).starts_with(head.substr(0, head.size() - 3)))
          << c.where << ": " << reply;
    } else {
      EXPECT_EQ(ReplyBody(reply), ErrorBody(c.error)) << c.where;
    }
    EXPECT_EQ(json::Marshal(Stored().ProxyListeners), stored) << c.where;
  }

  // Outside proxy mode and without a runtime: only the list changes.
  const std::string version = Stored().Mode.PACVersion;
  std::vector<state::Listener> three = Pair("127.0.0.1:1081");
  three.push_back({"extra", "socks5", "127.0.0.1:1082"});
  std::string reply = d->Post("/v1/proxy/listen", ListenBody(three));
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_EQ(
      ReplyBody(reply),
      json::Marshal(state::ProxyListenResult{.ProxyListeners = Pair("127.0.0.1:1081")}) + "\n");
  EXPECT_EQ(json::Marshal(Stored().ProxyListeners), json::Marshal(Pair("127.0.0.1:1081")));
  EXPECT_EQ(Stored().Mode.PACVersion, version);
  EXPECT_EQ(reconciles.Count("set-proxy-listeners"), 0);
  EXPECT_TRUE(d->WaitForLog("INFO saved proxy listeners address=127.0.0.1:1081"));
}

TEST_F(ProxyListenRoute, ProxyModeWithoutARuntimeChecksThePACAndStoresANewVersion) {
  ASSERT_FALSE(Start([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.Mode.PACVersion = "41";
  }));
  std::string reply = d->Post("/v1/proxy/listen", ListenBody(Pair("127.0.0.1:1090")));
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_NE(ReplyBody(reply).find("\"applies_on_reconnect\":false"), std::string::npos) << reply;
  state::PersistentState st = Stored();
  EXPECT_EQ(st.Mode.PACVersion, "42");
  EXPECT_EQ(json::Marshal(st.ProxyListeners), json::Marshal(Pair("127.0.0.1:1090")));
  EXPECT_EQ(reconciles.Calls(), std::vector<std::string>{"set-proxy-listeners"});
  EXPECT_NE(velto::testing::ReadFile(config::ProxyPACFile(d->b.f.store.Paths()))
                .find("PROXY 127.0.0.1:1090;"),
            std::string::npos);

  // In proxy mode the PAC is checked first: a listener it cannot be built for is refused.
  reply = d->Post("/v1/proxy/listen", ListenBody(Pair("127.0.0.1:0")));
  EXPECT_EQ(ReplyStatus(reply), 400) << reply;
  EXPECT_EQ(ReplyBody(reply), ErrorBody("parse proxy port \"127.0.0.1:0\""));
  EXPECT_EQ(Stored().Mode.PACVersion, "42");
}

TEST_F(ProxyListenRoute, ALiveProxyIsReboundAtOnceAndItsPACServiceFollows) {
  // Each port is held until the proxy binds it: a port freed earlier could be taken by another
  // test, and the proxy's listen retry would then wait on the fixture's clock.
  velto::testing::HeldPort first;
  ASSERT_NE(first.port(), 0);
  const std::string old_addr = "127.0.0.1:" + std::to_string(first.port());
  ASSERT_FALSE(Start([&](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.ProxyListeners = Pair(old_addr);
  }));
  const std::filesystem::path cfg = d->b.f.dir.path() / "node.json";
  velto::testing::WriteFile(cfg, R"({"server":"127.0.0.1","server_port":443,"public_key":")" +
                                     std::string(64, 'a') + R"(","auth_uid":7,"auth_key":")" +
                                     std::string(48, 'b') + "\"}");
  first.ReleaseUDP();
  std::string reply = d->Post("/v1/connect", "{\"config_path\":\"" + cfg.string() + "\"}");
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  const int pac_port = static_cast<int>(Stored().Mode.PACPort);
  ASSERT_GT(pac_port, 0);
  const std::string version = Stored().Mode.PACVersion;

  // A loopback page: the proxy reaches loopback targets directly.
  velto::testing::LoopbackHTTPServer page("hello");
  const std::string page_url = "http://127.0.0.1:" + std::to_string(page.port()) + "/";
  auto through = [&](const std::string& addr) {
    return RunShell("curl -s --max-time 20 -x http://" + addr + " " + page_url);
  };
  EXPECT_EQ(through(old_addr), "hello");

  velto::testing::HeldPort second;
  ASSERT_NE(second.port(), 0);
  const int new_port = second.port();
  second.ReleaseUDP();
  reply = d->Post("/v1/proxy/listen", ListenBody(Pair("127.0.0.1:" + std::to_string(new_port))));
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_NE(ReplyBody(reply).find("\"applies_on_reconnect\":false"), std::string::npos) << reply;
  const std::string new_addr = "127.0.0.1:" + std::to_string(new_port);
  EXPECT_EQ(through(new_addr), "hello");
  EXPECT_EQ(through(old_addr), "") << "the old port no longer serves";
  ASSERT_NE(d->svc().runtimes().runtime(), nullptr);
  EXPECT_EQ(d->svc().runtimes().runtime()->listeners.front().Address, new_addr);

  // Stored with a new version; the PAC service came back on its port and names the new listener.
  state::PersistentState st = Stored();
  EXPECT_EQ(json::Marshal(st.ProxyListeners), json::Marshal(Pair(new_addr)));
  EXPECT_EQ(st.Mode.PACPort, pac_port);
  EXPECT_NE(st.Mode.PACVersion, version);
  std::string pac = RunShell("curl -s --max-time 20 " +
                             pac::BuildURLForHost("127.0.0.1", pac_port, st.Mode.PACVersion));
  EXPECT_NE(pac.find("PROXY " + new_addr + "; SOCKS " + new_addr + ";"), std::string::npos) << pac;
  EXPECT_EQ(reconciles.Count("set-proxy-listeners"), 1);
  EXPECT_EQ(reconciles.Count("start-pac-service"), 2);
}

TEST_F(ProxyListenRoute, ARuntimeWithoutALocalProxyKeepsItsListenersUntilTheNextConnection) {
  ASSERT_FALSE(Start([](state::PersistentState& st) {
    st.Mode.Transport = "wireguard";
    st.Mode.PACVersion = "7";
  }));
  auto rt = std::make_shared<runtimeState>();
  rt->protocol = "wireguard";
  rt->runtime = velto::testing::FakeRuntime::With(0);
  d->svc().runtimes().setRuntime(rt);
  std::string reply = d->Post("/v1/proxy/listen", ListenBody(Pair("127.0.0.1:1095")));
  ASSERT_EQ(ReplyStatus(reply), 200) << reply;
  EXPECT_NE(ReplyBody(reply).find("\"applies_on_reconnect\":true"), std::string::npos) << reply;
  EXPECT_EQ(json::Marshal(Stored().ProxyListeners), json::Marshal(Pair("127.0.0.1:1095")));
  EXPECT_EQ(Stored().Mode.PACVersion, "7");
  EXPECT_EQ(reconciles.Count("set-proxy-listeners"), 0);
}

// On the service's socket the proxy leaves loopback only for an administrator or the caller that
// connected the session (uid 65534, an operator, through setpriv here), and each move is logged
// with its caller. In a network namespace of the test's own, so that the wildcard listeners open
// nothing on the machine.
TEST(ProxyListenOffLoopback, OnlyAnAdministratorOrTheSessionsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  ASSERT_TRUE(velto::testing::InNewNamespace([] {
    WithNobodyAnOperator([] {
      RouteDaemon d(RouteDaemonOptions{.service_socket = true});
      d.b.f.WriteState([](state::PersistentState& st) {
        st.Mode.Transport = "proxy";
        st.ProxyListeners = Pair("127.0.0.1:1080");
      });
      ASSERT_FALSE(d.Start());
      const std::filesystem::path cfg = d.b.f.dir.path() / "node.json";
      velto::testing::WriteFile(cfg, R"({"server":"127.0.0.1","server_port":443,"public_key":")" +
                                         std::string(64, 'a') + R"(","auth_uid":7,"auth_key":")" +
                                         std::string(48, 'b') + "\"}");
      const std::string connect = "-X POST --data-binary " +
                                  ShellQuote("{\"config_path\":\"" + cfg.string() + "\"}") +
                                  " http://x/v1/connect";
      auto listen = [&](bool nobody, const std::string& addr) {
        const std::string args = "-X POST --data-binary " + ShellQuote(ListenBody(Pair(addr))) +
                                 " http://x/v1/proxy/listen";
        return nobody ? d.CurlAsNobody(args) : d.Curl(args);
      };
      auto stored = [&] { return d.b.f.store.Load()->ProxyListeners.front().Address; };
      const std::string refused = ErrorBody(
          "velto authentication error: administrator rights or the connected session's owner are "
          "required to move proxy listeners off loopback");

      // A refusal as uid 65534: the API's 403 form, nothing changed, the caller in the log.
      auto refused_for_nobody = [&](const std::string& addr, const std::string& kept) {
        std::string reply = listen(true, addr);
        EXPECT_EQ(ReplyStatus(reply), 403) << reply;
        EXPECT_EQ(ReplyBody(reply), refused);
        EXPECT_EQ(stored(), kept);
        if (d.svc().runtimes().runtime())
          EXPECT_EQ(d.svc().runtimes().runtime()->listeners.front().Address, kept);
        EXPECT_TRUE(d.WaitForLog("WARN refused proxy listeners off loopback address=" + addr +
                                 " uid=65534 user=nobody"));
      };
      // A move: stored, the proxy rebound at once, the caller in the log.
      auto moved = [&](bool nobody, const std::string& addr, const std::string& caller) {
        std::string reply = listen(nobody, addr);
        ASSERT_EQ(ReplyStatus(reply), 200) << reply;
        EXPECT_EQ(stored(), addr);
        ASSERT_NE(d.svc().runtimes().runtime(), nullptr);
        EXPECT_EQ(d.svc().runtimes().runtime()->listeners.front().Address, addr);
        EXPECT_TRUE(
            d.WaitForLog("INFO proxy listeners moved off loopback address=" + addr + " " + caller));
      };

      // No session, so no owner.
      refused_for_nobody("0.0.0.0:1081", "127.0.0.1:1080");
      // The session's owner may.
      std::string reply = d.CurlAsNobody(connect);
      ASSERT_EQ(ReplyStatus(reply), 200) << reply;
      moved(true, "0.0.0.0:1081", "uid=65534 user=nobody");
      // Root's session is not the other account's to expose; root, an administrator, may.
      reply = d.Curl(connect);
      ASSERT_EQ(ReplyStatus(reply), 200) << reply;
      refused_for_nobody("0.0.0.0:1082", "0.0.0.0:1081");
      moved(false, "0.0.0.0:1082", "uid=0 user=root");

      // Back to loopback is no exposure: any caller the server admits.
      reply = listen(true, "127.0.0.1:1083");
      ASSERT_EQ(ReplyStatus(reply), 200) << reply;
      EXPECT_EQ(d.svc().runtimes().runtime()->listeners.front().Address, "127.0.0.1:1083");
    });
  }));
}

}  // namespace
}  // namespace velto::control::server
