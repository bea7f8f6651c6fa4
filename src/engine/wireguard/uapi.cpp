// The cross-platform configuration protocol: a set operation's key=value lines (device keys,
// then one section per peer from its public_key line on) and the get text.
//
// Errors carry the protocol's negative errno values (wireguard-go's: -EIO, -EPROTO, -EINVAL,
// -EADDRINUSE) and name the key and the line number; a key's value never goes into an error.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "base/secret_bytes.h"
#include "base/unicode.h"
#include "engine/wireguard/device.h"

namespace velto::wireguard {
namespace {

// The payload of every error made by UAPIFail: UAPIErrno reads `code` back out of it for the
// errno= reply, so the sign stays negative throughout.
struct UAPIError {
  int64_t code = 0;
  std::string text;
  std::string Error() const { return text; }
};

constexpr int64_t kErrorIO = -EIO;
constexpr int64_t kErrorProtocol = -EPROTO;
constexpr int64_t kErrorInvalid = -EINVAL;
constexpr int64_t kErrorPortInUse = -EADDRINUSE;

Error UAPIFail(int64_t code, std::string text, Error cause = {}) {
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error::Typed(UAPIError{code, std::move(text)}, std::move(causes));
}

std::string OnLine(std::string_view what, size_t line) {
  return std::string(what) + " on line " + std::to_string(line);
}

// A 32-byte key in lower- or upper-case hex. The text is never echoed.
std::optional<Key32> ParseKey(std::string_view text) {
  // The exact length check comes first, because the loop below reads characters 2i and 2i+1 up to
  // index 63 without another bounds check.
  if (text.size() != 64) return std::nullopt;
  Key32 out;
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      Wipe(out.data(), out.size());
      return std::nullopt;
    }
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The whole text must be one number that fits T. For uint16_t, "65535" parses, while "65536" (out
// of range), "80x" (text left over), "-1" and an empty value all give nullopt.
template <typename T>
std::optional<T> ParseUint(std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string HexKey(const Key32& k) { return hex::Encode(k); }

}  // namespace

// No error gives 0, and an error that carries no UAPIError is reported as -EIO, so a caller can
// print the result as it is.
int64_t UAPIErrno(const Error& err) {
  if (!err) return 0;
  if (const auto* u = errors::As<UAPIError>(err)) return u->code;
  return kErrorIO;
}

// ipc_mu_ is held for the whole operation, so sets run one after another and an IpcGet sees the
// state before or after a set, not the middle of one.
Status DeviceImpl::IpcSet(std::string_view text) {
  std::lock_guard ipc(ipc_mu_);
  return IpcSetLocked(text);
}

// The peer section being read: the peer, whether this section created it, and the flags that
// only its end decides.
struct DeviceImpl::UAPISection {
  std::shared_ptr<Peer> peer;
  bool created = false;
  bool remove = false;
  bool update_only = false;
  bool dummy = false;  // our own public key: the section is read and ignored
  uint32_t old_keepalive = 0;
};

// Lines take effect as they are read, except for what a section's end or the end of the text
// decides. An error returns at once: earlier lines stay applied, and the section then open is not
// finished.
Status DeviceImpl::IpcSetLocked(std::string_view text) {
  std::optional<UAPISection> section;
  bool port_changed = false;
  auto finish = [&] {
    // The exchange empties `section` before the work starts, so each section is finished once and
    // a call with none open does nothing.
    if (section) FinishUAPISection(std::move(*std::exchange(section, std::nullopt)));
  };
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    // Text after the first empty line is not read. The steps after the loop still run, so the last
    // section is finished as usual.
    if (line.empty()) break;  // the end of the operation
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(UAPIFail(kErrorProtocol, OnLine("failed to parse line", line_no)));
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      // The previous section ends before the next peer is looked up. If a key is listed with
      // remove=true and then listed again, the old peer is removed first and the second section
      // creates a new one.
      finish();
      Result<UAPISection> s = OpenUAPISection(value, line_no);
      if (!s) return Fail(s.error());
      section = std::move(*s);
      continue;
    }
    // Once a public_key line has been read, every other line belongs to a peer. A later
    // listen_port therefore fails as an invalid peer key; only protocol_version is accepted in
    // both places.
    Status st = section ? SetUAPIPeerKey(*section, key, value, line_no)
                        : SetUAPIDeviceKey(key, value, line_no, port_changed);
    if (!st) return st;
  }
  finish();
  // The socket is rebound once, after all the lines, however many listen_port lines there were.
  // While the device is down only `port` is stored.
  if (port_changed) {
    bool is_up;
    {
      std::shared_lock lock(state_mu);
      is_up = up;
    }
    if (is_up) {
      if (auto st = BindUpdate(); !st) {
        return Fail(UAPIFail(kErrorPortInUse, "failed to set listen_port", st.error()));
      }
    }
  }
  return {};
}

// Finds the peer for a public_key line or creates it. The peer is already in `peers` when its
// section's other keys are read; FinishUAPISection starts it or removes it at the end.
Result<DeviceImpl::UAPISection> DeviceImpl::OpenUAPISection(std::string_view value,
                                                            size_t line_no) {
  auto pk = ParseKey(value);
  if (!pk)
    return Fail(UAPIFail(kErrorInvalid, OnLine("failed to get peer by public key", line_no)));
  UAPISection s;
  {
    // The lookup and the insertion share one exclusive lock, so two threads cannot both miss the
    // same key and add it twice.
    std::unique_lock lock(state_mu);
    if (identity && identity->public_key == *pk) {
      s.dummy = true;
    } else {
      for (const auto& p : peers) {
        if (p->public_key == *pk) s.peer = p;
      }
      if (!s.peer) {
        if (peers.size() >= kMaxPeers) {
          return Fail(
              UAPIFail(kErrorIO, OnLine("failed to create new peer: too many peers", line_no)));
        }
        s.peer = Peer::Create(*this, *pk);
        peers.push_back(s.peer);
        s.created = true;
      }
    }
  }
  // Taken before the section's keys can change it, so that FinishUAPISection can tell an interval
  // switched on from one merely changed: 0 to 25 sends a keepalive, 25 to 30 does not.
  if (s.peer) s.old_keepalive = s.peer->persistent_keepalive_interval;
  return s;
}

// Acts on what only the whole section can tell. `remove` wins over everything else in the section,
// and on a device that is down the settings simply stay on the peer.
void DeviceImpl::FinishUAPISection(UAPISection s) {
  if (s.dummy || !s.peer) return;
  if (s.remove) {
    std::unique_lock lock(state_mu);
    RemovePeerLocked(s.peer);
    return;
  }
  bool is_up;
  {
    std::shared_lock lock(state_mu);
    is_up = up;
  }
  if (!is_up) return;
  // Start comes before the sends, since SendKeepalive stages its empty packet only while the peer
  // is running.
  s.peer->Start();
  // A keepalive interval switched on sends one at once.
  if (s.old_keepalive == 0 && s.peer->persistent_keepalive_interval > 0) s.peer->SendKeepalive();
  // Packets may have been staged before this section gave the peer what it needed. With no session
  // and nothing staged, the call returns without asking for a handshake.
  s.peer->SendStagedPackets();
}

void DeviceImpl::SetUAPIPrivateKey(const Key32& key) {
  const noise::KeyPair kp = noise::KeyPairFromPrivate(key);
  std::vector<std::shared_ptr<Peer>> expire;
  {
    std::unique_lock lock(state_mu);
    // Setting the same key again changes nothing, so a repeated configuration does not expire the
    // sessions in use.
    if (identity && identity->private_key == kp.private_key) return;
    // A peer with our new public key can no longer be talked to.
    for (auto it = peers.begin(); it != peers.end();) {
      if ((*it)->public_key == kp.public_key) {
        auto p = *it;
        // allowed_ips is given raw peer pointers, so the peer's entries go before the list drops
        // its reference.
        allowed_ips.RemoveByPeer(p.get());
        p->Stop();
        it = peers.erase(it);
      } else {
        ++it;
      }
    }
    identity = kp;
    // The copy is taken after the erase, so it holds just the peers that remain. Its shared
    // pointers keep them alive while their keypairs are expired below, outside state_mu.
    expire = peers;
  }
  cookie_checker.Init(kp.public_key);
  for (auto& p : expire) p->ExpireCurrentKeypairs();
}

Status DeviceImpl::SetUAPIDeviceKey(std::string_view key, std::string_view value, size_t line_no,
                                    bool& port_changed) {
  if (key == "private_key") {
    auto k = ParseKey(value);
    if (!k) return Fail(UAPIFail(kErrorInvalid, OnLine("failed to set private_key", line_no)));
    SetUAPIPrivateKey(*k);
    Wipe(k->data(), k->size());
    return {};
  }
  if (key == "listen_port") {
    auto port_v = ParseUint<uint16_t>(value);
    if (!port_v) {
      return Fail(UAPIFail(kErrorInvalid, OnLine("failed to parse listen_port", line_no)));
    }
    std::unique_lock lock(state_mu);
    // Only a different port asks for a rebind; repeating the current one leaves the socket alone.
    if (port != *port_v) {
      port = *port_v;
      port_changed = true;
    }
    return {};
  }
  if (key == "fwmark") {
    auto mark = ParseUint<uint32_t>(value);
    if (!mark) return Fail(UAPIFail(kErrorInvalid, OnLine("invalid fwmark", line_no)));
    // The bind takes the mark first and `fwmark` is stored only on success, so IpcGet does not
    // report a mark that was refused.
    if (auto st = bind->SetMark(*mark); !st) {
      return Fail(
          UAPIFail(kErrorPortInUse, OnLine("failed to update fwmark", line_no), st.error()));
    }
    std::unique_lock lock(state_mu);
    fwmark = *mark;
    return {};
  }
  if (key == "replace_peers") {
    if (value != "true") {
      return Fail(
          UAPIFail(kErrorInvalid, OnLine("failed to set replace_peers, invalid value", line_no)));
    }
    // The lock is held until the list is empty, so no other holder of state_mu sees it half
    // cleared.
    std::unique_lock lock(state_mu);
    while (!peers.empty()) RemovePeerLocked(peers.back());
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") {
      return Fail(UAPIFail(kErrorInvalid, OnLine("invalid protocol version", line_no)));
    }
    return {};
  }
  return Fail(UAPIFail(kErrorInvalid, OnLine("invalid UAPI device key", line_no)));
}

// s.peer is null for our own public key and after update_only on an unknown peer. Values are still
// parsed then, so a malformed one fails the operation, while a valid one has no effect.
Status DeviceImpl::SetUAPIPeerKey(UAPISection& s, std::string_view key, std::string_view value,
                                  size_t line_no) {
  // The flags' keys take only "true".
  auto onlyTrue = [&](const char* what) -> Status {
    if (value == "true") return {};
    return Fail(UAPIFail(kErrorInvalid, OnLine(what, line_no)));
  };
  if (key == "update_only") {
    if (Status st = onlyTrue("failed to set update only, invalid value"); !st) return st;
    // A peer that did not exist before this section is not created.
    if (s.created && s.peer) {
      std::unique_lock lock(state_mu);
      RemovePeerLocked(s.peer);
      s.peer.reset();
    }
    s.update_only = true;
    return {};
  }
  if (key == "remove") {
    if (Status st = onlyTrue("failed to set remove, invalid value"); !st) return st;
    // Only a mark: the peer stays listed until FinishUAPISection, and later keys of the section
    // still apply to it.
    s.remove = true;
    return {};
  }
  if (key == "preshared_key") {
    auto k = ParseKey(value);
    if (!k) return Fail(UAPIFail(kErrorInvalid, OnLine("failed to set preshared_key", line_no)));
    if (s.peer) {
      // The handshake code reads preshared_key under handshake_mu, so it sees either the old key
      // or the new one whole.
      std::lock_guard lock(s.peer->handshake_mu);
      s.peer->preshared_key = *k;
    }
    Wipe(k->data(), k->size());
    return {};
  }
  if (key == "endpoint") {
    auto ep = bind->ParseEndpoint(value);
    if (!ep) {
      return Fail(UAPIFail(kErrorInvalid, OnLine("failed to set endpoint", line_no), ep.error()));
    }
    if (s.peer) s.peer->SetEndpoint(*ep);
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    // Whole seconds from 0 to 65535; 70000 is refused, not cut down to fit.
    auto secs = ParseUint<uint16_t>(value);
    if (!secs) {
      return Fail(
          UAPIFail(kErrorInvalid, OnLine("failed to set persistent keepalive interval", line_no)));
    }
    if (s.peer) s.peer->persistent_keepalive_interval = *secs;
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (Status st = onlyTrue("failed to replace allowedips, invalid value"); !st) return st;
    // Takes effect at this line, not at the section's end, so allowed_ip lines placed before it in
    // the same section are dropped too.
    if (s.peer) allowed_ips.RemoveByPeer(s.peer.get());
    return {};
  }
  if (key == "allowed_ip") {
    auto prefix = ParseIPPrefix(value);
    if (!prefix) return Fail(UAPIFail(kErrorInvalid, OnLine("failed to set allowed ip", line_no)));
    if (s.peer) allowed_ips.Insert(*prefix, s.peer.get());
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") {
      return Fail(UAPIFail(kErrorInvalid, OnLine("invalid protocol version", line_no)));
    }
    return {};
  }
  return Fail(UAPIFail(kErrorInvalid, OnLine("invalid UAPI peer key", line_no)));
}

// The text holds the private key and the preshared keys in plain hex, so whoever receives it has
// to wipe it, as ServeUAPIConnection does.
Result<std::string> DeviceImpl::IpcGet() {
  std::lock_guard ipc(ipc_mu_);
  std::string out;
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock lock(state_mu);
    if (identity) out += "private_key=" + HexKey(identity->private_key) + "\n";
    if (port != 0) out += "listen_port=" + std::to_string(port) + "\n";
    if (fwmark != 0) out += "fwmark=" + std::to_string(fwmark) + "\n";
    // Copying the list lets state_mu go before the per-peer locks are taken, and the shared
    // pointers keep each peer alive until its section is written.
    list = peers;
  }
  for (const auto& p : list) {
    out += "public_key=" + HexKey(p->public_key) + "\n";
    {
      std::lock_guard lock(p->handshake_mu);
      out += "preshared_key=" + HexKey(p->preshared_key) + "\n";
    }
    out += "protocol_version=1\n";
    if (Endpoint ep = p->GetEndpoint(); ep.Valid()) out += "endpoint=" + ep.String() + "\n";
    // Read once, so that both lines describe the same handshake: 1'500'000'000 gives 1 second and
    // 500000000 nanoseconds.
    const int64_t nano = p->last_handshake_nano;
    out += "last_handshake_time_sec=" + std::to_string(nano / 1'000'000'000) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(nano % 1'000'000'000) + "\n";
    out += "tx_bytes=" + std::to_string(p->tx_bytes.load()) + "\n";
    out += "rx_bytes=" + std::to_string(p->rx_bytes.load()) + "\n";
    out +=
        "persistent_keepalive_interval=" + std::to_string(p->persistent_keepalive_interval.load()) +
        "\n";
    for (const auto& prefix : allowed_ips.EntriesForPeer(p.get())) {
      out += "allowed_ip=" + prefix.String() + "\n";
    }
  }
  return out;
}

// Rewrites the single endpoint line of a configuration to the chosen candidate and copies the
// other lines unchanged. It works on text alone and touches no device.
Result<ServerCandidateSelection> SelectServerCandidate(
    std::string_view uapi_config, const std::vector<std::string>& peer_endpoints,
    const std::vector<std::string>& candidates, int64_t index) {
  // The negative test comes first, because the cast would turn -1 into a huge unsigned value.
  if (index < 0 || static_cast<uint64_t>(index) >= candidates.size()) {
    return Fail(errors::New("wireguard server candidate index is out of range"));
  }
  if (peer_endpoints.size() != 1) {
    return Fail(errors::New("wireguard server candidates require exactly one peer"));
  }
  const std::string& candidate = candidates[static_cast<size_t>(index)];
  std::string text;
  int replaced = 0;
  size_t start = 0;
  // `<=` lets a text ending in a newline make one last pass with an empty line, which adds
  // nothing. Then start = nl + 1 passes the size and ends the loop.
  while (start <= uapi_config.size()) {
    size_t nl = uapi_config.find('\n', start);
    if (nl == std::string_view::npos) nl = uapi_config.size();
    std::string_view line = uapi_config.substr(start, nl - start);
    const size_t eq = line.find('=');
    // Spaces around the key are ignored, so " endpoint =x" is replaced as well, and written back
    // without them.
    if (eq != std::string_view::npos && unicode::TrimSpace(line.substr(0, eq)) == "endpoint") {
      text += "endpoint=" + candidate;
      ++replaced;
    } else {
      text += line;
    }
    // A newline is added only where the input had one, so a last line without one stays that way.
    if (nl < uapi_config.size()) text += '\n';
    start = nl + 1;
  }
  if (replaced != 1) {
    // The partial copy can already contain the private key, so it is wiped before the error goes
    // out.
    WipeString(text);
    return Fail(errors::New("wireguard server candidates require exactly one UAPI endpoint"));
  }
  return ServerCandidateSelection{.uapi_config = std::move(text), .peer_endpoints = {candidate}};
}

namespace {

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// closed connection into a false return instead of a SIGPIPE that could end the process.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Serves get and set requests on one connection, one after another, until the client closes it, a
// read or write fails, or a request is malformed. The descriptor is not closed here.
void ServeUAPIConnection(Device& device, int fd) {
  std::string buf;
  char chunk[4096];
  auto read_line = [&](std::string& line) -> bool {
    for (;;) {
      // Bytes past the newline stay in `buf` for the next call, so requests that arrive in one
      // read are still handled in order.
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  };
  std::string line;
  while (read_line(line)) {
    if (line == "get=1") {
      // The request ends with an empty line.
      if (!read_line(line) || !line.empty()) return;
      auto text = device.IpcGet();
      std::string reply = text ? *text + "errno=0\n\n"
                               : "errno=" + std::to_string(UAPIErrno(text.error())) + "\n\n";
      // The reply is a second copy of the keys, so both strings are wiped, the reply even when the
      // write failed.
      Wipe(text ? text->data() : nullptr, text ? text->size() : 0);
      const bool ok = WriteAll(fd, reply);
      Wipe(reply.data(), reply.size());
      if (!ok) return;
    } else if (line == "set=1") {
      std::string body;
      bool ended = false;
      while (read_line(line)) {
        if (line.empty()) {
          ended = true;
          break;
        }
        // read_line strips the newline that IpcSet needs to tell the lines apart.
        body += line;
        body += '\n';
      }
      // A connection that ends before the empty line applies nothing, since a cut-off body could
      // be half a configuration.
      if (!ended) {
        Wipe(body.data(), body.size());
        return;
      }
      auto st = device.IpcSet(body);
      Wipe(body.data(), body.size());
      // A failed set is answered with its errno and the connection stays open for the next
      // request.
      if (!WriteAll(fd, "errno=" + std::to_string(st ? 0 : UAPIErrno(st.error())) + "\n\n")) {
        return;
      }
    } else {
      (void)WriteAll(fd, "errno=" + std::to_string(kErrorInvalid) + "\n\n");
      return;
    }
  }
}

}  // namespace velto::wireguard
