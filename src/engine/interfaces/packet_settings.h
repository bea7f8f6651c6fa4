// The settings of one packet runtime (a veltovpn or WireGuard tunnel) as the control service
// fills it and the packet controller starts it: the top record, the veltovpn and WireGuard
// records and the veltovpn record's parts.
//
// Values: every record is a plain value; copies are deep except FakeIPOwner, which names the
// daemon-wide owner the control service holds for as long as any runtime may use it, and
// Recovery, the packet controller's coordinator, which outlives every runtime's settings it is set in.
//
// File form: every record carries its JSON keys here ("backend" and "kind" always written, every
// other key left out when empty or zero; the in-memory fields have none). Secrets are
// RedactedString and RedactedBytes, whose every textual form (JSON, Sprintf with any verb) is
// "[REDACTED]", so written settings hold none in the clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "engine/interfaces/split_profile.h"

namespace velto::fakeip {
class Owner;
}  // namespace velto::fakeip

namespace velto::packet {

// What a controller of a backend this build cannot run answers, and what callers that only
// prepare a runtime tolerate.
inline const Error ErrControllerNotImplemented =
    Error::Sentinel("packet runtime controller is not implemented yet");

class RecoveryCoordinator;

// A secret text: its value is for the engine only; every textual form of a non-empty one is
// "[REDACTED]", of an empty one nothing.
class RedactedString {
 public:
  RedactedString() = default;
  RedactedString(std::string v) : v_(std::move(v)) {}  // NOLINT: a secret is a text
  RedactedString(const char* v) : v_(v) {}             // NOLINT
  const std::string& value() const { return v_; }
  bool empty() const { return v_.empty(); }
  std::string_view Formatted() const { return v_.empty() ? "" : "[REDACTED]"; }
  friend bool operator==(const RedactedString&, const RedactedString&) = default;

 private:
  std::string v_;
};

// Secret bytes, with the same textual forms as RedactedString.
class RedactedBytes {
 public:
  RedactedBytes() = default;
  RedactedBytes(std::vector<uint8_t> v) : v_(std::move(v)) {}  // NOLINT: bytes are the value
  const std::vector<uint8_t>& bytes() const { return v_; }
  bool empty() const { return v_.empty(); }
  std::string_view Formatted() const { return v_.empty() ? "" : "[REDACTED]"; }
  friend bool operator==(const RedactedBytes&, const RedactedBytes&) = default;
  friend bool operator==(const RedactedBytes& a, const std::vector<uint8_t>& b) {
    return a.v_ == b;
  }

 private:
  std::vector<uint8_t> v_;
};

struct VeltoVPNEndpointOptions {
  bool TCPDisableEarlyData = false;
  uint16_t V36RecvBudget = 0;
  Duration TCPReuseClientKeepaliveIntervalMin{};
  Duration TCPReuseClientKeepaliveJitter{};
  Duration TCPReuseClientPongTimeout{};
};

struct VeltoVPNEndpointSpec {
  std::string Server;
  std::optional<std::vector<std::string>> ServerCandidates;  // absent: none given
  int ServerPort = 0;
  std::string PublicKey;
  std::string Method;
  uint8_t SSVersion = 0;
  uint32_t AuthUID = 0;
  uint16_t AuthReserved = 0;
  int64_t UDPTimeoutSeconds = 0;
  int64_t TCPConnectTimeoutSeconds = 0;
  int TCPReusePoolSize = 0;
  int64_t TCPReuseIdleTimeoutSeconds = 0;
  int TCPReuseClientKeepaliveCap = 0;
  int64_t TCPReuseClientKeepaliveIntervalSeconds = 0;
  int64_t TCPReuseClientKeepaliveJitterSeconds = 0;
  int64_t TCPReuseClientPongTimeoutSeconds = 0;
  std::string TCPFastOpen;
  std::optional<VeltoVPNEndpointOptions> Options;  // not written

  using R = VeltoVPNEndpointSpec;
  static constexpr auto kFields = std::tuple{
      json::Field{"server", &R::Server, json::OmitEmpty},
      json::Field{"server_candidates", &R::ServerCandidates, json::OmitEmpty},
      json::Field{"server_port", &R::ServerPort, json::OmitEmpty},
      json::Field{"public_key", &R::PublicKey, json::OmitEmpty},
      json::Field{"method", &R::Method, json::OmitEmpty},
      json::Field{"ss_version", &R::SSVersion, json::OmitEmpty},
      json::Field{"auth_uid", &R::AuthUID, json::OmitEmpty},
      json::Field{"auth_reserved", &R::AuthReserved, json::OmitEmpty},
      json::Field{"udp_timeout_seconds", &R::UDPTimeoutSeconds, json::OmitEmpty},
      json::Field{"tcp_connect_timeout_seconds", &R::TCPConnectTimeoutSeconds, json::OmitEmpty},
      json::Field{"tcp_reuse_pool_size", &R::TCPReusePoolSize, json::OmitEmpty},
      json::Field{"tcp_reuse_idle_timeout_seconds", &R::TCPReuseIdleTimeoutSeconds,
                  json::OmitEmpty},
      json::Field{"tcp_reuse_client_keepalive_cap", &R::TCPReuseClientKeepaliveCap,
                  json::OmitEmpty},
      json::Field{"tcp_reuse_client_keepalive_interval_seconds",
                  &R::TCPReuseClientKeepaliveIntervalSeconds, json::OmitEmpty},
      json::Field{"tcp_reuse_client_keepalive_jitter_seconds",
                  &R::TCPReuseClientKeepaliveJitterSeconds, json::OmitEmpty},
      json::Field{"tcp_reuse_client_pong_timeout_seconds", &R::TCPReuseClientPongTimeoutSeconds,
                  json::OmitEmpty},
      json::Field{"tcp_fast_open", &R::TCPFastOpen, json::OmitEmpty}};
};

struct VeltoVPNSecretsSpec {
  RedactedBytes AuthKey;  // empty when the endpoint has none
  RedactedBytes UDPSessionKey;
  RedactedString BootstrapSecret;

  using R = VeltoVPNSecretsSpec;
  static constexpr auto kFields =
      std::tuple{json::Field{"auth_key", &R::AuthKey, json::OmitEmpty},
                 json::Field{"udp_session_key", &R::UDPSessionKey, json::OmitEmpty},
                 json::Field{"bootstrap_secret", &R::BootstrapSecret, json::OmitEmpty}};
};

struct VeltoVPNNetconfigSpec {
  int MTU = 0;
  std::vector<std::string> InterfaceAddresses;
  std::vector<std::string> DNS;
  std::vector<std::string> DNSSearchDomains;
  std::vector<std::string> BypassEndpoints;

  using R = VeltoVPNNetconfigSpec;
  static constexpr auto kFields =
      std::tuple{json::Field{"mtu", &R::MTU, json::OmitEmpty},
                 json::Field{"interface_addresses", &R::InterfaceAddresses, json::OmitEmpty},
                 json::Field{"dns", &R::DNS, json::OmitEmpty},
                 json::Field{"dns_search_domains", &R::DNSSearchDomains, json::OmitEmpty},
                 json::Field{"bypass_endpoints", &R::BypassEndpoints, json::OmitEmpty}};
};

struct VeltoVPNRuntimeTuningSpec {
  int UDPSendQueueDepth = 0;
  int64_t UDPSessionTTL = 0;  // seconds
  int UDPSessionHardCap = 0;

  using R = VeltoVPNRuntimeTuningSpec;
  static constexpr auto kFields =
      std::tuple{json::Field{"udp_send_queue_depth", &R::UDPSendQueueDepth, json::OmitEmpty},
                 json::Field{"udp_session_ttl_seconds", &R::UDPSessionTTL, json::OmitEmpty},
                 json::Field{"udp_session_hard_cap", &R::UDPSessionHardCap, json::OmitEmpty}};
};

struct VeltoVPNSpec {
  bool HotUpstream = false;              // not written: meant for an in-place upstream switch
  fakeip::Owner* FakeIPOwner = nullptr;  // not written: the control service's owner
  std::string Policy;
  std::string Region;
  std::string SourceRegion;
  std::string LocalNetwork;
  SplitProfileSpec SplitProfile;
  std::string ACLFile;
  std::string DNSPolicy;
  std::vector<std::string> LocalDNS;
  std::optional<bool> FakeIPEnabled;
  std::string AssetsDir;
  std::string BuiltinListsDir;
  std::string ZoneCacheDir;
  std::string CustomRulesDir;
  std::string WorkingDir;
  std::string DisplayName;
  std::optional<VeltoVPNEndpointSpec> Endpoint;
  std::optional<VeltoVPNSecretsSpec> Secrets;
  std::optional<VeltoVPNNetconfigSpec> Netconfig;
  std::optional<VeltoVPNRuntimeTuningSpec> Runtime;

  static constexpr auto kFields =
      std::tuple{json::Field{"policy", &VeltoVPNSpec::Policy, json::OmitEmpty},
                 json::Field{"region", &VeltoVPNSpec::Region, json::OmitEmpty},
                 json::Field{"source_region", &VeltoVPNSpec::SourceRegion, json::OmitEmpty},
                 json::Field{"local_network", &VeltoVPNSpec::LocalNetwork, json::OmitEmpty},
                 json::Field{"split_profile", &VeltoVPNSpec::SplitProfile, json::OmitZero},
                 json::Field{"acl_file", &VeltoVPNSpec::ACLFile, json::OmitEmpty},
                 json::Field{"dns_policy", &VeltoVPNSpec::DNSPolicy, json::OmitEmpty},
                 json::Field{"local_dns", &VeltoVPNSpec::LocalDNS, json::OmitEmpty},
                 json::Field{"fake_ip_enabled", &VeltoVPNSpec::FakeIPEnabled, json::OmitEmpty},
                 json::Field{"assets_dir", &VeltoVPNSpec::AssetsDir, json::OmitEmpty},
                 json::Field{"builtin_lists_dir", &VeltoVPNSpec::BuiltinListsDir, json::OmitEmpty},
                 json::Field{"zone_cache_dir", &VeltoVPNSpec::ZoneCacheDir, json::OmitEmpty},
                 json::Field{"custom_rules_dir", &VeltoVPNSpec::CustomRulesDir, json::OmitEmpty},
                 json::Field{"working_dir", &VeltoVPNSpec::WorkingDir, json::OmitEmpty},
                 json::Field{"display_name", &VeltoVPNSpec::DisplayName, json::OmitEmpty},
                 json::Field{"endpoint", &VeltoVPNSpec::Endpoint, json::OmitEmpty},
                 json::Field{"secrets", &VeltoVPNSpec::Secrets, json::OmitEmpty},
                 json::Field{"netconfig", &VeltoVPNSpec::Netconfig, json::OmitEmpty},
                 json::Field{"runtime", &VeltoVPNSpec::Runtime, json::OmitEmpty}};
};

struct WireGuardSpec {
  std::string ConfigFile;
  std::string UAPIConfig;  // holds the private key: written to the settings file only redacted
  int MTU = 0;
  std::vector<std::string> InterfaceAddresses;
  std::vector<std::string> DNS;
  std::vector<std::string> DNSSearchDomains;
  std::vector<std::string> PeerEndpoints;
  std::vector<std::string> ServerCandidates;
  std::vector<std::string> BypassEndpoints;
  std::vector<std::string> AllowedIPs;
  std::string WorkingDir;
  std::string DisplayName;
  std::string LocalNetwork;

  static constexpr auto kFields = std::tuple{
      json::Field{"config_file", &WireGuardSpec::ConfigFile, json::OmitEmpty},
      json::Field{"uapi_config", &WireGuardSpec::UAPIConfig, json::OmitEmpty},
      json::Field{"mtu", &WireGuardSpec::MTU, json::OmitEmpty},
      json::Field{"interface_addresses", &WireGuardSpec::InterfaceAddresses, json::OmitEmpty},
      json::Field{"dns", &WireGuardSpec::DNS, json::OmitEmpty},
      json::Field{"dns_search_domains", &WireGuardSpec::DNSSearchDomains, json::OmitEmpty},
      json::Field{"peer_endpoints", &WireGuardSpec::PeerEndpoints, json::OmitEmpty},
      json::Field{"server_candidates", &WireGuardSpec::ServerCandidates, json::OmitEmpty},
      json::Field{"bypass_endpoints", &WireGuardSpec::BypassEndpoints, json::OmitEmpty},
      json::Field{"allowed_ips", &WireGuardSpec::AllowedIPs, json::OmitEmpty},
      json::Field{"working_dir", &WireGuardSpec::WorkingDir, json::OmitEmpty},
      json::Field{"display_name", &WireGuardSpec::DisplayName, json::OmitEmpty},
      json::Field{"local_network", &WireGuardSpec::LocalNetwork, json::OmitEmpty}};
};

struct PacketRuntimeSpec {
  std::string Backend;
  std::string Kind;  // "veltovpn" or "wireguard"
  std::string AppGroupID;
  std::string DisplayName;
  std::string GenerationID;
  std::optional<VeltoVPNSpec> VeltoVPN;
  std::optional<WireGuardSpec> WireGuard;
  // Not written: the crash-recovery coordinator, set by the packet controller before it starts
  // anything, so that the network apply records its changes with it.
  RecoveryCoordinator* Recovery = nullptr;

  // The backend word, the kind and the kind's record; the error names what is wrong.
  velto::Status Validate() const {
    if (Backend != "daemon") {
      return std::unexpected(errors::Errorf("unsupported packet runtime backend %q", Backend));
    }
    if (Kind == "veltovpn") {
      if (!VeltoVPN)
        return std::unexpected(Error::New("packet runtime veltovpn requires veltovpn spec"));
      return {};
    }
    if (Kind == "wireguard") {
      if (!WireGuard) {
        return std::unexpected(Error::New("packet runtime wireguard requires wireguard spec"));
      }
      return {};
    }
    return std::unexpected(errors::Errorf("unsupported packet runtime kind %q", Kind));
  }

  static constexpr auto kFields =
      std::tuple{json::Field{"backend", &PacketRuntimeSpec::Backend, json::Always},
                 json::Field{"kind", &PacketRuntimeSpec::Kind, json::Always},
                 json::Field{"app_group_id", &PacketRuntimeSpec::AppGroupID, json::OmitEmpty},
                 json::Field{"display_name", &PacketRuntimeSpec::DisplayName, json::OmitEmpty},
                 json::Field{"generation_id", &PacketRuntimeSpec::GenerationID, json::OmitEmpty},
                 json::Field{"veltovpn", &PacketRuntimeSpec::VeltoVPN, json::OmitEmpty},
                 json::Field{"wireguard", &PacketRuntimeSpec::WireGuard, json::OmitEmpty}};
};

}  // namespace velto::packet

template <>
struct velto::json::JsonCodec<velto::packet::RedactedString> {
  static void Encode(Encoder& e, const velto::packet::RedactedString& v) {
    e.String(v.Formatted());
  }
  // "[REDACTED]" reads as empty; any other text is taken as it is.
  static velto::Status Decode(Decoder& d, velto::packet::RedactedString& out) {
    if (!d.IsString()) return Fail(d.TypeMismatch("string"));
    std::string text;
    if (velto::Status st = d.Into(text); !st) return st;
    out = text == "[REDACTED]" ? std::string() : std::move(text);
    return {};
  }
  static bool IsEmpty(const velto::packet::RedactedString& v) { return v.empty(); }
  static bool IsZero(const velto::packet::RedactedString& v) { return v.empty(); }
};

template <>
struct velto::json::JsonCodec<velto::packet::RedactedBytes> {
  static void Encode(Encoder& e, const velto::packet::RedactedBytes& v) { e.String(v.Formatted()); }
  // "[REDACTED]" and "" read as empty; any other text gives its own bytes (no base64).
  static velto::Status Decode(Decoder& d, velto::packet::RedactedBytes& out) {
    if (!d.IsString()) return Fail(d.TypeMismatch("string"));
    std::string text;
    if (velto::Status st = d.Into(text); !st) return st;
    if (text == "[REDACTED]") text.clear();
    out = std::vector<uint8_t>(text.begin(), text.end());
    return {};
  }
  static bool IsEmpty(const velto::packet::RedactedBytes& v) { return v.empty(); }
  static bool IsZero(const velto::packet::RedactedBytes& v) { return v.empty(); }
};
