// "proxy listen": the shared listen address of the local proxy, saved through the daemon or, when
// none answers, into the state file (with the PAC file rewritten for the proxy transport).
#include "app/proxy_listen.h"

#include <charconv>

#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "base/unicode.h"
#include "netaddr/text.h"

namespace velto::app {

namespace {

constexpr std::string_view kDefaultListenHost = "127.0.0.1";
constexpr std::string_view kDefaultListenPort = "1080";

// A port alone: decimal digits, with the sign the integer parser accepts.
bool portOnly(std::string_view s) {
  if (s.starts_with("+") || s.starts_with("-")) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<state::Listener> normalizedProxyListeners(const std::vector<state::Listener>& current) {
  std::vector<state::Listener> out = state::DefaultListeners();
  for (state::Listener& d : out) {
    for (const state::Listener& c : current) {
      if (c.Scheme != d.Scheme) continue;
      if (!unicode::TrimSpace(c.Name).empty()) d.Name = c.Name;
      if (!unicode::TrimSpace(c.Address).empty()) d.Address = c.Address;
      break;
    }
  }
  return out;
}

Result<int> parseProxyPort(std::string_view port) {
  // The integer parser's syntax: an optional sign, then decimal digits.
  std::string_view digits = port;
  if (digits.starts_with("+")) digits.remove_prefix(1);
  int64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, n);
  if (digits.empty() || ec != std::errc() || ptr != end ||
      (port.starts_with("+") && digits.starts_with("-"))) {
    return Fail(errors::Errorf("invalid proxy port %q", port));
  }
  if (n < 1 || n > 65535) return Fail(errors::Errorf("proxy port %d out of range", n));
  return static_cast<int>(n);
}

Result<std::pair<std::string, std::string>> splitProxyAddress(std::string_view address) {
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) {
    return Fail(errors::Errorf("invalid proxy listener address %q: %w", address, hp.error()));
  }
  if (auto port = parseProxyPort(hp->second); !port) return Fail(port.error());
  return std::move(*hp);
}

std::string normalizeProxyHost(std::string_view host) {
  std::string h(unicode::TrimSpace(host));
  if (unicode::EqualFold(h, "any")) return "0.0.0.0";
  return h;
}

Result<proxyListenValue> parseProxyListenValue(const std::vector<state::Listener>& current,
                                               std::string_view value) {
  std::vector<state::Listener> listeners = normalizedProxyListeners(current);
  const std::string v(unicode::TrimSpace(value));
  if (v.empty()) return Fail(errors::New("listen value must not be empty"));
  proxyListenValue out;
  // The stored address is read only for the part the value leaves out; an unusable one gives way
  // to the default, so that a listen change can always repair it.
  auto stored = [&]() -> std::pair<std::string, std::string> {
    auto hp = splitProxyAddress(listeners[0].Address);
    if (hp && netaddr::IsListenHost(hp->first)) return *hp;
    out.Warning = Sprintf("warning: stored proxy listener address %q is invalid; using %s:%s",
                          listeners[0].Address, kDefaultListenHost, kDefaultListenPort);
    return {std::string(kDefaultListenHost), std::string(kDefaultListenPort)};
  };
  std::string host, port;
  if (portOnly(v)) {
    host = stored().first;
    port = v;
  } else if (v.find(':') == std::string::npos) {
    host = normalizeProxyHost(v);
    port = stored().second;
  } else {
    auto hp = netaddr::SplitHostPort(v);
    if (!hp) return Fail(errors::Errorf("invalid host:port %q: %w", v, hp.error()));
    host = normalizeProxyHost(hp->first);
    port = hp->second;
  }
  if (host.empty()) return Fail(errors::New("listen host must not be empty"));
  // The host reaches the PAC script, the proxy's bind and the shell lines of "proxy env".
  if (!netaddr::IsListenHost(host)) return Fail(errors::Errorf("invalid listen host %q", host));
  // The proxy binds an address of this machine; a name other than localhost would only be looked
  // up at the next bind, so a mistyped word would fail there, long after it was saved.
  if (!netaddr::ParseIP(host) && !unicode::EqualFold(host, "localhost")) {
    return Fail(
        errors::Errorf("invalid listen host %q: not an IP address, localhost or any", host));
  }
  Result<int> n = parseProxyPort(port);
  if (!n) return Fail(n.error());
  const std::string address = netaddr::JoinHostPort(host, *n);
  for (state::Listener& l : listeners) l.Address = address;
  out.Listeners = std::move(listeners);
  return out;
}

Result<state::ProxyListenResult> App::setProxyListeners(const Context& ctx,
                                                        std::vector<state::Listener> listeners) {
  Result<state::ProxyListenResult> reply = callDaemon(*this, [&](control::client::Client& c) {
    return c.modes().SetProxyListeners(ctx, listeners);
  });
  if (reply || !shouldFallbackLocally(reply.error())) return reply;
  if (auto loaded = store_->Load(); !loaded) return Fail(loaded.error());
  auto proxy = [](const state::PersistentState& st) { return st.Mode.Transport == "proxy"; };
  Result<state::PersistentState> saved = updateStateWithPAC(
      [&](state::PersistentState& st) -> Status {
        st.ProxyListeners = listeners;
        if (proxy(st)) st.Mode.PACVersion = state::NextPACVersion(st.Mode.PACVersion);
        return {};
      },
      proxy);
  if (!saved) return Fail(saved.error());
  return state::ProxyListenResult{.ProxyListeners = saved->ProxyListeners,
                                  .AppliesOnReconnect = false};
}

Status App::runProxyListen(const Context& ctx, const std::vector<std::string>& words) {
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("proxy listen: %v", st.error()));
  const std::vector<std::string>& rest = fs.Args();
  // Options end at the value; one typed after it is named rather than counted.
  if (std::string late = fs.MisplacedOption(); !late.empty()) {
    return Fail(usageError("proxy listen: option %s must come before the value", late));
  }
  if (rest.empty()) {
    return Fail(usageError("%s\nmissing required argument: <value>",
                           commandUsage("proxy listen", invocationInteractive_)));
  }
  if (rest.size() > 1)
    return Fail(usageError("proxy listen requires exactly one <value> argument"));
  std::vector<state::Listener> current;
  if (usesAuthoritativeDaemonState()) {
    auto status = currentStatus(ctx);
    if (!status) return Fail(mapError(status.error()));
    current = status->ProxyListeners.empty() ? state::DefaultListeners() : status->ProxyListeners;
  } else {
    auto loaded = store_->Load();
    if (!loaded) return Fail(mapError(loaded.error()));
    current = loaded->ProxyListeners;
  }
  Result<proxyListenValue> parsed = parseProxyListenValue(current, rest[0]);
  if (!parsed) return Fail(usageError("proxy listen: %v", parsed.error()));
  if (!parsed->Warning.empty()) {
    BlockWriter e(stderr_);
    (void)e.Write(parsed->Warning + "\n");
  }
  Result<state::ProxyListenResult> saved = setProxyListeners(ctx, std::move(parsed->Listeners));
  if (!saved) return Fail(mapError(saved.error()));
  BlockWriter w(stdout_);
  if (json) {
    Status st =
        writeJSON(w, newProxyListenOutput(saved->ProxyListeners, saved->AppliesOnReconnect));
    if (!st) return st;
    return w.Flush();
  }
  writeProxyListenText(w, saved->ProxyListeners, saved->AppliesOnReconnect);
  (void)w.Flush();
  return {};
}

}  // namespace velto::app
