// The session heartbeat of a live node connection: one coroutine per authorized node or smart
// record tells the backend at intervals that this device still uses the connection, and ends the
// connection when the answer says the account expired or the device was deactivated.
#include "control/connect/heartbeat.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <functional>

#include "apiutil/base_urls.h"
#include "base/asio_context.h"
#include "base/async_sync.h"
#include "base/format.h"
#include "base/panic_log.h"
#include "base/unicode.h"
#include "connectconfig/connectconfig.h"
#include "control/connect/connections.h"
#include "control/connect/mode_words.h"
#include "log/diaglog/diaglog.h"

namespace velto::control {

namespace {

using boost::asio::ip::address;

std::string protocolKey(std::string_view protocol) {
  return unicode::ToLower(unicode::TrimSpace(protocol));
}

// Runs the coroutine body as a counted worker of the service on a strand of the pool, and awaits
// its end; what it throws is thrown here. False when the service starts no more workers (body not
// run). The body's references must outlive the await.
boost::asio::awaitable<bool> asServiceWorker(ConnectHost& svc, IoPool& io,
                                             std::function<boost::asio::awaitable<void>()> body) {
  auto ended = std::make_shared<ResultSlot<std::exception_ptr>>();
  const bool started = svc.daemon().spawn(
      io, [body = std::move(body), ended](Context) -> boost::asio::awaitable<void> {
        // A worker may begin on the spawning thread, under the worker admission lock: the body
        // begins after a turn of the loop.
        auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        std::exception_ptr thrown;
        try {
          co_await body();
        } catch (...) {
          thrown = std::current_exception();
        }
        ended->Set(thrown);
      });
  if (!started) co_return false;
  if (std::exception_ptr thrown = co_await ended->Get()) std::rethrow_exception(thrown);
  co_return true;
}

}  // namespace

// ---- pure rules ----

std::optional<std::string> heartbeatAPIProtocol(std::string_view protocol) {
  const std::string p = protocolKey(protocol);
  // "ov" is the backend's own short word for OpenVPN, known only here.
  const Transport t = p == "ov" ? Transport::kOpenVPN : transportOf(p);
  if (t == Transport::kOpenVPN) return "OPENVPN";
  if (t == Transport::kVeltoVPN || t == Transport::kVeltoSocks) return "SS";
  if (t == Transport::kWireGuard) return "WGVPN";
  return std::nullopt;
}

bool heartbeatRequiresPacketEgress(std::string_view protocol) {
  const std::string p = protocolKey(protocol);
  return packetTransport(transportOf(p));
}

std::vector<address> heartbeatPacketEgressAddrs(const connectconfig::VeltosocksLocalConfig* cfg) {
  if (cfg == nullptr) return {};
  std::vector<std::string> entries = cfg->Endpoint.ServerCandidates;
  if (entries.empty()) entries = {cfg->Endpoint.Server};
  std::vector<address> out;
  for (const std::string& e : entries) {
    std::string t = unicode::TrimSpace(e);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    boost::system::error_code ec;
    address a = boost::asio::ip::make_address(t, ec);
    if (!ec) out.push_back(a);
  }
  return out;
}

bool networkConfigSupportsAnyAddr(const std::optional<engine::NetworkConfigStatus>& status,
                                  const std::vector<address>& addrs) {
  if (!status || addrs.empty()) return true;
  return std::any_of(addrs.begin(), addrs.end(),
                     [&](const address& a) { return networkConfigSupportsAddr(*status, a); });
}

Duration heartbeatNextInterval(int64_t seconds) {
  if (seconds <= 0) return kHeartbeatDefaultInterval;
  const int64_t cap =
      std::chrono::duration_cast<std::chrono::seconds>(kHeartbeatMaxInterval).count();
  return std::chrono::seconds(std::min(seconds, cap));
}

std::pair<Context, CancelFunc> heartbeatRequestContext(const Context& ctx, Clock& clock) {
  if (std::optional<MonoTime> deadline = ctx.Deadline();
      deadline && *deadline <= clock.Monotonic() + kHeartbeatRequestTimeout) {
    return {ctx, CancelFunc()};
  }
  return Context::WithTimeout(ctx, kHeartbeatRequestTimeout, clock);
}

std::optional<heartbeatRuntimeSnapshot> snapshotHeartbeatRuntime(const runtimeState* rt) {
  if (rt == nullptr || !nodeSource(sourceOf(rt->source))) return std::nullopt;
  std::string node = unicode::TrimSpace(rt->nodeID);
  if (node.empty()) return std::nullopt;
  std::optional<std::string> word = heartbeatAPIProtocol(rt->protocol);
  if (!word) return std::nullopt;
  return heartbeatRuntimeSnapshot{
      .protocol = std::move(*word),
      .baseURL = rt->apiBaseURL,
      .nodeID = std::move(node),
      .requiresPacketEgress = heartbeatRequiresPacketEgress(rt->protocol),
      .packetEgressAddrs = heartbeatPacketEgressAddrs(rt->proxyCfg.get())};
}

// ---- the loop ----

void sessionHeartbeats::start(const Context& ctx, const std::shared_ptr<runtimeState>& rt) {
  std::optional<heartbeatRuntimeSnapshot> snap;
  Context hctx;
  CancelFunc cancel;
  // The record's fields change under the state lock while it is live; a record that is no longer
  // live serves nobody, so it gets no heartbeat.
  svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& live) {
    if (!rt || live != rt) return;
    snap = snapshotHeartbeatRuntime(rt.get());
    if (!snap) return;
    std::tie(hctx, cancel) = Context::WithCancel(ctx);
    if (rt->heartbeatCancel) (*rt->heartbeatCancel)();
    rt->heartbeatCancel = cancel;
  });
  if (!snap) return;
  // The callable lives until its coroutine ends, so the coroutine may use its captures.
  if (!heartbeats_.Spawn(MakeStrand(io_.executor()),
                         [this, hctx, cancel, rt,
                          snap = std::move(*snap)](Context group) -> boost::asio::awaitable<void> {
                           CancelRegistration link = group.OnCancel([cancel] { cancel(); });
                           co_await runHeartbeat(hctx, rt, snap);
                           cancel();
                         })) {
    cancel();
  }
}

std::optional<catalogapi::HeartbeatRequest> sessionHeartbeats::snapshotHeartbeatRequest(
    int64_t count, const heartbeatRuntimeSnapshot& snap) {
  std::shared_ptr<const state::PersistentState> st = svc_.stateSnapshot();
  if (unicode::TrimSpace(st->AuthTokens.AccessToken).empty() || !st->CachedUserInfo) {
    return std::nullopt;
  }
  std::string user = unicode::TrimSpace(st->CachedUserInfo->UserNumber);
  if (user.empty()) return std::nullopt;
  std::vector<std::string> explicit_urls;
  if (!unicode::TrimSpace(snap.baseURL).empty()) explicit_urls.push_back(snap.baseURL);
  std::vector<std::string> bases = seams_.resolveAPIBaseURLs(svc_, explicit_urls, *st);
  if (bases.empty()) return std::nullopt;
  return catalogapi::HeartbeatRequest{.State = *st,
                                      .UserNumber = std::move(user),
                                      .CurrentTimes = count,
                                      .Protocol = snap.protocol,
                                      .BaseURLs = std::move(bases)};
}

std::pair<bool, std::string> sessionHeartbeats::heartbeatControlPlaneEgressReady(
    const Context& ctx, const heartbeatRuntimeSnapshot& snap) {
  packet::Controller* controller = svc_.daemon().packetController();
  if (!snap.requiresPacketEgress || controller == nullptr) return {true, {}};
  packet::Status status = controller->Status(ctx);
  const std::string tunnel = status.TunnelState;
  if (!tunnel.empty() && tunnel != "connected") {
    std::string reason = unicode::TrimSpace(status.TunnelReason);
    return {false, "packet runtime " + (reason.empty() ? tunnel : reason)};
  }
  if (status.NetworkConfig && status.NetworkConfig->Active) {
    if (status.NetworkConfig->PrimaryRoutes.empty()) {
      return {false, "packet primary route unavailable"};
    }
    if (!networkConfigSupportsAnyAddr(status.NetworkConfig, snap.packetEgressAddrs)) {
      return {false, "packet primary route cannot reach endpoint family"};
    }
  }
  return {true, {}};
}

boost::asio::awaitable<void> sessionHeartbeats::runHeartbeat(Context hctx,
                                                             std::shared_ptr<runtimeState> rt,
                                                             heartbeatRuntimeSnapshot snap) {
  try {
    Duration wait = kHeartbeatFirstDelay;
    int64_t sent = 0;
    while (co_await SleepFor(hctx, svc_.daemon().clock(), wait)) {
      wait = kHeartbeatDefaultInterval;
      std::optional<catalogapi::HeartbeatRequest> req = snapshotHeartbeatRequest(sent + 1, snap);
      if (!req) {
        svc_.daemon().Log(
            "WARN", Sprintf("heartbeat skipped node=%s: auth state is not ready", snap.nodeID));
        continue;
      }
      if (auto [ready, reason] = heartbeatControlPlaneEgressReady(hctx, snap); !ready) {
        diaglog::Logf("debug", "control", "heartbeat skipped node=%s reason=%s", snap.nodeID,
                      reason);
        continue;
      }
      const state::PersistentState st = req->State;
      auto [rctx, rcancel] = heartbeatRequestContext(hctx, svc_.daemon().clock());
      Result<catalogapi::HeartbeatResult> res =
          co_await seams_.sendHeartbeat(svc_, rctx, svc_.daemon().Version(), std::move(*req));
      rcancel();
      ++sent;
      if (!res) {
        if (hctx.Done()) co_return;
        // Once the service is closing, the loop ends without the check or a line.
        if (svc_.daemon().closing()) co_return;
        Error err = co_await svc_.handleAuthenticatedRequestError(hctx, res.error(), st);
        svc_.daemon().Log("WARN", Sprintf("heartbeat failed node=%s: %v", snap.nodeID, err));
        continue;
      }
      // An expired account outranks an inactive device.
      if (res->IsUserExpired) {
        co_await asServiceWorker(
            svc_, io_, [&] { return disconnectRuntimeFromHeartbeat(hctx, rt, "user expired"); });
        co_return;
      }
      if (!res->IsDeviceActive) {
        co_await asServiceWorker(
            svc_, io_, [&] { return disconnectRuntimeFromHeartbeat(hctx, rt, "device inactive"); });
        co_return;
      }
      wait = heartbeatNextInterval(res->NextIntervalSeconds);
    }
  } catch (const std::exception& e) {
    svc_.daemon().Log("WARN", panicLogf("heartbeat loop panic node=%s: %v", snap.nodeID, e.what()));
  } catch (...) {
    svc_.daemon().Log(
        "WARN", panicLogf("heartbeat loop panic node=%s: %v", snap.nodeID, "unknown exception"));
  }
}

boost::asio::awaitable<void> sessionHeartbeats::disconnectRuntimeFromHeartbeat(
    Context hctx, std::shared_ptr<runtimeState> rt, std::string reason) {
  if (!rt || hctx.Done()) co_return;
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  // A user command may have replaced the record, or a new heartbeat this one, while the lock was
  // awaited.
  if (!svc_.runtimes().detachRuntimeIfCurrent(rt, [&] { return !hctx.Done(); })) co_return;
  // Blocking: the kill-switch guard's repair rewrites the packet filter.
  co_await io_.RunBlocking(
      [this] { svc_.killSwitch().clearKillSwitchWireGuardEndpointsAndRepair(); });
  if (Status st = co_await svc_.runtimes().closeRuntimePACAsync(rt, false); !st) {
    svc_.daemon().Log("WARN", Sprintf("heartbeat runtime close failed: %v", st.error()));
  }
  svc_.queueRemoteChannelDisconnect(rt, nullptr);
  svc_.requestSystemProxyReconcile("heartbeat-disconnect");
  svc_.daemon().Log("WARN", Sprintf("heartbeat disconnected runtime: %s", reason));
}

}  // namespace velto::control
