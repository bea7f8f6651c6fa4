// WireGuard configuration text: a strict parse that names the first bad line, and the engine's
// text configuration built from it.
#include <sodium.h>

#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/hex.h"
#include "base/secret_bytes.h"
#include "base/unicode.h"
#include "connectconfig/connectconfig.h"
#include "engine/wireguard/wireguard.h"
#include "state/profile_checks.h"

namespace velto::connectconfig {
namespace {

using state::IsWireGuardEndpoint;
using state::IsWireGuardIPAddress;
using state::IsWireGuardIPPrefix;
using state::ParseWireGuardUnsigned;
using state::SplitCommaList;
using state::wireGuardConfigLineError;

Error LineError(int line, std::string_view field = {}) {
  return Error::Typed(wireGuardConfigLineError{line, std::string(field)});
}

// A decimal integer with an optional sign.
std::optional<int64_t> ParseSigned(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void AddUnique(std::vector<std::string>& list, const std::string& value) {
  for (const std::string& v : list) {
    if (v == value) return;
  }
  list.push_back(value);
}

struct Peer {
  std::string PublicKey;  // hex
  std::string PresharedKey;
  std::string Endpoint;
  std::string Keepalive;
  std::vector<std::string> AllowedIPs;
  int HeaderLine = 0;
  ~Peer() { WipeString(PresharedKey); }
  Peer() = default;
  Peer(Peer&&) = default;
  Peer& operator=(Peer&&) = default;
};

}  // namespace

Result<std::string> wireGuardKeyBase64ToHex(std::string_view text) {
  const std::string t = unicode::TrimSpace(text);
  SecretBytes raw(t.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(raw.data(), raw.size(), t.data(), t.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != t.data() + t.size()) {
    const size_t at = end ? static_cast<size_t>(end - t.data()) : 0;
    return Fail(errors::New(Sprintf("illegal base64 data at input byte %d", at)));
  }
  if (len != 32) return Fail(errors::New("wireguard key must decode to 32 bytes"));
  return hex::Encode(std::span<const uint8_t>(raw.data(), len));
}

Result<wireGuardParsedConfig> parseWireGuardConfig(std::string_view text) {
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  std::string private_key;
  std::optional<std::string> listen_port;
  int mtu = 0;
  std::vector<std::string> addresses, dns, search;
  std::vector<Peer> peers;
  Peer current;
  auto finish_peer = [&]() -> Status {
    if (current.PublicKey.empty()) return Fail(LineError(current.HeaderLine, "Peer.PublicKey"));
    peers.push_back(std::move(current));
    current = Peer();
    return {};
  };
  struct Wipe {
    std::string& s;
    ~Wipe() { WipeString(s); }
  } wipe_private{private_key};

  int line_no = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = unicode::TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    ++line_no;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const bool is_interface = unicode::EqualFold(line, "[Interface]");
    if (is_interface || unicode::EqualFold(line, "[Peer]")) {
      if (section == Section::kPeer) {
        if (Status s = finish_peer(); !s) return Fail(s.error());
      }
      current = Peer();
      current.HeaderLine = line_no;
      section = is_interface ? Section::kInterface : Section::kPeer;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return Fail(LineError(line_no));
    if (section == Section::kNone) {
      return Fail(errors::New("wireguard config must start with [Interface]"));
    }
    const std::string key = unicode::ToLower(unicode::TrimSpace(line.substr(0, eq)));
    const std::string value = unicode::TrimSpace(line.substr(eq + 1));
    auto prefixes = [&](std::vector<std::string>& into, std::string_view field) -> Status {
      for (std::string& p : SplitCommaList(value)) {
        if (!IsWireGuardIPPrefix(p)) return Fail(LineError(line_no, field));
        into.push_back(std::move(p));
      }
      return {};
    };
    if (section == Section::kInterface) {
      if (key == "privatekey") {
        Result<std::string> hex = wireGuardKeyBase64ToHex(value);
        if (!hex) return Fail(LineError(line_no, "PrivateKey"));
        WipeString(private_key);
        private_key = std::move(*hex);
      } else if (key == "listenport") {
        if (!ParseWireGuardUnsigned(value, 65535)) return Fail(LineError(line_no, "ListenPort"));
        listen_port = value;
      } else if (key == "address") {
        if (Status s = prefixes(addresses, "Address"); !s) return Fail(s.error());
      } else if (key == "dns") {
        for (std::string& entry : SplitCommaList(value)) {
          (IsWireGuardIPAddress(entry) ? dns : search).push_back(std::move(entry));
        }
      } else if (key == "mtu") {
        std::optional<int64_t> v = ParseSigned(value);
        if (!v || *v <= 0 || *v > INT32_MAX) return Fail(errors::Errorf("invalid mtu %q", value));
        mtu = static_cast<int>(*v);
      }
    } else {
      if (key == "publickey") {
        Result<std::string> hex = wireGuardKeyBase64ToHex(value);
        if (!hex) return Fail(LineError(line_no, "PublicKey"));
        current.PublicKey = std::move(*hex);
      } else if (key == "presharedkey") {
        Result<std::string> hex = wireGuardKeyBase64ToHex(value);
        if (!hex) return Fail(LineError(line_no, "PresharedKey"));
        WipeString(current.PresharedKey);
        current.PresharedKey = std::move(*hex);
      } else if (key == "endpoint") {
        if (!value.empty() && !IsWireGuardEndpoint(value))
          return Fail(LineError(line_no, "Endpoint"));
        current.Endpoint = value;
      } else if (key == "allowedips") {
        if (Status s = prefixes(current.AllowedIPs, "AllowedIPs"); !s) return Fail(s.error());
      } else if (key == "persistentkeepalive") {
        if (!ParseWireGuardUnsigned(value, 65535))
          return Fail(LineError(line_no, "PersistentKeepalive"));
        current.Keepalive = value;
      }
    }
  }
  if (section == Section::kPeer) {
    if (Status s = finish_peer(); !s) return Fail(s.error());
  }
  if (private_key.empty()) return Fail(errors::New("missing Interface.PrivateKey"));
  if (peers.empty()) return Fail(errors::New("missing Peer.PublicKey"));

  wireGuardParsedConfig out;
  std::string& u = out.UAPIConfig;
  u += "private_key=" + private_key + "\n";
  if (listen_port) u += "listen_port=" + *listen_port + "\n";
  u += "replace_peers=true\n";
  for (const Peer& p : peers) {
    u += "public_key=" + p.PublicKey + "\n";
    if (!p.PresharedKey.empty()) u += "preshared_key=" + p.PresharedKey + "\n";
    if (!p.Endpoint.empty()) u += "endpoint=" + p.Endpoint + "\n";
    if (!p.Keepalive.empty()) u += "persistent_keepalive_interval=" + p.Keepalive + "\n";
    u += "replace_allowed_ips=true\n";
    for (const std::string& ip : p.AllowedIPs) u += "allowed_ip=" + ip + "\n";
    if (!p.Endpoint.empty()) AddUnique(out.PeerEndpoints, p.Endpoint);
    for (const std::string& ip : p.AllowedIPs) AddUnique(out.AllowedIPs, ip);
  }
  out.MTU = mtu;
  for (const std::string& a : addresses) AddUnique(out.InterfaceAddresses, a);
  for (const std::string& d : dns) AddUnique(out.DNS, d);
  for (const std::string& d : search) AddUnique(out.DNSSearchDomains, d);
  return out;
}

Result<WireGuardLocalConfig> loadWireGuardLocalConfigData(std::string_view path,
                                                          std::string_view data) {
  const std::string lower = unicode::ToLower(data);
  if (lower.find("[interface]") == std::string::npos || lower.find("[peer]") == std::string::npos) {
    return Fail(
        errors::Errorf("wireguard config %q must contain [Interface] and [Peer] sections", path));
  }
  Result<wireGuardParsedConfig> parsed = parseWireGuardConfig(data);
  if (!parsed) return Fail(errors::Errorf("parse wireguard config %q: %w", path, parsed.error()));
  WireGuardLocalConfig out;
  out.ConfigPath = std::string(path);
  out.UAPIConfig = std::move(parsed->UAPIConfig);
  out.MTU = parsed->MTU;
  out.InterfaceAddresses = std::move(parsed->InterfaceAddresses);
  out.DNS = std::move(parsed->DNS);
  out.DNSSearchDomains = std::move(parsed->DNSSearchDomains);
  out.PeerEndpoints = std::move(parsed->PeerEndpoints);
  out.AllowedIPs = std::move(parsed->AllowedIPs);
  return out;
}

Result<WireGuardLocalConfig> LoadWireGuardLocalConfig(const std::string& path,
                                                      const ReadFileFunc& read) {
  Result<std::string> data = read(path);
  if (!data) return Fail(errors::Errorf("read wireguard config: %w", data.error()));
  Result<WireGuardLocalConfig> out = loadWireGuardLocalConfigData(path, *data);
  WipeString(*data);
  return out;
}

Result<WireGuardLocalConfig> WireGuardLocalConfig::SelectServerCandidate(int64_t index) const {
  auto sel = wireguard::SelectServerCandidate(UAPIConfig, PeerEndpoints, ServerCandidates, index);
  if (!sel) return Fail(sel.error());
  WireGuardLocalConfig out = *this;
  WipeString(out.UAPIConfig);
  out.UAPIConfig = std::move(sel->uapi_config);
  out.PeerEndpoints = std::move(sel->peer_endpoints);
  return out;
}

}  // namespace velto::connectconfig
