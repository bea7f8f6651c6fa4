// The daemon status as JSON and as the sectioned text report.
#include "app/output.h"
#include "app/output_text.h"
#include "base/format.h"
#include "pac/pac.h"

namespace velto::app {

namespace {

using text::orNone;

// Turns one daemon status into a flat JSON object or a text report of titled sections. For JSON,
// newStatusOutput copies the status field by field and adjusts a few values. For text,
// writeStatusText collects key and value pairs from one function per section and skips a section
// whose list is empty, so returning no pairs is how a function hides its section. The formatters
// follow the same idea: an empty string usually means that the caller leaves the line out. Both
// forms take the PAC URL from statusPACURL, which keeps them in agreement.
void addIf(std::vector<kvPair>& pairs, bool cond, std::string key, std::string value) {
  if (cond) pairs.push_back(kvPair{std::move(key), std::move(value)});
}

}  // namespace

statusOutput newStatusOutput(const state::DaemonStatus& s) {
  statusOutput o;
  o.DaemonState = s.DaemonState;
  o.DaemonVersion = s.DaemonVersion;
  o.DaemonLifecycle = s.DaemonLifecycle;
  o.DaemonPID = s.DaemonPID;
  o.StartedAt = s.StartedAt;
  o.UptimeSeconds = s.UptimeSeconds;
  o.AuthState = s.AuthState;
  o.ConnectedSource = s.ConnectedSource;
  o.ConnectedTarget = s.ConnectedTarget;
  o.ConnectedSince = s.ConnectedSince;
  o.VPNExitIPs = s.VPNExitIPs;
  o.ConnectedMatch = s.ConnectedMatch;
  o.ReconnectSource = s.ReconnectSource;
  o.ReconnectTarget = s.ReconnectTarget;
  o.ReconnectMatch = s.ReconnectMatch;
  o.SelectedNode = s.SelectedNode;
  o.SelectedNodeGroup = s.SelectedNodeGroup;
  o.ConnectedNode = s.ConnectedNode;
  o.SelectedProfile = s.SelectedProfile;
  o.ConnectedProfile = s.ConnectedProfile;
  o.Mode = newModeOutput(s.Mode);
  // Set after newModeOutput because the URL also depends on the proxy listeners, which are outside
  // Mode; assigning Mode later would overwrite it.
  o.Mode.PACURL = statusPACURL(s);
  o.AutoConnect = s.AutoConnect;
  o.APIBaseURL = s.APIBaseURL;
  o.Language = s.Language;
  o.LanguageSource = s.LanguageSource;
  o.EffectiveLanguage = s.EffectiveLanguage;
  o.VPNAuthorizationState = s.VPNAuthorizationState;
  o.HostAppState = s.HostAppState;
  o.TunnelState = s.TunnelState;
  o.TunnelKind = s.TunnelKind;
  o.TunnelReason = s.TunnelReason;
  o.WireGuardHandshakeAgeSeconds = s.WireGuardHandshakeAgeSeconds;
  o.CatalogRefresh = s.CatalogRefresh;
  o.CatalogLastUpdated = s.CatalogLastUpdated;
  o.CatalogStale = s.CatalogStale;
  o.ProxyRuntimeActive = s.ProxyRuntimeActive;
  o.ProxyListeners = s.ProxyListeners;
  o.ProxyAccessURLs = s.ProxyAccessURLs;
  o.PACStatus = s.PACStatus;
  o.ControlPlaneDNS = s.ControlPlaneDNS;
  o.ControlPlaneHelper = s.ControlPlaneHelper;
  o.NetworkConfig = s.NetworkConfig;
  o.DNSLockdown = s.DNSLockdown;
  o.SplitPolicy = s.SplitPolicy;
  // JSON readers see "bypass-region" as "direct-region"; other policies pass unchanged, and an
  // absent one stays absent.
  if (o.SplitPolicy && o.SplitPolicy->Policy == "bypass-region") {
    o.SplitPolicy->Policy = "direct-region";
  }
  o.RuntimeDiagnostics = s.RuntimeDiagnostics;
  o.KillSwitch = s.KillSwitch;
  o.SystemProxyScheduler = s.SystemProxyScheduler;
  o.SystemProxyAgent = s.SystemProxyAgent;
  o.SystemProxyAgents = s.SystemProxyAgents;
  o.LastError = s.LastError;
  return o;
}

Status writeStatusJSON(Writer& w, const state::DaemonStatus& status) {
  return writeJSON(w, newStatusOutput(status));
}

Status writeStatusJSONLine(Writer& w, const state::DaemonStatus& status) {
  return writeJSONText(w, json::Marshal(newStatusOutput(status)));
}

// Takes the first nonblank of the effective language, the stored language and "en-US". With a
// blank effective language, "de" stored and source "config", the result is "de (config)". A source
// is appended even when the default was used.
std::string formatLanguageStatus(const state::DaemonStatus& s) {
  std::string lang = unicode::TrimSpace(s.EffectiveLanguage);
  if (lang.empty()) lang = unicode::TrimSpace(s.Language);
  if (lang.empty()) lang = "en-US";
  if (std::string source = unicode::TrimSpace(s.LanguageSource.str()); !source.empty()) {
    lang += " (" + source + ")";
  }
  return lang;
}

// Describes how a node was matched. A null match, an unknown kind or a "tab" match without a tab
// gives "", which the callers treat as no line.
std::string formatSmartMatch(const state::SmartMatch* m) {
  if (m == nullptr) return "";
  const std::string& kind = m->Kind.str();
  std::string out;
  if (kind == "default") return "default smart connect";
  if (kind == "tab") return m->Tab.empty() ? "" : "tab " + m->Tab;
  if (kind == "region") return "region " + m->Code;
  if (kind == "node-id") {
    // A positive numeric ID is preferred; otherwise the code is printed in its place.
    return m->ID > 0 ? Sprintf("node id %d", m->ID) : "node id " + m->Code;
  }
  if (kind == "node-name") return Sprintf("node name %q", m->Code);
  if (kind == "group" || kind == "subgroup") {
    out = kind + " " + m->Code;
  } else if (kind == "tab-group") {
    out = Sprintf("tab %s group %s", m->Tab, m->Code);
  } else if (kind == "tab-subgroup") {
    out = Sprintf("tab %s subgroup %s", m->Tab, m->Code);
  } else if (kind == "nested-subgroup") {
    out = Sprintf("group %s subgroup %s", m->Parent, m->Code);
  } else {
    return "";
  }
  // Only the group and subgroup kinds get this far, the others having returned above. A
  // "tab-group" with tab T, code C and ID 7 gives "tab T group C (id=7)"; an ID of 0 or less adds
  // nothing.
  if (m->ID > 0) out = Sprintf("%s (id=%d)", out, m->ID);
  return out;
}

std::string statusPACURL(const state::DaemonStatus& s) {
  // A port of 0 or less means there is no PAC URL; the text report then drops its line.
  if (s.Mode.PACPort <= 0) return "";
  return pac::BuildURLForHost(pac::PACURLHostFromListeners(s.ProxyListeners), s.Mode.PACPort,
                              s.Mode.PACVersion);
}

std::string pacStatusText(const state::PACStatus& p) {
  std::vector<std::string> words{"state=" + orNone(p.State)};
  if (!p.ProxyAddress.empty()) words.push_back("pac_proxy=" + p.ProxyAddress);
  if (p.ProxyPort > 0) words.push_back("pac_proxy_port=" + std::to_string(p.ProxyPort));
  if (!p.ActiveListenerAddress.empty()) {
    words.push_back("active_listener=" + p.ActiveListenerAddress);
  }
  if (p.ActiveListenerPort > 0) {
    words.push_back("active_listener_port=" + std::to_string(p.ActiveListenerPort));
  }
  if (!p.Message.empty()) words.push_back("message=" + p.Message);
  return text::joinWords(words);
}

std::string systemProxyAgentText(const state::SystemProxyAgentStatus& a) {
  std::vector<std::string> words{"state=" + orNone(a.State)};
  if (!a.Desired.empty()) words.push_back("desired=" + a.Desired);
  if (!a.Actual.empty()) words.push_back("actual=" + a.Actual);
  if (!a.BackoffUntil.IsZero()) words.push_back("backoff_until=" + text::timeText(a.BackoffUntil));
  if (!a.LogPath.empty()) words.push_back("log_path=" + a.LogPath);
  if (!a.LogError.empty()) words.push_back("log_error=" + a.LogError);
  return text::joinWords(words);
}

// The control-plane resolver's last error as one line: a lookup that failed on every tier
// carries one clause per resolver tried (some forty), which the text form counts instead of
// printing; --json and the log keep them whole.
std::string shortControlPlaneDNSSummary(std::string summary) {
  constexpr std::string_view kKey = "last_error=";
  const size_t at = summary.find(kKey);
  if (at == std::string::npos) return summary;
  // Everything after the key is taken as the error. It is copied because summary is cut and
  // rebuilt below.
  const std::string err = summary.substr(at + kKey.size());
  size_t tried = 0;
  for (std::string_view tag : {"/plain/", "/dot/", "/doh/"}) {
    // Counts every occurrence of each tag, resuming one character past the last hit so that the
    // search advances.
    for (size_t p = err.find(tag); p != std::string::npos; p = err.find(tag, p + 1)) ++tried;
  }
  const size_t failed = err.find(" failed: ");
  // With fewer than two tags, or no " failed: " to cut at, the text is kept whole, so a single
  // resolver's error stays readable.
  if (tried < 2 || failed == std::string::npos) return summary;
  summary.resize(at + kKey.size());
  // Keeps the text up to the first " failed: " and replaces the rest by the count.
  // "last_error=lookup x failed: a/plain/b; c/doh/d" has two tags and becomes "last_error=lookup x
  // failed on 2 resolvers" plus the hint.
  summary += err.substr(0, failed) +
             Sprintf(" failed on %d resolvers (each error: `velto status --json`, the log)", tried);
  return summary;
}

std::vector<kvPair> statusDaemonPairs(const state::DaemonStatus& s) {
  std::vector<kvPair> p{
      {"daemon:", s.DaemonState},
      {"version:", s.DaemonVersion},
      {"lifecycle:", state::NormalizeDaemonLifecycle(s.DaemonLifecycle.str()).str()},
      {"uptime_seconds:", std::to_string(s.UptimeSeconds)},
      {"auth_state:", s.AuthState.str()},
      {"auto_connect:", orNone(s.AutoConnect.str())},
      {"api_url:", orNone(s.APIBaseURL)},
      {"language:", formatLanguageStatus(s)},
  };
  // A real if is needed here, not addIf alone: the arguments of addIf are evaluated before its
  // condition is tested, so the dereference would happen even when the value is absent.
  if (s.ControlPlaneDNS) {
    std::string sum = shortControlPlaneDNSSummary(s.ControlPlaneDNS->Summary());
    addIf(p, !sum.empty(), "control_plane_dns:", sum);
  }
  if (s.ControlPlaneHelper) {
    std::string sum = s.ControlPlaneHelper->Summary();
    addIf(p, !sum.empty(), "control_plane_helper:", sum);
  }
  return p;
}

std::vector<kvPair> statusConnectionPairs(const state::DaemonStatus& s) {
  std::vector<kvPair> p{{"connected_source:", orNone(s.ConnectedSource)},
                        {"connected_target:", orNone(s.ConnectedTarget)}};
  addIf(p, !s.ConnectedSince.IsZero(), "connected_since:", text::timeText(s.ConnectedSince));
  // The pointer refers to the match inside s and is used only during this call; an absent match is
  // passed as null.
  std::string match = formatSmartMatch(s.ConnectedMatch ? &*s.ConnectedMatch : nullptr);
  addIf(p, !match.empty(), "connected_match:", match);
  p.push_back({"connected_node:",
               s.ConnectedNode ? formatNodeDisplay({}, false, *s.ConnectedNode) : "<none>"});
  p.push_back({"selected_node:",
               s.SelectedNode ? formatNodeDisplay({}, false, *s.SelectedNode) : "<none>"});
  if (s.SelectedProfile) {
    p.push_back({"selected_profile:", Sprintf("%s (%s) protocol=%s", s.SelectedProfile->Name,
                                              s.SelectedProfile->ID, s.SelectedProfile->Protocol)});
  }
  p.push_back({"reconnect_source:", orNone(s.ReconnectSource)});
  p.push_back({"reconnect_target:", orNone(s.ReconnectTarget)});
  match = formatSmartMatch(s.ReconnectMatch ? &*s.ReconnectMatch : nullptr);
  addIf(p, !match.empty(), "reconnect_match:", match);
  return p;
}

std::vector<kvPair> statusModePairs(const state::DaemonStatus& s) {
  const state::ModeState& m = s.Mode;
  std::vector<kvPair> p{{"transport:", orNone(s.ModeTransportText())},
                        {"local_network:", m.EffectiveLocalNetwork().str()}};
  // A split profile takes the place of the policy and region lines, but only the profile belonging
  // to the active transport counts. With transport "proxy" and only SplitProfile set, the last
  // branch runs and prints the policy. A chosen profile whose summary is empty adds no line.
  if (m.Transport == "veltovpn" && !m.SplitProfile.IsZero()) {
    std::string sum = m.SplitProfile.RuleSummary();
    addIf(p, !sum.empty(), "split_profile:", sum);
  } else if (m.Transport == "proxy" && !m.ProxySplitProfile.IsZero()) {
    std::string sum = m.ProxySplitProfile.RuleSummary();
    addIf(p, !sum.empty(), "proxy_split_profile:", sum);
  } else {
    p.push_back({"policy:", orNone(text::policyWord(m.Policy))});
    addIf(p, !m.Region.empty(), "region:", m.Region);
  }
  return p;
}

std::vector<kvPair> statusVPNPairs(const state::DaemonStatus& s) {
  // With the proxy transport the whole [VPN] section is hidden, including any authorization or
  // lockdown details in the status.
  if (s.Mode.Transport == "proxy") return {};
  std::vector<kvPair> p;
  addIf(p, !text::blank(s.VPNAuthorizationState), "authorization:", s.VPNAuthorizationState);
  addIf(p, !text::blank(s.HostAppState), "host_app:", s.HostAppState);
  p.push_back({"tunnel_state:", orNone(s.TunnelState.str())});
  p.push_back({"tunnel_kind:", orNone(s.TunnelKind.str())});
  addIf(p, !text::blank(s.TunnelReason), "tunnel_reason:", s.TunnelReason);
  // The test below is for the presence of an age, not its size, so a handshake of age 0 prints "0s
  // ago".
  if (s.TunnelKind == "wireguard") {
    // A tunnel that never had a handshake carries nothing, whatever its state says.
    p.push_back(
        {"wireguard_handshake:", s.WireGuardHandshakeAgeSeconds
                                     ? Sprintf("%ds ago", *s.WireGuardHandshakeAgeSeconds)
                                     : std::string("none yet (the peer has not answered)")});
  }
  if (s.TunnelState == "connected" && s.VPNExitIPs) {
    const state::VPNExitIPStatus& ips = *s.VPNExitIPs;
    std::string v4 = unicode::TrimSpace(ips.IPv4), v6 = unicode::TrimSpace(ips.IPv6);
    // While checking, addresses already known are printed beside "checking". "unavailable" needs
    // the check to be over and both addresses blank, so at most one exit_ip line appears.
    addIf(p, ips.Checking, "exit_ip:", "checking");
    addIf(p, !v4.empty(), "exit_ipv4:", v4);
    addIf(p, !v6.empty(), "exit_ipv6:", v6);
    addIf(p, !ips.Checking && v4.empty() && v6.empty(), "exit_ip:", "unavailable");
  }
  if (s.DNSLockdown) {
    std::string sum = s.DNSLockdown->Summary();
    addIf(p, !sum.empty(), "dns_lockdown:", sum);
  }
  if (s.SplitPolicy) {
    std::string sum = s.SplitPolicy->Summary();
    addIf(p, !sum.empty(), "split_policy:", sum);
  }
  return p;
}

std::vector<kvPair> statusProxyPairs(const state::DaemonStatus& s) {
  const state::ModeState& m = s.Mode;
  // The section is hidden only if all of these are unset. An active proxy runtime is not among the
  // tests, so it does not bring up the section by itself.
  if (m.SystemProxy.empty() && m.LocalProxy.empty() && !m.ProxyLAN && !s.SystemProxyAgent &&
      !s.PACStatus && m.PACPort <= 0 && s.ProxyListeners.empty()) {
    return {};
  }
  std::vector<kvPair> p{{"system_proxy:", orNone(m.SystemProxy.str())},
                        {"local_proxy:", orNone(m.LocalProxy.str())},
                        {"proxy_runtime:", s.ProxyRuntimeActive ? "active" : "inactive"},
                        {"proxy_lan:", text::boolWord(m.ProxyLAN)}};
  std::string pac_url = statusPACURL(s);
  addIf(p, !pac_url.empty(), "pac_url:", pac_url);
  // A PAC status is reported only when its state is neither empty nor "ok".
  if (s.PACStatus && !s.PACStatus->State.empty() && s.PACStatus->State != "ok") {
    p.push_back({"pac_status:", pacStatusText(*s.PACStatus)});
  }
  if (s.SystemProxyAgent) {
    p.push_back({"system_proxy_agent:", systemProxyAgentText(*s.SystemProxyAgent)});
  }
  // Each listener adds a line under the same key, so keys in this section can repeat; the access
  // URLs below do the same.
  for (const state::Listener& l : s.ProxyListeners) {
    p.push_back({"proxy_listener:", Sprintf("%s://%s (%s)", l.Scheme, l.Address, l.Name)});
  }
  for (const state::ProxyAccessURL& u : s.ProxyAccessURLs) {
    p.push_back({u.Kind == "pac" ? "pac_lan_url:" : "proxy_lan_url:", u.URL});
  }
  return p;
}

std::vector<kvPair> statusSecurityPairs(const state::DaemonStatus& s) {
  if (!s.KillSwitch) return {};
  const state::KillSwitchStatus& k = *s.KillSwitch;
  std::vector<std::string> words{k.Enabled ? "enabled" : "disabled"};
  // The mode is named only for an enabled kill switch in lockdown; a disabled one prints
  // "disabled" without it.
  if (k.Enabled && k.Mode == "lockdown") words.push_back("mode=lockdown");
  if (!k.Guard.empty()) words.push_back("guard=" + k.Guard.str());
  if (!k.Platform.empty()) words.push_back("platform=" + k.Platform);
  if (!k.BlockMode.empty()) words.push_back("block_mode=" + k.BlockMode.str());
  // LAN policy and discovery are mentioned only while LAN access is allowed. Enabled, in lockdown,
  // with discovery a and b and nothing else set, this gives "enabled mode=lockdown allow_lan=on
  // lan_discovery=a,b".
  if (k.AllowLAN) {
    words.push_back("allow_lan=on");
    if (!k.LANPolicy.empty()) words.push_back("lan_policy=" + k.LANPolicy.str());
    if (!k.LANDiscovery.empty()) {
      words.push_back("lan_discovery=" + text::joinWords(k.LANDiscovery, ","));
    }
  }
  if (!k.LastError.empty()) words.push_back("last_error=" + k.LastError);
  return {{"kill_switch:", text::joinWords(words)}};
}

std::vector<kvPair> statusDiagnosticsPairs(const state::DaemonStatus& s) {
  if (!s.RuntimeDiagnostics) return {};
  std::string sum = s.RuntimeDiagnostics->Summary();
  // An empty summary hides the section just as absent diagnostics do.
  if (sum.empty()) return {};
  return {{"runtime_diagnostics:", sum}};
}

std::vector<kvPair> statusCatalogPairs(const state::DaemonStatus& s) {
  // The refresh and stale lines are unconditional, so the [Catalog] section is always printed.
  std::vector<kvPair> p{{"catalog_refresh:", orNone(s.CatalogRefresh)}};
  addIf(p, !s.CatalogLastUpdated.IsZero(),
        "catalog_last_updated:", text::timeText(s.CatalogLastUpdated));
  p.push_back({"catalog_stale:", text::boolWord(s.CatalogStale)});
  return p;
}

void writeStatusText(Writer& w, const state::DaemonStatus& s) {
  std::vector<kvPair> errors;
  if (!s.LastError.empty()) errors.push_back({"last_error:", s.LastError});
  // Array order is print order. Every list is built before the first line is written, and errors
  // is moved from here, so it must not be used afterwards.
  const std::pair<std::string_view, std::vector<kvPair>> sections[] = {
      {"[Daemon]", statusDaemonPairs(s)},
      {"[Connection]", statusConnectionPairs(s)},
      {"[Mode]", statusModePairs(s)},
      {"[VPN]", statusVPNPairs(s)},
      {"[Proxy]", statusProxyPairs(s)},
      {"[Security]", statusSecurityPairs(s)},
      {"[Diagnostics]", statusDiagnosticsPairs(s)},
      {"[Catalog]", statusCatalogPairs(s)},
      {"[Errors]", std::move(errors)},
  };
  bool first = true;
  for (const auto& [title, pairs] : sections) {
    if (pairs.empty()) continue;
    // The blank line goes before each printed section except the first, so skipped sections leave
    // no double gaps and the report does not end with one.
    if (!first) (void)w.Write("\n");
    first = false;
    writeLine(w, title);
    writeStatusPairs(w, "  ", pairs);
  }
}

}  // namespace velto::app
