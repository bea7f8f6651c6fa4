#include "sysproxy/proxy_repair.h"

#include "base/format.h"
#include "base/sentinels.h"
#include "control/client/client.h"

namespace velto::sysproxy {

namespace {

// Taking the writer lock and writing the setting; the read-back is not under it.
constexpr Duration kRepairWriteLimit = std::chrono::seconds(20);

const api::ProxyRequest kRepairOff{.Mode = "off"};

Error repairNotBound(const char* what) {
  return errors::Errorf("%w: %s", ErrControlRouteNotImplemented, what);
}

Result<ObservedProxyState> repairRead(const Context& ctx, const proxyRepairPlatform& sys) {
  return sys.read(ctx);
}

// Writes `req` within the write limit, under the writer lock.
Status repairWriteUnderLock(const Context& ctx, Clock& clock, const proxyRepairPlatform& sys,
                            const api::ProxyRequest& req) {
  auto [limited, cancel] = Context::WithTimeout(ctx, kRepairWriteLimit, clock);
  Status st = sys.withWriterLock(limited, [&]() -> Status { return sys.set(limited, req); });
  cancel();
  return st;
}

// The read-back after a write: `matched` when the setting now agrees with `want`, else
// "verify_failed" ("actual" "unknown" when the read itself fails).
void repairReadBack(const Context& ctx, const proxyRepairPlatform& sys,
                    const proxyMatchFormat& pair, const api::ProxyRequest& want,
                    const char* matched, state::ProxyRepairResult& r) {
  Result<ObservedProxyState> after = repairRead(ctx, sys);
  if (!after) {
    r.Result = "verify_failed";
    r.Actual = "unknown";
    return;
  }
  r.Actual = pair.format(*after);
  r.Result = pair.match(want, *after) ? matched : "verify_failed";
}

}  // namespace

proxyMatchFormat proxyMatchFormatForPlatform(std::string_view platform) {
  proxyMatchFormat p;
  if (platform == "windows" || platform == "linux") {
    p.match = [](const api::ProxyRequest& want, const ObservedProxyState& o) {
      return privileged::MatchesWindowsProxyRequest(o, want);
    };
    p.format = privileged::formatWindowsObservedProxyState;
    return p;
  }
  p.match = [](const api::ProxyRequest& want, const ObservedProxyState& o) {
    return privileged::MatchesProxyRequest(o, want);
  };
  p.format = privileged::formatObservedProxyState;
  return p;
}

std::function<std::string()> systemProxyPlatform = [] { return std::string("linux"); };
std::function<proxyMatchFormat(std::string_view)> proxyMatchFormatFor = proxyMatchFormatForPlatform;

asio::awaitable<Result<state::ProxyRepairResult>> RepairCurrentUserSystemProxyWithOptions(
    Context ctx, control::client::Client* client, Clock& clock, const proxyRepairPlatform& sys,
    bool force) {
  if (client == nullptr) {
    co_return Fail(errors::Errorf("%w: control client is nil", ErrInvalidInput));
  }
  Result<api::SystemProxyDesiredResponse> desired =
      co_await client->modes().SystemProxyDesired(ctx);
  if (!desired) co_return Fail(desired.error());
  co_return repairCurrentUserSystemProxyDesiredWithOptions(ctx, clock, sys, force, *desired);
}

Result<state::ProxyRepairResult> repairCurrentUserSystemProxyDesiredWithOptions(
    const Context& ctx, Clock& clock, const proxyRepairPlatform& sys, bool force,
    const api::SystemProxyDesiredResponse& desired) {
  const proxyMatchFormat pair = proxyMatchFormatFor(systemProxyPlatform());
  Result<ObservedProxyState> observed = repairRead(ctx, sys);
  if (!observed) return Fail(observed.error());
  if (!desired.Managed) {
    return repairCurrentUserUnmanagedSystemProxy(ctx, clock, sys, pair, force, *observed,
                                                 desired.OwnershipHints);
  }
  const api::ProxyRequest& req = desired.Request;
  state::ProxyRepairResult r;
  r.Desired = privileged::formatProxyRequest(req);
  r.Actual = pair.format(*observed);
  if (pair.match(req, *observed)) {
    r.Result = "already_ok";
    return r;
  }
  if (Status st = repairWriteUnderLock(ctx, clock, sys, req); !st) return Fail(st.error());
  repairReadBack(ctx, sys, pair, req, force ? "forced_repaired" : "repaired", r);
  return r;
}

Result<state::ProxyRepairResult> repairCurrentUserUnmanagedSystemProxy(
    const Context& ctx, Clock& clock, const proxyRepairPlatform& sys, const proxyMatchFormat& pair,
    bool force, const ObservedProxyState& observed, const api::VeltoProxyOwnershipHints& hints) {
  state::ProxyRepairResult r;
  r.Actual = pair.format(observed);
  if (pair.match(kRepairOff, observed)) {
    r.Result = "already_ok";
    return r;
  }
  if (!force && !privileged::MatchesVeltoOwnershipHint(hints, observed)) {
    r.Result = "externally_managed";
    r.Reason = "system proxy is set by another app; Velto did not change it";
    r.Hint = "turn off system proxy in system settings or in the app that owns it";
    return r;
  }
  if (Status st = repairWriteUnderLock(ctx, clock, sys, kRepairOff); !st) return Fail(st.error());
  repairReadBack(ctx, sys, pair, kRepairOff, force ? "forced_released" : "released", r);
  return r;
}

Result<ObservedProxyState> proxyRepairPlatform::read(const Context&) const {
  return Fail(repairNotBound("system proxy settings"));
}

Status proxyRepairPlatform::set(const Context&, const api::ProxyRequest&) const {
  return Fail(repairNotBound("system proxy settings"));
}

Status proxyRepairPlatform::withWriterLock(const Context&, const std::function<Status()>&) const {
  return Fail(repairNotBound("system proxy writer lock"));
}

Result<ObservedProxyState> storeProxyRepairPlatform::read(const Context& ctx) const {
  return privileged::ReadSystemProxyState(ctx, store());
}

Status storeProxyRepairPlatform::set(const Context& ctx, const api::ProxyRequest& req) const {
  return privileged::Client(store()).SetSystemProxy(ctx, req);
}

}  // namespace velto::sysproxy
