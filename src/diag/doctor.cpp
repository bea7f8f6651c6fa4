// The doctor's rows over one status: fixed order, each row's status word and one-line summary,
// and the overall word. Only three reads of the machine: the two directories and the PAC file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/join.h"
#include "base/unicode.h"
#include "diag/diag.h"
#include "pac/address/address.h"
#include "sensitive/sensitive.h"

namespace velto::diag {

namespace {

using state::DaemonStatus;
using state::DoctorCheck;

std::string Trim(std::string_view s) { return unicode::TrimSpace(s); }
// Tests a view, so nothing is copied; a string of blanks alone counts as blank, the same as an
// empty one.
bool Blank(std::string_view s) { return unicode::TrimSpaceView(s).empty(); }

// Parts joined with one space, each added only when the caller says so.
class Parts {
 public:
  // Parts are kept exactly as given, in call order, and even an empty part would take its place
  // between two spaces. Callers therefore test optional values before adding them.
  void Add(std::string part) { parts_.push_back(std::move(part)); }
  std::string Take() const { return JoinStrings(parts_, " "); }

 private:
  std::vector<std::string> parts_;
};

DoctorCheck Row(std::string name, std::string status, std::string summary) {
  return DoctorCheck{
      .Name = std::move(name), .Status = std::move(status), .Summary = std::move(summary)};
}

// Times of the agent row: UTC, whole seconds.
std::string WholeSeconds(Time t) { return t.FormatRFC3339(); }

// One stat call decides the row. Success is "ok", ENOENT is only "warn" and every other failure is
// "error", which turns the overall word of the whole report to "error".
DoctorCheck pathCheck(std::string name, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Row(std::move(name), "ok", "ready: " + path);
  // errno is copied before any string is built, since the calls that build the message may
  // overwrite it.
  const int err = errno;
  if (err == ENOENT) return Row(std::move(name), "warn", "missing: " + path);
  Error e = Error::FromCode(std::error_code(err, std::generic_category()), "stat " + path);
  return Row(std::move(name), "error", "stat failed: " + e.Message());
}

// The "runtime" row with the given text of the mode.
DoctorCheck runtimeCheck(const DaemonStatus& status, std::string_view mode_text) {
  // The same state word that the trace uses, so both describe one status alike.
  const std::string conn = doctorRuntimeConnectionState(status);
  Parts p;
  // The state stands first without a key; the other parts are key=value, as in "connected mode=M
  // local_network=direct source=S". RuntimeCheckForText compares this text as a whole, so wording
  // and order may change only here, where both builds get them.
  p.Add(conn);
  p.Add("mode=" + std::string(mode_text));
  p.Add("local_network=" + status.Mode.EffectiveLocalNetwork().str());
  // Drops a value that is blank after trimming, so no "source=" appears without a value.
  auto add = [&p](std::string_view key, std::string_view value) {
    std::string v = Trim(value);
    if (!v.empty()) p.Add(std::string(key) + "=" + v);
  };
  add("source", status.ConnectedSource);
  add("target", status.ConnectedTarget);
  add("reason", status.TunnelReason);
  // Only "failed" and "degraded" warn. "disconnected", "starting" and "stopping" are ordinary
  // states and leave the row at "ok".
  return Row("runtime", conn == "failed" || conn == "degraded" ? "warn" : "ok", p.Take());
}

DoctorCheck killSwitchCheck(const DaemonStatus& status) {
  // An absent kill switch and a disabled one give the same row, and the other fields are not
  // looked at.
  if (!status.KillSwitch || !status.KillSwitch->Enabled) return Row("kill_switch", "ok", "off");
  const state::KillSwitchStatus& ks = *status.KillSwitch;
  // Starts from the worst word: an enabled kill switch whose guard is neither "active" nor
  // "degraded", an empty guard included, is an error.
  std::string word = "error";
  if (ks.Guard.str() == "active") {
    // A recorded error lowers an active guard to "warn", not to "error", because the guard itself
    // is still reported active.
    word = Blank(ks.LastError) ? "ok" : "warn";
  } else if (ks.Guard.str() == "degraded") {
    word = "warn";
  }
  Parts p;
  p.Add("enabled");
  if (!ks.Guard.empty()) p.Add("guard=" + ks.Guard.str());
  if (!Blank(ks.Platform)) p.Add("platform=" + ks.Platform);
  if (!ks.BlockMode.empty()) p.Add("block_mode=" + ks.BlockMode.str());
  // The LAN policy and discovery details appear only when the effective local network is "direct";
  // any other value reads as blocked and leaves them out.
  if (status.Mode.EffectiveLocalNetwork().str() == "direct") {
    p.Add("lan_access=allowed");
    if (!ks.LANPolicy.empty()) p.Add("lan_policy=" + ks.LANPolicy.str());
    if (!ks.LANDiscovery.empty()) p.Add("lan_discovery=" + JoinStrings(ks.LANDiscovery, ","));
  } else {
    p.Add("lan_access=blocked");
  }
  if (!Blank(ks.LastError)) p.Add("last_error=" + ks.LastError);
  return Row("kill_switch", word, p.Take());
}

DoctorCheck catalogCheck(const DaemonStatus& status) {
  // Only the refresh text falls back to "unknown"; whether the catalog is stale comes from its own
  // flag.
  std::string refresh = Blank(status.CatalogRefresh) ? "unknown" : status.CatalogRefresh;
  if (!status.CatalogStale) return Row("catalog", "ok", "fresh refresh=" + refresh);
  // Staleness warns only for a logged-in status. In any other login state it is "info", which
  // Overall does not count.
  return Row("catalog", status.AuthState.str() == "logged_in" ? "warn" : "info",
             "stale refresh=" + refresh);
}

DoctorCheck apiURLCheck(const DaemonStatus& status) {
  if (Blank(status.APIBaseURL)) return Row("api_url", "ok", "default");
  // The custom URL passes through RedactURL before it enters the summary; the raw field must not
  // be put into a row directly.
  return Row("api_url", "ok", "custom " + sensitive::RedactURL(Trim(status.APIBaseURL)));
}

DoctorCheck controlPlaneDNSCheck(const DaemonStatus& status) {
  if (!status.ControlPlaneDNS) return Row("control_plane_dns", "ok", "idle");
  const state::ControlPlaneDNSStatus& d = *status.ControlPlaneDNS;
  std::string word = "ok";
  // A recorded error outranks the tier, so an error on the "system-detected" tier is "warn" and
  // not "info". The tier is compared without regard to case.
  if (!Blank(d.LastError)) {
    word = "warn";
  } else if (unicode::EqualFold(d.LastTier, "system-detected")) {
    word = "info";
  }
  return Row("control_plane_dns", word, d.Summary());
}

DoctorCheck autoConnectCheck(const DaemonStatus& status) {
  if (status.AutoConnect.str() == "on") {
    // Both fields must match exactly after trimming, case included. With only one of them
    // matching, the row falls to the plain "on target=" form below.
    if (Trim(status.ReconnectSource) == "smart" &&
        Trim(status.ReconnectTarget) == "SMART CONNECTION") {
      return Row("auto_connect", "info", "on; no reconnect history, startup uses smart connect");
    }
    // The target is tested for blankness but printed untrimmed.
    return Row("auto_connect", "ok",
               "on target=" + (Blank(status.ReconnectTarget) ? std::string("<none>")
                                                             : status.ReconnectTarget));
  }
  // Any word other than "on" is printed as it stands and stays "ok"; a blank one reads as "off".
  return Row("auto_connect", "ok",
             Blank(status.AutoConnect.str()) ? std::string("off") : status.AutoConnect.str());
}

std::string nodeDisplay(const state::Node& node) {
  Parts p;
  // The brackets around the ID are added even when the ID is blank; region and name are left out
  // instead. ID "n1", region "r2" and name "Fast" give "[n1] [r2] Fast".
  p.Add("[" + Trim(node.ID) + "]");
  if (std::string region = Trim(node.Region); !region.empty()) p.Add("[" + region + "]");
  if (std::string name = Trim(node.Name); !name.empty()) p.Add(name);
  return p.Take();
}

std::string catalogGroupDisplay(const state::CatalogGroup& group) {
  std::string name = Trim(group.Name);
  std::string code = Trim(group.Code);
  // The numeric ID stands in for a blank code, with 0 meaning no ID. Code "", ID 7 and name "Fast"
  // give "[7] Fast"; with ID 0 the result is just "Fast".
  if (code.empty() && group.ID != 0) code = std::to_string(group.ID);
  if (code.empty()) return name;
  if (name.empty()) return "[" + code + "]";
  return "[" + code + "] " + name;
}

// Puts the separator in only when both sides have text: tab "T" and group "[7] Fast" give "T / [7]
// Fast". With neither, the result is empty, which selectionCheck uses to leave out its " - ".
std::string compactNodeGroup(const std::optional<state::CatalogGroupMatch>& match) {
  if (!match) return "";
  std::string group = catalogGroupDisplay(match->Group);
  std::string tab = Trim(match->Tab);
  if (group.empty()) return tab;
  if (tab.empty()) return group;
  return tab + " / " + group;
}

DoctorCheck selectionCheck(const DaemonStatus& status) {
  // The connected node counts only while the state is not "disconnected"; otherwise a node still
  // held in the status would hide the current selection. The row's name changes with the case
  // chosen: connected node, then selected node, then selected profile.
  if (doctorRuntimeConnectionState(status) != "disconnected" && status.ConnectedNode) {
    return Row("connected_node", "ok", nodeDisplay(*status.ConnectedNode));
  }
  if (status.SelectedNode) {
    std::string summary = nodeDisplay(*status.SelectedNode);
    if (std::string group = compactNodeGroup(status.SelectedNodeGroup); !group.empty()) {
      summary += " - " + group;
    }
    return Row("selected_node", "ok", summary);
  }
  if (status.SelectedProfile) return Row("selected_profile", "ok", status.SelectedProfile->Name);
  // With nothing selected the row still appears, under the name "selected_node".
  return Row("selected_node", "warn", "no selected node");
}

std::string proxyAccessSummary(const DaemonStatus& status, std::string_view kind) {
  std::vector<std::string> urls;
  for (const state::ProxyAccessURL& u : status.ProxyAccessURLs) {
    // The kind is compared exactly; this file asks for "proxy" and "pac". An empty result tells
    // the caller to leave out its "lan=" part.
    if (u.Kind == kind && !Blank(u.URL)) urls.push_back(u.URL);
  }
  return JoinStrings(urls, ", ");
}

DoctorCheck proxyListenerCheck(const DaemonStatus& status) {
  // An inactive runtime is "off" whatever listeners the status holds; only an active one without
  // listeners is an error.
  if (!status.ProxyRuntimeActive) return Row("proxy_listener", "ok", "off");
  if (status.ProxyListeners.empty()) {
    return Row("proxy_listener", "error", "runtime active but no proxy listeners reported");
  }
  std::vector<std::string> entries;
  for (const state::Listener& l : status.ProxyListeners)
    entries.push_back(l.Scheme + "://" + l.Address);
  // All LAN URLs together form one entry after the listeners, so the word "lan=" appears once even
  // with several URLs.
  if (std::string lan = proxyAccessSummary(status, "proxy"); !lan.empty()) {
    entries.push_back("lan=" + lan);
  }
  return Row("proxy_listener", "ok", JoinStrings(entries, ", "));
}

// Used for both the "pac=" and the "effective=pac" text, so the two parts of one row name the same
// URL.
std::string pacURLForStatus(const DaemonStatus& status) {
  return pac::BuildURLForHost(pac::PACURLHostFromListeners(status.ProxyListeners),
                              status.Mode.PACPort, status.Mode.PACVersion);
}

bool proxyModeCanUseGlobalSystemProxy(const DaemonStatus& status) {
  // Normalized first, so the comparisons below see one form of each field. A global system proxy
  // fits only a profile that proxies everything, LAN included; a single direct region, proxy
  // region or the GFWList flag already calls for a PAC file.
  state::ProxySplitProfileState p = status.Mode.EffectiveProxySplitProfile().Normalized();
  return p.DefaultRoute.str() == "proxy" && p.DirectRegions.empty() && p.ProxyRegions.empty() &&
         !p.GFWList && p.LANRouting.str() == "proxy";
}

bool IsSOCKS5(const state::Listener& l) { return unicode::EqualFold(Trim(l.Scheme), "socks5"); }

std::string effectiveSystemProxySummary(const DaemonStatus& status) {
  // The toggle counts only when it normalizes, and "lock" is as good as "on". The proxy transport
  // and a connected source are needed too, or nothing is in effect.
  auto [toggle, ok] = state::NormalizeSystemProxyToggle(status.Mode.SystemProxy.str());
  bool on = ok && (toggle.str() == "on" || toggle.str() == "lock");
  if (status.Mode.Transport.str() != "proxy" || !on || Blank(status.ConnectedSource)) {
    return "effective=off";
  }
  if (proxyModeCanUseGlobalSystemProxy(status)) {
    // The first SOCKS5 listener in the status's order is the one named. Without one, the word
    // "global" stands alone.
    for (const state::Listener& l : status.ProxyListeners) {
      if (IsSOCKS5(l)) return "effective=global " + l.Address;
    }
    return "effective=global";
  }
  // Without a positive port no URL is built, and the summary is the bare word.
  if (status.Mode.PACPort > 0) return "effective=pac " + pacURLForStatus(status);
  return "effective=pac";
}

// The whole PAC file; errno (ENOENT for a missing file) and the error otherwise.
struct PACRead {
  // After a failed read this may hold the bytes that came before the failure, so err has to be
  // checked first.
  std::string content;
  // Zero means that the whole file was read; an empty file is a success with empty content.
  int err = 0;
  Error error;
};
PACRead ReadPAC(const std::string& path) {
  PACRead out;
  // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    out.error = Error::FromCode(std::error_code(out.err, std::generic_category()), "open " + path);
    return out;
  }
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.content.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A read interrupted by a signal is tried again; otherwise a stray signal would show up as a
    // failed PAC file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before the message is built and before close, either of which may change errno.
      out.err = errno;
      out.error =
          Error::FromCode(std::error_code(out.err, std::generic_category()), "read " + path);
    }
    // Reached at end of file and on a read error alike, so both ways pass the close below.
    break;
  }
  ::close(fd);
  return out;
}

DoctorCheck pacServiceCheck(const config::Paths& paths, const DaemonStatus& status) {
  const std::string& transport = status.Mode.Transport.str();
  // Returns before the port and the file are looked at: with no active proxy runtime, a missing
  // PAC file is no finding.
  if (!status.ProxyRuntimeActive)
    return Row("pac_service", "ok", "effective=off transport=" + transport);
  const std::string effective = effectiveSystemProxySummary(status);
  // Checked before the file, since without a port no PAC URL can be given.
  if (status.Mode.PACPort <= 0) {
    return Row("pac_service", "warn", "pac port is not initialized " + effective);
  }
  const std::string path = config::ProxyPACFile(paths);
  PACRead read = ReadPAC(path);
  // A missing file is "warn", while a file that exists but cannot be read is "error". ReadPAC
  // keeps the errno beside the message for this distinction.
  if (read.err == ENOENT) {
    return Row("pac_service", "warn", "pac file missing: " + path + " " + effective);
  }
  if (read.err != 0) {
    return Row("pac_service", "error",
               "pac file read failed: " + read.error.Message() + " " + effective);
  }
  std::string summary = "pac=" + pacURLForStatus(status);
  if (std::string lan = proxyAccessSummary(status, "pac"); !lan.empty()) summary += " lan=" + lan;
  summary += " " + effective;
  if (transport != "proxy") summary += " transport=" + transport;
  // Compares the proxy written in the PAC file with the one the listeners give. The comparison
  // needs both: when either yields no endpoint, the row stays "ok" with the summary built so far.
  if (std::optional<pac::ProxyEndpoint> file = pac::ProxyEndpointFromContent(read.content)) {
    Result<pac::ProxyEndpoint> listener =
        pac::proxyEndpointFromListeners(status.ProxyListeners, std::nullopt);
    // A difference means that clients following the file go to another address than the one
    // reported as listening, so the row warns and shows both.
    if (listener && file->PACAddress() != listener->PACAddress()) {
      return Row("pac_service", "warn",
                 summary + " pac_proxy=" + file->PACAddress() +
                     " active_listener=" + listener->PACAddress());
    }
  }
  return Row("pac_service", "ok", summary);
}

DoctorCheck controlPlaneHelperCheck(const state::ControlPlaneHelperStatus& h) {
  // All three must hold: an "active" helper with a recorded error or repair error still warns.
  bool healthy = h.State.str() == "active" && Blank(h.LastError) && Blank(h.LastRepairError);
  std::string summary = h.Summary();
  if (summary.empty()) summary = "state=unknown";
  return Row("control_plane_helper", healthy ? "ok" : "warn", summary);
}

std::string ListOr(const std::vector<std::string>& items, std::string_view none) {
  return items.empty() ? std::string(none) : JoinStrings(items, ", ");
}

// Appends exactly four rows in the order interface, routes, DNS, revert. The caller has already
// checked that the network configuration is active.
void vpnRows(const DaemonStatus& status, const state::NetworkConfigStatus& n,
             std::vector<DoctorCheck>& out) {
  {
    Parts p;
    p.Add("name=" + (Blank(n.Interface) ? std::string("<none>") : n.Interface));
    if (n.MTU > 0) p.Add(Sprintf("mtu=%d", n.MTU));
    p.Add("addresses=" + ListOr(n.Addresses, "<none>"));
    // Needs both the "degraded" state and the phrase in the reason, whose case is ignored. The
    // stored primary interface and routes are then shown as "last_primary" values, so that they
    // are not read as current.
    bool unavailable =
        status.TunnelState.str() == "degraded" &&
        unicode::ToLower(status.TunnelReason).find("no default route") != std::string::npos;
    if (unavailable) {
      p.Add("primary=unavailable");
      if (!n.PrimaryInterface.empty()) p.Add("last_primary=" + n.PrimaryInterface);
      if (!n.PrimaryRoutes.empty())
        p.Add("last_primary_routes=" + JoinStrings(n.PrimaryRoutes, ", "));
    } else {
      if (!n.PrimaryInterface.empty()) p.Add("primary=" + n.PrimaryInterface);
      if (!n.PrimaryRoutes.empty()) p.Add("primary_routes=" + JoinStrings(n.PrimaryRoutes, ", "));
    }
    out.push_back(Row("vpn_interface", unavailable ? "warn" : "ok", p.Take()));
  }
  {
    Parts p;
    p.Add("routes=" + ListOr(n.Routes, "<none>"));
    auto list = [&p](std::string_view key, const std::vector<std::string>& items) {
      if (!items.empty()) p.Add(std::string(key) + "=" + JoinStrings(items, ", "));
    };
    list("missing", n.RouteMissing);
    list("scoped", n.ScopedRoutes);
    list("scoped_missing", n.ScopedRouteMissing);
    list("bypass", n.BypassRoutes);
    list("endpoints", n.ResolvedEndpoints);
    // Only the two missing lists decide the word; bypass routes and endpoints are information.
    bool missing = !n.RouteMissing.empty() || !n.ScopedRouteMissing.empty();
    out.push_back(Row("vpn_routes", missing ? "warn" : "ok", p.Take()));
  }
  // DNS is "off" only when servers, search domains and match domains are all empty; match domains
  // alone are enough for the full row.
  if (n.DNSServers.empty() && n.DNSSearchDomains.empty() && n.DNSMatchDomains.empty()) {
    out.push_back(Row("vpn_dns", "ok", "off"));
  } else {
    Parts p;
    p.Add("servers=" + ListOr(n.DNSServers, "<none>"));
    if (!n.DNSPath.empty()) p.Add("path=" + n.DNSPath);
    if (!n.DNSSearchDomains.empty()) p.Add("search=" + JoinStrings(n.DNSSearchDomains, ", "));
    if (!n.DNSMatchDomains.empty()) p.Add("match=" + JoinStrings(n.DNSMatchDomains, ", "));
    p.Add("apply_to=" + ListOr(n.DNSTargets, "off"));
    // The DNS must be active, and its path must be empty, "tunnel" or "off". An active DNS with
    // any other path warns.
    bool ok = n.DNSActive && (n.DNSPath.empty() || n.DNSPath == "tunnel" || n.DNSPath == "off");
    out.push_back(Row("vpn_dns", ok ? "ok" : "warn", p.Take()));
  }
  {
    Parts p;
    // The counts in this row inform only; even zeros leave it at "ok".
    p.Add("snapshot=" + (Blank(n.SnapshotPath) ? std::string("<none>") : n.SnapshotPath));
    p.Add(Sprintf("revert_commands=%d", n.RevertCommands));
    p.Add(Sprintf("bypass_reverts=%d", n.BypassReverts));
    p.Add(Sprintf("dns_reverts=%d", n.DNSReverts));
    out.push_back(Row("vpn_revert", "ok", p.Take()));
  }
}

DoctorCheck dnsLockdownCheck(const state::DNSLockdownStatus& d) {
  // One matching word in any of these fields is enough to warn; all other words pass as "ok".
  bool warn = d.State.str() == "leak" || d.State.str() == "degraded" || d.Guard.str() == "stale" ||
              d.IPv4.str() == "leak" || d.IPv6.str() == "leaking";
  return Row("dns_lockdown", warn ? "warn" : "ok", d.Summary());
}

DoctorCheck splitPolicyCheck(const state::SplitPolicyStatus& s) {
  std::string word = "ok";
  // The first match wins, so an unsupported platform for local DNS warns only when the automatic
  // default is off.
  if (s.AutoCNDefault) {
    word = "info";
  } else if (s.LocalDNSSource == "platform-unsupported") {
    word = "warn";
  } else if (!s.LocalDNS.empty()) {
    word = "info";
  }
  // From here on the word is only raised to "warn", never lowered, so these checks have to follow
  // the chain above.
  if (!s.Rules.EmptyZones.empty()) word = "warn";
  if (s.FakeIP) {
    // The pool warns from 80 percent full, computed without division: with a capacity of 1000, 800
    // entries compare 8000 to 8000 and warn, 799 compare 7990 to 8000 and do not. A capacity of 0
    // is left out, since 0 entries would otherwise count as full.
    const state::SplitFakeIPStatus& f = *s.FakeIP;
    // Both sides stay far below overflow: the counts are pool sizes.
    if (f.Enabled && f.Capacity > 0 && f.Entries * 10 >= f.Capacity * 8) word = "warn";
    // These persistence words warn whether or not the pool is enabled or filled.
    if (f.Persistence == "unavailable" || f.Persistence == "recovering" ||
        f.Persistence == "unsupported") {
      word = "warn";
    }
  }
  return Row("split_policy", word, s.Summary());
}

DoctorCheck systemProxyStateCheck(const DaemonStatus& status) {
  // The report has this row even without an agent, and then it warns, which makes the overall word
  // at least "warn".
  if (!status.SystemProxyAgent) return Row("system_proxy_state", "warn", "agent=missing");
  const state::SystemProxyAgentStatus& a = *status.SystemProxyAgent;
  std::string word = Trim(a.State);
  // A blank state becomes "unknown", which is neither "running" nor "idle" and so warns.
  if (word.empty()) word = "unknown";
  Parts p;
  p.Add("agent=" + word);
  if (!a.Desired.empty()) p.Add("desired=" + a.Desired);
  if (!a.Actual.empty()) p.Add("actual=" + a.Actual);
  // A zero time means that there is none and is left out; it would otherwise print as a date.
  if (!a.BackoffUntil.IsZero()) p.Add("backoff_until=" + WholeSeconds(a.BackoffUntil));
  if (a.RecentConflictCount > 0) p.Add(Sprintf("recent_conflicts=%d", a.RecentConflictCount));
  if (!a.LastRepairAt.IsZero()) p.Add("last_repair_at=" + WholeSeconds(a.LastRepairAt));
  // Only the state word decides. Conflicts, a backoff or a difference between desired and actual
  // are shown but do not warn by themselves.
  return Row("system_proxy_state", word == "running" || word == "idle" ? "ok" : "warn", p.Take());
}

std::string Overall(const std::vector<DoctorCheck>& checks) {
  std::string overall = "ok";
  for (const DoctorCheck& c : checks) {
    // Nothing outranks an error, so the scan can stop here; a warning must go on looking for one.
    // "info" counts like "ok", and no rows at all give "ok".
    if (c.Status == "error") return "error";
    if (c.Status == "warn") overall = "warn";
  }
  return overall;
}

}  // namespace

state::DoctorReport BuildDoctorReport(const config::Paths& paths, const DaemonStatus& status) {
  return BuildDoctorReportWithOptions(paths, status, DoctorOptions{});
}

state::DoctorReport BuildDoctorReportWithOptions(const config::Paths& paths,
                                                 const DaemonStatus& status,
                                                 const DoctorOptions& opts) {
  std::vector<DoctorCheck> rows;
  rows.push_back(pathCheck("config_dir", paths.ConfigDir));
  rows.push_back(pathCheck("runtime_dir", paths.RuntimeDir));
  if (status.DaemonState == "running") {
    rows.push_back(Row("daemon", "ok", Sprintf("running pid=%d", status.DaemonPID)));
  } else {
    rows.push_back(Row("daemon", "warn", "daemon not running"));
  }
  // RuntimeCheckForText rebuilds this row from the same mode text to recognize it. Another text
  // here would stop it from ever matching.
  rows.push_back(runtimeCheck(status, status.Mode.RuntimeFullSummary()));
  rows.push_back(killSwitchCheck(status));
  rows.push_back(catalogCheck(status));
  rows.push_back(apiURLCheck(status));
  rows.push_back(controlPlaneDNSCheck(status));
  rows.push_back(autoConnectCheck(status));
  rows.push_back(selectionCheck(status));
  rows.push_back(proxyListenerCheck(status));
  rows.push_back(pacServiceCheck(paths, status));
  if (status.Mode.Transport.str() == "proxy") {
    rows.push_back(Row("proxy_dns", "ok",
                       status.ProxyRuntimeActive
                           ? "system=local proxy_domains=upstream ip_targets=client-resolved"
                           : "off"));
  }
  // This row and the next three groups appear only when the status carries their data, so a reader
  // must find rows by name and not by position.
  if (status.ControlPlaneHelper)
    rows.push_back(controlPlaneHelperCheck(*status.ControlPlaneHelper));
  if (status.NetworkConfig && status.NetworkConfig->Active) {
    vpnRows(status, *status.NetworkConfig, rows);
  }
  // An empty summary means that there is nothing to show, so the row is left out entirely.
  if (status.DNSLockdown && !status.DNSLockdown->Summary().empty()) {
    rows.push_back(dnsLockdownCheck(*status.DNSLockdown));
  }
  if (status.SplitPolicy && !status.SplitPolicy->Summary().empty()) {
    rows.push_back(splitPolicyCheck(*status.SplitPolicy));
  }
  rows.push_back(systemProxyStateCheck(status));
  // An empty platform word in the options means the platform this process runs on.
  const std::string platform = opts.Platform.empty() ? config::platformName() : opts.Platform;
  if (platform == "windows") {
    for (DoctorCheck& c : windowsWintunChecks(status, opts)) rows.push_back(std::move(c));
  }
  state::DoctorReport report;
  // Has to come before the move in the next line, which leaves the rows empty, and after the
  // Wintun rows, so that they count too.
  report.Overall = Overall(rows);
  report.Checks = std::move(rows);
  return report;
}

DoctorCheck RuntimeCheckForText(const DoctorCheck& check, const DaemonStatus& status) {
  if (check.Name != "runtime") return check;
  // The row carries no mark of its status, so it is recognized by building it again and comparing
  // word and summary. Any difference returns the caller's row untouched.
  const DoctorCheck built = runtimeCheck(status, status.Mode.RuntimeFullSummary());
  if (built.Status != check.Status || built.Summary != check.Summary) return check;
  return runtimeCheck(status, status.ModeSummaryText());
}

}  // namespace velto::diag
