// The veltosocks configuration file as the server and the client share it: the lenient first pass
// of the file loader. It reads the shared keys, type-checks the ones the client does not use (a
// value of the wrong JSON type fails the load all the same, so a file the server would refuse is
// refused here too) and accepts the lenient forms of "server_port", "dns_server", "forbidden_ip"
// and "auth_hmac_key".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velto::connectconfig {

// The nested "v36" object of the configuration file. The values are decoded for their types, but
// loadVeltosocksLocalConfigData copies none of them into the endpoint: the client's receive budget
// comes from the separate top-level key "v36_recv_budget", not from RecvBudget here.
struct V36Options {
  // Zero is also the initial value, so after a load an explicit 0 and a missing key look the same.
  int64_t AuthScopePort = 0, PastSeconds = 0, FutureSeconds = 0, ReplayLeaseSeconds = 0,
          ReplayCapacity = 0, Pending = 0, MaxPendingTCP = 0, MaxPendingTCPPerPrefix = 0,
          MaxPendingTCPBytes = 0, HandshakeRate = 0, PrefixRate = 0, SubjectRate = 0,
          MaxAssociations = 0, SubjectAssociations = 0, MaxFlows = 0, MaxFDs = 0, SubjectFDs = 0,
          SubjectFlows = 0, MaxQueuedBytes = 0, MaxAnonymousAssociations = 0, HandshakeSeconds = 0,
          MaxPaths = 0, RecvBudget = 0, PathSeconds = 0;
  uint32_t AnonymousUID = 0;
  // Sixteen bits hold at most 65535 seconds, a little over 18 hours, unlike the 64-bit second
  // counts above.
  uint16_t FlowIdleSeconds = 0, AssociationIdleSeconds = 0;
  std::string ReplayDirectory, PreviousPublicKey, PreviousSecretKey;

  using R = V36Options;
  // Ties the JSON key names to the members. The strings are the file format, so changing one stops
  // existing files from setting that member, while a C++ member can be renamed freely if its
  // pointer here follows. A new member needs an entry here as well, or the decoder has no way to
  // reach it.
  static constexpr auto kFields =
      std::tuple{json::Field{"auth_scope_port", &R::AuthScopePort},
                 json::Field{"past_seconds", &R::PastSeconds},
                 json::Field{"future_seconds", &R::FutureSeconds},
                 json::Field{"replay_lease_seconds", &R::ReplayLeaseSeconds},
                 json::Field{"replay_capacity", &R::ReplayCapacity},
                 json::Field{"pending", &R::Pending},
                 json::Field{"max_pending_tcp", &R::MaxPendingTCP},
                 json::Field{"max_pending_tcp_per_prefix", &R::MaxPendingTCPPerPrefix},
                 json::Field{"max_pending_tcp_bytes", &R::MaxPendingTCPBytes},
                 json::Field{"handshake_rate", &R::HandshakeRate},
                 json::Field{"prefix_rate", &R::PrefixRate},
                 json::Field{"subject_rate", &R::SubjectRate},
                 json::Field{"max_associations", &R::MaxAssociations},
                 json::Field{"subject_associations", &R::SubjectAssociations},
                 json::Field{"max_flows", &R::MaxFlows},
                 json::Field{"max_fds", &R::MaxFDs},
                 json::Field{"subject_fds", &R::SubjectFDs},
                 json::Field{"subject_flows", &R::SubjectFlows},
                 json::Field{"max_queued_bytes", &R::MaxQueuedBytes},
                 json::Field{"max_anonymous_associations", &R::MaxAnonymousAssociations},
                 json::Field{"handshake_seconds", &R::HandshakeSeconds},
                 json::Field{"max_paths", &R::MaxPaths},
                 json::Field{"recv_budget", &R::RecvBudget},
                 json::Field{"path_seconds", &R::PathSeconds},
                 json::Field{"anonymous_uid", &R::AnonymousUID},
                 json::Field{"flow_idle_seconds", &R::FlowIdleSeconds},
                 json::Field{"association_idle_seconds", &R::AssociationIdleSeconds},
                 json::Field{"replay_directory", &R::ReplayDirectory},
                 json::Field{"previous_public_key", &R::PreviousPublicKey},
                 json::Field{"previous_secret_key", &R::PreviousSecretKey}};
};

// Plain data, meant to be default-constructed, filled by one LoadBytes call and then read. If
// LoadBytes fails, the record should be dropped, since ServerPorts and ForbiddenIPSet are written
// only after the decode has succeeded. Those two members have no entry in kFields; the others are
// filled through it.
struct Options {
  // What the client uses.
  std::string Server;
  // For "server_port": [8388, 8389] this is 8388, and it is the only port
  // loadVeltosocksLocalConfigData hands on. It stays 0 if the key is absent.
  int64_t ServerPort = 0;  // the first of ServerPorts
  // File order and repeats are kept, and the numbers are not checked as ports. After a successful
  // load it is empty only when the file gave no "server_port"; an empty array in the file is an
  // error instead.
  std::vector<int64_t> ServerPorts;
  // Kept as the text from the file; BuildEndpoint decodes it as hex, so a malformed key passes
  // LoadBytes and fails later.
  std::string PublicKey;
  // Copied to the endpoint, and for version 35 also an input to the derivation of the UDP session
  // key.
  std::string Method;
  // 0, the value for a missing key, is turned into 36 by resolveVeltosocksVersion; values other
  // than 0, 35 and 36 are refused there, not during the load.
  int64_t SSVersion = 0;
  // Whole seconds; BuildEndpoint replaces 0 or a negative number with 60.
  int64_t UDPTimeout = 0;
  // Whole seconds; BuildEndpoint replaces 0 or a negative number with 10.
  int64_t TCPConnectTimeout = 0;

  // Read and type-checked only.
  int64_t LegacyTCPReplayCapacity = 0, Timeout = 0, TCPStreamInactiveTimeout = 0,
          TCPWaitACKTimeout = 0, TCPIdleTimeout = 0, TCPRecvBufChunkMax = 0, TCPReuseIdleLimit = 0,
          TCPReuseIdleBurst = 0, TCPReuseIdleBurstTimeout = 0, TCPReuseIdleHalflife = 0,
          TCPReuseIdleJitter = 0, TCPReuseIdleKeepaliveCap = 0, TCPReuseStatsInterval = 0,
          VersionLimit = 0, TunnelRemotePort = 0, TunnelPort = 0, UDPRecvDrainMax = 0,
          UDPMaxClients = 0, UDPResolvePendingMaxHosts = 0, UDPResolvePendingMaxBytes = 0,
          UDPResolvePendingMaxBytesPerHost = 0, UDPResolvePendingMaxPackets = 0,
          UDPResolvePendingMaxPacketsPerHost = 0, GracefulTimeout = 0, Workers = 0;
  // Floating point, so that a file may give fractions such as 0.5 for these keys.
  double TCPSessionSweepInterval = 0, TCPPeriodicWarnMS = 0, TCPPeriodicWarnInterval = 0,
         TCPReuseIdlePingInterval = 0, UDPBenchInterval = 0, UDPDNSClientTimeout = 0,
         UDPResolvePendingTimeout = 0;
  bool TCPReuseStats = false, TCPOnly = false, UDPOnly = false, FastOpen = false,
       PreferIPv6 = false, TunnelDNS = false, AllowPrivateIP = false, ReusePort = false;
  // SecretKey is not needed by the client; loadVeltosocksLocalConfigData wipes it once
  // BuildEndpoint has returned.
  std::string PIDFile, SecretKey, BindRemote, TunnelRemote, IOBackend;
  // Empty for a missing key, for null, for false and for the text "false" in any letter case, so a
  // reader cannot tell these apart. Wiped together with SecretKey.
  std::string AuthHMACKey;
  // Trimmed, non-empty pieces in file order. Repeats are kept and the text is not checked as an
  // address at this stage.
  std::vector<std::string> DNSServer;
  std::vector<std::string> ForbiddenIP;
  // Separates a missing key from "forbidden_ip": [] or null: ForbiddenIP is empty in all three
  // cases, but this is false only in the first.
  bool ForbiddenIPSet = false;  // "forbidden_ip" was present
  // Keeps its initial values when the file has no "v36" object.
  V36Options V36;

  // Fills the record from a configuration file's bytes.
  Status LoadBytes(std::string_view data);

  using R = Options;
  // The decoder sees the object after LoadBytes has rewritten it, so the member types match the
  // plain forms: one integer for "server_port", string arrays for "dns_server" and "forbidden_ip",
  // a string for "auth_hmac_key". Decoding a raw file straight through this table would lose the
  // lenient forms.
  static constexpr auto kFields = std::tuple{
      json::Field{"server", &R::Server},
      json::Field{"server_port", &R::ServerPort},
      json::Field{"public_key", &R::PublicKey},
      json::Field{"method", &R::Method},
      json::Field{"ss_version", &R::SSVersion},
      json::Field{"udp_timeout", &R::UDPTimeout},
      json::Field{"tcp_connect_timeout", &R::TCPConnectTimeout},
      json::Field{"legacy_tcp_replay_capacity", &R::LegacyTCPReplayCapacity},
      json::Field{"timeout", &R::Timeout},
      json::Field{"tcp_stream_inactive_timeout", &R::TCPStreamInactiveTimeout},
      json::Field{"tcp_wait_ack_timeout", &R::TCPWaitACKTimeout},
      json::Field{"tcp_idle_timeout", &R::TCPIdleTimeout},
      json::Field{"tcp_recv_buf_chunk_max", &R::TCPRecvBufChunkMax},
      json::Field{"tcp_reuse_idle_limit", &R::TCPReuseIdleLimit},
      json::Field{"tcp_reuse_idle_burst", &R::TCPReuseIdleBurst},
      json::Field{"tcp_reuse_idle_burst_timeout", &R::TCPReuseIdleBurstTimeout},
      json::Field{"tcp_reuse_idle_halflife", &R::TCPReuseIdleHalflife},
      json::Field{"tcp_reuse_idle_jitter", &R::TCPReuseIdleJitter},
      json::Field{"tcp_reuse_idle_keepalive_cap", &R::TCPReuseIdleKeepaliveCap},
      json::Field{"tcp_reuse_stats_interval", &R::TCPReuseStatsInterval},
      json::Field{"version_limit", &R::VersionLimit},
      json::Field{"tunnel_remote_port", &R::TunnelRemotePort},
      json::Field{"tunnel_port", &R::TunnelPort},
      json::Field{"udp_recv_drain_max", &R::UDPRecvDrainMax},
      json::Field{"udp_max_clients", &R::UDPMaxClients},
      json::Field{"udp_resolve_pending_max_hosts", &R::UDPResolvePendingMaxHosts},
      json::Field{"udp_resolve_pending_max_bytes", &R::UDPResolvePendingMaxBytes},
      json::Field{"udp_resolve_pending_max_bytes_per_host", &R::UDPResolvePendingMaxBytesPerHost},
      json::Field{"udp_resolve_pending_max_packets", &R::UDPResolvePendingMaxPackets},
      json::Field{"udp_resolve_pending_max_packets_per_host",
                  &R::UDPResolvePendingMaxPacketsPerHost},
      json::Field{"graceful_timeout", &R::GracefulTimeout},
      json::Field{"workers", &R::Workers},
      json::Field{"tcp_session_sweep_interval", &R::TCPSessionSweepInterval},
      json::Field{"tcp_periodic_warn_ms", &R::TCPPeriodicWarnMS},
      json::Field{"tcp_periodic_warn_interval", &R::TCPPeriodicWarnInterval},
      json::Field{"tcp_reuse_idle_ping_interval", &R::TCPReuseIdlePingInterval},
      json::Field{"udp_bench_interval", &R::UDPBenchInterval},
      json::Field{"udp_dns_client_timeout", &R::UDPDNSClientTimeout},
      json::Field{"udp_resolve_pending_timeout", &R::UDPResolvePendingTimeout},
      json::Field{"tcp_reuse_stats", &R::TCPReuseStats},
      json::Field{"tcp_only", &R::TCPOnly},
      json::Field{"udp_only", &R::UDPOnly},
      json::Field{"fast_open", &R::FastOpen},
      json::Field{"prefer_ipv6", &R::PreferIPv6},
      json::Field{"tunnel_dns", &R::TunnelDNS},
      json::Field{"allow_private_ip", &R::AllowPrivateIP},
      json::Field{"reuse_port", &R::ReusePort},
      json::Field{"pid_file", &R::PIDFile},
      json::Field{"secret_key", &R::SecretKey},
      json::Field{"bind_remote", &R::BindRemote},
      json::Field{"tunnel_remote", &R::TunnelRemote},
      json::Field{"io_backend", &R::IOBackend},
      json::Field{"auth_hmac_key", &R::AuthHMACKey},
      json::Field{"dns_server", &R::DNSServer},
      json::Field{"forbidden_ip", &R::ForbiddenIP},
      json::Field{"v36", &R::V36}};
};

}  // namespace velto::connectconfig
