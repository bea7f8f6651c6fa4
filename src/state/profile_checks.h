// What an imported profile and a connect read alike: the keys of a veltosocks profile, and the
// checks of a WireGuard configuration's addresses, endpoint and lists. The profile store checks a
// profile with them on import and the connect path reads it with them, so a profile that was
// imported is one that connects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/secret_bytes.h"

namespace velto::state {

// The keys of an imported veltosocks profile, each with its JSON type; a value of another type
// fails the decode, null leaves a key unset. The secrets are wiped when the record goes.
struct VeltosocksProfileKeys {
  std::string Server;
  int64_t ServerPort = 0;
  std::string Method;
  std::string Password;
  std::string PublicKey;
  bool IPv6 = false;
  int64_t SSVersion = 0;
  int64_t AuthUID = 0;
  std::string AuthKey;
  int64_t AuthReserved = 0;
  std::string TCPFastOpen;
  bool TCPDisableEarlyData = false;
  uint16_t V36RecvBudget = 0;
  int64_t UDPTimeout = 0;
  int64_t TCPConnectTimeout = 0;
  std::optional<int64_t> TCPReusePoolSize;
  std::optional<int64_t> TCPReuseIdleTimeout;
  std::optional<int64_t> TCPReuseClientKeepaliveCap;
  std::optional<double> TCPReuseClientKeepaliveIntervalMin;
  std::optional<double> TCPReuseClientKeepaliveJitter;
  std::optional<double> TCPReuseClientPongTimeout;

  VeltosocksProfileKeys() = default;
  VeltosocksProfileKeys(const VeltosocksProfileKeys&) = delete;
  VeltosocksProfileKeys& operator=(const VeltosocksProfileKeys&) = delete;
  ~VeltosocksProfileKeys() {
    WipeString(Password);
    WipeString(AuthKey);
  }

  using R = VeltosocksProfileKeys;
  static constexpr auto kFields = std::tuple{
      json::Field{"server", &R::Server},
      json::Field{"server_port", &R::ServerPort},
      json::Field{"method", &R::Method},
      json::Field{"password", &R::Password},
      json::Field{"public_key", &R::PublicKey},
      json::Field{"ipv6", &R::IPv6},
      json::Field{"ss_version", &R::SSVersion},
      json::Field{"auth_uid", &R::AuthUID},
      json::Field{"auth_key", &R::AuthKey},
      json::Field{"auth_reserved", &R::AuthReserved},
      json::Field{"tcp_fast_open", &R::TCPFastOpen},
      json::Field{"tcp_disable_early_data", &R::TCPDisableEarlyData},
      json::Field{"v36_recv_budget", &R::V36RecvBudget},
      json::Field{"udp_timeout", &R::UDPTimeout},
      json::Field{"tcp_connect_timeout", &R::TCPConnectTimeout},
      json::Field{"tcp_reuse_pool_size", &R::TCPReusePoolSize},
      json::Field{"tcp_reuse_idle_timeout", &R::TCPReuseIdleTimeout},
      json::Field{"tcp_reuse_client_keepalive_cap", &R::TCPReuseClientKeepaliveCap},
      json::Field{"tcp_reuse_client_keepalive_interval_min",
                  &R::TCPReuseClientKeepaliveIntervalMin},
      json::Field{"tcp_reuse_client_keepalive_jitter", &R::TCPReuseClientKeepaliveJitter},
      json::Field{"tcp_reuse_client_pong_timeout", &R::TCPReuseClientPongTimeout}};
};

// Decimal digits only, at most `max`.
std::optional<uint32_t> ParseWireGuardUnsigned(std::string_view text, uint32_t max);

// An IPv4 or IPv6 address in its text form, an IPv6 one with a non-empty "%zone".
bool IsWireGuardIPAddress(std::string_view text);

// address/bits, the bits written without sign or leading zero and within the address's length.
bool IsWireGuardIPPrefix(std::string_view text);

// host:port with a decimal port up to 65535; a bracketed host is an IPv6 address, with or without
// a zone.
bool IsWireGuardEndpoint(std::string_view text);

// A comma-separated list: the pieces trimmed, the empty ones dropped.
std::vector<std::string> SplitCommaList(std::string_view text);

}  // namespace velto::state
