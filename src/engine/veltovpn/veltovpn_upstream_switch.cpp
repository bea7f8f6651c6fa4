// The in-place change of a running process's upstream: the verification that makes a fresh pool
// ready for traffic, the switch to the clients of another node (or of new credentials for the
// same one), and the two queries about the pool. The slow steps (making and verifying the new
// clients, the caller's before-install step) run without the process's lock, so reloads and
// status reads are not held up by a verification; the install runs under it, then under the
// router's lock, then under the pool's, in that order.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "engine/veltovpn/upstream_pool.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "stream/failover_stats.h"

namespace velto::veltovpn {

namespace {

// The settings with the parts a switch may change left out.
packet::VeltoVPNSpec withoutUpstream(packet::VeltoVPNSpec s) {
  s.Endpoint.reset();
  s.Secrets.reset();
  if (s.Netconfig) s.Netconfig->BypassEndpoints.clear();
  return s;
}

std::string fastOpen(const packet::VeltoVPNSpec& s) {
  return s.Endpoint ? s.Endpoint->TCPFastOpen : std::string();
}

}  // namespace

bool compatibleVeltoVPNUpstream(const packet::VeltoVPNSpec& current,
                                const packet::VeltoVPNSpec& next) {
  if (!next.HotUpstream || !next.Endpoint || next.Endpoint->SSVersion != 36) return false;
  if (fastOpen(current) != fastOpen(next)) return false;
  const packet::VeltoVPNSpec a = withoutUpstream(current);
  const packet::VeltoVPNSpec b = withoutUpstream(next);
  // The fields the settings file leaves out are compared on their own; the rest by their text.
  return a.HotUpstream == b.HotUpstream && a.FakeIPOwner == b.FakeIPOwner &&
         json::Marshal(a) == json::Marshal(b);
}

boost::asio::awaitable<std::pair<bool, Error>> daemonVeltoVPNProcess::VerifyVeltoVPNUpstream(
    Context ctx) {
  using out = std::pair<bool, Error>;
  std::shared_ptr<veltoVPNUpstream> pool;
  {
    std::lock_guard lk(mu_);
    pool = upstream_;
  }
  if (!pool) co_return out{false, Error()};
  Result<std::shared_ptr<veltoVPNUpstreamEntry>> entry = pool->acquire(nullptr);
  if (!entry) co_return out{true, entry.error()};
  // The round trip runs on the process's executor, awaited.
  Status verified = co_await boost::asio::co_spawn(ex_, (*entry)->verify(std::move(ctx)),
                                                   boost::asio::use_awaitable);
  (*entry)->release();
  if (!verified) co_return out{true, verified.error()};
  // A failed verification leaves the pool unready: the runtime's traffic keeps waiting.
  pool->markReady();
  co_return out{true, Error()};
}

std::pair<bool, Error> daemonVeltoVPNProcess::SwitchVeltoVPNUpstream(
    const Context& ctx, const packet::VeltoVPNSpec& next, bool graceful,
    std::function<velto::Status()> verified) {
  std::shared_ptr<veltoVPNUpstream> pool;
  {
    std::lock_guard lk(mu_);
    if (!upstream_) return {false, Error()};
    if (upstreamClosed_) return {false, ErrClosedConnection};
    if (!verified && !compatibleVeltoVPNUpstream(*spec_, next)) return {false, Error()};
    pool = upstream_;
  }
  Result<std::vector<dnsrouter::Endpoint>> endpoints = veltoVPNTunnelEndpoints(&next);
  if (!endpoints) return {false, endpoints.error()};
  Result<veltosocks::EndpointConfig> cfg = newUpstreamEndpoint_(next);
  if (!cfg) return {false, cfg.error()};
  auto logf = [](std::string_view level, std::string_view msg) {
    veltoVPNStreamClientLogf(level, msg);
  };
  Result<std::shared_ptr<veltosocks::Client>> client = newClient_(logf, std::move(*cfg));
  if (!client) return {false, client.error()};
  Result<std::shared_ptr<veltosocks::Client>> companion = (*client)->NewV36ProxyCompanion(logf);
  if (!companion) {
    Status closed = waitStatus(ex_, (*client)->Close());
    return {false, errors::Join({companion.error(), closed ? Error() : closed.error()})};
  }
  std::shared_ptr<veltoVPNUpstreamEntry> entry = pool->newEntry(*client, *companion);
  // Until it is installed, every way out closes the new entry (outside the process's lock).
  auto drop = [&](Error err) -> std::pair<bool, Error> {
    (void)waitStatus(ex_, entry->close());
    return {false, std::move(err)};
  };
  if (Status st = waitStatus(ex_, entry->verify(ctx)); !st) return drop(st.error());
  if (Error err = ctx.Err()) return drop(err);
  if (verified) {
    if (Status st = verified(); !st) return drop(st.error());
  }

  std::unique_lock lk(mu_);
  Error refused = ctx.Err();
  if (!refused && upstreamClosed_) refused = ErrClosedConnection;
  if (refused || !compatibleVeltoVPNUpstream(*spec_, next)) {
    lk.unlock();
    return drop(refused);
  }
  UpstreamCloser closer;
  Status updated = dnsRouter_->UpdateTunnelUpstream(
      *endpoints, entry, [&] { closer = pool->install(entry, graceful); }, entry);
  if (!updated) {
    lk.unlock();
    return drop(updated.error());
  }
  auto spec = std::make_shared<packet::VeltoVPNSpec>(*spec_);
  spec->Endpoint = next.Endpoint;
  spec->Secrets = next.Secrets;
  if (spec->Netconfig) {
    spec->Netconfig->BypassEndpoints =
        next.Netconfig ? next.Netconfig->BypassEndpoints : std::vector<std::string>{};
  }
  spec_ = std::move(spec);
  if (auto* ports = runtimeAs<veltoVPNUpstreamPortSetter>()) {
    ports->SetUpstreamServerPort(next.Endpoint->ServerPort);
  }
  // The retired entries: all of them when not graceful, else the idle ones (the busy ones close
  // as their last session ends). The switch has happened whatever their closing says.
  if (closer) (void)waitStatus(ex_, closer());
  return {true, Error()};
}

std::shared_ptr<stream::Dialer> daemonVeltoVPNProcess::VeltoVPNUpstreamDialer() {
  std::lock_guard lk(mu_);
  if (!upstream_) return nullptr;
  return std::make_shared<veltoVPNCompanionDialer>(upstream_);
}

uint64_t daemonVeltoVPNProcess::TunnelUpstreamRevision() {
  std::shared_ptr<veltoVPNUpstream> pool;
  std::shared_ptr<stream::Dialer> client;
  {
    std::lock_guard lk(mu_);
    pool = upstream_;
    client = client_;
  }
  if (pool) return pool->UpstreamRevision();
  auto* stats = dynamic_cast<stream::FailoverStatsReporter*>(client.get());
  return stats ? stats->TCPFailoverStats().failover_total : 0;
}

}  // namespace velto::veltovpn
