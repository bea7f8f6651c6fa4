#include "sysproxy/desired.h"

#include <charconv>

#include "base/format.h"
#include "base/unicode.h"
#include "netaddr/text.h"
#include "pac/pac.h"
#include "privileged/privileged.h"

namespace velto::sysproxy {

namespace {

// The stored toggle, normalised ("lock-on" reads as "lock"); empty when not valid.
std::string toggleOf(const state::ModeState& mode) {
  auto [t, ok] = state::NormalizeSystemProxyToggle(mode.SystemProxy.str());
  return ok ? t.str() : std::string();
}

}  // namespace

bool proxyModeCanUseGlobalSystemProxy(const state::ModeState& mode) {
  const state::ProxySplitProfileState p = mode.EffectiveProxySplitProfile().Normalized();
  return p.DefaultRoute == "proxy" && p.DirectRegions.empty() && p.ProxyRegions.empty() &&
         !p.GFWList && p.LANRouting == "proxy";
}

std::string pacURLForModeAndListeners(const std::vector<state::Listener>& listeners,
                                      const state::ModeState& mode) {
  if (mode.PACPort <= 0) return "";
  return pac::BuildURLForHost(pac::PACURLHostFromListeners(listeners), mode.PACPort,
                              mode.PACVersion);
}

std::vector<std::string> veltoPACOwnershipURLs(const std::vector<state::Listener>& listeners,
                                               const state::ModeState& mode) {
  const std::string version = unicode::TrimSpace(mode.PACVersion);
  if (mode.PACPort <= 0 || version.empty()) return {};
  std::vector<std::string> urls{pacURLForModeAndListeners(listeners, mode)};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), n);
  if (ec == std::errc() && end == version.data() + version.size() && n > 1) {
    urls.push_back(pac::BuildURLForHost(pac::PACURLHostFromListeners(listeners), mode.PACPort,
                                        std::to_string(n - 1)));
  }
  return urls;
}

Result<std::pair<std::string, std::string>> sharedProxyEndpoint(
    const std::vector<state::Listener>& listeners) {
  for (const state::Listener& l : listeners) {
    if (!unicode::EqualFold(unicode::TrimSpace(l.Scheme), "socks5")) continue;
    Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(l.Address);
    if (!hp) {
      return std::unexpected(
          errors::Errorf("parse shared proxy address %q: %w", l.Address, hp.error()));
    }
    return std::pair{privileged::NormalizeLoopbackProxyHost(hp->first), hp->second};
  }
  return std::unexpected(Error::New("no shared socks5 listener configured"));
}

Result<std::pair<ProxyRequest, bool>> desiredSystemProxyRequest(
    bool runtimeActive, const std::vector<state::Listener>& listeners,
    const state::PersistentState& st) {
  const state::ModeState& mode = st.Mode;
  const std::string toggle = toggleOf(mode);
  if (toggle != "on" && toggle != "lock") return std::pair{ProxyRequest{}, false};
  if (mode.Transport == "proxy" && runtimeActive) {
    if (proxyModeCanUseGlobalSystemProxy(mode)) {
      Result<std::pair<std::string, std::string>> ep = sharedProxyEndpoint(listeners);
      if (!ep) return std::unexpected(ep.error());
      return std::pair{ProxyRequest{.Mode = "global", .Host = ep->first, .Port = ep->second}, true};
    }
    if (mode.PACPort <= 0) return std::unexpected(Error::New("pac port is not ready"));
    return std::pair{
        ProxyRequest{.Mode = "pac", .PacURL = pacURLForModeAndListeners(listeners, mode)}, true};
  }
  // "lock" forces the setting off while no local proxy serves it; "on" only ever sets.
  if (toggle == "lock") return std::pair{ProxyRequest{.Mode = "off"}, true};
  return std::pair{ProxyRequest{}, false};
}

VeltoProxyOwnershipHints systemProxyOwnershipHints(const systemProxySchedulerSnapshot& snap) {
  VeltoProxyOwnershipHints h;
  h.PACPath = "/pac";
  h.PACURLs = veltoPACOwnershipURLs(snap.listeners, snap.state.Mode);
  if (auto ep = sharedProxyEndpoint(snap.listeners)) {
    h.HTTPProxyEndpoints.push_back(netaddr::JoinHostPort(ep->first, ep->second));
  }
  return h;
}

Result<systemProxySchedulerDesiredState> systemProxySchedulerDesired(
    const systemProxySchedulerSnapshot& snap) {
  auto built = desiredSystemProxyRequest(snap.runtimeActive, snap.listeners, snap.state);
  if (!built) return std::unexpected(built.error());
  if (!built->second) return systemProxySchedulerDesiredState{};
  return systemProxySchedulerDesiredState{
      .managed = true, .lock = toggleOf(snap.state.Mode) == "lock", .request = built->first};
}

bool systemProxySchedulerShouldPoll(const systemProxySchedulerSnapshot& snap) {
  const std::string toggle = toggleOf(snap.state.Mode);
  if (toggle == "lock") return true;
  return toggle == "on" && snap.state.Mode.Transport == "proxy" && snap.runtimeActive;
}

bool systemProxySchedulerMatchActual(const proxyMatchFunc& match,
                                     const privileged::ObservedProxyState& actual,
                                     const systemProxySchedulerDesiredState& desired) {
  if (desired.managed) return match(actual, desired.request);
  if (match(actual, ProxyRequest{.Mode = "off"})) return true;
  auto [req, ok] = privileged::NormalizeProxyState(actual);
  return ok && req.Mode == "off";
}

bool systemProxySchedulerDesiredEqual(const systemProxySchedulerDesiredState& a,
                                      const systemProxySchedulerDesiredState& b) {
  if (a.managed != b.managed) return false;
  if (!a.managed) return true;
  return a.lock == b.lock && a.request == b.request;
}

}  // namespace velto::sysproxy
