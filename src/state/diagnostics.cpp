#include "state/diagnostics.h"

#include <string_view>

#include "base/format.h"
#include "base/unicode.h"

namespace velto::state {
namespace {

// key=value items joined by single spaces.
class Items {
 public:
  void Add(std::string_view key, std::string_view value) {
    if (!out_.empty()) out_ += ' ';
    out_ += key;
    out_ += '=';
    out_ += value;
  }
  template <typename N>
  requires std::is_integral_v<N>
  void Num(std::string_view key, N value) { Add(key, std::to_string(value)); }
  // The common "when not empty" and "when not 0 / above 0" items.
  void Text(std::string_view key, std::string_view value) {
    if (!value.empty()) Add(key, value);
  }
  template <typename N>
  void NonZero(std::string_view key, N value) {
    if (value != 0) Num(key, value);
  }
  template <typename N>
  void Positive(std::string_view key, N value) {
    if (value > 0) Num(key, value);
  }
  // preferred "/" candidates, shown only when there is a choice.
  void Candidate(std::string_view key, int64_t preferred, int64_t candidates) {
    if (candidates > 1) Add(key, std::to_string(preferred) + "/" + std::to_string(candidates));
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

std::string TunnelWord(const SplitRoute& route) {
  return route == "proxy" ? "tunnel" : route.str();
}

void StreamItems(Items& it, const VeltosocksClientDiagnostics& s) {
  it.Candidate("stream_tcp_candidate", s.TCPPreferredCandidate, s.TCPCandidates);
  it.NonZero("stream_tcp_failover", s.TCPFailoverTotal);
  it.Candidate("stream_udp_candidate", s.UDPPreferredCandidate, s.UDPCandidates);
  it.NonZero("stream_udp_failover", s.UDPFailoverTotal);
  it.Add("stream_pool", s.PoolEnabled ? "on" : "off");
  it.Num("stream_pool_limit", s.PoolLimit);
  it.Num("stream_idle", s.PoolIdle);
  it.Num("stream_active", s.ActiveStreams);
  if (!s.ByStage.empty()) {
    for (std::string_view stage :
         {"opening", "stream", "local_fin", "drain_local_to_remote", "remote_fin",
          "drain_remote_to_local", "idle_pending", "idle", "close_pending", "unknown"}) {
      auto found = s.ByStage.find(std::string(stage));
      if (found != s.ByStage.end() && found->second > 0) {
        it.Num("stream_stage_" + std::string(stage), found->second);
      }
    }
  }
  it.Positive("stream_oldest_active_age_s", s.OldestActiveAgeSeconds);
  it.Num("stream_opened", s.OpenedTotal);
  it.Num("stream_reused", s.ReusedTotal);
  it.NonZero("stream_reuse_failed", s.ReuseFailedTotal);
  it.NonZero("stream_timeout_connect", s.TimeoutsTotal.Connect);
  it.NonZero("stream_timeout_inactive", s.TimeoutsTotal.StreamInactive);
  if (s.TimeoutsTotal.WaitACK != 0) {
    it.Num("stream_timeout_wait_ack", s.TimeoutsTotal.WaitACK);
    const StreamWaitACKReasonDiagnostics& r = s.TimeoutsTotal.WaitACKByReason;
    it.NonZero("stream_timeout_wait_ack_local_fin", r.LocalFin);
    it.NonZero("stream_timeout_wait_ack_remote_fin", r.RemoteFin);
    it.NonZero("stream_timeout_wait_ack_drain_local_to_remote", r.DrainLocalToRemote);
    it.NonZero("stream_timeout_wait_ack_drain_remote_to_local", r.DrainRemoteToLocal);
    it.NonZero("stream_timeout_wait_ack_idle_pending", r.IdlePending);
    it.NonZero("stream_timeout_wait_ack_close_pending", r.ClosePending);
  }
  const TCPFastOpenDiagnostics& tfo = s.TCPFastOpen;
  if (tfo.Mode.empty() && !tfo.ConnectEnabled && tfo.ConnectAttemptsTotal == 0 &&
      tfo.HandshakeWaitsTotal == 0) {
    return;
  }
  it.Add("stream_tfo_connect", tfo.ConnectEnabled ? "on" : "off");
  it.Text("stream_tfo_mode", tfo.Mode);
  it.NonZero("stream_tfo_connect_attempts", tfo.ConnectAttemptsTotal);
  it.NonZero("stream_tfo_handshake_waits", tfo.HandshakeWaitsTotal);
  it.NonZero("stream_tfo_handshake_success", tfo.HandshakeWaitSuccessTotal);
  it.NonZero("stream_tfo_handshake_error", tfo.HandshakeWaitErrorTotal);
  it.NonZero("stream_tfo_handshake_timeout", tfo.HandshakeWaitTimeoutTotal);
}

void VeltoVPNItems(Items& it, const VeltoVPNRuntimeDiagnostics& v) {
  it.Num("veltovpn_direct_tcp", v.DirectTCP);
  it.Num("udp_flows", v.UDP.ActiveFlows);
  it.Positive("udp_pending", v.UDP.PendingCreates);
  it.Positive("udp_targets", v.UDP.Targets);
  it.Positive("udp_targets_max_per_flow", v.UDP.MaxTargetsPerFlow);
  it.Positive("udp_target_cap_per_flow", v.UDP.PerFlowTargetHardCap);
  it.NonZero("udp_target_idle_closed", v.UDP.TargetIdleClosedTotal);
  it.NonZero("udp_target_evicted", v.UDP.TargetEvictedTotal);
  if (v.DNS) {
    const DNSRouterRuntimeDiagnostics& d = *v.DNS;
    it.Num("dns_transports", d.Transports);
    it.Positive("dns_draining", d.DrainingTransports);
    it.Num("dns_inflight", d.InflightQueries);
    it.Positive("dns_tcp_inflight", d.TCPInflight);
    it.NonZero("dns_tcp_query", d.TCPQueryTotal);
    it.NonZero("dns_tcp_query_failed", d.TCPQueryFailedTotal);
    it.Positive("dns_udp_unavailable", d.UDPUnavailableEndpoints);
    it.NonZero("dns_tcp_truncated", d.TCPTruncatedTotal);
    it.NonZero("dns_tcp_race", d.TCPRaceTotal);
    it.NonZero("dns_tcp_won", d.TCPWonTotal);
    it.NonZero("dns_tcp_failed", d.TCPFailedTotal);
    it.NonZero("dns_truncated_passthrough", d.TruncatedPassthroughTotal);
    it.NonZero("dns_stub_truncated", d.StubTruncatedTotal);
  }
  if (v.Split) {
    it.Num("split_builtin_rules", v.Split->BuiltinRules);
    it.Num("split_builtin_domains", v.Split->BuiltinDomains);
    it.Num("split_builtin_ip_prefixes", v.Split->BuiltinIPPrefixes);
  }
  if (v.Stream) StreamItems(it, *v.Stream);
}

}  // namespace

std::string RuntimeDiagnosticsStatus::Summary() const {
  Items it;
  it.Positive("goroutines", Process.Goroutines);
  it.NonZero("heap_alloc_bytes", Process.HeapAllocBytes);
  it.NonZero("heap_sys_bytes", Process.HeapSysBytes);
  it.NonZero("sys_bytes", Process.SysBytes);
  if (LocalProxy) {
    const ProxyRuntimeDiagnostics& p = *LocalProxy;
    it.Num("local_proxy_tcp", p.ActiveTCP);
    it.Num("local_proxy_udp", p.ActiveUDPAssociations);
    it.Candidate("proxy_tcp_candidate", p.TCPPreferredCandidate, p.TCPCandidates);
    it.NonZero("proxy_tcp_failover", p.TCPFailoverTotal);
    it.Candidate("proxy_udp_candidate", p.UDPPreferredCandidate, p.UDPCandidates);
    it.NonZero("proxy_udp_failover", p.UDPFailoverTotal);
  }
  if (Packet) {
    it.Text("packet", Packet->Kind);
    if (Packet->WireGuard) {
      const WireGuardRuntimeDiagnostics& w = *Packet->WireGuard;
      it.Candidate("wireguard_candidate", w.PreferredCandidate, w.Candidates);
      it.NonZero("wireguard_failover", w.FailoverTotal);
    }
    if (Packet->Tun2Socks) {
      const Tun2SocksRuntimeDiagnostics& t = *Packet->Tun2Socks;
      it.Num("gvisor_tcp", t.TCPActive);
      it.Num("gvisor_tcp_opened", t.TCPOpenedTotal);
      it.Num("gvisor_tcp_closed", t.TCPClosedTotal);
      it.Num("gvisor_udp", t.UDPActive);
      it.Num("gvisor_udp_opened", t.UDPOpenedTotal);
      it.Num("gvisor_udp_closed", t.UDPClosedTotal);
      it.Num("gvisor_plain_dns_udp", t.PlainDNSUDPActive);
      it.Num("gvisor_plain_dns_udp_opened", t.PlainDNSUDPOpenedTotal);
      it.Num("gvisor_plain_dns_udp_closed", t.PlainDNSUDPClosedTotal);
    }
    if (Packet->VeltoVPN) VeltoVPNItems(it, *Packet->VeltoVPN);
  }
  return it.Take();
}

std::string ControlPlaneDNSStatus::Summary() const {
  Items it;
  it.Text("tier", LastTier);
  it.Text("resolver", LastResolver);
  it.Text("protocol", LastProtocol);
  it.Text("bootstrap", LastBootstrap);
  it.Text("system_detected_source", SystemDetectedSource);
  if (HealthCacheHit) it.Add("health_cache_hit", "true");
  it.Text("last_error", LastError);
  return it.Take();
}

std::string ControlPlaneHelperStatus::Summary() const {
  Items it;
  it.Text("platform", Platform);
  it.Text("state", State.str());
  it.Positive("pid", PID);
  it.NonZero("restarts", RestartCount);
  if (!LastRepairAt.IsZero()) it.Add("last_repair_at", LastRepairAt.FormatRFC3339());
  it.Text("last_repair_error", LastRepairError);
  it.Text("last_exit_reason", LastExitReason);
  it.Text("last_error", LastError);
  return it.Take();
}

std::string DNSLockdownStatus::Summary() const {
  Items it;
  it.Text("state", State.str());
  it.Text("resolver", Resolver.str());
  it.Text("guard", Guard.str());
  it.Text("ipv4", IPv4.str());
  it.Text("ipv6", IPv6.str());
  it.Text("message", unicode::TrimSpace(Message));
  return it.Take();
}

std::string SplitPolicyStatus::Summary() const {
  if (!Enabled) return "";
  Items it;
  std::string policy = unicode::TrimSpace(Policy);
  if (policy == "proxy-region") policy = "tunnel-region";
  if (policy == "bypass-region") policy = "direct-region";
  it.Text("policy", policy);
  it.Text("region", unicode::TrimSpace(Region));
  if (std::string s = unicode::TrimSpace(ShortCommand); !s.empty()) it.Add("short", Quote(s));
  if (std::string f = unicode::TrimSpace(FullCommand); !f.empty()) it.Add("full", Quote(f));
  it.Text("default", TunnelWord(DefaultRoute));
  it.Text("direct_regions", JoinComma(DirectRegions));
  it.Text("tunnel_regions", JoinComma(ProxyRegions));
  if (GFWList) it.Add("gfwlist", "true");
  it.Text("lan", TunnelWord(LANRouting));
  if (CustomRules) it.Add("custom_rules", "true");
  it.Text("dns_policy", unicode::TrimSpace(DNSPolicy));
  if (AutoCNDefault) it.Add("auto_cn_default", "true");
  it.Text("local_dns", JoinComma(LocalDNS));
  it.Text("local_dns_source", unicode::TrimSpace(LocalDNSSource));
  it.Text("empty_zones", JoinComma(Rules.EmptyZones));
  it.Positive("hints", RouteHints.Entries);
  it.Positive("domain_hints", RouteHints.DomainEntries);
  it.Positive("ambiguous", RouteHints.AmbiguousCount);
  if (FakeIP) {
    const SplitFakeIPStatus& f = *FakeIP;
    std::string source = unicode::TrimSpace(f.Source);
    if (!source.empty()) {
      it.Add("fake_ip", std::string(f.Enabled ? "enabled" : "disabled") + "(" + source + ")");
      it.Positive("fake_ip_entries", f.Entries);
      it.Positive("fake_ip_capacity", f.Capacity);
      it.NonZero("fake_ip_projected", f.ProjectedCount);
      it.NonZero("fake_ip_filter", f.FilterHitCount);
      it.NonZero("fake_ip_dnssec_skip", f.DNSSECSkipCount);
      it.NonZero("fake_ip_evicted", f.EvictedCount);
      it.NonZero("fake_ip_exhausted", f.ExhaustedCount);
      it.NonZero("fake_ip_capacity_fallback", f.CapacityFallbackCount);
      it.Positive("fake_ip_pinned", f.PinnedEntries);
      it.Text("fake_ip_cache", f.Persistence);
      it.Text("fake_ip_cache_error", f.PersistenceError);
      it.Positive("fake_ip_recovered", f.RecoveredEntries);
      if (!f.RecoveryUntil.IsZero()) {
        it.Add("fake_ip_recovery_until", f.RecoveryUntil.FormatRFC3339());
      }
      it.NonZero("fake_ip_refresh", f.ResolutionRefreshCount);
      it.NonZero("fake_ip_refresh_failed", f.ResolutionRefreshFailedCount);
    }
  }
  return it.Take();
}

}  // namespace velto::state
