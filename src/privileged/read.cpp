// Reading the current user's settings and parsing the proxy-server string.
#include "base/format.h"
#include "base/unicode.h"
#include "netaddr/text.h"
#include "platform/machine/winerror.h"
#include "platform/sysproxy/utf16.h"
#include "privileged/privileged.h"

namespace velto::privileged {

using platform::sysproxy::fromUTF16;
using platform::sysproxy::toUTF16;

namespace {

// host:port with both parts non-blank after trimming, brackets removed.
bool parseEndpoint(std::string_view value, std::string& host, std::string& port) {
  Result<std::pair<std::string, std::string>> hp =
      netaddr::SplitHostPort(unicode::TrimSpace(value));
  if (!hp) return false;
  std::string h = unicode::TrimSpace(hp->first);
  std::string p = unicode::TrimSpace(hp->second);
  if (h.empty() || p.empty()) return false;
  host = std::move(h);
  port = std::move(p);
  return true;
}

void setHTTP(std::string_view value, ObservedProxyState& s) {
  std::string host, port;
  if (!parseEndpoint(value, host, port)) {
    s.Unrepresentable = true;
    return;
  }
  s.HTTPEnabled = true;
  s.HTTPHost = std::move(host);
  s.HTTPPort = std::move(port);
}

void setSOCKS(std::string_view value, ObservedProxyState& s) {
  std::string host, port;
  if (!parseEndpoint(value, host, port)) {
    s.Unrepresentable = true;
    return;
  }
  s.SOCKSEnabled = true;
  s.SOCKSHost = std::move(host);
  s.SOCKSPort = std::move(port);
}

}  // namespace

void parseProxyServerString(std::string_view proxy_in, ObservedProxyState& s) {
  const std::string proxy = unicode::TrimSpace(proxy_in);
  if (proxy.empty()) return;
  if (proxy.find('=') == std::string::npos) {
    setHTTP(proxy, s);
    return;
  }
  std::string_view rest = proxy;
  for (;;) {
    const size_t semi = rest.find(';');
    const std::string piece = unicode::TrimSpace(rest.substr(0, semi));
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      s.Unrepresentable = true;
    } else {
      const std::string key = unicode::ToLower(unicode::TrimSpace(piece.substr(0, eq)));
      const std::string_view value = std::string_view(piece).substr(eq + 1);
      if (key == "http") {
        setHTTP(value, s);
      } else if (key == "https") {
        s.HTTPSEnabled = true;
      } else if (key == "socks") {
        setSOCKS(value, s);
      } else {
        s.Unrepresentable = true;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
}

Result<ObservedProxyState> ReadSystemProxyState(const Context& ctx,
                                                platform::sysproxy::UserProxyStore& store) {
  if (Error e = ctx.Err()) return std::unexpected(e);
  Result<platform::sysproxy::IEProxyConfig> cfg = store.ReadIEProxyConfig();
  if (!cfg) {
    if (platform::IsWinErr(cfg.error(), platform::kErrorFileNotFound)) return ObservedProxyState{};
    if (platform::IsWinErr(cfg.error(), 0)) {
      return std::unexpected(Error::New("WinHttpGetIEProxyConfigForCurrentUser failed"));
    }
    return std::unexpected(
        errors::Errorf("WinHttpGetIEProxyConfigForCurrentUser: %w", cfg.error()));
  }
  if (Error e = ctx.Err()) return std::unexpected(e);
  ObservedProxyState s;
  s.AutoDetectEnabled = cfg->AutoDetect;
  if (cfg->AutoConfigURL) s.PACURL = unicode::TrimSpace(fromUTF16(*cfg->AutoConfigURL));
  s.PACEnabled = !s.PACURL.empty();
  if (cfg->Proxy) parseProxyServerString(fromUTF16(*cfg->Proxy), s);
  return s;
}

}  // namespace velto::privileged
