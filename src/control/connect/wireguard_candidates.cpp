// The WireGuard candidate start and the pure rules of candidates and endpoints.
#include <algorithm>

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/connect/connections.h"
#include "control/connect/mode_words.h"
#include "control/connect/network_support.h"
#include "control/connect/proxy_restart.h"
#include "control/connect/wireguard.h"
#include "netaddr/netaddr.h"
#include "netaddr/text.h"

namespace velto::control {

namespace {

using connectconfig::ResolvedConnectConfig;

// A started candidate's check: its address family against the network seen so far (updated from
// the runtime), then its handshake where it can wait for one (a single candidate must); `stage`
// names the check that failed.
boost::asio::awaitable<Error> checkStartedCandidate(
    connectionService& conn, Context rctx, int count, std::string endpoint,
    std::shared_ptr<packet::Runtime> runtime, std::optional<engine::NetworkConfigStatus>* seen,
    std::string* stage) {
  if (std::optional<engine::NetworkConfigStatus> st = networkConfigStatusForRuntime(runtime)) {
    *seen = std::move(st);
  }
  if (wireGuardEndpointFamilyUnsupported(*seen, endpoint)) {
    *stage = "family";
    co_return ErrWireGuardCandidateFamily;
  }
  if (count != 1 && !packet::As<packet::WireGuardHandshakeWaiter>(runtime.get())) {
    co_return Error::New("wireguard runtime cannot verify endpoint candidate");
  }
  *stage = "handshake";
  // Up to 5 seconds for the peer's answer, awaited on the runtime's timers.
  connectSeams& seams = *conn.options().seams;
  Clock& clock = conn.service().daemon().clock();
  Status healthy = co_await seams.waitWireGuardRuntimeHealthy(rctx, runtime, clock);
  co_return ErrorOf(healthy);
}

}  // namespace

std::optional<boost::asio::ip::address> wireGuardEndpointAddr(std::string_view endpoint) {
  Result<std::pair<std::string, std::string>> parts = netaddr::SplitHostPort(endpoint);
  if (!parts) return std::nullopt;
  const std::string& port = parts->second;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535) {
    return std::nullopt;
  }
  // An IPv6 host only in brackets, an IPv4 one only without.
  const bool bracketed = !endpoint.empty() && endpoint.front() == '[';
  boost::system::error_code ec;
  boost::asio::ip::address addr = boost::asio::ip::make_address(parts->first, ec);
  if (ec || addr.is_v6() != bracketed) return std::nullopt;
  return addr;
}

bool wireGuardEndpointFamilyUnsupported(const std::optional<engine::NetworkConfigStatus>& st,
                                        std::string_view endpoint) {
  if (!st || (st->PrimaryFamilies.empty() && st->PrimaryRoutes.empty())) return false;
  std::optional<boost::asio::ip::address> addr = wireGuardEndpointAddr(endpoint);
  if (!addr) return false;
  return !networkConfigSupportsAddr(*st, addr);
}

std::vector<std::string> uniqueWireGuardEndpointStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& e : in) {
    std::string t = unicode::TrimSpace(e);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> wireGuardEndpointsForResolved(std::string_view protocol,
                                                       const ResolvedConnectConfig& cfg) {
  if (transportOf(unicode::ToLower(unicode::TrimSpace(protocol))) != Transport::kWireGuard ||
      !cfg.WireGuard) {
    return {};
  }
  return uniqueWireGuardEndpointStrings(cfg.WireGuard->PeerEndpoints);
}

int nextWireGuardEndpointCandidate(const std::vector<std::string>& candidates, int current,
                                   packet::WireGuardEndpointFailure failure,
                                   const std::set<int>& tried,
                                   const std::function<bool(const std::string&)>& unavailable) {
  const int n = static_cast<int>(candidates.size());
  if (n == 0 || current < 0 || current >= n) return -1;
  auto isIPv4 = [](const std::string& endpoint) {
    std::optional<boost::asio::ip::address> a = wireGuardEndpointAddr(endpoint);
    return a && netaddr::Unmap(*a).is_v4();
  };
  const bool failed_v4 = isIPv4(candidates[static_cast<size_t>(current)]);
  for (int k = 1; k < n; ++k) {
    const int pos = (current + k) % n;
    const std::string& c = candidates[static_cast<size_t>(pos)];
    if (tried.contains(pos)) continue;
    if (failure == packet::WireGuardEndpointFailure::Family && isIPv4(c) == failed_v4) continue;
    if (unavailable && unavailable(c)) continue;
    return pos;
  }
  return -1;
}

boost::asio::awaitable<Result<connectionService::startResult>>
connectionService::startRuntimeWithWireGuardCandidates(Context rctx, std::string source,
                                                       bool kill_switch, state::ModeState stored,
                                                       state::ModeState mode,
                                                       ResolvedConnectConfig cfg) {
  const bool wireguard =
      transportOf(mode.Transport) == Transport::kWireGuard && cfg.WireGuard != nullptr;
  const size_t n = wireguard ? cfg.WireGuard->ServerCandidates.size() : 0;
  const bool fallback_exists = transportOf(stored.Transport) == Transport::kAuto &&
                               nodeSource(sourceOf(source)) && cfg.Veltosocks != nullptr;
  if (!wireguard || (n <= 1 && !fallback_exists)) {
    Result<startedRuntime> rt = co_await launcher_->startRuntimeForTransport(rctx, mode, cfg);
    if (!rt) co_return Fail(rt.error());
    co_return startResult{std::move(*rt), cfg};
  }
  const int count = n == 0 ? 1 : static_cast<int>(n);
  // The kill switch's guard is the packet filter's: its calls block.
  auto repair = [&]() -> boost::asio::awaitable<void> {
    if (kill_switch) {
      // Platform: the packet filter (the guard's repair).
      co_await blocking([&] { svc_.killSwitch().clearKillSwitchWireGuardEndpointsAndRepair(); });
    }
  };
  std::optional<engine::NetworkConfigStatus> seen;
  Error last;
  for (int i = 0; i < count; ++i) {
    if (Error err = rctx.Err()) {
      co_await repair();
      co_return Fail(err);
    }
    ResolvedConnectConfig cand = cfg;
    if (n > 0) {
      Result<connectconfig::WireGuardLocalConfig> sel = cfg.WireGuard->SelectServerCandidate(i);
      if (!sel) {
        co_await repair();
        co_return Fail(sel.error());
      }
      cand.WireGuard = std::make_shared<connectconfig::WireGuardLocalConfig>(std::move(*sel));
    }
    const std::vector<std::string>& peers = cand.WireGuard->PeerEndpoints;
    const std::string endpoint = peers.empty() ? std::string() : peers.front();
    if (wireGuardEndpointFamilyUnsupported(seen, endpoint)) {
      svc_.daemon().Log("INFO", Sprintf("wireguard candidate failed candidate=%d/%d reason=family",
                                        i + 1, count));
      last = ErrWireGuardCandidateFamily;
      continue;
    }
    if (kill_switch) {
      // Platform: the packet filter (the candidate's guard).
      Error guard = co_await blocking(
          [&] { return svc_.killSwitch().prepareWireGuardCandidateGuard(peers, mode); });
      if (guard) {
        co_await repair();
        co_return Fail(errors::Errorf("%w: %w", ErrWireGuardStartAborted, guard));
      }
    }
    Error err;
    std::string stage = "start";
    Result<startedRuntime> started = co_await launcher_->startRuntimeForTransport(rctx, mode, cand);
    if (!started) {
      err = started.error();
    } else {
      err = co_await checkStartedCandidate(*this, rctx, count, endpoint, started->runtime, &seen,
                                           &stage);
    }
    if (!err) {
      if (i > 0) {
        svc_.daemon().Log(
            "INFO",
            Sprintf("wireguard upstream switched candidate=%d/%d reason=startup", i + 1, count));
      }
      co_return startResult{std::move(*started), std::move(cand)};
    }
    last = err;
    if (rctx.Done()) {
      svc_.daemon().Log("DEBUG",
                        Sprintf("wireguard candidate canceled candidate=%d/%d", i + 1, count));
    } else {
      svc_.daemon().Log("INFO", Sprintf("wireguard candidate failed candidate=%d/%d reason=%s",
                                        i + 1, count, stage));
    }
    if (started) {
      // The local teardown path, without the PAC service: the next candidate may only start
      // once this one is gone.
      Status closed = co_await launcher_->closeLocal(started->runtime);
      if (!closed) {
        // Platform: the packet filter (the guard's repair).
        co_await blocking([&] { svc_.killSwitch().clearKillSwitchWireGuardEndpointsAndRepair(); });
        co_return Fail(errors::Errorf("%w: close failed wireguard candidate runtime: %w",
                                      ErrWireGuardStartAborted, closed.error()));
      }
    }
    if (errors::Is(err, ErrSafetyInvariant)) {
      co_await repair();
      co_return Fail(errors::Errorf("%w: %w", ErrWireGuardStartAborted, err));
    }
  }
  co_await repair();
  if (count == 1) co_return Fail(last);
  co_return Fail(errors::Errorf("wireguard candidates exhausted (%d candidates)", count));
}

}  // namespace velto::control
