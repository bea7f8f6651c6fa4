// Normalising observed settings into requests, comparing them, ownership and the text forms.
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/unicode.h"
#include "netaddr/text.h"
#include "privileged/privileged.h"

namespace velto::privileged {

namespace {

bool nothingButPAC(const ObservedProxyState& s) {
  return !s.AutoDetectEnabled && !s.HTTPEnabled && !s.HTTPSEnabled && !s.SOCKSEnabled;
}

bool matchesNormalized(const std::pair<ProxyRequest, bool>& got, const ProxyRequest& req) {
  if (!got.second) return false;
  const ProxyRequest& n = got.first;
  if (req.Mode == "off") return n.Mode == "off";
  if (req.Mode == "pac" || req.Mode == "auto") return n.Mode == "pac" && n.PacURL == req.PacURL;
  if (req.Mode == "global") {
    return n.Mode == "global" && n.Host == req.Host && n.Port == req.Port;
  }
  return false;
}

std::string stripBrackets(std::string_view h) {
  std::string t = unicode::TrimSpace(h);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  return t;
}

// The same PAC endpoint: scheme, explicit port and path equal, the same loopback host.
bool samePACEndpoint(std::string_view observed, std::string_view hint) {
  auto o = boost::urls::parse_uri_reference(observed);
  auto h = boost::urls::parse_uri_reference(hint);
  if (!o || !h) return false;
  if (!o->has_scheme() || !unicode::EqualFold(o->scheme(), h->scheme())) return false;
  if (!o->has_port() || o->port().empty() || o->port() != h->port()) return false;
  if (o->path().empty() || o->path() != h->path()) return false;
  const std::string oh = stripBrackets(o->host_address());
  const std::string hh = stripBrackets(h->host_address());
  return unicode::EqualFold(oh, hh) && isLoopbackProxyHost(oh) && isLoopbackProxyHost(hh);
}

}  // namespace

std::pair<ProxyRequest, bool> NormalizeProxyState(const ObservedProxyState& s) {
  if (s.Unrepresentable) return {{}, false};
  if (!s.PACEnabled && nothingButPAC(s)) return {{.Mode = "off"}, true};
  if (s.PACEnabled && !s.PACURL.empty() && nothingButPAC(s)) {
    return {{.Mode = "pac", .PacURL = s.PACURL}, true};
  }
  if (!s.PACEnabled && !s.AutoDetectEnabled && s.HTTPEnabled && s.SOCKSEnabled && !s.HTTPSEnabled &&
      !s.HTTPHost.empty() && s.HTTPHost == s.SOCKSHost && !s.HTTPPort.empty() &&
      s.HTTPPort == s.SOCKSPort) {
    return {{.Mode = "global", .Host = s.HTTPHost, .Port = s.HTTPPort}, true};
  }
  return {{}, false};
}

std::pair<ProxyRequest, bool> NormalizeWindowsProxyState(const ObservedProxyState& s) {
  if (auto n = NormalizeProxyState(s); n.second) return n;
  if (!s.Unrepresentable && !s.PACEnabled && !s.AutoDetectEnabled && s.HTTPEnabled &&
      !s.HTTPSEnabled && !s.SOCKSEnabled) {
    std::string host = unicode::TrimSpace(s.HTTPHost);
    std::string port = unicode::TrimSpace(s.HTTPPort);
    if (!host.empty() && !port.empty()) {
      return {{.Mode = "global", .Host = std::move(host), .Port = std::move(port)}, true};
    }
  }
  return {{}, false};
}

bool MatchesProxyRequest(const ObservedProxyState& s, const ProxyRequest& req) {
  return matchesNormalized(NormalizeProxyState(s), req);
}
bool MatchesWindowsProxyRequest(const ObservedProxyState& s, const ProxyRequest& req) {
  return matchesNormalized(NormalizeWindowsProxyState(s), req);
}
bool MatchesLinuxProxyRequest(const ObservedProxyState& s, const ProxyRequest& req) {
  return matchesNormalized(NormalizeWindowsProxyState(s), req);
}

bool isLoopbackProxyHost(std::string_view host) {
  const std::string t = unicode::TrimSpace(host);
  if (unicode::EqualFold(t, "localhost")) return true;
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(stripBrackets(t), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

std::string NormalizeLoopbackProxyHost(std::string_view host) {
  std::string t = unicode::TrimSpace(host);
  if (t.empty() || t == "0.0.0.0") return "127.0.0.1";
  if (t == "::") return "::1";
  return t;
}

bool MatchesVeltoOwnershipHint(const VeltoProxyOwnershipHints& hints, const ObservedProxyState& s) {
  // The program's PAC URL.
  const std::string observed = unicode::TrimSpace(s.PACURL);
  if (s.PACEnabled && !s.Unrepresentable && nothingButPAC(s) && !observed.empty()) {
    for (const std::string& raw : hints.PACURLs) {
      const std::string hint = unicode::TrimSpace(raw);
      if (hint == observed || samePACEndpoint(observed, hint)) return true;
    }
  }
  // The program's HTTP proxy.
  auto [global, ok] = NormalizeWindowsProxyState(s);
  if (!ok || global.Mode != "global" || !isLoopbackProxyHost(global.Host)) return false;
  const std::string observed_host = NormalizeLoopbackProxyHost(global.Host);
  for (const std::string& raw : hints.HTTPProxyEndpoints) {
    Result<std::pair<std::string, std::string>> hp =
        netaddr::SplitHostPort(unicode::TrimSpace(raw));
    if (!hp) continue;
    if (NormalizeLoopbackProxyHost(hp->first) == observed_host && hp->second == global.Port) {
      return true;
    }
  }
  return false;
}

std::string formatProxyRequest(const ProxyRequest& r) {
  if (r.Mode == "off") return "off";
  if (r.Mode == "pac" || r.Mode == "auto") return r.PacURL.empty() ? "pac" : "pac " + r.PacURL;
  if (r.Mode == "global") {
    if (r.Host.empty() || r.Port.empty()) return "global";
    return Sprintf("global %s:%s", r.Host, r.Port);
  }
  return unicode::TrimSpace(r.Mode);
}

std::string formatObservedProxyState(const ObservedProxyState& s) {
  auto [req, ok] = NormalizeProxyState(s);
  return ok ? formatProxyRequest(req) : "unknown";
}
std::string formatWindowsObservedProxyState(const ObservedProxyState& s) {
  auto [req, ok] = NormalizeWindowsProxyState(s);
  return ok ? formatProxyRequest(req) : "unknown";
}
std::string formatLinuxObservedProxyState(const ObservedProxyState& s) {
  return formatWindowsObservedProxyState(s);
}

}  // namespace velto::privileged
