// The engines' own records: the status, diagnostics, repair results and traces they report, and
// the kill-switch setting their guard is given. They are plain values with no wire form; the
// control side converts them into the state records it publishes (state/diagnostics.h,
// state/results.h, state/trace.h, state/killswitch.h), which have the same fields in the same order
// (base/field_copy.h copies one into the other and refuses to build when the field counts differ).
// Words are texts here: the engines choose them, the state records keep them as they are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace velto::engine {

// The words the engines report or are given, as texts.
using TunnelState = std::string;
using TunnelKind = std::string;
using SplitRoute = std::string;
using DNSLockdownState = std::string;
using DNSLockdownResolverState = std::string;
using DNSLockdownGuardState = std::string;
using DNSLockdownFamilyState = std::string;
using LocalNetworkMode = std::string;  // "protected" or "direct"
using KillSwitchMode = std::string;
using KillSwitchGuardState = std::string;
using KillSwitchBlockMode = std::string;
using KillSwitchLANPolicy = std::string;

struct ProxyRuntimeDiagnostics {
  int64_t ActiveTCP = 0, ActiveUDPAssociations = 0, TCPCandidates = 0, TCPPreferredCandidate = 0;
  uint64_t TCPFailoverTotal = 0;
  int64_t UDPCandidates = 0, UDPPreferredCandidate = 0;
  uint64_t UDPFailoverTotal = 0;
};

struct Tun2SocksRuntimeDiagnostics {
  int64_t TCPActive = 0;
  uint64_t TCPOpenedTotal = 0, TCPClosedTotal = 0;
  int64_t UDPActive = 0;
  uint64_t UDPOpenedTotal = 0, UDPClosedTotal = 0;
  int64_t PlainDNSUDPActive = 0;
  uint64_t PlainDNSUDPOpenedTotal = 0, PlainDNSUDPClosedTotal = 0;
};

struct WireGuardRuntimeDiagnostics {
  int64_t Candidates = 0, PreferredCandidate = 0;
  uint64_t FailoverTotal = 0;
};

struct NetworkErrorDiagnostics {
  uint64_t Total = 0, Pending = 0;
  std::map<std::string, uint64_t> ByOperation, ByReason;
};

struct UDPFlowDiagnostics {
  int64_t ActiveFlows = 0, PendingCreates = 0, Targets = 0, MaxTargetsPerFlow = 0,
          QueuedDatagrams = 0, TargetIdleTimeoutSeconds = 0, PerFlowTargetHardCap = 0;
  uint64_t TargetIdleClosedTotal = 0, TargetEvictedTotal = 0;
};

struct DNSRouterRuntimeDiagnostics {
  uint64_t TCPQueryTotal = 0, TCPQueryFailedTotal = 0;
  int64_t Transports = 0, DrainingTransports = 0, PendingTransports = 0, InflightQueries = 0,
          TCPInflight = 0, UDPUnavailableEndpoints = 0;
  uint64_t TCPTruncatedTotal = 0, TCPRaceTotal = 0, TCPWonTotal = 0, TCPFailedTotal = 0,
           TruncatedPassthroughTotal = 0, StubTruncatedTotal = 0;
};

struct SplitRuntimeDiagnostics {
  int64_t HardBlockRules = 0, HardBlockDomains = 0, HardBlockIPPrefixes = 0, CustomRules = 0,
          CustomDomains = 0, CustomIPPrefixes = 0, SoftBlockRules = 0, SoftBlockDomains = 0,
          SoftBlockIPPrefixes = 0, BuiltinRules = 0, BuiltinDomains = 0, BuiltinIPPrefixes = 0;
};

struct StreamAgeHistogramDiagnostics {
  int64_t LT10s = 0, LT1m = 0, LT10m = 0, LT1h = 0, GTE1h = 0;
};

struct StreamWaitACKReasonDiagnostics {
  uint64_t LocalFin = 0, RemoteFin = 0, DrainLocalToRemote = 0, DrainRemoteToLocal = 0,
           IdlePending = 0, ClosePending = 0;
};

struct StreamTimeoutDiagnostics {
  uint64_t Connect = 0, StreamInactive = 0, WaitACK = 0;
  StreamWaitACKReasonDiagnostics WaitACKByReason;
  uint64_t Idle = 0;
};

struct TCPFastOpenDiagnostics {
  std::string Mode;
  bool ConnectEnabled = false;
  uint64_t ConnectAttemptsTotal = 0, HandshakeWaitsTotal = 0, HandshakeWaitSuccessTotal = 0,
           HandshakeWaitErrorTotal = 0, HandshakeWaitTimeoutTotal = 0;
};

// The tunnel client's stream pool.
struct VeltosocksClientDiagnostics {
  int64_t TCPCandidates = 0, TCPPreferredCandidate = 0;
  uint64_t TCPFailoverTotal = 0;
  int64_t UDPCandidates = 0, UDPPreferredCandidate = 0;
  uint64_t UDPFailoverTotal = 0;
  bool PoolEnabled = false;
  int64_t PoolLimit = 0, PoolIdle = 0, PoolKeepalive = 0, ActiveStreams = 0;
  std::map<std::string, int64_t> ByStage;
  int64_t OldestActiveAgeSeconds = 0;
  StreamAgeHistogramDiagnostics ActiveAgeSeconds, IdleAgeSeconds;
  StreamTimeoutDiagnostics TimeoutsTotal;
  uint64_t OpenedTotal = 0, ReusedTotal = 0, ReuseFailedTotal = 0, ReleasedTotal = 0,
           ClosedTotal = 0, EvictedTotal = 0, IdleExpiredTotal = 0;
  TCPFastOpenDiagnostics TCPFastOpen;
};

struct VeltoVPNRuntimeDiagnostics {
  uint64_t EchoQueueFullDrops = 0;
  std::optional<NetworkErrorDiagnostics> NetworkErrors;
  int64_t DirectTCP = 0;
  UDPFlowDiagnostics UDP;
  std::optional<DNSRouterRuntimeDiagnostics> DNS;
  std::optional<SplitRuntimeDiagnostics> Split;
  std::optional<VeltosocksClientDiagnostics> Stream;
};

struct PacketRuntimeDiagnostics {
  std::string Kind;
  std::optional<Tun2SocksRuntimeDiagnostics> Tun2Socks;
  std::optional<VeltoVPNRuntimeDiagnostics> VeltoVPN;
  std::optional<WireGuardRuntimeDiagnostics> WireGuard;
};

// Status key "dns_lockdown".
struct DNSLockdownStatus {
  DNSLockdownState State;
  DNSLockdownResolverState Resolver;
  DNSLockdownGuardState Guard;
  DNSLockdownFamilyState IPv4, IPv6;
  std::string Message;
};

struct SplitRulesStatus {
  std::string Dir, CustomProxyFile, CustomDirectFile, CustomBlockFile;
  std::vector<std::string> Builtin, EmptyZones;
  int64_t CustomRules = 0, BuiltinRules = 0, HardBlockRules = 0, SoftBlockRules = 0;
};

struct SplitRouteHintStatus {
  int64_t Entries = 0, DomainEntries = 0, AmbiguousCount = 0, OverflowCount = 0;
};

struct SplitFakeIPStatus {
  std::string Persistence, PersistenceError;
  int64_t RecoveredEntries = 0;
  Time RecoveryUntil;
  bool Enabled = false;
  std::string Source, V4Pool, V6Pool;
  int64_t Entries = 0, Questions = 0, Capacity = 0;
  uint64_t EvictedCount = 0, ExhaustedCount = 0, CapacityFallbackCount = 0;
  int64_t PinnedEntries = 0;
  uint64_t ResolutionRefreshCount = 0, ResolutionRefreshFailedCount = 0, CacheHitCount = 0,
           ProjectedCount = 0, FilterHitCount = 0, DNSSECSkipCount = 0, MissingPoolCount = 0;
};

// Status key "split_policy": the split policy of the veltovpn runtime.
struct SplitPolicyStatus {
  bool Enabled = false;
  std::string Policy, Region, SourceRegion;
  SplitRoute DefaultRoute;
  std::vector<std::string> DirectRegions, ProxyRegions;
  bool GFWList = false;
  SplitRoute LANRouting;
  bool CustomRules = false;
  std::string ShortCommand, FullCommand, DNSPolicy;
  bool AutoCNDefault = false;
  std::vector<std::string> LocalDNS;
  std::string LocalDNSSource;
  SplitRulesStatus Rules;
  SplitRouteHintStatus RouteHints;
  std::optional<SplitFakeIPStatus> FakeIP;
};

// Status key "network_config": the network configuration the packet controller applied.
struct NetworkConfigStatus {
  bool Active = false;
  std::string Interface;
  int64_t MTU = 0;
  std::vector<std::string> Addresses;
  std::string PrimaryInterface;
  std::vector<std::string> PrimaryFamilies, PrimaryRoutes, Routes, RouteMissing, ScopedRoutes,
      ScopedRouteMissing, BypassRoutes, ResolvedEndpoints, DNSServers, DNSSearchDomains,
      DNSMatchDomains;
  std::string DNSPath;
  bool DNSActive = false;
  std::vector<std::string> DNSTargets;
  std::string SnapshotPath;
  int64_t RevertCommands = 0, BypassReverts = 0, DNSReverts = 0;
};

struct DNSRepairResult {
  std::string Result;
  int64_t TransportsReset = 0;
  int64_t InflightInterrupted = 0;
};

struct VPNRepairResult {
  std::string Result;
  std::string Reason;
  std::string Desired;
  std::string Actual;
  std::string Hint;
  std::optional<DNSRepairResult> DNS;
};

struct TraceDecision {
  std::string Target;
  // "direct", "veltovpn", "wireguard", "veltosocks-v35" or "block"; a veltovpn runtime's own
  // trace answers "proxy", "direct", "block" or "unknown".
  std::string Route;
  std::string MatchedRoute;
  std::string RouteFallback;
  std::string RouteSource;
  std::string RouteRule;
  std::string RouteInput;  // "ip", "domain" or "fake-ip"
  std::string DNSAction;
  std::string RuntimeState;
  std::string RuntimeKind;
  std::string LiveRouteInterface;
  std::string SelectedNodeID;
  std::string ConnectedNodeID;
  std::string TunnelStrategy;
};

// The interface the live routing table would use for an address; no JSON form.
struct TraceLiveRoute {
  std::string Interface;
  bool Tunnel = false;  // that interface is the system's tunnel
};

struct KillSwitchState {
  bool Enabled = false;
  KillSwitchMode Mode;  // "lockdown", or empty for the ordinary kill switch
  bool AllowLAN = false;
  KillSwitchLANPolicy LANPolicy;
  std::vector<std::string> LANDiscovery;  // "mdns", "llmnr"
  Time UpdatedAt;
};

struct KillSwitchStatus {
  bool Enabled = false;
  KillSwitchMode Mode;  // "off", "on" or "lockdown"
  KillSwitchGuardState Guard;
  std::string Platform;
  KillSwitchBlockMode BlockMode;
  bool AllowLAN = false;
  KillSwitchLANPolicy LANPolicy;
  std::vector<std::string> LANDiscovery;
  std::string LastError;
};

// A local proxy listener a runtime serves.
struct Listener {
  std::string Name;
  std::string Scheme;   // "socks5" or "http"
  std::string Address;  // host:port
};

// The split DNS settings a runtime reloads with: the policy, the local direct servers and the
// fake-IP switch, which apply only when Explicit (they come from the settings file).
struct SplitDNSConfig {
  std::string Policy;
  std::vector<std::string> LocalDirectDNS;
  std::optional<bool> FakeIPEnabled;
  bool Explicit = false;
};

}  // namespace velto::engine
