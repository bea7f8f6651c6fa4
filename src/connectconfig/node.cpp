// A node's opened connect payload turned into the connect record: the veltosocks settings, or the
// WireGuard settings with an optional veltosocks part. The payload is the backend's JSON, read
// leniently where the backend is known to vary its types; it carries the node credentials, so
// every decoded copy is wiped before it is freed and no message quotes a credential.
#include <arpa/inet.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "base/secret_bytes.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "cipher/kdf.h"
#include "cipher/kx.h"
#include "connectconfig/connectconfig.h"
#include "connectconfig/readers.h"
#include "netaddr/text.h"
#include "state/profile_checks.h"

namespace velto::connectconfig {
namespace {

namespace bj = boost::json;

// The lenient value types of the payload.
struct stringListValue {
  // A list the payload may send as one comma-separated string or as an array of such strings; both
  // forms end up in the same flat vector.
  std::vector<std::string> v;
};
// Text the payload may send as a string or as a number; a number is kept as its decimal text.
struct stringValue {
  std::string v;
};
// An integer the payload may send as a JSON number or as decimal text.
struct intValue {
  int64_t v = 0;
};

// Appends rather than replaces, so the array form can call it once per element and keep the
// payload's order.
void AppendPieces(std::vector<std::string>& out, std::string_view text) {
  for (std::string& piece : state::SplitCommaList(text)) out.push_back(std::move(piece));
}

// Parses a whole string as a signed decimal. Nothing is trimmed here, so callers pass text without
// surrounding space; the two failures, bad syntax and too large, get separate messages.
Result<int64_t> ParseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand: "+42"
  // gives 42. Without the inner check "+-5" would then parse as -5; emptying the view sends it to
  // the syntax error instead.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) digits = {};
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // On overflow from_chars still consumes the full run of digits, so the end position tells a
  // number that is merely too big from one with trailing text. Twenty nines are out of range;
  // twenty nines followed by "x" are a syntax error.
  if (!digits.empty() && ec == std::errc::result_out_of_range &&
      end == digits.data() + digits.size()) {
    return Fail(errors::Errorf("strconv.ParseInt: parsing %q: value out of range", text));
  }
  // A partial parse is refused too: "12a" stops at the "a", so end is not the end of the text.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(errors::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
  }
  return v;
}

}  // namespace
}  // namespace velto::connectconfig

namespace velto::json {

using connectconfig::intValue;
using connectconfig::stringListValue;
using connectconfig::stringValue;

template <>
struct JsonCodec<stringListValue> {
  static void Encode(Encoder& e, const stringListValue& v) { e.Value(v.v); }
  static Status Decode(Decoder& d, stringListValue& out) {
    // Cleared first, so decoding into a value already in use replaces the list instead of
    // extending it.
    out.v.clear();
    const boost::json::value& v = d.dom();
    if (const boost::json::string* s = v.if_string()) {
      connectconfig::AppendPieces(out.v, *s);
      return {};
    }
    if (const boost::json::array* a = v.if_array()) {
      for (const boost::json::value& e : *a) {
        // One element of another type fails the whole list. Pieces taken from earlier elements are
        // already in the output by then, so the value must not be used after an error.
        const boost::json::string* s = e.if_string();
        if (!s) return Fail(d.TypeMismatch("string or []string"));
        connectconfig::AppendPieces(out.v, *s);
      }
      return {};
    }
    return Fail(d.TypeMismatch("string or []string"));
  }
};

template <>
struct JsonCodec<stringValue> {
  static void Encode(Encoder& e, const stringValue& v) { e.String(v.v); }
  static Status Decode(Decoder& d, stringValue& out) {
    const boost::json::value& v = d.dom();
    if (const boost::json::string* s = v.if_string()) {
      out.v = unicode::TrimSpace(*s);
      return {};
    }
    // Boost.JSON holds a number as one of three kinds, signed, unsigned or double, and each
    // accessor is valid for its own kind alone, hence the three separate branches.
    if (v.is_int64()) {
      out.v = std::to_string(v.get_int64());
      return {};
    }
    if (v.is_uint64()) {
      out.v = std::to_string(v.get_uint64());
      return {};
    }
    if (v.is_double()) {
      // Written by the JSON encoder, so the text follows its number format rather than that of
      // std::to_string, which would pad to six decimals.
      out.v = json::Marshal(v);
      return {};
    }
    return Fail(d.TypeMismatch("string or number"));
  }
};

template <>
struct JsonCodec<intValue> {
  static void Encode(Encoder& e, const intValue& v) { e.Int(v.v); }
  static Status Decode(Decoder& d, intValue& out) {
    const boost::json::value& v = d.dom();
    if (const boost::json::string* s = v.if_string()) {
      const std::string text = unicode::TrimSpace(*s);
      // A blank string counts as zero, not as an error. For example an mtu of "" becomes 0, which
      // the configuration text later replaces by 1420, while a server_port of "" becomes 0 and is
      // reported as missing.
      if (text.empty()) {
        out.v = 0;
        return {};
      }
      // Text is held to stricter rules than a number: the string "1420.0" is refused here, while
      // the bare number 1420.0 passes the double branch below.
      Result<int64_t> n = connectconfig::ParseDecimalInt(text);
      if (!n) return Fail(n.error());
      out.v = *n;
      return {};
    }
    if (v.is_int64()) {
      out.v = v.get_int64();
      return {};
    }
    // Boost.JSON's parser picks the unsigned kind for integers above the int64 maximum, so such a
    // value cannot be stored in the output.
    if (v.is_uint64()) {
      return Fail(errors::Errorf("numeric value %v out of range", v.get_uint64()));
    }
    if (v.is_double()) {
      const double f = v.get_double();
      // Whole values written in floating form are accepted: 1e3 gives 1000, while 1.5 is refused
      // rather than rounded.
      if (f != std::trunc(f)) return Fail(errors::Errorf("non-integer numeric value %v", f));
      // Converting a double outside the int64 range is undefined behaviour, so the range is tested
      // before the cast. The bounds lie slightly inside the real limits of about 9.22e18, which
      // keeps clear of rounding at the edge. The negated form would also catch a NaN.
      if (!(f >= -9.2e18 && f <= 9.2e18)) {
        return Fail(errors::Errorf("numeric value %v out of range", f));
      }
      out.v = static_cast<int64_t>(f);
      return {};
    }
    return Fail(d.TypeMismatch("string or number"));
  }
};

}  // namespace velto::json

namespace velto::connectconfig {
namespace {

// The veltosocks keys of a payload.
struct VeltosocksNodeKeys {
  // Raw values as decoded, with no range checks applied. Integers are held as int64 so that
  // loadVeltosocksNodeConfigRaw can see an oversized value and report it before narrowing.
  std::vector<std::string> Server;
  int64_t ServerPort = 0;
  std::string Method;
  std::string Password;
  std::string PublicKey;
  int64_t SSVersion = 0;
  int64_t AuthUID = 0;
  std::string AuthKey;
  int64_t AuthReserved = 0;
  std::string ChannelSessionID;
  // The payload has two keys for DNS servers; veltosocksNodeDNS decides which list is used.
  stringListValue DNS;
  stringListValue DNSServer;
  bool IPv6 = false;
  int64_t Timeout = 0;
  int64_t UDPTimeout = 0;
  bool SSEnabled = false;
  std::string TCPFastOpen;
  bool TCPDisableEarlyData = false;
  uint16_t V36RecvBudget = 0;
  // Optional, so that a key left out can be told apart from an explicit zero when
  // resolveClientReuseConfig is called.
  std::optional<int64_t> TCPReusePoolSize;
  std::optional<int64_t> TCPReuseIdleTimeout;
  std::optional<int64_t> TCPReuseClientKeepaliveCap;
  std::optional<double> TCPReuseClientKeepaliveIntervalMin;
  std::optional<double> TCPReuseClientKeepaliveJitter;
  std::optional<double> TCPReuseClientPongTimeout;

  VeltosocksNodeKeys() = default;
  // Deleting the copy also suppresses the implicit move, so the credentials stay in this one
  // object, whose destructor wipes them. Code that needs the keys takes them by reference.
  VeltosocksNodeKeys(const VeltosocksNodeKeys&) = delete;
  // Runs on failed decodes as well, when some credentials may already have been filled in. A new
  // credential member must be added here.
  ~VeltosocksNodeKeys() {
    WipeString(Password);
    WipeString(AuthKey);
    WipeString(ChannelSessionID);
  }

  using R = VeltosocksNodeKeys;
  // Ties each JSON key to its member. A new member needs a row here as well, or it stays at its
  // default.
  static constexpr auto kFields = std::tuple{
      json::Field{"server", &R::Server},
      json::Field{"server_port", &R::ServerPort},
      json::Field{"method", &R::Method},
      json::Field{"password", &R::Password},
      json::Field{"public_key", &R::PublicKey},
      json::Field{"ss_version", &R::SSVersion},
      json::Field{"auth_uid", &R::AuthUID},
      json::Field{"auth_key", &R::AuthKey},
      json::Field{"auth_reserved", &R::AuthReserved},
      json::Field{"channel_session_id", &R::ChannelSessionID},
      json::Field{"dns", &R::DNS},
      json::Field{"dns_server", &R::DNSServer},
      json::Field{"ipv6", &R::IPv6},
      json::Field{"timeout", &R::Timeout},
      json::Field{"udp_timeout", &R::UDPTimeout},
      json::Field{"ss_enabled", &R::SSEnabled},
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

// The nested "wvpn" object. Its numbers use the lenient types, so quoted and bare forms both work;
// the manage port stays text because the metadata carries it as text.
struct WVPNKeys {
  stringListValue DNS;
  intValue MTU;
  std::string ManageIP;
  stringValue ManagePort;
  intValue ServerPort;
  intValue SubnetMask;
  std::string ServerPubkey;

  using R = WVPNKeys;
  static constexpr auto kFields = std::tuple{json::Field{"dns", &R::DNS},
                                             json::Field{"mtu", &R::MTU},
                                             json::Field{"manage_ip", &R::ManageIP},
                                             json::Field{"manage_port", &R::ManagePort},
                                             json::Field{"server_port", &R::ServerPort},
                                             json::Field{"subnet_mask", &R::SubnetMask},
                                             json::Field{"server_pubkey", &R::ServerPubkey}};
};

// The WireGuard view of the same payload. It reads the same "server" list as the veltosocks keys,
// but takes its port from the nested object.
struct WireGuardNodeKeys {
  bool WGEnabled = false;
  std::string WGToken;
  std::vector<std::string> Server;
  WVPNKeys WVPN;

  WireGuardNodeKeys() = default;
  // Not copyable, and so not movable either: the token stays in one place until the destructor
  // wipes it.
  WireGuardNodeKeys(const WireGuardNodeKeys&) = delete;
  ~WireGuardNodeKeys() { WipeString(WGToken); }

  using R = WireGuardNodeKeys;
  static constexpr auto kFields =
      std::tuple{json::Field{"wg_enabled", &R::WGEnabled}, json::Field{"wg_token", &R::WGToken},
                 json::Field{"server", &R::Server}, json::Field{"wvpn", &R::WVPN}};
};

// Just enough of the payload to choose a protocol. The server entries are kept as raw JSON values
// because only whether the list is empty matters, so an entry of an odd type does not fail
// detection.
struct DetectKeys {
  bool SSEnabled = false;
  bool WGEnabled = false;
  bool OVEnabled = false;
  std::vector<bj::value> Server;

  using R = DetectKeys;
  static constexpr auto kFields =
      std::tuple{json::Field{"ss_enabled", &R::SSEnabled}, json::Field{"wg_enabled", &R::WGEnabled},
                 json::Field{"ov_enabled", &R::OVEnabled}, json::Field{"server", &R::Server}};
};

// Decodes through a heap document that is wiped before it is freed (the codec's own scratch
// memory would keep the credentials until it is reused).
template <typename T>
Status DecodePayload(std::string_view data, T& out) {
  Result<bj::value> dom = json::Parse(data);
  if (!dom) return Fail(dom.error());
  // The status is held instead of returned at once, so the document is wiped after a failed decode
  // as well as a successful one.
  Status s = json::Decode(*dom, out);
  wipeStrings(*dom);
  return s;
}

// Turns the cached user number into the 32-bit ID used for authentication. Blank text has its own
// error, since it means that no number was cached; from_chars takes no sign for an unsigned type,
// so "+5" and "-5" are syntax errors.
Result<uint32_t> parseNodeConnectUserNumber(std::string_view text) {
  const std::string t = unicode::TrimSpace(text);
  if (t.empty()) return Fail(errors::New("missing cached user_number for node connect auth"));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  Error cause;
  // Parsing goes through 64 bits and is then limited to 32: 4294967295 passes, while 4294967296
  // parses but is refused, where a bare cast would turn it into 0.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > UINT32_MAX)) {
    cause = errors::Errorf("strconv.ParseUint: parsing %q: value out of range", t);
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    cause = errors::Errorf("strconv.ParseUint: parsing %q: invalid syntax", t);
  }
  if (cause) return Fail(errors::Errorf("parse cached user_number %q: %w", t, cause));
  return static_cast<uint32_t>(v);
}

// The session ID is hex text for exactly 24 bytes, which is 48 digits. The returned bytes serve as
// the authentication key and belong to the caller.
Result<std::vector<uint8_t>> decodeNodeConnectSessionID(std::string_view text) {
  std::string t = unicode::TrimSpace(text);
  Result<std::vector<uint8_t>> key = tryDecodeHex(t);
  // Wiped before the result is examined, so the trimmed copy is cleared whether or not decoding
  // worked.
  WipeString(t);
  // The decoder's message names no character of the ID.
  if (!key) return Fail(errors::Errorf("decode channel_session_id: %w", key.error()));
  // Bytes of the wrong length are still credential material, so they are wiped before the error,
  // which gives only the count.
  if (key->size() != 24) {
    const size_t n = key->size();
    WipeMemory(key->data(), n);
    return Fail(errors::Errorf("invalid channel_session_id length %d", n));
  }
  return key;
}

// The user ID and key bytes chosen by resolveNodeConnectAuth. It has no wiping destructor: whoever
// holds the key must move it on or wipe it.
struct NodeAuth {
  uint32_t UID = 0;
  std::vector<uint8_t> Key;
};

// Chooses between two ways to authenticate. A channel session ID takes precedence: it supplies the
// key, and the ID comes from the cached user number. Without one, auth_key and auth_uid are used
// and the user number is ignored.
Result<NodeAuth> resolveNodeConnectAuth(std::string_view user_number,
                                        const VeltosocksNodeKeys& keys) {
  NodeAuth auth;
  if (!unicode::TrimSpace(keys.ChannelSessionID).empty()) {
    Result<std::vector<uint8_t>> key = decodeNodeConnectSessionID(keys.ChannelSessionID);
    if (!key) return Fail(key.error());
    auth.Key = std::move(*key);
    Result<uint32_t> uid = parseNodeConnectUserNumber(user_number);
    // The cached number wins over the payload's auth_uid, which is only a fallback: user number
    // "1001" with auth_uid 7 gives 1001, a blank user number gives 7, and a blank number with
    // auth_uid 0 returns the user number's error.
    if (uid) {
      auth.UID = *uid;
    } else if (keys.AuthUID > 0) {
      auth.UID = static_cast<uint32_t>(keys.AuthUID);
    } else {
      // The key has already been decoded at this point and NodeAuth does not wipe itself, so it is
      // cleared by hand.
      WipeMemory(auth.Key.data(), auth.Key.size());
      return Fail(uid.error());
    }
    return auth;
  }
  // Zero is allowed on this path, unlike in the fallback above, where auth_uid must be positive to
  // count.
  if (keys.AuthUID < 0) return Fail(errors::Errorf("auth_uid must be >= 0, got %d", keys.AuthUID));
  auth.Key = decodeAuthKey(keys.AuthKey);
  auth.UID = static_cast<uint32_t>(keys.AuthUID);
  return auth;
}

// Decides whether the optional veltosocks part of a WireGuard node is attempted. It tests
// presence, not validity: a malformed key still counts as complete and is reported by the loader.
bool rawVeltosocksNodeConfigComplete(const VeltosocksNodeKeys& k) {
  if (k.Server.empty() || k.ServerPort <= 0) return false;
  // Version 35 derives its UDP session key from the method, so a blank method makes the settings
  // incomplete.
  if (k.SSVersion == 35 && unicode::TrimSpace(k.Method).empty()) return false;
  return !unicode::TrimSpace(k.PublicKey).empty() || !unicode::TrimSpace(k.Password).empty();
}

// The two lists are never merged: "dns" is used only when nothing is left of "dns_server" after
// normalising.
std::vector<std::string> veltosocksNodeDNS(const VeltosocksNodeKeys& k) {
  std::vector<std::string> dns = normalizeVeltosocksDNS(k.DNSServer.v);
  if (!dns.empty()) return dns;
  return normalizeVeltosocksDNS(k.DNS.v);
}

// Checks and converts the raw keys first, then fills the endpoint, so the narrowing casts below
// work on values already tested. The endpoint passes through NormalizeEndpointConfig last, and the
// first failing step ends the load.
Result<VeltosocksLocalConfig> loadVeltosocksNodeConfigRaw(std::string_view listen_address,
                                                          int listen_port,
                                                          std::string_view user_number,
                                                          const VeltosocksNodeKeys& k) {
  Result<uint8_t> version = resolveVeltosocksVersion(k.SSVersion);
  if (!version) return Fail(version.error());
  std::string key_text = unicode::TrimSpace(k.PublicKey);
  // The key text falls back to "password" when "public_key" is blank, spaces included.
  if (key_text.empty()) key_text = unicode::TrimSpace(k.Password);
  // The text may have come from "password", so it is wiped on each way out, early error returns
  // included.
  struct Wipe {
    std::string& s;
    ~Wipe() { WipeString(s); }
  } wipe{key_text};
  Result<std::vector<uint8_t>> public_key = cipher::DecodeHexKey("public_key", key_text, 32);
  if (!public_key) return Fail(public_key.error());
  veltosocks::EndpointConfig ep;
  // Only version 35 gets a UDP session key. It is derived from the key's text together with the
  // method, not from the decoded bytes.
  if (*version == 35) {
    Result<cipher::Bytes> udp_key = cipher::DeriveUDPSessionKey(key_text, k.Method);
    if (!udp_key) return Fail(errors::Errorf("derive udp session key: %w", udp_key.error()));
    ep.UDPSessionKey = std::move(*udp_key);
  }
  Result<NodeAuth> auth = resolveNodeConnectAuth(user_number, k);
  if (!auth) return Fail(auth.error());
  // Tested before the cast to 16 bits, which would otherwise turn 65536 into 0 without an error.
  if (k.AuthReserved < 0 || k.AuthReserved > 65535) {
    return Fail(errors::Errorf("auth_reserved out of range: %d", k.AuthReserved));
  }
  const clientReuseConfig reuse =
      resolveClientReuseConfig(k.TCPReusePoolSize, k.TCPReuseIdleTimeout,
                               k.TCPReuseClientKeepaliveCap, k.TCPReuseClientKeepaliveIntervalMin,
                               k.TCPReuseClientKeepaliveJitter, k.TCPReuseClientPongTimeout);
  Result<std::string> tfo = resolveClientTCPFastOpenMode(k.TCPFastOpen);
  if (!tfo) return Fail(tfo.error());
  // Guards only the narrowing from int64 to int; a zero or negative port gets past this test and
  // reaches the normaliser.
  if (k.ServerPort > std::numeric_limits<int>::max() ||
      k.ServerPort < std::numeric_limits<int>::min()) {
    return Fail(errors::Errorf("server_port out of range: %d", k.ServerPort));
  }

  ep.ServerCandidates = k.Server;
  ep.ServerPort = static_cast<int>(k.ServerPort);
  // Copied, not moved: the guard wipes key_text on return, and the endpoint needs text of its own.
  ep.ServerPublicKeyText = key_text;
  ep.ServerPublicKey = std::move(*public_key);
  ep.Method = k.Method;
  ep.SSVersion = *version;
  ep.AuthUID = auth->UID;
  // Moved, so that no second copy of the key bytes is left behind in auth.
  ep.AuthKey = std::move(auth->Key);
  ep.AuthReserved = static_cast<uint16_t>(k.AuthReserved);
  ep.UDPTimeout = secondsOr(k.UDPTimeout, std::chrono::seconds(60));
  ep.TCPConnectTimeout = std::chrono::seconds(10);
  ep.TCPReusePoolSize = reuse.PoolSize;
  ep.TCPReuseIdleTimeout = reuse.IdleTimeout;
  ep.TCPReuseClientKeepaliveCap = reuse.KeepaliveCap;
  ep.TCPReuseClientKeepaliveIntervalMin = reuse.KeepaliveIntervalMin;
  ep.TCPReuseClientKeepaliveJitter = reuse.KeepaliveJitter;
  ep.TCPReuseClientPongTimeout = reuse.PongTimeout;
  ep.TCPFastOpenMode = std::move(*tfo);
  ep.TCPDisableEarlyData = k.TCPDisableEarlyData;
  ep.V36RecvBudget = k.V36RecvBudget;
  Result<veltosocks::EndpointConfig> normalized =
      veltosocks::NormalizeEndpointConfig(std::move(ep));
  if (!normalized) return Fail(normalized.error());
  VeltosocksLocalConfig out;
  out.Frontend = proxy::SOCKS5Config{std::string(listen_address), listen_port};
  out.Endpoint = std::move(*normalized);
  out.DNS = veltosocksNodeDNS(k);
  out.IPv6 = k.IPv6;
  return out;
}

// An IP literal in canonical form, IPv4-mapped addresses as IPv4; none for host names, zoned and
// unspecified addresses.
std::optional<std::string> CleanServerAddress(std::string_view entry) {
  std::string text = unicode::TrimSpace(entry);
  // Brackets are removed because the address parser is given the bare literal: "[::1]" becomes
  // "::1". EndpointText puts them back when a port is added.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(text);
  if (!ip || ip->Unspecified()) return std::nullopt;
  if (!ip->v6) return netaddr::FormatIPv4(ip->V4());
  if (ip->Mapped()) {
    std::span<const uint8_t, 4> v4 = ip->V6().subspan<12, 4>();
    if (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) return std::nullopt;
    return netaddr::FormatIPv4(v4);
  }
  return netaddr::FormatIPv6(ip->V6());
}

// A colon marks an IPv6 literal, which needs brackets to keep the port apart: "::1" with port
// 51820 gives "[::1]:51820". The address must arrive without brackets, as CleanServerAddress
// returns it.
std::string EndpointText(const std::string& ip, int64_t port) {
  if (ip.find(':') != std::string::npos) return Sprintf("[%s]:%d", ip, port);
  return Sprintf("%s:%d", ip, port);
}

std::string LowerTrim(std::string_view s) { return unicode::ToLower(unicode::TrimSpace(s)); }

}  // namespace

// Declaring this destructor would suppress the implicit moves, which is why the class defaults its
// copy and move operations explicitly.
WireGuardNodeMetadata::~WireGuardNodeMetadata() { WipeString(Token); }

// The order of the tests is the priority. A payload that enables both protocols is detected as
// veltosocks, so its WireGuard side is reached only when the caller asks for "wireguard" by name.
Result<ConnectProtocol> detectNodeConnectProtocolData(std::string_view data) {
  DetectKeys keys;
  // A failed decode is not reported here; control falls through to the general detector, which
  // judges the raw data itself.
  if (DecodePayload(data, keys)) {
    if (keys.SSEnabled) return ConnectProtocol("veltosocks");
    if (keys.WGEnabled) return ConnectProtocol("wireguard");
    // Reached only when neither of the other two is enabled, so a node that also offers one of
    // them still connects.
    if (keys.OVEnabled) {
      return Fail(errors::Errorf("%w: openvpn node runtime is not implemented yet",
                                 ErrControlRouteNotImplemented));
    }
    // With no flag set, a non-empty server list is enough to choose veltosocks.
    if (!keys.Server.empty()) return ConnectProtocol("veltosocks");
  }
  return detectConnectProtocolData("node-connect.json", data);
}

Result<VeltosocksLocalConfig> LoadVeltosocksNodeConfig(std::string_view node_name,
                                                       std::string_view data,
                                                       std::string_view listen_address,
                                                       int listen_port,
                                                       std::string_view user_number) {
  VeltosocksNodeKeys keys;
  if (Status s = DecodePayload(data, keys); !s) {
    return Fail(errors::Errorf("decode node connect payload %q: %w", node_name, s.error()));
  }
  // Refused only when the flag is off and both key fields are empty. A key without the flag is
  // enough to go on, and a set flag without a key is left for the loader to judge.
  if (!keys.SSEnabled && keys.PublicKey.empty() && keys.Password.empty()) {
    return Fail(errors::Errorf("%w: node %q does not expose a veltosocks runtime",
                               ErrControlRouteNotImplemented, node_name));
  }
  return loadVeltosocksNodeConfigRaw(listen_address, listen_port, user_number, keys);
}

// Tells absent from broken: incomplete keys give a null pointer as a success, while an undecodable
// payload, or complete keys with bad values, give an error. The ss_enabled flag is not consulted.
Result<std::shared_ptr<VeltosocksLocalConfig>> LoadOptionalVeltosocksNodeConfig(
    std::string_view node_name, std::string_view data, std::string_view listen_address,
    int listen_port, std::string_view user_number) {
  VeltosocksNodeKeys keys;
  if (Status s = DecodePayload(data, keys); !s) {
    return Fail(errors::Errorf("decode node connect payload %q: %w", node_name, s.error()));
  }
  if (!rawVeltosocksNodeConfigComplete(keys)) return std::shared_ptr<VeltosocksLocalConfig>();
  Result<VeltosocksLocalConfig> cfg =
      loadVeltosocksNodeConfigRaw(listen_address, listen_port, user_number, keys);
  if (!cfg) return Fail(cfg.error());
  return std::make_shared<VeltosocksLocalConfig>(std::move(*cfg));
}

// Collects and trims the fields first and checks the required ones at the end. MTU, subnet mask
// and DNS are not required; a missing MTU or DNS list is dealt with when the text is built.
Result<WireGuardNodeMetadata> LoadWireGuardNodeMetadata(std::string_view node_name,
                                                        std::string_view data) {
  WireGuardNodeKeys keys;
  if (Status s = DecodePayload(data, keys); !s) {
    return Fail(errors::Errorf("decode wireguard node payload %q: %w", node_name, s.error()));
  }
  if (!keys.WGEnabled) {
    return Fail(errors::Errorf("%w: node %q does not expose a wireguard runtime",
                               ErrControlRouteNotImplemented, node_name));
  }
  WireGuardNodeMetadata meta;
  meta.Enabled = true;
  for (const std::string& entry : keys.Server) {
    std::optional<std::string> ip = CleanServerAddress(entry);
    // Host names and other unusable entries are skipped, not treated as errors; the load fails on
    // servers only if none is left.
    if (!ip) continue;
    // Duplicates are found by canonical form, so an IPv4 address and its IPv6-mapped form count as
    // one server. The first occurrence keeps its place, which matters because the front entry
    // becomes ServerIP.
    bool seen = false;
    for (const std::string& s : meta.Servers) seen = seen || s == *ip;
    if (!seen) meta.Servers.push_back(std::move(*ip));
  }
  if (!meta.Servers.empty()) meta.ServerIP = meta.Servers.front();
  meta.Token = unicode::TrimSpace(keys.WGToken);
  meta.ServerPublicKey = unicode::TrimSpace(keys.WVPN.ServerPubkey);
  meta.ManageIP = unicode::TrimSpace(keys.WVPN.ManageIP);
  meta.ManagePort = unicode::TrimSpace(keys.WVPN.ManagePort.v);
  meta.ServerPort = keys.WVPN.ServerPort.v;
  meta.SubnetMask = keys.WVPN.SubnetMask.v;
  meta.MTU = keys.WVPN.MTU.v;
  meta.DNS = keys.WVPN.DNS.v;
  auto missing = [&](const char* what) {
    return Fail(errors::Errorf("%w: node %q missing wireguard %s", ErrInvalidInput, node_name,
                               std::string_view(what)));
  };
  // Only the first missing field is reported, in this order. These checks also cover a blank
  // string in a lenient integer, which was read as 0.
  if (meta.Servers.empty()) return missing("server ip");
  if (meta.ServerPort <= 0) return missing("server port");
  if (meta.ServerPublicKey.empty()) return missing("server public key");
  if (meta.ManageIP.empty()) return missing("manage ip");
  if (meta.ManagePort.empty()) return missing("manage port");
  if (meta.Token.empty()) return missing("token");
  return meta;
}

// Pastes the values in as they are, with no escaping, so they must hold no line breaks;
// BuildWireGuardNodeConfig checks this before calling. The result contains the private key and is
// the caller's to wipe.
std::string wireGuardNodeConfigText(std::string_view client_private_key,
                                    const std::vector<std::string>& assigned_addresses,
                                    const WireGuardNodeMetadata& meta) {
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    // The separator goes before each item but the first, so "a" and "b" give "a, b" with nothing
    // trailing.
    for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  std::string text;
  text += "[Interface]\n";
  text += "PrivateKey = " + unicode::TrimSpace(client_private_key) + "\n";
  text += "Address = " + join(assigned_addresses) + "\n";
  // Left out when there are no servers, so that no empty DNS line is written.
  if (!meta.DNS.empty()) text += "DNS = " + join(meta.DNS) + "\n";
  // Zero or a negative value means that no MTU was given, and 1420 is used: 0 gives "MTU = 1420",
  // while 1380 is written unchanged.
  text += Sprintf("MTU = %d\n", meta.MTU < 1 ? int64_t{1420} : meta.MTU);
  text += "\n[Peer]\n";
  text += "PublicKey = " + meta.ServerPublicKey + "\n";
  // One endpoint only, the first server. The others travel in ServerCandidates, and
  // SelectServerCandidate replaces this single endpoint when another is wanted.
  text += "Endpoint = " + EndpointText(meta.ServerIP, meta.ServerPort) + "\n";
  // Both default routes, so the peer is allowed to carry all IPv4 and IPv6 traffic.
  text += "AllowedIPs = 0.0.0.0/0, ::/0\n";
  text += "PersistentKeepalive = 15\n";
  return text;
}

// Builds the settings by writing configuration text and parsing it with the loader used for files,
// so node and file configurations obey the same parsing rules.
Result<WireGuardLocalConfig> BuildWireGuardNodeConfig(
    std::string_view client_private_key, const std::vector<std::string>& assigned_addresses,
    const WireGuardNodeMetadata& meta) {
  std::string private_key = unicode::TrimSpace(client_private_key);
  struct Wipe {
    std::string& s;
    ~Wipe() { WipeString(s); }
  } wipe_key{private_key};
  if (private_key.empty()) {
    return Fail(errors::Errorf("%w: wireguard node private key is required", ErrInvalidInput));
  }
  if (assigned_addresses.empty()) {
    return Fail(errors::Errorf("%w: wireguard node assigned address is required", ErrInvalidInput));
  }
  // The values are pasted into a line-based text: a line break inside one would add lines (a
  // peer, allowed IPs) that the node's reply did not ask for in their own place.
  auto one_line = [](std::string_view v) {
    return v.find_first_of("\r\n") == std::string_view::npos;
  };
  // The private key was trimmed above, so a trailing newline is harmless and only a break inside
  // it fails. Addresses and DNS entries are tested as given.
  bool lines_ok = one_line(private_key) && one_line(meta.ServerPublicKey);
  for (const std::string& a : assigned_addresses) lines_ok = lines_ok && one_line(a);
  for (const std::string& d : meta.DNS) lines_ok = lines_ok && one_line(d);
  if (!lines_ok) {
    return Fail(
        errors::Errorf("%w: wireguard node settings must not hold line breaks", ErrInvalidInput));
  }
  std::string text = wireGuardNodeConfigText(private_key, assigned_addresses, meta);
  // The text holds the private key, so it is wiped on return, also when parsing fails.
  struct WipeText {
    std::string& s;
    ~WipeText() { WipeString(s); }
  } wipe_text{text};
  // The empty path leaves the result marked as a node configuration, not one from a file.
  Result<WireGuardLocalConfig> cfg = loadWireGuardLocalConfigData("", text);
  if (!cfg) return Fail(cfg.error());
  // Covers metadata that was filled in with ServerIP alone: the list still gets one candidate.
  if (meta.Servers.empty()) {
    cfg->ServerCandidates.push_back(EndpointText(meta.ServerIP, meta.ServerPort));
  }
  // Same order as Servers. With metadata from LoadWireGuardNodeMetadata, candidate 0 is therefore
  // the endpoint already in the text.
  for (const std::string& server : meta.Servers) {
    cfg->ServerCandidates.push_back(EndpointText(server, meta.ServerPort));
  }
  return cfg;
}

// Settles the protocol first, then builds the parts that belong to it. The payload is decoded
// afresh by each helper, so no decoded credentials are shared between the steps.
Result<ResolvedConnectConfig> ResolveConnectNode(const NodeConnectInput& in) {
  ConnectProtocol protocol = in.Protocol;
  if (protocol.empty() || protocol == "auto") {
    Result<ConnectProtocol> detected = detectNodeConnectProtocolData(in.Data);
    if (!detected) return Fail(detected.error());
    protocol = std::move(*detected);
  }
  const std::string source = LowerTrim(in.Source);
  const std::string target = LowerTrim(in.Target);
  ResolvedConnectConfig out;
  out.Source = source;
  out.Target = target;
  // Both words take the same path, and the record says "veltosocks" for either; the word that was
  // asked for is not kept.
  if (protocol == "veltosocks" || protocol == "veltovpn") {
    Result<VeltosocksLocalConfig> cfg = LoadVeltosocksNodeConfig(
        in.Node.Name, in.Data, in.Frontend.ListenAddress, in.Frontend.ListenPort, in.UserNumber);
    if (!cfg) return Fail(cfg.error());
    cfg->Source = source;
    cfg->Target = target;
    out.Protocol = "veltosocks";
    out.Veltosocks = std::make_shared<VeltosocksLocalConfig>(std::move(*cfg));
    return out;
  }
  if (protocol == "wireguard") {
    Result<WireGuardNodeMetadata> meta = LoadWireGuardNodeMetadata(in.Node.Name, in.Data);
    if (!meta) return Fail(meta.error());
    Result<WireGuardLocalConfig> wg = BuildWireGuardNodeConfig(
        in.WireGuardClientPrivateKey, in.WireGuardAssignedAddresses, *meta);
    if (!wg) return Fail(wg.error());
    // The veltosocks part is optional, but not forgiving: if its keys are complete and one value
    // is bad, the whole WireGuard connect fails.
    Result<std::shared_ptr<VeltosocksLocalConfig>> vs = LoadOptionalVeltosocksNodeConfig(
        in.Node.Name, in.Data, in.Frontend.ListenAddress, in.Frontend.ListenPort, in.UserNumber);
    if (!vs) return Fail(vs.error());
    if (*vs) {
      (*vs)->Source = source;
      (*vs)->Target = target;
    }
    out.Protocol = "wireguard";
    out.WireGuard = std::make_shared<WireGuardLocalConfig>(std::move(*wg));
    // Null when the payload's veltosocks keys were incomplete, so users of a WireGuard record must
    // test this pointer first.
    out.Veltosocks = std::move(*vs);
    return out;
  }
  // Protocol words are compared exactly, so "WireGuard" with capitals ends here as well.
  return Fail(errors::Errorf("%w: connect node protocol %q is not supported yet", ErrInvalidInput,
                             protocol));
}

}  // namespace velto::connectconfig
