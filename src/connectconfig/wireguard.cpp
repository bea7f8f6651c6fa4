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

// Every fault tied to a line or a section header goes through here as a typed error, so a caller
// can read the line number and the field name apart from the text. The field stays empty when the
// line has no key to name.
Error LineError(int line, std::string_view field = {}) {
  return Error::Typed(wireGuardConfigLineError{line, std::string(field)});
}

// A decimal integer with an optional sign.
std::optional<int64_t> ParseSigned(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. The second
  // test keeps "+-5" from being read as -5 once its plus is gone.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: ec reports missing digits or a value beyond int64, while end catches
  // trailing text, since "1420x" converts without error and stops at the x.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Keeps the order of first appearance. The comparison is by exact text, so two spellings of one
// address count as two entries.
void AddUnique(std::vector<std::string>& list, const std::string& value) {
  for (const std::string& v : list) {
    if (v == value) return;
  }
  list.push_back(value);
}

// Declaring the destructor would suppress the implicit moves, so they are defaulted by hand. That
// also makes the type move-only, which keeps the preshared key from being copied along with a
// peer.
struct Peer {
  std::string PublicKey;  // hex
  std::string PresharedKey;
  std::string Endpoint;
  std::string Keepalive;
  std::vector<std::string> AllowedIPs;
  // Line of the section header, kept because a missing public key has no line of its own to
  // report.
  int HeaderLine = 0;
  ~Peer() { WipeString(PresharedKey); }
  Peer() = default;
  Peer(Peer&&) = default;
  Peer& operator=(Peer&&) = default;
};

}  // namespace

Result<std::string> wireGuardKeyBase64ToHex(std::string_view text) {
  const std::string t = unicode::TrimSpace(text);
  // Room for the decoded bytes, rounded up so that the decoder does not run out of space: 44
  // characters give 44 / 4 * 3 + 3 = 36 bytes. An overlong key therefore decodes in full and fails
  // the length test below.
  SecretBytes raw(t.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium reports success even when it stopped at a character it does not
  // know. Only the comparison of end with the end of the text proves that all of it was decoded.
  if (sodium_base642bin(raw.data(), raw.size(), t.data(), t.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != t.data() + t.size()) {
    // The offset counts from the start of the trimmed text, not of the caller's.
    const size_t at = end ? static_cast<size_t>(end - t.data()) : 0;
    return Fail(errors::New(Sprintf("illegal base64 data at input byte %d", at)));
  }
  if (len != 32) return Fail(errors::New("wireguard key must decode to 32 bytes"));
  return hex::Encode(std::span<const uint8_t>(raw.data(), len));
}

namespace {

// What the lines gave so far: the interface's fields, the finished peers and the one being read.
struct parsedFields {
  std::string private_key;  // hex; wiped when the fields go
  // Optional, so that a configuration without a ListenPort line produces no listen_port line for
  // the engine.
  std::optional<std::string> listen_port;
  // Zero means that no MTU was given; the reader accepts only values above zero.
  int mtu = 0;
  std::vector<std::string> addresses, dns, search;
  std::vector<Peer> peers;
  // Held apart from the finished peers until the next section header or the end of the text shows
  // that it is complete.
  Peer current;
  ~parsedFields() { WipeString(private_key); }
};

// The comma list of IP prefixes of one line, appended; the first bad entry names the line.
Status AppendPrefixes(std::vector<std::string>& into, const std::string& value, int line_no,
                      std::string_view field) {
  // Repeated lines add up instead of replacing each other. Entries ahead of a bad one stay in the
  // list, but the parse then fails and drops all fields.
  for (std::string& p : SplitCommaList(value)) {
    if (!IsWireGuardIPPrefix(p)) return Fail(LineError(line_no, field));
    into.push_back(std::move(p));
  }
  return {};
}

// One key of [Interface]; keys it does not know are left alone.
Status ReadInterfaceKey(parsedFields& f, const std::string& key, const std::string& value,
                        int line_no) {
  if (key == "privatekey") {
    Result<std::string> hex = wireGuardKeyBase64ToHex(value);
    if (!hex) return Fail(LineError(line_no, "PrivateKey"));
    // A repeated PrivateKey line replaces the earlier one. The old key has to be wiped before the
    // move, because afterwards its buffer can no longer be reached.
    WipeString(f.private_key);
    f.private_key = std::move(*hex);
  } else if (key == "listenport") {
    if (!ParseWireGuardUnsigned(value, 65535)) return Fail(LineError(line_no, "ListenPort"));
    f.listen_port = value;
  } else if (key == "address") {
    return AppendPrefixes(f.addresses, value, line_no, "Address");
  } else if (key == "dns") {
    for (std::string& entry : SplitCommaList(value)) {
      (IsWireGuardIPAddress(entry) ? f.dns : f.search).push_back(std::move(entry));
    }
  } else if (key == "mtu") {
    std::optional<int64_t> v = ParseSigned(value);
    // The upper bound keeps the cast to int exact. "+1420" passes, while 0, -1 and 2147483648
    // fail, with a message that quotes the value instead of naming the line.
    if (!v || *v <= 0 || *v > INT32_MAX) return Fail(errors::Errorf("invalid mtu %q", value));
    f.mtu = static_cast<int>(*v);
  }
  return {};
}

// One key of a [Peer]; keys it does not know are left alone.
Status ReadPeerKey(Peer& peer, const std::string& key, const std::string& value, int line_no) {
  if (key == "publickey") {
    Result<std::string> hex = wireGuardKeyBase64ToHex(value);
    // The decoder's own message is dropped; the caller learns the line and the field only.
    if (!hex) return Fail(LineError(line_no, "PublicKey"));
    peer.PublicKey = std::move(*hex);
  } else if (key == "presharedkey") {
    Result<std::string> hex = wireGuardKeyBase64ToHex(value);
    if (!hex) return Fail(LineError(line_no, "PresharedKey"));
    WipeString(peer.PresharedKey);
    peer.PresharedKey = std::move(*hex);
  } else if (key == "endpoint") {
    // An empty value is allowed and clears an endpoint set earlier in the section;
    // BuildParsedConfig then writes no endpoint line for the peer.
    if (!value.empty() && !IsWireGuardEndpoint(value)) return Fail(LineError(line_no, "Endpoint"));
    peer.Endpoint = value;
  } else if (key == "allowedips") {
    return AppendPrefixes(peer.AllowedIPs, value, line_no, "AllowedIPs");
  } else if (key == "persistentkeepalive") {
    if (!ParseWireGuardUnsigned(value, 65535))
      return Fail(LineError(line_no, "PersistentKeepalive"));
    peer.Keepalive = value;
  }
  return {};
}

// The peer being read joins the finished ones; it needs a public key.
Status FinishPeer(parsedFields& f) {
  if (f.current.PublicKey.empty()) return Fail(LineError(f.current.HeaderLine, "Peer.PublicKey"));
  f.peers.push_back(std::move(f.current));
  // Starts the next peer from empty fields, as a moved-from object gives no promise about its
  // contents.
  f.current = Peer();
  return {};
}

// The engine's text configuration and the lists the connect needs, from complete fields.
wireGuardParsedConfig BuildParsedConfig(const parsedFields& f) {
  wireGuardParsedConfig out;
  // Line order matters to the engine: interface settings come first, and each public_key line
  // opens a peer to which the lines after it belong.
  std::string& u = out.UAPIConfig;
  u += "private_key=" + f.private_key + "\n";
  if (f.listen_port) u += "listen_port=" + *f.listen_port + "\n";
  u += "replace_peers=true\n";
  for (const Peer& p : f.peers) {
    u += "public_key=" + p.PublicKey + "\n";
    if (!p.PresharedKey.empty()) u += "preshared_key=" + p.PresharedKey + "\n";
    if (!p.Endpoint.empty()) u += "endpoint=" + p.Endpoint + "\n";
    if (!p.Keepalive.empty()) u += "persistent_keepalive_interval=" + p.Keepalive + "\n";
    u += "replace_allowed_ips=true\n";
    for (const std::string& ip : p.AllowedIPs) u += "allowed_ip=" + ip + "\n";
    if (!p.Endpoint.empty()) AddUnique(out.PeerEndpoints, p.Endpoint);
    for (const std::string& ip : p.AllowedIPs) AddUnique(out.AllowedIPs, ip);
  }
  out.MTU = f.mtu;
  for (const std::string& a : f.addresses) AddUnique(out.InterfaceAddresses, a);
  for (const std::string& d : f.dns) AddUnique(out.DNS, d);
  for (const std::string& d : f.search) AddUnique(out.DNSSearchDomains, d);
  return out;
}

}  // namespace

// Walks the text once, with the current section deciding which reader gets a key. Completeness is
// checked after the loop, because a later section may still supply what is missing.
Result<wireGuardParsedConfig> parseWireGuardConfig(std::string_view text) {
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  parsedFields f;
  int line_no = 0;
  size_t start = 0;
  // The bound includes text.size() so that an unfinished last line is read too. When no line feed
  // is left, nl is the text's size, start becomes one more, and the loop ends.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = unicode::TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    // Counted before blank lines and comments are skipped, so that reported numbers match the file
    // as an editor shows it.
    ++line_no;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const bool is_interface = unicode::EqualFold(line, "[Interface]");
    if (is_interface || unicode::EqualFold(line, "[Peer]")) {
      // A header of either kind ends the peer before it, so this must run before current is reset.
      if (section == Section::kPeer) {
        if (Status s = FinishPeer(f); !s) return Fail(s.error());
      }
      f.current = Peer();
      f.current.HeaderLine = line_no;
      section = is_interface ? Section::kInterface : Section::kPeer;
      continue;
    }
    // Splits at the first equals sign only, since a base64 key ends in "=" padding that belongs to
    // the value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return Fail(LineError(line_no));
    if (section == Section::kNone) {
      return Fail(errors::New("wireguard config must start with [Interface]"));
    }
    const std::string key = unicode::ToLower(unicode::TrimSpace(line.substr(0, eq)));
    const std::string value = unicode::TrimSpace(line.substr(eq + 1));
    Status s = section == Section::kInterface ? ReadInterfaceKey(f, key, value, line_no)
                                              : ReadPeerKey(f.current, key, value, line_no);
    if (!s) return Fail(s.error());
  }
  // The last peer has no header after it to finish it.
  if (section == Section::kPeer) {
    if (Status s = FinishPeer(f); !s) return Fail(s.error());
  }
  if (f.private_key.empty()) return Fail(errors::New("missing Interface.PrivateKey"));
  if (f.peers.empty()) return Fail(errors::New("missing Peer.PublicKey"));
  return BuildParsedConfig(f);
}

Result<WireGuardLocalConfig> loadWireGuardLocalConfigData(std::string_view path,
                                                          std::string_view data) {
  const std::string lower = unicode::ToLower(data);
  // A plain substring test on the whole text, which gives a clearer message early; the parser
  // still decides whether the sections are really there.
  if (lower.find("[interface]") == std::string::npos || lower.find("[peer]") == std::string::npos) {
    return Fail(
        errors::Errorf("wireguard config %q must contain [Interface] and [Peer] sections", path));
  }
  Result<wireGuardParsedConfig> parsed = parseWireGuardConfig(data);
  // Wrapping with %w keeps the typed line error reachable beneath the path.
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
  // Wiped on success and failure alike, and only after the parse, which reads this buffer through
  // a view.
  WipeString(*data);
  return out;
}

Result<WireGuardLocalConfig> WireGuardLocalConfig::SelectServerCandidate(int64_t index) const {
  auto sel = wireguard::SelectServerCandidate(UAPIConfig, PeerEndpoints, ServerCandidates, index);
  if (!sel) return Fail(sel.error());
  WireGuardLocalConfig out = *this;
  // The copy carries the private key in its engine text, so that text is wiped before the selected
  // one replaces it. This object stays unchanged, and the copy keeps its addresses, DNS and MTU.
  WipeString(out.UAPIConfig);
  out.UAPIConfig = std::move(sel->uapi_config);
  out.PeerEndpoints = std::move(sel->peer_endpoints);
  return out;
}

}  // namespace velto::connectconfig
