#include "control/client/proxy_repair.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/client/client.h"

namespace velto::control::client {

namespace {

// Taking the writer lock and writing the setting; the read-back is not under it.
constexpr Duration kProxyWriteLimit = std::chrono::seconds(20);

std::optional<api::ProxyRequest> ObservedAsRequest(const ObservedProxyState& o) {
  if (!o.Representable) return std::nullopt;
  if (o.PACEnabled) return api::ProxyRequest{.Mode = "pac", .PacURL = o.PACURL};
  if (o.HTTPEnabled)
    return api::ProxyRequest{.Mode = "global", .Host = o.HTTPHost, .Port = o.HTTPPort};
  if (o.HTTPSEnabled || o.SOCKSEnabled || o.AutoDetect) return std::nullopt;
  return api::ProxyRequest{.Mode = "off"};
}

std::string Mode(std::string_view mode) { return unicode::ToLower(unicode::TrimSpace(mode)); }

const api::ProxyRequest kOff{.Mode = "off"};

// Writes `req` within the write limit, under the writer lock.
Status WriteUnderLock(const Context& ctx, Clock& clock, const api::ProxyRequest& req) {
  auto [limited, cancel] = Context::WithTimeout(ctx, kProxyWriteLimit, clock);
  Status st = platformWithSystemProxyUserAgentWriterLock(
      limited, [&]() -> Status { return platformSetSystemProxy(limited, req); });
  cancel();
  return st;
}

// The read-back after a write: `matched` when the setting now agrees with `want`, else
// "verify_failed" ("actual" "unknown" when the read itself fails).
void ReadBack(const Context& ctx, const proxyMatchFormat& pair, const api::ProxyRequest& want,
              const char* matched, state::ProxyRepairResult& r) {
  Result<ObservedProxyState> after = platformReadSystemProxy(ctx);
  if (!after) {
    r.Result = "verify_failed";
    r.Actual = "unknown";
    return;
  }
  r.Actual = pair.format(*after);
  r.Result = pair.match(want, *after) ? matched : "verify_failed";
}

}  // namespace

std::string formatProxyRequest(std::string_view mode_in, std::string_view pac_url,
                               std::string_view host, std::string_view port) {
  const std::string mode = Mode(mode_in);
  if (mode == "off") return "off";
  if (mode == "pac" || mode == "auto") {
    return pac_url.empty() ? "pac" : "pac " + std::string(pac_url);
  }
  if (mode == "global") {
    if (!host.empty() && !port.empty()) return Sprintf("global %s:%s", host, port);
    return "global";
  }
  return unicode::TrimSpace(mode_in);
}

proxyMatchFormat genericProxyMatchFormat() {
  proxyMatchFormat p;
  p.match = [](const api::ProxyRequest& want, const ObservedProxyState& o) {
    std::optional<api::ProxyRequest> got = ObservedAsRequest(o);
    if (!got) return false;
    const std::string mode = Mode(want.Mode);
    if (mode == "off") return got->Mode == "off";
    if (mode == "pac" || mode == "auto") return got->Mode == "pac" && got->PacURL == want.PacURL;
    if (mode == "global") {
      return got->Mode == "global" && got->Host == want.Host && got->Port == want.Port;
    }
    return false;
  };
  p.format = [](const ObservedProxyState& o) {
    std::optional<api::ProxyRequest> got = ObservedAsRequest(o);
    if (!got) return std::string("unknown");
    return formatProxyRequest(got->Mode, got->PacURL, got->Host, got->Port);
  };
  return p;
}

std::function<std::string()> systemProxyPlatform = [] { return std::string("linux"); };
std::function<proxyMatchFormat(std::string_view)> proxyMatchFormatFor = [](std::string_view) {
  return genericProxyMatchFormat();
};
std::function<Result<ObservedProxyState>(const Context&)> platformReadSystemProxy =
    [](const Context&) -> Result<ObservedProxyState> {
  return Fail(errors::Errorf("%w: system proxy settings reader", ErrControlRouteNotImplemented));
};
std::function<Status(const Context&, const api::ProxyRequest&)> platformSetSystemProxy =
    [](const Context&, const api::ProxyRequest&) -> Status {
  return Fail(errors::Errorf("%w: system proxy settings writer", ErrControlRouteNotImplemented));
};
std::function<Status(const Context&, const std::function<Status()>&)>
    platformWithSystemProxyUserAgentWriterLock =
        [](const Context&, const std::function<Status()>&) -> Status {
  return Fail(errors::Errorf("%w: system proxy writer lock", ErrControlRouteNotImplemented));
};
std::function<bool(const ObservedProxyState&, const api::VeltoProxyOwnershipHints&)>
    MatchesVeltoOwnershipHint =
        [](const ObservedProxyState& o, const api::VeltoProxyOwnershipHints& h) {
          if (o.PACEnabled && !o.PACURL.empty()) {
            if (std::find(h.PACURLs.begin(), h.PACURLs.end(), o.PACURL) != h.PACURLs.end()) {
              return true;
            }
            if (!h.PACPath.empty() && o.PACURL.find(h.PACPath) != std::string::npos) return true;
          }
          if (o.HTTPEnabled && !o.HTTPHost.empty()) {
            const std::string endpoint = o.HTTPHost + ":" + o.HTTPPort;
            return std::find(h.HTTPProxyEndpoints.begin(), h.HTTPProxyEndpoints.end(), endpoint) !=
                   h.HTTPProxyEndpoints.end();
          }
          return false;
        };

asio::awaitable<Result<state::ProxyRepairResult>> RepairCurrentUserSystemProxyWithOptions(
    Context ctx, Client* client, Clock& clock, bool force) {
  if (client == nullptr) {
    co_return Fail(errors::Errorf("%w: control client is nil", ErrInvalidInput));
  }
  Result<api::SystemProxyDesiredResponse> desired = co_await client->SystemProxyDesired(ctx);
  if (!desired) co_return Fail(desired.error());
  co_return repairCurrentUserSystemProxyDesiredWithOptions(ctx, clock, force, *desired);
}

Result<state::ProxyRepairResult> repairCurrentUserSystemProxyDesiredWithOptions(
    const Context& ctx, Clock& clock, bool force, const api::SystemProxyDesiredResponse& desired) {
  const proxyMatchFormat pair = proxyMatchFormatFor(systemProxyPlatform());
  Result<ObservedProxyState> observed = platformReadSystemProxy(ctx);
  if (!observed) return Fail(observed.error());
  if (!desired.Managed) {
    return repairCurrentUserUnmanagedSystemProxy(ctx, clock, pair, force, *observed,
                                                 desired.OwnershipHints);
  }
  const api::ProxyRequest& req = desired.Request;
  state::ProxyRepairResult r;
  r.Desired = formatProxyRequest(req.Mode, req.PacURL, req.Host, req.Port);
  r.Actual = pair.format(*observed);
  if (pair.match(req, *observed)) {
    r.Result = "already_ok";
    return r;
  }
  if (Status st = WriteUnderLock(ctx, clock, req); !st) return Fail(st.error());
  ReadBack(ctx, pair, req, force ? "forced_repaired" : "repaired", r);
  return r;
}

Result<state::ProxyRepairResult> repairCurrentUserUnmanagedSystemProxy(
    const Context& ctx, Clock& clock, const proxyMatchFormat& pair, bool force,
    const ObservedProxyState& observed, const api::VeltoProxyOwnershipHints& hints) {
  state::ProxyRepairResult r;
  r.Actual = pair.format(observed);
  if (pair.match(kOff, observed)) {
    r.Result = "already_ok";
    return r;
  }
  if (!force && !MatchesVeltoOwnershipHint(observed, hints)) {
    r.Result = "externally_managed";
    r.Reason = "system proxy is set by another app; Velto did not change it";
    r.Hint = "turn off system proxy in system settings or in the app that owns it";
    return r;
  }
  if (Status st = WriteUnderLock(ctx, clock, kOff); !st) return Fail(st.error());
  ReadBack(ctx, pair, kOff, force ? "forced_released" : "released", r);
  return r;
}

}  // namespace velto::control::client
