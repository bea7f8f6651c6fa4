#include <gtest/gtest.h>

#include <string>

#include "state/state.h"

namespace velto::state {
namespace {

TEST(DiagnosticsTest, RuntimeSummary) {
  struct Case {
    RuntimeDiagnosticsStatus st;
    std::string want;
  };
  VeltosocksClientDiagnostics pool_off;
  VeltosocksClientDiagnostics busy{
      .TCPCandidates = 3,
      .TCPPreferredCandidate = 1,
      .TCPFailoverTotal = 2,
      .UDPCandidates = 1,
      .PoolEnabled = true,
      .PoolLimit = 8,
      .PoolIdle = 2,
      .PoolKeepalive = 9,
      .ActiveStreams = 4,
      .ByStage = {{"idle", 2}, {"stream", 3}, {"bogus", 7}, {"opening", 0}},
      .OldestActiveAgeSeconds = 12,
      .OpenedTotal = 10,
      .ReusedTotal = 5,
      .ReleasedTotal = 99};
  busy.TimeoutsTotal = {.Connect = 1, .WaitACK = 2, .WaitACKByReason = {.RemoteFin = 2}};
  busy.TCPFastOpen = {.Mode = "on",
                      .ConnectEnabled = true,
                      .ConnectAttemptsTotal = 4,
                      .HandshakeWaitTimeoutTotal = 1};
  VeltosocksClientDiagnostics reasons_only = pool_off;
  reasons_only.TimeoutsTotal.WaitACKByReason.LocalFin = 3;  // no wait-ACK total: not printed
  VeltosocksClientDiagnostics tfo_mode = pool_off;
  tfo_mode.TCPFastOpen.Mode = "auto";

  auto stream = [](VeltosocksClientDiagnostics s) {
    RuntimeDiagnosticsStatus st;
    st.Packet = PacketRuntimeDiagnostics{.VeltoVPN = VeltoVPNRuntimeDiagnostics{.Stream = s}};
    return st;
  };
  const std::string base_off =
      "veltovpn_direct_tcp=0 udp_flows=0 stream_pool=off stream_pool_limit=0 stream_idle=0 "
      "stream_active=0 stream_opened=0 stream_reused=0";
  const Case cases[] = {
      {{}, ""},
      {{.Process = {.Goroutines = 12, .HeapAllocBytes = 5, .HeapIdleBytes = 9, .SysBytes = 7}},
       "goroutines=12 heap_alloc_bytes=5 sys_bytes=7"},
      {{.LocalProxy = ProxyRuntimeDiagnostics{}}, "local_proxy_tcp=0 local_proxy_udp=0"},
      {{.LocalProxy =
            ProxyRuntimeDiagnostics{
                .ActiveTCP = 2, .TCPCandidates = 1, .UDPCandidates = 3, .UDPFailoverTotal = 1}},
       "local_proxy_tcp=2 local_proxy_udp=0 proxy_udp_candidate=0/3 proxy_udp_failover=1"},
      {{.LocalProxy = ProxyRuntimeDiagnostics{.TCPCandidates = 3}},
       "local_proxy_tcp=0 local_proxy_udp=0 proxy_tcp_candidate=0/3"},
      {{.Packet = PacketRuntimeDiagnostics{.Kind = "wireguard",
                                           .WireGuard =
                                               WireGuardRuntimeDiagnostics{.Candidates = 2,
                                                                           .PreferredCandidate = 1,
                                                                           .FailoverTotal = 4}}},
       "packet=wireguard wireguard_candidate=1/2 wireguard_failover=4"},
      {{.Packet =
            PacketRuntimeDiagnostics{
                .Tun2Socks = Tun2SocksRuntimeDiagnostics{.TCPActive = 1, .UDPClosedTotal = 3}}},
       "gvisor_tcp=1 gvisor_tcp_opened=0 gvisor_tcp_closed=0 gvisor_udp=0 gvisor_udp_opened=0 "
       "gvisor_udp_closed=3 gvisor_plain_dns_udp=0 gvisor_plain_dns_udp_opened=0 "
       "gvisor_plain_dns_udp_closed=0"},
      {{.Packet =
            PacketRuntimeDiagnostics{
                .Kind = "veltovpn",
                .VeltoVPN =
                    VeltoVPNRuntimeDiagnostics{
                        .EchoQueueFullDrops = 9,
                        .DirectTCP = 3,
                        .UDP = {.ActiveFlows = 2,
                                .PendingCreates = 1,
                                .QueuedDatagrams = 8,
                                .PerFlowTargetHardCap = 64,
                                .TargetEvictedTotal = 5},
                        .DNS = DNSRouterRuntimeDiagnostics{.TCPQueryTotal = 4,
                                                           .Transports = 2,
                                                           .PendingTransports = 6,
                                                           .TCPWonTotal = 1},
                        .Split =
                            SplitRuntimeDiagnostics{
                                .CustomRules = 5, .BuiltinRules = 10, .BuiltinIPPrefixes = 2}}}},
       "packet=veltovpn veltovpn_direct_tcp=3 udp_flows=2 udp_pending=1 "
       "udp_target_cap_per_flow=64 udp_target_evicted=5 dns_transports=2 dns_inflight=0 "
       "dns_tcp_query=4 dns_tcp_won=1 split_builtin_rules=10 split_builtin_domains=0 "
       "split_builtin_ip_prefixes=2"},
      {stream(pool_off), base_off},
      {stream(reasons_only), base_off},
      {stream(tfo_mode), base_off + " stream_tfo_connect=off stream_tfo_mode=auto"},
      {stream(busy),
       "veltovpn_direct_tcp=0 udp_flows=0 stream_tcp_candidate=1/3 stream_tcp_failover=2 "
       "stream_pool=on stream_pool_limit=8 stream_idle=2 stream_active=4 stream_stage_stream=3 "
       "stream_stage_idle=2 stream_oldest_active_age_s=12 stream_opened=10 stream_reused=5 "
       "stream_timeout_connect=1 stream_timeout_wait_ack=2 stream_timeout_wait_ack_remote_fin=2 "
       "stream_tfo_connect=on stream_tfo_mode=on stream_tfo_connect_attempts=4 "
       "stream_tfo_handshake_timeout=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.st.Summary(), c.want);
}

TEST(DiagnosticsTest, ControlPlaneAndLockdownSummaries) {
  ControlPlaneDNSStatus dns{.LastTier = "bootstrap",
                            .LastProtocol = "doh",
                            .LastLookupAt = Time::FromCivil(2024, 1, 1),
                            .HealthCacheHit = true,
                            .LastError = "timeout"};
  EXPECT_EQ(dns.Summary(), "tier=bootstrap protocol=doh health_cache_hit=true last_error=timeout");
  EXPECT_EQ(ControlPlaneDNSStatus{}.Summary(), "");

  auto repair = Time::ParseRFC3339("2024-05-01T08:30:00.5+02:00");
  ASSERT_TRUE(repair);
  ControlPlaneHelperStatus helper{.Platform = "linux",
                                  .State = "running",
                                  .SocketPath = "/run/x",
                                  .PID = 42,
                                  .RestartCount = 2,
                                  .LastRepairAt = *repair,
                                  .LastExitReason = "signal"};
  EXPECT_EQ(helper.Summary(),
            "platform=linux state=running pid=42 restarts=2 last_repair_at=2024-05-01T06:30:00Z "
            "last_exit_reason=signal");
  EXPECT_EQ(ControlPlaneHelperStatus{.PID = -1}.Summary(), "");

  DNSLockdownStatus lock{
      .State = "active", .Guard = "on", .IPv6 = "blocked", .Message = "  all good \n"};
  EXPECT_EQ(lock.Summary(), "state=active guard=on ipv6=blocked message=all good");
  EXPECT_EQ(DNSLockdownStatus{.Message = " \t"}.Summary(), "");
}

TEST(DiagnosticsTest, SplitPolicySummary) {
  SplitPolicyStatus full{
      .Enabled = true,
      .Policy = " proxy-region ",
      .Region = "US",
      .SourceRegion = "cn",
      .DefaultRoute = "proxy",
      .DirectRegions = {"cn", "hk"},
      .ProxyRegions = {"us"},
      .GFWList = true,
      .LANRouting = "direct",
      .CustomRules = true,
      .ShortCommand = " mode \"x\"\\ ",
      .FullCommand = "a\tb\x01\xff",
      .DNSPolicy = "split",
      .AutoCNDefault = true,
      .LocalDNS = {"1.1.1.1", "8.8.8.8"},
      .LocalDNSSource = " dhcp ",
      .Rules = {.EmptyZones = {"cn", "ru"}, .BuiltinRules = 4},
      .RouteHints = {.Entries = 3, .DomainEntries = 0, .AmbiguousCount = 1, .OverflowCount = 9},
      .FakeIP = SplitFakeIPStatus{.Persistence = "disk",
                                  .RecoveredEntries = 2,
                                  .RecoveryUntil = Time::FromCivil(2024, 5, 1, 8, 0, 0, 7),
                                  .Enabled = true,
                                  .Source = " split ",
                                  .Entries = 10,
                                  .Questions = 4,
                                  .Capacity = 100,
                                  .EvictedCount = 1,
                                  .PinnedEntries = 3,
                                  .ResolutionRefreshFailedCount = 2,
                                  .CacheHitCount = 50,
                                  .FilterHitCount = 6}};
  EXPECT_EQ(full.Summary(),
            "policy=tunnel-region region=US short=\"mode \\\"x\\\"\\\\\" "
            "full=\"a\\tb\\x01\\xff\" default=tunnel direct_regions=cn,hk tunnel_regions=us "
            "gfwlist=true lan=direct custom_rules=true dns_policy=split auto_cn_default=true "
            "local_dns=1.1.1.1,8.8.8.8 local_dns_source=dhcp empty_zones=cn,ru hints=3 "
            "ambiguous=1 fake_ip=enabled(split) fake_ip_entries=10 fake_ip_capacity=100 "
            "fake_ip_filter=6 fake_ip_evicted=1 fake_ip_pinned=3 fake_ip_cache=disk "
            "fake_ip_recovered=2 fake_ip_recovery_until=2024-05-01T08:00:00Z "
            "fake_ip_refresh_failed=2");

  SplitPolicyStatus off = full;
  off.Enabled = false;
  EXPECT_EQ(off.Summary(), "");

  SplitPolicyStatus no_source{.Enabled = true, .Policy = "bypass-region", .LANRouting = "proxy"};
  no_source.FakeIP = SplitFakeIPStatus{.Enabled = true, .Source = "  ", .Entries = 500};
  EXPECT_EQ(no_source.Summary(), "policy=direct-region lan=tunnel");
}

}  // namespace
}  // namespace velto::state
