/*
 * Answers how a target would be carried, from one status and an optional live route. The target is
 * first read as an address, or else taken as a domain, and the runtime state is derived from the
 * status. Both feed the fallback route, after which the live route's interface is recorded. The
 * kill switch comes last, because it may replace a direct route and its source. Address text is
 * parsed strictly here, and prefixes are matched byte by byte.
 */
#include <array>
#include <cstdint>

#include "base/unicode.h"
#include "diag/diag.h"
#include "netaddr/text.h"

namespace velto::diag {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// "starting", "stopping" and "failed" do not count, so during them the route is "direct" and the
// strategy "disconnected".
bool IsRunning(std::string_view state) {
  return state == "connected" || state == "reconfiguring" || state == "degraded";
}

// Without this an IPv4-mapped target would stay IPv6 and match no IPv4 prefix, since Contains
// refuses mixed families.
address Unmapped(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// An address in the strict textual forms (dotted quad, or IPv6 with an optional non-empty zone).
std::optional<address> ParseAddr(std::string_view text) {
  std::string_view zone;
  // The zone is checked but not kept: the result is the address without it, which is enough for
  // matching prefixes.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  boost::system::error_code ec;
  const std::string s(text);
  // A colon alone decides the family, so text with one is never tried as IPv4.
  if (s.find(':') != std::string::npos) {
    address_v6 v6 = boost::asio::ip::make_address_v6(s, ec);
    if (ec) return std::nullopt;
    return address(v6);
  }
  // Only IPv6 addresses may carry a zone.
  if (!zone.empty()) return std::nullopt;
  address_v4 v4 = boost::asio::ip::make_address_v4(s, ec);
  if (ec) return std::nullopt;
  return address(v4);
}

// "a.b.c.d/n" or "x::/n", the address in its prefix's family form.
struct Prefix {
  address addr;
  int bits = 0;
};

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr_text = text.substr(0, slash), bits_text = text.substr(slash + 1);
  if (addr_text.find('%') != std::string_view::npos) return std::nullopt;
  std::optional<address> a = ParseAddr(addr_text);
  // At most three digits keeps the number at 999 or below, so the sum cannot overflow before the
  // range check.
  if (!a || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  // Refuses leading zeros: "/08" is no prefix, while "/0" is.
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a->is_v4() ? 32 : 128)) return std::nullopt;
  // Host bits are kept as written; Contains masks both sides.
  return Prefix{*a, bits};
}

std::array<uint8_t, 16> Bytes(const address& a, size_t* len) {
  std::array<uint8_t, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    *len = 4;
  } else {
    out = a.to_v6().to_bytes();
    *len = 16;
  }
  return out;
}

bool Contains(const Prefix& p, const address& a) {
  if (p.addr.is_v4() != a.is_v4()) return false;
  size_t len = 0;
  auto pb = Bytes(p.addr, &len), ab = Bytes(a, &len);
  int bits = p.bits;
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((pb[i] & mask) != (ab[i] & mask)) return false;
  }
  return true;
}

// The first word of a planned route as a prefix, or as one address standing for itself.
std::optional<Prefix> traceRoutePrefix(std::string_view entry) {
  // Holds the text that word points into, so it must live as long as word does.
  const std::string trimmed = unicode::TrimSpace(entry);
  std::string_view word = trimmed;
  if (size_t end = word.find_first_of(" \t\r\n\v\f"); end != std::string_view::npos) {
    word = word.substr(0, end);
  }
  if (word.empty()) return std::nullopt;
  if (std::optional<Prefix> p = ParsePrefix(word)) return p;
  if (std::optional<address> a = ParseAddr(word)) {
    // A single address becomes a full-length prefix, /32 or /128, so that Contains can treat both
    // forms alike.
    address u = Unmapped(*a);
    return Prefix{u, u.is_v4() ? 32 : 128};
  }
  return std::nullopt;
}

bool traceAddrMatchesPlannedTunnelRoute(const std::optional<address>& addr,
                                        const state::DaemonStatus& status) {
  // A domain has no address to compare and so never matches.
  if (!status.NetworkConfig || !addr) return false;
  for (const std::string& entry : status.NetworkConfig->Routes) {
    // An entry that does not parse is skipped and does not end the search.
    std::optional<Prefix> p = traceRoutePrefix(entry);
    if (p && Contains(*p, *addr)) return true;
  }
  return false;
}

bool IsLoopback(const std::optional<address>& a) { return a && a->is_loopback(); }

bool IsLocalNetwork(const address& a) {
  static const std::array<std::string_view, 6> kRanges = {
      "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "169.254.0.0/16", "fe80::/10"};
  for (std::string_view r : kRanges) {
    // The parse result is used unchecked, so every entry of kRanges must be a valid prefix.
    if (Contains(*ParsePrefix(r), a)) return true;
  }
  return false;
}

std::string traceFallbackRoute(const std::optional<address>& addr,
                               const std::optional<state::TraceLiveRoute>& live,
                               const std::string& runtime_state,
                               const state::DaemonStatus& status) {
  const std::string& kind = status.TunnelKind.str();
  // The order matters: loopback is direct in any state, and a runtime that is not running carries
  // nothing, whatever the live route says.
  if (IsLoopback(addr)) return "direct";
  if (!IsRunning(runtime_state)) return "direct";
  // A named live interface outranks the planned routes; a blank name counts as no live route.
  if (live && !unicode::TrimSpace(live->Interface).empty()) {
    if (!live->Tunnel) return "direct";
    if (kind == "veltovpn" || kind == "wireguard") return kind;
    return "direct";
  }
  if (kind == "veltovpn") return "veltovpn";
  if (kind == "wireguard") {
    // A domain cannot be compared with the planned routes, so it is taken to go through the
    // tunnel; an address must match one of them.
    return !addr || traceAddrMatchesPlannedTunnelRoute(addr, status) ? "wireguard" : "direct";
  }
  return status.ProxyRuntimeActive ? "veltosocks-v35" : "direct";
}

std::string traceTunnelStrategy(const std::string& runtime_state,
                                const state::DaemonStatus& status) {
  if (!IsRunning(runtime_state)) return "disconnected";
  const std::string& kind = status.TunnelKind.str();
  if (kind == "veltovpn") return "packet-runtime";
  if (kind == "wireguard") return "wireguard";
  return status.ProxyRuntimeActive ? "fresh_or_reuse" : "disconnected";
}

void applyTraceKillSwitch(state::TraceDecision& d, const std::optional<address>& addr,
                          const state::DaemonStatus& status) {
  // Only a direct route can be blocked, and only while the guard is "active"; loopback is exempt.
  if (d.Route != "direct" || !status.KillSwitch || !status.KillSwitch->Enabled ||
      status.KillSwitch->Guard.str() != "active" || IsLoopback(addr)) {
    return;
  }
  // A domain is never local, so AllowLAN does not exempt it.
  const bool local = addr && IsLocalNetwork(*addr);
  if (local && status.KillSwitch->AllowLAN) return;
  // Keeps the route that would have applied, and so must come before Route is overwritten.
  d.MatchedRoute = d.Route;
  d.Route = "block";
  d.RouteSource = "kill_switch";
  d.RouteFallback = local ? "kill-switch-lan-disabled" : "kill-switch-enabled";
}

}  // namespace

std::string doctorRuntimeConnectionState(const state::DaemonStatus& status) {
  const std::string& s = status.TunnelState.str();
  if (s == "failed" || s == "degraded" || s == "starting" || s == "stopping" || s == "connected" ||
      s == "reconfiguring") {
    return s;
  }
  if (status.ProxyRuntimeActive || !unicode::TrimSpace(status.ConnectedSource).empty() ||
      !unicode::TrimSpace(status.ConnectedTarget).empty()) {
    return "connected";
  }
  return "disconnected";
}

std::optional<address> ParseTraceTarget(std::string_view target) {
  std::string host(target);
  // When the split fails the target stays whole, so an IPv6 address without a port still gets
  // parsed.
  if (auto hp = netaddr::SplitHostPort(target)) host = hp->first;
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::optional<address> a = ParseAddr(h);
  if (!a) return std::nullopt;
  return Unmapped(*a);
}

state::TraceDecision BuildTraceDecisionWithLiveRoute(
    std::string_view target, const std::optional<state::TraceLiveRoute>& live,
    const state::DaemonStatus& status) {
  const std::optional<address> addr = ParseTraceTarget(target);
  const std::string runtime_state = doctorRuntimeConnectionState(status);
  state::TraceDecision d;
  d.Target = std::string(target);
  d.Route = traceFallbackRoute(addr, live, runtime_state, status);
  d.RouteInput = addr ? "ip" : "domain";
  d.RuntimeState = runtime_state;
  d.RuntimeKind = unicode::TrimSpace(status.TunnelKind.str());
  d.TunnelStrategy = traceTunnelStrategy(runtime_state, status);
  if (live) {
    std::string iface = unicode::TrimSpace(live->Interface);
    if (!iface.empty()) {
      d.LiveRouteInterface = std::move(iface);
      d.RouteSource = "live_route";
    }
  }
  // Must follow the live route block, because it replaces "live_route" as the source when it
  // blocks.
  applyTraceKillSwitch(d, addr, status);
  if (status.SelectedNode) d.SelectedNodeID = status.SelectedNode->ID;
  if (status.ConnectedNode) d.ConnectedNodeID = status.ConnectedNode->ID;
  return d;
}

}  // namespace velto::diag
