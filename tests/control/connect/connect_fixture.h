// A control service with connection orchestration over the shared fakes: the local proxy start
// gives fake runtimes serving the configured front end, the packet controller is the fake one,
// the backend's smart selection and heartbeat are recording seams and the exact node connect a
// recording hook; the node authorization's gate and the heartbeats are the real ones.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "control/connect/connections.h"
#include "control/connect/mode_switch.h"
#include "support/backed_service_fixture.h"
#include "support/fakeruntime.h"
#include "support/io_loop.h"
#include "support/scripted_connect_seams.h"
#include "support/scripted_seams.h"
#include "support/service_fixture.h"
#include "support/test_support.h"

namespace velto::control::connecttest {

// A scripted backend call's answer, awaited as the real call is.
using AwaitedPayload = boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>>;

using velto::testing::FakeCallLog;
using velto::testing::FakeRuntime;

inline Context Bg() { return Context::Background(); }
inline void ProxyMode(state::PersistentState& st) { st.Mode.Transport = "proxy"; }

inline const std::string kKeyHex = std::string(64, 'a');
inline const std::string kAuthKey = std::string(48, 'b');

// A veltosocks configuration file's text; port 0 leaves the listener to the stored defaults.
inline std::string VeltosocksDoc(int local_port = 0) {
  std::string doc = R"({"server":"198.51.100.7","server_port":8388,"public_key":")" + kKeyHex +
                    R"(","auth_uid":7,"auth_key":")" + kAuthKey + "\"";
  if (local_port > 0) doc += R"(,"local_port":)" + std::to_string(local_port);
  return doc + "}";
}

// The opened node reply of a veltosocks node.
inline std::string NodePayloadData() {
  return R"({"ss_enabled":true,"server":["198.51.100.7"],"server_port":443,"public_key":")" +
         kKeyHex + R"(","auth_uid":9,"auth_key":")" + kAuthKey + "\"}";
}

inline catalogapi::NodeConnectPayload NodePayload(std::string id,
                                                  std::optional<state::SmartMatch> match) {
  catalogapi::NodeConnectPayload p;
  p.Node.ID = std::move(id);
  p.Node.Name = "node-" + p.Node.ID;
  p.Node.Tags = {"fast"};
  p.BaseURL = "https://api.example/";
  p.Protocol = "veltosocks";
  p.Data = NodePayloadData();
  p.Match = std::move(match);
  return p;
}

// A live record of `protocol` over `engine` from a connect of node 101 by `source`, that applied
// `applied`; veltovpn and proxy records keep a local proxy configuration (the test node's
// endpoint, the default front end).
inline std::shared_ptr<runtimeState> LivePacketRecord(std::shared_ptr<FakeRuntime> engine,
                                                      const std::string& protocol,
                                                      const state::ModeState& applied,
                                                      const std::string& source = "node") {
  auto rt = std::make_shared<runtimeState>();
  rt->source = source;
  rt->nodeID = "101";
  rt->target = "101";
  rt->protocol = protocol;
  rt->runtime = std::move(engine);
  rt->appliedMode = packetModeSnapshot(applied);
  auto [ctx, cancel] = Context::WithCancel(Bg());
  rt->ctx = ctx;
  rt->cancel = cancel;
  if (protocol == "veltovpn" || protocol == "proxy") {
    rt->proxyCfg = std::make_shared<connectconfig::VeltosocksLocalConfig>();
    rt->proxyCfg->Endpoint.Server = "198.51.100.7";
    rt->proxyCfg->Endpoint.ServerPort = 443;
    rt->proxyCfg->Frontend.ListenAddress = "127.0.0.1";
    rt->proxyCfg->Frontend.ListenPort = 1080;
  }
  return rt;
}

class ConnectFixture {
 public:
  ConnectFixture() {
    copts.startProxy = [this](Context ctx, LogFunc, connectconfig::VeltosocksLocalConfig cfg)
        -> boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>> {
      calls.Record("start proxy " + cfg.Frontend.ListenAddress + ":" +
                   std::to_string(cfg.Frontend.ListenPort));
      // A test's step during the start may block (it waits for the context, or for a login).
      if (on_proxy_start) co_await velto::testing::AwaitBlocking([&] { on_proxy_start(ctx); });
      if (proxy_error) co_return Fail(proxy_error);
      auto rt = FakeRuntime::With(0);
      rt->close_error = proxy_close_error;
      rt->listeners = {
          {"local-socks", "socks5",
           cfg.Frontend.ListenAddress + ":" + std::to_string(cfg.Frontend.ListenPort)},
          {"local-http", "http",
           cfg.Frontend.ListenAddress + ":" + std::to_string(cfg.Frontend.ListenPort)}};
      std::lock_guard lk(mu);
      proxies.push_back(rt);
      co_return std::shared_ptr<packet::Runtime>(rt);
    };
    // A heartbeat's request, answered as the backend answers for an active device.
    velto::testing::Scripted(copts).onSendHeartbeat = [this](const Context&, const std::string&,
                                                             catalogapi::HeartbeatRequest)
        -> boost::asio::awaitable<Result<catalogapi::HeartbeatResult>> {
      calls.Record("send heartbeat");
      catalogapi::HeartbeatResult active;
      active.IsDeviceActive = true;
      co_return active;
    };
    velto::testing::Scripted(copts).onConnectSmart =
        [this](Context, std::string, std::string selector, bool group,
               state::PersistentState) -> AwaitedPayload {
      calls.Record("smart selector=" + selector + " group=" + (group ? "true" : "false"));
      co_return smart_payload;
    };
    copts.hooks.connectExactNodeLocked =
        [this](Context, std::string id,
               bool keep) -> boost::asio::awaitable<Result<state::DaemonStatus>> {
      calls.Record("exact node " + id + (keep ? " keep" : ""));
      co_return state::DaemonStatus{};
    };
    velto::testing::Scripted(copts).onEnsurePAC = [this](const Context&) -> Status {
      calls.Record("pac");
      if (pac_error) return Fail(pac_error);
      return {};
    };
  }

  Status Start() { return Start(f.Options()); }
  // With the test backend: node authorization, smart selection and the channel release are the
  // real ones, the backend's requests are in `backed.Requests`.
  Status StartBacked(std::string script = {}) {
    if (Status st = backed.StartBackend(std::move(script)); !st) return st;
    velto::testing::Scripted(copts).onConnectSmart = nullptr;
    copts.hooks.connectExactNodeLocked = nullptr;
    velto::testing::Scripted(copts).onSendHeartbeat = nullptr;
    ServiceOptions o = backed.Options();
    velto::testing::Scripted(o).reconcileSystemProxy = [this](Service&, const std::string& reason) {
      calls.Record("reconcile " + reason);
    };
    o.newConnections = [this](ConnectHost& s) { return newConnectionService(s, copts); };
    return f.Start(std::move(o));
  }
  // Signs in and waits for the catalog the login fetches.
  Status Login(std::string_view user = velto::testing::kAliceUser,
               std::string_view password = velto::testing::kAlicePassword) {
    auto refreshed = [&] {
      int n = 0;
      for (const std::string& l : f.LogLines())
        n += l.starts_with("INFO catalog refresh ok reason=");
      return n;
    };
    const int before = refreshed();
    Result<state::DaemonStatus> st = backed.Login(user, password);
    if (!st) return Fail(st.error());
    if (!velto::testing::Eventually([&] { return refreshed() > before; })) {
      return Fail(Error::New("no catalog after the login"));
    }
    return {};
  }
  Status Start(ServiceOptions o) {
    velto::testing::Scripted(o).queueRemoteChannelDisconnect =
        [this](Service&, std::shared_ptr<runtimeState> rt, std::shared_ptr<runtimeLocalTeardown>) {
          calls.Record("remote disconnect " + rt->nodeID);
        };
    velto::testing::Scripted(o).reconcileSystemProxy = [this](Service&, const std::string& reason) {
      calls.Record("reconcile " + reason);
    };
    o.newConnections = [this](ConnectHost& s) { return newConnectionService(s, copts); };
    return f.Start(std::move(o));
  }

  connectionService& conn() { return *static_cast<connectionService*>(f.svc->connections()); }

  // Whether a session heartbeat runs for the live record (it holds the heartbeat's cancel).
  bool HeartbeatRuns() {
    bool runs = false;
    f.svc->runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& rt) {
      runs = rt && rt->heartbeatCancel.has_value();
    });
    return runs;
  }
  // Whether the node connect slot is free again: taken and given back at once (the bound is
  // reached only when it is still held).
  bool NodeSlotFree() {
    auto [ctx, cancel] =
        Context::WithTimeout(Bg(), std::chrono::seconds(10), SystemClock::Default());
    Status taken = f.svc->connectHost().nodeConnect().acquire(ctx);
    cancel();
    if (taken) f.svc->connectHost().nodeConnect().release();
    return static_cast<bool>(taken);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::filesystem::path p = f.dir.path() / name;
    velto::testing::WriteFile(p, text);
    return p.string();
  }

  std::shared_ptr<FakeRuntime> LastProxy() {
    std::lock_guard lk(mu);
    return proxies.empty() ? nullptr : proxies.back();
  }

  state::PersistentState Saved() { return f.store.Load().value(); }

  FakeCallLog calls;  // outlives the service, whose close calls the hooks
  std::mutex mu;
  std::vector<std::shared_ptr<FakeRuntime>> proxies;
  Error proxy_error, pac_error, proxy_close_error;
  std::function<void(const Context&)> on_proxy_start;
  catalogapi::NodeConnectPayload smart_payload = NodePayload("101", std::nullopt);
  connectOptions copts;
  velto::testing::BackedServiceFixture backed;
  velto::testing::ServiceFixture& f = backed.f;
};

}  // namespace velto::control::connecttest
