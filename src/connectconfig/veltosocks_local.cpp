// Veltosocks configuration files and imported veltosocks profiles.
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/secret_bytes.h"
#include "base/unicode.h"
#include "cipher/kdf.h"
#include "cipher/kx.h"
#include "connectconfig/connectconfig.h"
#include "connectconfig/options.h"
#include "connectconfig/readers.h"
#include "state/profile_checks.h"

namespace velto::connectconfig {
namespace {

// The client-only keys of a configuration file, decoded strictly from the same bytes as Options.
struct ClientExtras {
  // Optional, because a missing key keeps the frontend's initial value while a present one
  // replaces it.
  std::optional<std::string> LocalAddress;
  std::optional<int64_t> LocalPort;
  bool IPv6 = false;
  int64_t AuthUID = 0;
  std::string AuthKey;
  int64_t AuthReserved = 0;
  std::string TCPFastOpen;
  bool TCPDisableEarlyData = false;
  uint16_t V36RecvBudget = 0;
  // Optional for these reuse keys, since missing and zero can differ: without
  // "tcp_reuse_client_keepalive_cap" the cap becomes 2, with an explicit 0 keepalive is left
  // unset.
  std::optional<int64_t> TCPReusePoolSize;
  std::optional<int64_t> TCPReuseIdleTimeout;
  std::optional<int64_t> TCPReuseClientKeepaliveCap;
  std::optional<double> TCPReuseClientKeepaliveIntervalMin;
  std::optional<double> TCPReuseClientKeepaliveJitter;
  std::optional<double> TCPReuseClientPongTimeout;

  // Runs on every return from the loader, so the key text is overwritten even when a later check
  // fails. CommonKeys::AuthKey views this string, so the record has to outlive the BuildEndpoint
  // call.
  ~ClientExtras() { WipeString(AuthKey); }

  using R = ClientExtras;
  static constexpr auto kFields = std::tuple{
      json::Field{"local_address", &R::LocalAddress},
      json::Field{"local_port", &R::LocalPort},
      json::Field{"ipv6", &R::IPv6},
      json::Field{"auth_uid", &R::AuthUID},
      json::Field{"auth_key", &R::AuthKey},
      json::Field{"auth_reserved", &R::AuthReserved},
      json::Field{"tcp_fast_open", &R::TCPFastOpen},
      json::Field{"tcp_disable_early_data", &R::TCPDisableEarlyData},
      json::Field{"v36_recv_budget", &R::V36RecvBudget},
      json::Field{"tcp_reuse_pool_size", &R::TCPReusePoolSize},
      json::Field{"tcp_reuse_idle_timeout", &R::TCPReuseIdleTimeout},
      json::Field{"tcp_reuse_client_keepalive_cap", &R::TCPReuseClientKeepaliveCap},
      json::Field{"tcp_reuse_client_keepalive_interval_min",
                  &R::TCPReuseClientKeepaliveIntervalMin},
      json::Field{"tcp_reuse_client_keepalive_jitter", &R::TCPReuseClientKeepaliveJitter},
      json::Field{"tcp_reuse_client_pong_timeout", &R::TCPReuseClientPongTimeout}};
};

// What the file and the profile share from the key text on: the endpoint filled and normalised.
struct CommonKeys {
  std::string Server;
  int64_t ServerPort = 0;
  // An owned copy, as the profile loader stores a trimmed text here and wipes it afterwards.
  std::string KeyText;
  std::string Method;
  int64_t SSVersion = 0;
  int64_t AuthUID = 0;
  // A view, not a copy: the record it was taken from must stay alive and unchanged until
  // BuildEndpoint returns. The same holds for TCPFastOpen.
  std::string_view AuthKey;
  int64_t AuthReserved = 0;
  std::string_view TCPFastOpen;
  bool TCPDisableEarlyData = false;
  uint16_t V36RecvBudget = 0;
  int64_t UDPTimeout = 0;
  int64_t TCPConnectTimeout = 0;
  // Passed on still optional, so that resolveClientReuseConfig is the one place that picks the
  // defaults for both loaders.
  std::optional<int64_t> PoolSize, IdleTimeout, KeepaliveCap;
  std::optional<double> IntervalMin, Jitter, PongTimeout;
};

// Checks and converts the values first and fills the endpoint afterwards, so a bad value returns
// an error before most of the record is written. The version is expected to come from
// resolveVeltosocksVersion, which leaves 35 or 36.
Result<veltosocks::EndpointConfig> BuildEndpoint(const CommonKeys& k, uint8_t version) {
  Result<std::vector<uint8_t>> public_key = cipher::DecodeHexKey("public_key", k.KeyText, 32);
  if (!public_key) return Fail(public_key.error());
  veltosocks::EndpointConfig ep;
  // Only version 35 gets a UDP session key, derived from the public key text and the method; for
  // 36 the member keeps its initial value.
  if (version == 35) {
    Result<cipher::Bytes> udp_key = cipher::DeriveUDPSessionKey(k.KeyText, k.Method);
    if (!udp_key) return Fail(errors::Errorf("derive udp session key: %w", udp_key.error()));
    ep.UDPSessionKey = std::move(*udp_key);
  }
  ep.AuthKey = decodeAuthKey(k.AuthKey);
  if (k.AuthUID < 0) return Fail(errors::Errorf("auth_uid must be >= 0, got %d", k.AuthUID));
  // The unsigned cast covers both ends in one test: -1 becomes 18446744073709551615 and is refused
  // like 65536. The narrowing to uint16_t further down therefore loses nothing.
  if (static_cast<uint64_t>(k.AuthReserved) > 65535) {
    return Fail(errors::Errorf("auth_reserved out of range: %d", k.AuthReserved));
  }
  const clientReuseConfig reuse = resolveClientReuseConfig(
      k.PoolSize, k.IdleTimeout, k.KeepaliveCap, k.IntervalMin, k.Jitter, k.PongTimeout);
  Result<std::string> tfo = resolveClientTCPFastOpenMode(k.TCPFastOpen);
  if (!tfo) return Fail(tfo.error());
  // Guards only the narrowing to int below. A number such as 70000 is no error at this point and
  // goes on to NormalizeEndpointConfig.
  if (k.ServerPort < std::numeric_limits<int>::min() ||
      k.ServerPort > std::numeric_limits<int>::max()) {
    return Fail(errors::Errorf("server_port out of range: %d", k.ServerPort));
  }

  ep.Server = k.Server;
  ep.ServerPort = static_cast<int>(k.ServerPort);
  ep.ServerPublicKeyText = unicode::TrimSpace(k.KeyText);
  ep.ServerPublicKey = std::move(*public_key);
  ep.Method = k.Method;
  ep.SSVersion = version;
  ep.AuthUID = static_cast<uint32_t>(k.AuthUID);
  ep.AuthReserved = static_cast<uint16_t>(k.AuthReserved);
  ep.UDPTimeout = secondsOr(k.UDPTimeout, std::chrono::seconds(60));
  ep.TCPConnectTimeout = secondsOr(k.TCPConnectTimeout, std::chrono::seconds(10));
  // Already clamped and defaulted. With a negative pool size or a cap of 0 or less, the three
  // keepalive durations copied here are zero.
  ep.TCPReusePoolSize = reuse.PoolSize;
  ep.TCPReuseIdleTimeout = reuse.IdleTimeout;
  ep.TCPReuseClientKeepaliveCap = reuse.KeepaliveCap;
  ep.TCPReuseClientKeepaliveIntervalMin = reuse.KeepaliveIntervalMin;
  ep.TCPReuseClientKeepaliveJitter = reuse.KeepaliveJitter;
  ep.TCPReuseClientPongTimeout = reuse.PongTimeout;
  ep.TCPFastOpenMode = std::move(*tfo);
  ep.TCPDisableEarlyData = k.TCPDisableEarlyData;
  ep.V36RecvBudget = k.V36RecvBudget;
  // The last step, because it takes the completed record; its error reaches the caller as it is.
  return veltosocks::NormalizeEndpointConfig(std::move(ep));
}

}  // namespace

// Decodes the same bytes twice, first as Options with its lenient forms, then as ClientExtras. The
// two tables share no key, so each pass has to get past keys that belong to the other, and a new
// key belongs in just one of them.
Result<VeltosocksLocalConfig> loadVeltosocksLocalConfigData(std::string_view /*path*/,
                                                            std::string_view data) {
  Options opts;
  if (Status s = opts.LoadBytes(data); !s) {
    return Fail(errors::Errorf("load veltosocks config: %w", s.error()));
  }
  ClientExtras extras;
  if (Status s = json::Unmarshal(data, extras); !s) {
    return Fail(errors::Errorf("decode veltosocks config extras: %w", s.error()));
  }
  Result<uint8_t> version = resolveVeltosocksVersion(opts.SSVersion);
  if (!version) return Fail(version.error());
  VeltosocksLocalConfig out;
  if (extras.LocalPort) {
    // An explicit 0 is refused like 70000; only leaving the key out keeps the initial port.
    if (*extras.LocalPort < 1 || *extras.LocalPort > 65535) {
      return Fail(errors::Errorf("local_port out of range: %d", *extras.LocalPort));
    }
    out.Frontend.ListenPort = static_cast<int>(*extras.LocalPort);
  }
  if (extras.LocalAddress) out.Frontend.ListenAddress = unicode::TrimSpace(*extras.LocalAddress);

  CommonKeys k;
  k.Server = opts.Server;
  // Only the first port goes further: for [8388, 8389] the endpoint gets 8388.
  k.ServerPort = opts.ServerPort;
  k.KeyText = opts.PublicKey;
  k.Method = opts.Method;
  k.AuthUID = extras.AuthUID;
  // Points into extras, which lives until this function returns.
  k.AuthKey = extras.AuthKey;
  k.AuthReserved = extras.AuthReserved;
  k.TCPFastOpen = extras.TCPFastOpen;
  k.TCPDisableEarlyData = extras.TCPDisableEarlyData;
  k.V36RecvBudget = extras.V36RecvBudget;
  k.UDPTimeout = opts.UDPTimeout;
  k.TCPConnectTimeout = opts.TCPConnectTimeout;
  k.PoolSize = extras.TCPReusePoolSize;
  k.IdleTimeout = extras.TCPReuseIdleTimeout;
  k.KeepaliveCap = extras.TCPReuseClientKeepaliveCap;
  k.IntervalMin = extras.TCPReuseClientKeepaliveIntervalMin;
  k.Jitter = extras.TCPReuseClientKeepaliveJitter;
  k.PongTimeout = extras.TCPReuseClientPongTimeout;
  Result<veltosocks::EndpointConfig> ep = BuildEndpoint(k, *version);
  // Neither value goes into the endpoint. Both are overwritten before the result is tested, so a
  // failed BuildEndpoint clears them too.
  WipeString(opts.SecretKey);
  WipeString(opts.AuthHMACKey);
  if (!ep) return Fail(ep.error());
  out.Endpoint = std::move(*ep);
  out.IPv6 = extras.IPv6;
  return out;
}

Result<VeltosocksLocalConfig> LoadVeltosocksLocalConfig(const std::string& path,
                                                        const ReadFileFunc& read) {
  Result<std::string> data = read(path);
  if (!data) return Fail(errors::Errorf("read veltosocks config: %w", data.error()));
  Result<VeltosocksLocalConfig> out = loadVeltosocksLocalConfigData(path, *data);
  // The file's bytes are overwritten after parsing, on success and failure alike.
  WipeString(*data);
  return out;
}

// Differs from the file loader in its sources: one set of keys is decoded in one pass, the listen
// address and port come from the caller instead of the content, and the key may be stored under
// either of two names. From CommonKeys on, both loaders share BuildEndpoint.
Result<VeltosocksLocalConfig> LoadVeltosocksProfileConfig(std::string_view name,
                                                          std::string_view data,
                                                          const proxy::SOCKS5Config& frontend) {
  // resolveProfileData has already removed a byte order mark; the test here serves callers that
  // pass the content directly.
  if (data.size() >= 3 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  state::VeltosocksProfileKeys keys;
  if (Status s = json::Unmarshal(data, keys); !s) {
    return Fail(errors::Errorf("decode veltosocks profile %q: %w", name, s.error()));
  }
  Result<uint8_t> version = resolveVeltosocksVersion(keys.SSVersion);
  if (!version) return Fail(version.error());
  CommonKeys k;
  k.Server = keys.Server;
  k.ServerPort = keys.ServerPort;
  k.KeyText = unicode::TrimSpace(keys.PublicKey);
  // The password field stands in for a missing public key. Trimming comes before the test, so a
  // public key of blanks also falls back; if both are blank, the empty text goes to BuildEndpoint.
  if (k.KeyText.empty()) k.KeyText = unicode::TrimSpace(keys.Password);
  k.Method = keys.Method;
  k.AuthUID = keys.AuthUID;
  k.AuthKey = keys.AuthKey;
  k.AuthReserved = keys.AuthReserved;
  k.TCPFastOpen = keys.TCPFastOpen;
  k.TCPDisableEarlyData = keys.TCPDisableEarlyData;
  k.V36RecvBudget = keys.V36RecvBudget;
  k.UDPTimeout = keys.UDPTimeout;
  k.TCPConnectTimeout = keys.TCPConnectTimeout;
  k.PoolSize = keys.TCPReusePoolSize;
  k.IdleTimeout = keys.TCPReuseIdleTimeout;
  k.KeepaliveCap = keys.TCPReuseClientKeepaliveCap;
  k.IntervalMin = keys.TCPReuseClientKeepaliveIntervalMin;
  k.Jitter = keys.TCPReuseClientKeepaliveJitter;
  k.PongTimeout = keys.TCPReuseClientPongTimeout;
  Result<veltosocks::EndpointConfig> ep = BuildEndpoint(k, *version);
  // The text may have come from the password field, so this copy is overwritten, and before the
  // error check so that failure clears it too.
  WipeString(k.KeyText);
  if (!ep) return Fail(ep.error());
  VeltosocksLocalConfig out;
  out.Frontend = frontend;
  out.Endpoint = std::move(*ep);
  out.IPv6 = keys.IPv6;
  return out;
}

}  // namespace velto::connectconfig
