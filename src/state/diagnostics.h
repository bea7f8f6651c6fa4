// Diagnostic records that the daemon status carries (runtimes, control-plane DNS and helper, DNS
// lock-down, split policy, network configuration) and their one-line summaries, which the
// command line's status output and the doctor print.
//
// The records are values: optional parts are std::optional and lists are std::vector, so a copy
// is already the deep copy a holder needs before handing a record on (no Clone functions).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "state/words.h"

namespace velto::state {

// Plain data records that nest into a tree of daemon state, each with a table, kFields, pairing a
// JSON key with a pointer to the member that holds its value. Producers fill the members, and code
// that knows the table can go from member to key without further code per record. Small counter
// records sit at the leaves, the packet runtime gathers them, and the status records at the top
// add Summary methods for people to read. The records hold no locks and check nothing, so a record
// being filled by one thread must not be read by another without outside locking.
struct RuntimeProcessDiagnostics {
  int64_t Goroutines = 0;  // tasks running
  // All of these are byte amounts except Mallocs and Frees, which count events. Being unsigned,
  // they wrap when subtracted the wrong way round: 5 frees taken from 3 mallocs gives
  // 18446744073709551614, not -2. Compare before subtracting figures that may come from different
  // moments.
  uint64_t HeapAllocBytes = 0, HeapSysBytes = 0, HeapIdleBytes = 0, HeapInuseBytes = 0,
           HeapReleasedBytes = 0, StackInuseBytes = 0, SysBytes = 0, Mallocs = 0, Frees = 0;
  // 32 bits wide, unlike the other counters here: after 4294967295 the next increment gives 0, so
  // a smaller value than before need not mean that the process restarted.
  uint32_t NumGC = 0;
  // Nanoseconds since the epoch are around 1.7e18 today, which fits 64 bits but is far above 2^53.
  // A JSON reader that keeps numbers as doubles gets this rounded to a multiple of 256 ns, so do
  // not compare it for exact equality there.
  uint64_t LastGCEpochNanos = 0;

  using R = RuntimeProcessDiagnostics;
  // The table must stand below the members it names, because the initializer of a static member
  // sees just what is declared before it. It is a tuple and not an array since each Field carries
  // the type of its member. A new member needs its own entry here: nothing makes the compiler
  // complain when one is left out, and the value then has no key.
  static constexpr auto kFields =
      std::tuple{json::Field{"goroutines", &R::Goroutines, json::OmitEmpty},
                 json::Field{"heap_alloc_bytes", &R::HeapAllocBytes, json::OmitEmpty},
                 json::Field{"heap_sys_bytes", &R::HeapSysBytes, json::OmitEmpty},
                 json::Field{"heap_idle_bytes", &R::HeapIdleBytes, json::OmitEmpty},
                 json::Field{"heap_inuse_bytes", &R::HeapInuseBytes, json::OmitEmpty},
                 json::Field{"heap_released_bytes", &R::HeapReleasedBytes, json::OmitEmpty},
                 json::Field{"stack_inuse_bytes", &R::StackInuseBytes, json::OmitEmpty},
                 json::Field{"sys_bytes", &R::SysBytes, json::OmitEmpty},
                 json::Field{"mallocs", &R::Mallocs, json::OmitEmpty},
                 json::Field{"frees", &R::Frees, json::OmitEmpty},
                 json::Field{"num_gc", &R::NumGC, json::OmitEmpty},
                 json::Field{"last_gc_epoch_nanos", &R::LastGCEpochNanos, json::OmitEmpty}};
};

// Counters of the local proxy, which RuntimeDiagnosticsStatus carries as an optional part. TCP and
// UDP have separate candidate and failover figures, so one transport can move to another candidate
// while the other stays where it is.
struct ProxyRuntimeDiagnostics {
  // TCPPreferredCandidate starts at 0 and has no separate "unset" value, so a candidate numbered 0
  // and one never chosen look the same. Read it together with TCPCandidates: with 0 candidates the
  // preferred number means nothing.
  int64_t ActiveTCP = 0, ActiveUDPAssociations = 0, TCPCandidates = 0, TCPPreferredCandidate = 0;
  uint64_t TCPFailoverTotal = 0;
  // The same reading holds for UDP: look at UDPCandidates before giving UDPPreferredCandidate a
  // meaning.
  int64_t UDPCandidates = 0, UDPPreferredCandidate = 0;
  uint64_t UDPFailoverTotal = 0;

  using R = ProxyRuntimeDiagnostics;
  static constexpr auto kFields =
      std::tuple{json::Field{"active_tcp", &R::ActiveTCP, json::OmitEmpty},
                 json::Field{"active_udp_associations", &R::ActiveUDPAssociations, json::OmitEmpty},
                 json::Field{"tcp_candidates", &R::TCPCandidates, json::OmitEmpty},
                 json::Field{"tcp_preferred_candidate", &R::TCPPreferredCandidate, json::OmitEmpty},
                 json::Field{"tcp_failover_total", &R::TCPFailoverTotal, json::OmitEmpty},
                 json::Field{"udp_candidates", &R::UDPCandidates, json::OmitEmpty},
                 json::Field{"udp_preferred_candidate", &R::UDPPreferredCandidate, json::OmitEmpty},
                 json::Field{"udp_failover_total", &R::UDPFailoverTotal, json::OmitEmpty}};
};

// Three groups of the same shape (TCP, UDP, plain DNS over UDP), each with a signed number of
// active flows and unsigned running totals of opened and closed ones.
struct Tun2SocksRuntimeDiagnostics {
  int64_t TCPActive = 0;
  // If read at one moment, 12 opened and 9 closed leave 3 active. Nothing in the record enforces
  // that, and a closed total read slightly later than the opened one can be the larger: 9 - 10
  // wraps to 18446744073709551615. Use TCPActive instead of working it out from the totals.
  uint64_t TCPOpenedTotal = 0, TCPClosedTotal = 0;
  int64_t UDPActive = 0;
  uint64_t UDPOpenedTotal = 0, UDPClosedTotal = 0;
  // Kept apart from UDPActive. The record does not say whether the general UDP figures already
  // include these flows, so do not add the two without checking how they are filled.
  int64_t PlainDNSUDPActive = 0;
  uint64_t PlainDNSUDPOpenedTotal = 0, PlainDNSUDPClosedTotal = 0;

  using R = Tun2SocksRuntimeDiagnostics;
  static constexpr auto kFields = std::tuple{
      json::Field{"tcp_active", &R::TCPActive, json::OmitEmpty},
      json::Field{"tcp_opened_total", &R::TCPOpenedTotal, json::OmitEmpty},
      json::Field{"tcp_closed_total", &R::TCPClosedTotal, json::OmitEmpty},
      json::Field{"udp_active", &R::UDPActive, json::OmitEmpty},
      json::Field{"udp_opened_total", &R::UDPOpenedTotal, json::OmitEmpty},
      json::Field{"udp_closed_total", &R::UDPClosedTotal, json::OmitEmpty},
      json::Field{"plain_dns_udp_active", &R::PlainDNSUDPActive, json::OmitEmpty},
      json::Field{"plain_dns_udp_opened_total", &R::PlainDNSUDPOpenedTotal, json::OmitEmpty},
      json::Field{"plain_dns_udp_closed_total", &R::PlainDNSUDPClosedTotal, json::OmitEmpty}};
};

// Has one set of candidate figures where the proxy record has one for TCP and one for UDP.
// PreferredCandidate has the same 0 ambiguity as there.
struct WireGuardRuntimeDiagnostics {
  int64_t Candidates = 0, PreferredCandidate = 0;
  uint64_t FailoverTotal = 0;

  using R = WireGuardRuntimeDiagnostics;
  static constexpr auto kFields =
      std::tuple{json::Field{"candidates", &R::Candidates, json::OmitEmpty},
                 json::Field{"preferred_candidate", &R::PreferredCandidate, json::OmitEmpty},
                 json::Field{"failover_total", &R::FailoverTotal, json::OmitEmpty}};
};

// Total and Pending stand beside two breakdowns of errors, by operation and by reason. Adding the
// two maps together would count an error twice if it is entered in both.
struct NetworkErrorDiagnostics {
  uint64_t Total = 0, Pending = 0;
  // std::map iterates in key order, so two records with the same contents list their entries in
  // the same order whatever the order of insertion. Look up with find or at on a const record:
  // operator[] is not available there, and on a non-const one it would insert a zero entry for a
  // missing key.
  std::map<std::string, uint64_t> ByOperation, ByReason;

  using R = NetworkErrorDiagnostics;
  static constexpr auto kFields =
      std::tuple{json::Field{"total", &R::Total, json::OmitZero},
                 json::Field{"pending", &R::Pending, json::OmitZero},
                 json::Field{"by_operation", &R::ByOperation, json::OmitEmpty},
                 json::Field{"by_reason", &R::ByReason, json::OmitEmpty}};
};

// Mixes measurements with settings: the idle timeout and the per-flow cap are limits, while the
// rest are amounts and running totals. Held by value in VeltoVPNRuntimeDiagnostics, so there is no
// "not reported" state beyond all zeros.
struct UDPFlowDiagnostics {
  int64_t ActiveFlows = 0, PendingCreates = 0, Targets = 0, MaxTargetsPerFlow = 0,
          QueuedDatagrams = 0, TargetIdleTimeoutSeconds = 0, PerFlowTargetHardCap = 0;
  // Targets closed for idleness and targets evicted are counted separately, so a reader can tell
  // expiry from pressure on the number of targets.
  uint64_t TargetIdleClosedTotal = 0, TargetEvictedTotal = 0;

  using R = UDPFlowDiagnostics;
  static constexpr auto kFields = std::tuple{
      json::Field{"active_flows", &R::ActiveFlows, json::OmitEmpty},
      json::Field{"pending_creates", &R::PendingCreates, json::OmitEmpty},
      json::Field{"targets", &R::Targets, json::OmitEmpty},
      json::Field{"max_targets_per_flow", &R::MaxTargetsPerFlow, json::OmitEmpty},
      json::Field{"queued_datagrams", &R::QueuedDatagrams, json::OmitEmpty},
      json::Field{"target_idle_timeout_seconds", &R::TargetIdleTimeoutSeconds, json::OmitEmpty},
      json::Field{"per_flow_target_hard_cap", &R::PerFlowTargetHardCap, json::OmitEmpty},
      json::Field{"target_idle_closed_total", &R::TargetIdleClosedTotal, json::OmitEmpty},
      json::Field{"target_evicted_total", &R::TargetEvictedTotal, json::OmitEmpty}};
};

// Optional in its parent: an empty optional means that no DNS router figures were supplied, while
// a present record full of zeros means figures were supplied and are zero.
struct DNSRouterRuntimeDiagnostics {
  uint64_t TCPQueryTotal = 0, TCPQueryFailedTotal = 0;
  int64_t Transports = 0, DrainingTransports = 0, PendingTransports = 0, InflightQueries = 0,
          TCPInflight = 0, UDPUnavailableEndpoints = 0;
  // These are running totals for TCP use and for truncated answers; the amounts at the moment of
  // reading are the signed members above. A rate therefore needs two readings and their difference
  // for these, but not for those.
  uint64_t TCPTruncatedTotal = 0, TCPRaceTotal = 0, TCPWonTotal = 0, TCPFailedTotal = 0,
           TruncatedPassthroughTotal = 0, StubTruncatedTotal = 0;

  using R = DNSRouterRuntimeDiagnostics;
  static constexpr auto kFields = std::tuple{
      json::Field{"tcp_query_total", &R::TCPQueryTotal, json::OmitEmpty},
      json::Field{"tcp_query_failed_total", &R::TCPQueryFailedTotal, json::OmitEmpty},
      json::Field{"transports", &R::Transports, json::OmitEmpty},
      json::Field{"draining_transports", &R::DrainingTransports, json::OmitEmpty},
      json::Field{"pending_transports", &R::PendingTransports, json::OmitEmpty},
      json::Field{"inflight_queries", &R::InflightQueries, json::OmitEmpty},
      json::Field{"tcp_inflight", &R::TCPInflight, json::OmitEmpty},
      json::Field{"udp_unavailable_endpoints", &R::UDPUnavailableEndpoints, json::OmitEmpty},
      json::Field{"tcp_truncated_total", &R::TCPTruncatedTotal, json::OmitEmpty},
      json::Field{"tcp_race_total", &R::TCPRaceTotal, json::OmitEmpty},
      json::Field{"tcp_won_total", &R::TCPWonTotal, json::OmitEmpty},
      json::Field{"tcp_failed_total", &R::TCPFailedTotal, json::OmitEmpty},
      json::Field{"truncated_passthrough_total", &R::TruncatedPassthroughTotal, json::OmitEmpty},
      json::Field{"stub_truncated_total", &R::StubTruncatedTotal, json::OmitEmpty}};
};

// Four rule groups (hard block, custom, soft block, built-in), each with three sizes: rules,
// domains and IP prefixes. The sizes are separate figures, so the number of rules need not equal
// domains plus prefixes. SplitRulesStatus also carries the four rule counts, and nothing here
// keeps the two copies equal.
struct SplitRuntimeDiagnostics {
  int64_t HardBlockRules = 0, HardBlockDomains = 0, HardBlockIPPrefixes = 0, CustomRules = 0,
          CustomDomains = 0, CustomIPPrefixes = 0, SoftBlockRules = 0, SoftBlockDomains = 0,
          SoftBlockIPPrefixes = 0, BuiltinRules = 0, BuiltinDomains = 0, BuiltinIPPrefixes = 0;

  using R = SplitRuntimeDiagnostics;
  static constexpr auto kFields =
      std::tuple{json::Field{"hard_block_rules", &R::HardBlockRules, json::OmitEmpty},
                 json::Field{"hard_block_domains", &R::HardBlockDomains, json::OmitEmpty},
                 json::Field{"hard_block_ip_prefixes", &R::HardBlockIPPrefixes, json::OmitEmpty},
                 json::Field{"custom_rules", &R::CustomRules, json::OmitEmpty},
                 json::Field{"custom_domains", &R::CustomDomains, json::OmitEmpty},
                 json::Field{"custom_ip_prefixes", &R::CustomIPPrefixes, json::OmitEmpty},
                 json::Field{"soft_block_rules", &R::SoftBlockRules, json::OmitEmpty},
                 json::Field{"soft_block_domains", &R::SoftBlockDomains, json::OmitEmpty},
                 json::Field{"soft_block_ip_prefixes", &R::SoftBlockIPPrefixes, json::OmitEmpty},
                 json::Field{"builtin_rules", &R::BuiltinRules, json::OmitEmpty},
                 json::Field{"builtin_domains", &R::BuiltinDomains, json::OmitEmpty},
                 json::Field{"builtin_ip_prefixes", &R::BuiltinIPPrefixes, json::OmitEmpty}};
};

// Counts of streams by age. The limits (10 seconds, 1 minute, 10 minutes, 1 hour) exist here just
// in the member and key names, so moving a limit means changing the names, the keys and the code
// that sorts streams into them together.
struct StreamAgeHistogramDiagnostics {
  int64_t LT10s = 0, LT1m = 0, LT10m = 0, LT1h = 0, GTE1h = 0;

  using R = StreamAgeHistogramDiagnostics;
  static constexpr auto kFields = std::tuple{json::Field{"lt_10s", &R::LT10s, json::OmitEmpty},
                                             json::Field{"lt_1m", &R::LT1m, json::OmitEmpty},
                                             json::Field{"lt_10m", &R::LT10m, json::OmitEmpty},
                                             json::Field{"lt_1h", &R::LT1h, json::OmitEmpty},
                                             json::Field{"gte_1h", &R::GTE1h, json::OmitEmpty}};
};

// Splits the wait-ACK timeouts by what the stream was waiting on. Local and remote fin, and the
// two drain directions, are kept apart so that a stall can be placed on one side of the stream.
struct StreamWaitACKReasonDiagnostics {
  uint64_t LocalFin = 0, RemoteFin = 0, DrainLocalToRemote = 0, DrainRemoteToLocal = 0,
           IdlePending = 0, ClosePending = 0;

  using R = StreamWaitACKReasonDiagnostics;
  static constexpr auto kFields =
      std::tuple{json::Field{"local_fin", &R::LocalFin, json::OmitEmpty},
                 json::Field{"remote_fin", &R::RemoteFin, json::OmitEmpty},
                 json::Field{"drain_local_to_remote", &R::DrainLocalToRemote, json::OmitEmpty},
                 json::Field{"drain_remote_to_local", &R::DrainRemoteToLocal, json::OmitEmpty},
                 json::Field{"idle_pending", &R::IdlePending, json::OmitEmpty},
                 json::Field{"close_pending", &R::ClosePending, json::OmitEmpty}};
};

// Timeout totals by kind, nested by value in the client record.
struct StreamTimeoutDiagnostics {
  // WaitACK is stored as its own number and not computed from WaitACKByReason. Code that counts
  // such a timeout has to raise both, or the total and its breakdown drift apart: 5 timeouts with
  // reasons 3 and 1 would leave one unexplained.
  uint64_t Connect = 0, StreamInactive = 0, WaitACK = 0;
  StreamWaitACKReasonDiagnostics WaitACKByReason;
  uint64_t Idle = 0;

  using R = StreamTimeoutDiagnostics;
  static constexpr auto kFields =
      std::tuple{json::Field{"connect", &R::Connect, json::OmitEmpty},
                 json::Field{"stream_inactive", &R::StreamInactive, json::OmitEmpty},
                 json::Field{"wait_ack", &R::WaitACK, json::OmitEmpty},
                 json::Field{"wait_ack_by_reason", &R::WaitACKByReason, json::OmitZero},
                 json::Field{"idle", &R::Idle, json::OmitEmpty}};
};

// ConnectEnabled is marked Always while the counters beside it are dropped when empty. The parent
// key tcp_fast_open is itself OmitZero, though, so a wholly default record disappears together
// with its connect_enabled. Once Mode or a counter is set, the object appears and shows
// connect_enabled even when it is false.
struct TCPFastOpenDiagnostics {
  std::string Mode;
  bool ConnectEnabled = false;
  // The handshake waits have one total and three outcomes (success, error, timeout), each stored
  // separately. Guard against a total of 0 before working out a success share.
  uint64_t ConnectAttemptsTotal = 0, HandshakeWaitsTotal = 0, HandshakeWaitSuccessTotal = 0,
           HandshakeWaitErrorTotal = 0, HandshakeWaitTimeoutTotal = 0;

  using R = TCPFastOpenDiagnostics;
  static constexpr auto kFields = std::tuple{
      json::Field{"mode", &R::Mode, json::OmitEmpty},
      json::Field{"connect_enabled", &R::ConnectEnabled, json::Always},
      json::Field{"connect_attempts_total", &R::ConnectAttemptsTotal, json::OmitEmpty},
      json::Field{"handshake_waits_total", &R::HandshakeWaitsTotal, json::OmitEmpty},
      json::Field{"handshake_wait_success_total", &R::HandshakeWaitSuccessTotal, json::OmitEmpty},
      json::Field{"handshake_wait_error_total", &R::HandshakeWaitErrorTotal, json::OmitEmpty},
      json::Field{"handshake_wait_timeout_total", &R::HandshakeWaitTimeoutTotal, json::OmitEmpty}};
};

// The tunnel client's stream pool.
struct VeltosocksClientDiagnostics {
  // Repeats the candidate and failover layout of ProxyRuntimeDiagnostics, with the same JSON keys.
  // Here the keys sit under "stream" inside the packet runtime, there under "local_proxy", so a
  // reader must use the full path and not the last key alone.
  int64_t TCPCandidates = 0, TCPPreferredCandidate = 0;
  uint64_t TCPFailoverTotal = 0;
  int64_t UDPCandidates = 0, UDPPreferredCandidate = 0;
  uint64_t UDPFailoverTotal = 0;
  // pool_enabled and pool_limit are marked Always, so a disabled pool shows up as false and 0 and
  // cannot be mistaken for a missing report. Changing either to OmitEmpty would lose that
  // difference.
  bool PoolEnabled = false;
  int64_t PoolLimit = 0, PoolIdle = 0, PoolKeepalive = 0, ActiveStreams = 0;
  // Stage names are map keys, so a new stage needs no change to this record or its table. Readers
  // should accept names they do not know.
  std::map<std::string, int64_t> ByStage;
  // In whole seconds, so 0 can stand for no active stream or for one younger than a second.
  // ActiveStreams tells the two apart.
  int64_t OldestActiveAgeSeconds = 0;
  // In spite of the key names active_age_seconds and idle_age_seconds, both values are objects
  // holding stream counts per age range, not a number of seconds.
  StreamAgeHistogramDiagnostics ActiveAgeSeconds, IdleAgeSeconds;
  StreamTimeoutDiagnostics TimeoutsTotal;
  // Unsigned running totals for the life of pooled streams. Reuse, failed reuse and release are
  // counted apart from opening and closing, so one stream can add to several of them and their sum
  // is not a number of streams.
  uint64_t OpenedTotal = 0, ReusedTotal = 0, ReuseFailedTotal = 0, ReleasedTotal = 0,
           ClosedTotal = 0, EvictedTotal = 0, IdleExpiredTotal = 0;
  TCPFastOpenDiagnostics TCPFastOpen;

  using R = VeltosocksClientDiagnostics;
  static constexpr auto kFields = std::tuple{
      json::Field{"tcp_candidates", &R::TCPCandidates, json::OmitEmpty},
      json::Field{"tcp_preferred_candidate", &R::TCPPreferredCandidate, json::OmitEmpty},
      json::Field{"tcp_failover_total", &R::TCPFailoverTotal, json::OmitEmpty},
      json::Field{"udp_candidates", &R::UDPCandidates, json::OmitEmpty},
      json::Field{"udp_preferred_candidate", &R::UDPPreferredCandidate, json::OmitEmpty},
      json::Field{"udp_failover_total", &R::UDPFailoverTotal, json::OmitEmpty},
      json::Field{"pool_enabled", &R::PoolEnabled, json::Always},
      json::Field{"pool_limit", &R::PoolLimit, json::Always},
      json::Field{"pool_idle", &R::PoolIdle, json::OmitEmpty},
      json::Field{"pool_keepalive", &R::PoolKeepalive, json::OmitEmpty},
      json::Field{"active_streams", &R::ActiveStreams, json::OmitEmpty},
      json::Field{"by_stage", &R::ByStage, json::OmitEmpty},
      json::Field{"oldest_active_age_seconds", &R::OldestActiveAgeSeconds, json::OmitEmpty},
      json::Field{"active_age_seconds", &R::ActiveAgeSeconds, json::OmitZero},
      json::Field{"idle_age_seconds", &R::IdleAgeSeconds, json::OmitZero},
      json::Field{"timeouts_total", &R::TimeoutsTotal, json::OmitZero},
      json::Field{"opened_total", &R::OpenedTotal, json::OmitEmpty},
      json::Field{"reused_total", &R::ReusedTotal, json::OmitEmpty},
      json::Field{"reuse_failed_total", &R::ReuseFailedTotal, json::OmitEmpty},
      json::Field{"released_total", &R::ReleasedTotal, json::OmitEmpty},
      json::Field{"closed_total", &R::ClosedTotal, json::OmitEmpty},
      json::Field{"evicted_total", &R::EvictedTotal, json::OmitEmpty},
      json::Field{"idle_expired_total", &R::IdleExpiredTotal, json::OmitEmpty},
      json::Field{"tcp_fast_open", &R::TCPFastOpen, json::OmitZero}};
};

// Gathers the parts of this runtime. UDP is held by value and is present from the start; network
// errors, DNS, split and stream are optionals that have to be tested before use, since
// dereferencing an empty one is undefined behaviour.
struct VeltoVPNRuntimeDiagnostics {
  uint64_t EchoQueueFullDrops = 0;
  std::optional<NetworkErrorDiagnostics> NetworkErrors;
  int64_t DirectTCP = 0;
  UDPFlowDiagnostics UDP;
  std::optional<DNSRouterRuntimeDiagnostics> DNS;
  std::optional<SplitRuntimeDiagnostics> Split;
  std::optional<VeltosocksClientDiagnostics> Stream;

  using R = VeltoVPNRuntimeDiagnostics;
  static constexpr auto kFields =
      std::tuple{json::Field{"echo_queue_full_drops", &R::EchoQueueFullDrops, json::OmitZero},
                 json::Field{"network_errors", &R::NetworkErrors, json::OmitEmpty},
                 json::Field{"direct_tcp", &R::DirectTCP, json::OmitEmpty},
                 json::Field{"udp", &R::UDP, json::OmitZero},
                 json::Field{"dns", &R::DNS, json::OmitEmpty},
                 json::Field{"split", &R::Split, json::OmitEmpty},
                 json::Field{"stream", &R::Stream, json::OmitEmpty}};
};

// Kind is plain text and is not tied to the three optionals: nothing here stops Kind from naming
// one runtime while another member is filled, or two from being filled at once. Code that builds
// the record sets both together, and code that reads it tests the optional itself.
struct PacketRuntimeDiagnostics {
  std::string Kind;
  std::optional<Tun2SocksRuntimeDiagnostics> Tun2Socks;
  std::optional<VeltoVPNRuntimeDiagnostics> VeltoVPN;
  std::optional<WireGuardRuntimeDiagnostics> WireGuard;

  using R = PacketRuntimeDiagnostics;
  static constexpr auto kFields =
      std::tuple{json::Field{"kind", &R::Kind, json::OmitEmpty},
                 json::Field{"tun2socks", &R::Tun2Socks, json::OmitEmpty},
                 json::Field{"veltovpn", &R::VeltoVPN, json::OmitEmpty},
                 json::Field{"wireguard", &R::WireGuard, json::OmitEmpty}};
};

// Status key "runtime_diagnostics".
struct RuntimeDiagnosticsStatus {
  // By value, so process figures can be read without a test, while LocalProxy and Packet must be
  // checked first.
  RuntimeProcessDiagnostics Process;
  std::optional<ProxyRuntimeDiagnostics> LocalProxy;
  std::optional<PacketRuntimeDiagnostics> Packet;

  std::string Summary() const;

  using R = RuntimeDiagnosticsStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"process", &R::Process, json::OmitZero},
                 json::Field{"local_proxy", &R::LocalProxy, json::OmitEmpty},
                 json::Field{"packet", &R::Packet, json::OmitEmpty}};
};

// Status key "control_plane_dns": the resolver of the backend's host names.
struct ControlPlaneDNSStatus {
  // Describe the latest lookup as a group, so they should be replaced together: a new resolver
  // next to an old protocol or tier would describe a lookup that never took place.
  std::string LastTier, LastResolver, LastProtocol, LastBootstrap, SystemDetectedSource;
  Time LastLookupAt;
  // False is also the starting value, and a false flag is not written, so it does not by itself
  // show that a lookup missed the cache. LastLookupAt tells whether there was a lookup.
  bool HealthCacheHit = false;
  std::string LastError;

  std::string Summary() const;

  using R = ControlPlaneDNSStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"last_tier", &R::LastTier, json::OmitEmpty},
                 json::Field{"last_resolver", &R::LastResolver, json::OmitEmpty},
                 json::Field{"last_protocol", &R::LastProtocol, json::OmitEmpty},
                 json::Field{"last_bootstrap", &R::LastBootstrap, json::OmitEmpty},
                 json::Field{"system_detected_source", &R::SystemDetectedSource, json::OmitEmpty},
                 json::Field{"last_lookup_at", &R::LastLookupAt, json::OmitEmpty},
                 json::Field{"health_cache_hit", &R::HealthCacheHit, json::OmitEmpty},
                 json::Field{"last_error", &R::LastError, json::OmitEmpty}};
};

// Status key "control_plane_helper"; absent on platforms without such a helper.
struct ControlPlaneHelperStatus {
  std::string Platform;
  // No initializer here, unlike the numbers below, so the starting value is decided by the type
  // itself.
  ControlPlaneHelperState State;
  std::string SocketPath;
  // 0 is the default and stands for no known process. Test for it before using the number: on
  // POSIX systems, kill with PID 0 signals the caller's whole process group.
  int64_t PID = 0;
  uint64_t RestartCount = 0;
  Time LastStartedAt, LastExitedAt, LastRepairAt;
  // Three separate texts, so a failed repair does not overwrite the reason for the last exit or
  // the general error.
  std::string LastRepairError, LastExitReason, LastError;

  std::string Summary() const;

  using R = ControlPlaneHelperStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"platform", &R::Platform, json::OmitEmpty},
                 json::Field{"state", &R::State, json::OmitEmpty},
                 json::Field{"socket_path", &R::SocketPath, json::OmitEmpty},
                 json::Field{"pid", &R::PID, json::OmitEmpty},
                 json::Field{"restart_count", &R::RestartCount, json::OmitEmpty},
                 json::Field{"last_started_at", &R::LastStartedAt, json::OmitEmpty},
                 json::Field{"last_exited_at", &R::LastExitedAt, json::OmitEmpty},
                 json::Field{"last_repair_at", &R::LastRepairAt, json::OmitEmpty},
                 json::Field{"last_repair_error", &R::LastRepairError, json::OmitEmpty},
                 json::Field{"last_exit_reason", &R::LastExitReason, json::OmitEmpty},
                 json::Field{"last_error", &R::LastError, json::OmitEmpty}};
};

// The IPv6 automatic-DNS switches of a link: DNS from DHCPv6, and servers from router
// advertisements. Both keys always written.
struct WindowsIPv6AutoDNSState {
  // False is a setting to put back, not a lack of information, which is why neither key may be
  // dropped. "Unknown" is expressed one level up, by leaving the optional in DNSLockdownLinkState
  // empty.
  bool DHCP = false;
  bool RABasedDNS = false;

  // Needed by the defaulted comparison of DNSLockdownLinkState, which compares the optional
  // holding this record.
  friend bool operator==(const WindowsIPv6AutoDNSState&, const WindowsIPv6AutoDNSState&) = default;
  using R = WindowsIPv6AutoDNSState;
  static constexpr auto kFields =
      std::tuple{json::Field{"dhcp", &R::DHCP, json::Always},
                 json::Field{"ra_based_dns", &R::RABasedDNS, json::Always}};
};

// The DNS settings of one network link as the DNS lock-down recorded them: the original to put
// back, or the value observed after it wrote its own. Its identity is Layer, one NUL byte, then
// Name. Owner "velto" marks settings this program put in place.
struct DNSLockdownLinkState {
  // For layer "windows_dns_client" and name "Ethernet" the identity is 18 + 1 + 8 = 27 bytes.
  // Without the NUL, layer "ab" with name "c" and layer "a" with name "bc" would both give "abc".
  // Keep the identity in a std::string with its length, because C string functions stop at the NUL
  // and would see just the layer.
  std::string Name;
  std::string Layer;  // the mechanism that holds the link's DNS ("windows_dns_client", ...)
  std::string Owner;
  bool WasPrimary = false;
  std::vector<std::string> Servers;
  std::vector<std::string> SearchDomains;
  std::vector<std::string> RoutingDomains;
  // An empty optional differs from one holding false and false: the first records nothing about
  // the switches, the second records both as off. They also compare as unequal.
  std::optional<WindowsIPv6AutoDNSState> WindowsIPv6AutoDNS;
  std::vector<std::string> WindowsDNSFamilies;  // "ipv4", "ipv6"
  // As with WasPrimary and Automatic, false is not written, so a missing key has to be read as
  // false.
  bool ObserveOnly = false;
  std::string RawConfig;
  bool Automatic = false;

  // Compares every member, so Owner, WasPrimary and RawConfig count as much as the servers. List
  // order counts too: servers A, B differ from B, A, and families "ipv4", "ipv6" differ from the
  // reverse. To ask whether two records concern the same link, compare Layer and Name instead. A
  // new member joins this comparison by itself but not kFields, and without an entry there it
  // could differ after a trip through JSON.
  friend bool operator==(const DNSLockdownLinkState&, const DNSLockdownLinkState&) = default;
  using R = DNSLockdownLinkState;
  static constexpr auto kFields =
      std::tuple{json::Field{"name", &R::Name, json::OmitEmpty},
                 json::Field{"layer", &R::Layer, json::OmitEmpty},
                 json::Field{"owner", &R::Owner, json::OmitEmpty},
                 json::Field{"was_primary", &R::WasPrimary, json::OmitEmpty},
                 json::Field{"servers", &R::Servers, json::OmitEmpty},
                 json::Field{"search_domains", &R::SearchDomains, json::OmitEmpty},
                 json::Field{"routing_domains", &R::RoutingDomains, json::OmitEmpty},
                 json::Field{"windows_ipv6_auto_dns", &R::WindowsIPv6AutoDNS, json::OmitEmpty},
                 json::Field{"windows_dns_families", &R::WindowsDNSFamilies, json::OmitEmpty},
                 json::Field{"observe_only", &R::ObserveOnly, json::OmitEmpty},
                 json::Field{"raw_config", &R::RawConfig, json::OmitEmpty},
                 json::Field{"automatic", &R::Automatic, json::OmitEmpty}};
};

// Status key "dns_lockdown".
struct DNSLockdownStatus {
  // The overall state, resolver, guard and each address family are separate values that nothing
  // here reconciles. Whoever updates one must see that the others still agree with it.
  DNSLockdownState State;
  DNSLockdownResolverState Resolver;
  DNSLockdownGuardState Guard;
  // One type for both families, but two values, so IPv4 and IPv6 can be reported in different
  // conditions.
  DNSLockdownFamilyState IPv4, IPv6;
  std::string Message;

  std::string Summary() const;

  using R = DNSLockdownStatus;
  static constexpr auto kFields = std::tuple{json::Field{"state", &R::State, json::OmitEmpty},
                                             json::Field{"resolver", &R::Resolver, json::OmitEmpty},
                                             json::Field{"guard", &R::Guard, json::OmitEmpty},
                                             json::Field{"ipv4", &R::IPv4, json::OmitEmpty},
                                             json::Field{"ipv6", &R::IPv6, json::OmitEmpty},
                                             json::Field{"message", &R::Message, json::OmitEmpty}};
};

struct SplitRulesStatus {
  std::string Dir, CustomProxyFile, CustomDirectFile, CustomBlockFile;
  // Builtin and EmptyZones are lists of names, while BuiltinRules below is a number of rules. The
  // length of Builtin is therefore not a substitute for BuiltinRules.
  std::vector<std::string> Builtin, EmptyZones;
  int64_t CustomRules = 0, BuiltinRules = 0, HardBlockRules = 0, SoftBlockRules = 0;

  using R = SplitRulesStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"dir", &R::Dir, json::OmitEmpty},
                 json::Field{"custom_proxy_file", &R::CustomProxyFile, json::OmitEmpty},
                 json::Field{"custom_direct_file", &R::CustomDirectFile, json::OmitEmpty},
                 json::Field{"custom_block_file", &R::CustomBlockFile, json::OmitEmpty},
                 json::Field{"builtin", &R::Builtin, json::OmitEmpty},
                 json::Field{"empty_zones", &R::EmptyZones, json::OmitEmpty},
                 json::Field{"custom_rules", &R::CustomRules, json::OmitEmpty},
                 json::Field{"builtin_rules", &R::BuiltinRules, json::OmitEmpty},
                 json::Field{"hard_block_rules", &R::HardBlockRules, json::OmitEmpty},
                 json::Field{"soft_block_rules", &R::SoftBlockRules, json::OmitEmpty}};
};

// Sizes and counts of the route hints, held by value in SplitPolicyStatus. DomainEntries is stored
// beside Entries and is not derived from it.
struct SplitRouteHintStatus {
  int64_t Entries = 0, DomainEntries = 0, AmbiguousCount = 0, OverflowCount = 0;

  using R = SplitRouteHintStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"entries", &R::Entries, json::OmitEmpty},
                 json::Field{"domain_entries", &R::DomainEntries, json::OmitEmpty},
                 json::Field{"ambiguous_count", &R::AmbiguousCount, json::OmitEmpty},
                 json::Field{"overflow_count", &R::OverflowCount, json::OmitEmpty}};
};

struct SplitFakeIPStatus {
  std::string Persistence, PersistenceError;
  int64_t RecoveredEntries = 0;
  Time RecoveryUntil;
  // Marked Always, so whenever the fake_ip object is written it states whether the feature is on.
  // A missing fake_ip object means that no such state was supplied, which is not the same as
  // enabled being false.
  bool Enabled = false;
  std::string Source, V4Pool, V6Pool;
  // Capacity defaults to 0, so check it before dividing Entries by it for a fill level: 300 of
  // 1000 is 30 percent, but 0 of 0 has no answer.
  int64_t Entries = 0, Questions = 0, Capacity = 0;
  // Three different results of running short: an entry evicted, the pool exhausted, and a fallback
  // for capacity. They are separate totals so that normal turnover is not mistaken for failure.
  uint64_t EvictedCount = 0, ExhaustedCount = 0, CapacityFallbackCount = 0;
  int64_t PinnedEntries = 0;
  uint64_t ResolutionRefreshCount = 0, ResolutionRefreshFailedCount = 0, CacheHitCount = 0,
           ProjectedCount = 0, FilterHitCount = 0, DNSSECSkipCount = 0, MissingPoolCount = 0;

  using R = SplitFakeIPStatus;
  static constexpr auto kFields = std::tuple{
      json::Field{"persistence", &R::Persistence, json::OmitEmpty},
      json::Field{"persistence_error", &R::PersistenceError, json::OmitEmpty},
      json::Field{"recovered_entries", &R::RecoveredEntries, json::OmitZero},
      json::Field{"recovery_until", &R::RecoveryUntil, json::OmitZero},
      json::Field{"enabled", &R::Enabled, json::Always},
      json::Field{"source", &R::Source, json::OmitEmpty},
      json::Field{"v4_pool", &R::V4Pool, json::OmitEmpty},
      json::Field{"v6_pool", &R::V6Pool, json::OmitEmpty},
      json::Field{"entries", &R::Entries, json::OmitEmpty},
      json::Field{"questions", &R::Questions, json::OmitEmpty},
      json::Field{"capacity", &R::Capacity, json::OmitEmpty},
      json::Field{"evicted_count", &R::EvictedCount, json::OmitEmpty},
      json::Field{"exhausted_count", &R::ExhaustedCount, json::OmitZero},
      json::Field{"capacity_fallback_count", &R::CapacityFallbackCount, json::OmitZero},
      json::Field{"pinned_entries", &R::PinnedEntries, json::OmitZero},
      json::Field{"resolution_refresh_count", &R::ResolutionRefreshCount, json::OmitZero},
      json::Field{"resolution_refresh_failed_count", &R::ResolutionRefreshFailedCount,
                  json::OmitZero},
      json::Field{"cache_hit_count", &R::CacheHitCount, json::OmitEmpty},
      json::Field{"projected_count", &R::ProjectedCount, json::OmitEmpty},
      json::Field{"filter_hit_count", &R::FilterHitCount, json::OmitEmpty},
      json::Field{"dnssec_skip_count", &R::DNSSECSkipCount, json::OmitEmpty},
      json::Field{"missing_pool_count", &R::MissingPoolCount, json::OmitEmpty}};
};

// Status key "split_policy": the split policy of the veltovpn runtime.
struct SplitPolicyStatus {
  // Enabled is dropped from the JSON when false, unlike the enabled key of the nested fake_ip
  // object. A reader of split_policy has to take a missing key as false.
  bool Enabled = false;
  std::string Policy, Region, SourceRegion;
  SplitRoute DefaultRoute;
  std::vector<std::string> DirectRegions, ProxyRegions;
  bool GFWList = false;
  SplitRoute LANRouting;
  // A flag, whereas CustomRules inside Rules is a count. Both use the key custom_rules, so the
  // JSON has a boolean at split_policy.custom_rules and a number at
  // split_policy.rules.custom_rules.
  bool CustomRules = false;
  std::string ShortCommand, FullCommand, DNSPolicy;
  bool AutoCNDefault = false;
  // LocalDNSSource says where this list came from, so replace the two together.
  std::vector<std::string> LocalDNS;
  std::string LocalDNSSource;
  // Rules and RouteHints are held by value and are always there to read in C++, while FakeIP needs
  // a test first. Their table entries use OmitEmpty, where the nested records of the stream pool
  // use OmitZero, so check what each option does to a struct before swapping them.
  SplitRulesStatus Rules;
  SplitRouteHintStatus RouteHints;
  std::optional<SplitFakeIPStatus> FakeIP;

  std::string Summary() const;

  using R = SplitPolicyStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"enabled", &R::Enabled, json::OmitEmpty},
                 json::Field{"policy", &R::Policy, json::OmitEmpty},
                 json::Field{"region", &R::Region, json::OmitEmpty},
                 json::Field{"source_region", &R::SourceRegion, json::OmitEmpty},
                 json::Field{"default_route", &R::DefaultRoute, json::OmitEmpty},
                 json::Field{"direct_regions", &R::DirectRegions, json::OmitEmpty},
                 json::Field{"proxy_regions", &R::ProxyRegions, json::OmitEmpty},
                 json::Field{"gfwlist", &R::GFWList, json::OmitEmpty},
                 json::Field{"lan_routing", &R::LANRouting, json::OmitEmpty},
                 json::Field{"custom_rules", &R::CustomRules, json::OmitEmpty},
                 json::Field{"short_command", &R::ShortCommand, json::OmitEmpty},
                 json::Field{"full_command", &R::FullCommand, json::OmitEmpty},
                 json::Field{"dns_policy", &R::DNSPolicy, json::OmitEmpty},
                 json::Field{"auto_cn_default", &R::AutoCNDefault, json::OmitEmpty},
                 json::Field{"local_dns", &R::LocalDNS, json::OmitEmpty},
                 json::Field{"local_dns_source", &R::LocalDNSSource, json::OmitEmpty},
                 json::Field{"rules", &R::Rules, json::OmitEmpty},
                 json::Field{"route_hints", &R::RouteHints, json::OmitEmpty},
                 json::Field{"fake_ip", &R::FakeIP, json::OmitEmpty}};
};

// Status key "network_config": the network configuration the packet controller applied.
struct NetworkConfigStatus {
  bool Active = false;
  std::string Interface;
  // 0 means that no MTU was recorded; it is not a usable link value.
  int64_t MTU = 0;
  std::vector<std::string> Addresses;
  std::string PrimaryInterface;
  // PrimaryFamilies is written as primary_route_families, so a search for the key derived from the
  // member name finds nothing. RouteMissing and ScopedRouteMissing are separate lists beside
  // Routes and ScopedRoutes, and a non-empty one is the sign to look for that the applied routes
  // are incomplete.
  std::vector<std::string> PrimaryFamilies, PrimaryRoutes, Routes, RouteMissing, ScopedRoutes,
      ScopedRouteMissing, BypassRoutes, ResolvedEndpoints, DNSServers, DNSSearchDomains,
      DNSMatchDomains;
  std::string DNSPath;
  // Separate from Active, so the link can be reported as configured while its DNS part is not.
  bool DNSActive = false;
  std::vector<std::string> DNSTargets;
  std::string SnapshotPath;
  // Numbers of undo steps, not the steps themselves, so this record cannot be used to undo the
  // configuration. Bypass and DNS steps have their own counts, and the record does not say whether
  // RevertCommands includes them.
  int64_t RevertCommands = 0, BypassReverts = 0, DNSReverts = 0;

  using R = NetworkConfigStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"active", &R::Active, json::OmitEmpty},
                 json::Field{"interface", &R::Interface, json::OmitEmpty},
                 json::Field{"mtu", &R::MTU, json::OmitEmpty},
                 json::Field{"addresses", &R::Addresses, json::OmitEmpty},
                 json::Field{"primary_interface", &R::PrimaryInterface, json::OmitEmpty},
                 json::Field{"primary_route_families", &R::PrimaryFamilies, json::OmitEmpty},
                 json::Field{"primary_routes", &R::PrimaryRoutes, json::OmitEmpty},
                 json::Field{"routes", &R::Routes, json::OmitEmpty},
                 json::Field{"route_missing", &R::RouteMissing, json::OmitEmpty},
                 json::Field{"scoped_routes", &R::ScopedRoutes, json::OmitEmpty},
                 json::Field{"scoped_route_missing", &R::ScopedRouteMissing, json::OmitEmpty},
                 json::Field{"bypass_routes", &R::BypassRoutes, json::OmitEmpty},
                 json::Field{"resolved_endpoints", &R::ResolvedEndpoints, json::OmitEmpty},
                 json::Field{"dns_servers", &R::DNSServers, json::OmitEmpty},
                 json::Field{"dns_search_domains", &R::DNSSearchDomains, json::OmitEmpty},
                 json::Field{"dns_match_domains", &R::DNSMatchDomains, json::OmitEmpty},
                 json::Field{"dns_path", &R::DNSPath, json::OmitEmpty},
                 json::Field{"dns_active", &R::DNSActive, json::OmitEmpty},
                 json::Field{"dns_targets", &R::DNSTargets, json::OmitEmpty},
                 json::Field{"snapshot_path", &R::SnapshotPath, json::OmitEmpty},
                 json::Field{"revert_commands", &R::RevertCommands, json::OmitEmpty},
                 json::Field{"bypass_reverts", &R::BypassReverts, json::OmitEmpty},
                 json::Field{"dns_reverts", &R::DNSReverts, json::OmitEmpty}};
};

}  // namespace velto::state
