// The resolution of files and profiles into one record.
#include "base/format.h"
#include "base/secret_bytes.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "connectconfig/connectconfig.h"
#include "platform/file/atomic_file.h"
#include "state/profile_store.h"

namespace velto::connectconfig {

Result<std::string> readWholeFile(const std::string& path) { return platform::ReadFile(path); }

// Narrows the detector's answer to the two protocols that have a loader here. Another detected
// name becomes an ErrInvalidInput error, while the detector's own errors pass through unchanged.
Result<ConnectProtocol> detectConnectProtocolData(std::string_view name, std::string_view data) {
  Result<std::string> detected = state::detectProfileProtocol(name, data);
  if (!detected) return Fail(detected.error());
  if (*detected == "wireguard" || *detected == "veltosocks") return std::move(*detected);
  return Fail(errors::Errorf("%w: connect config protocol %q is not supported yet", ErrInvalidInput,
                             *detected));
}

namespace {

// Takes the configuration by value and moves it into shared ownership. Only the Veltosocks pointer
// is set, so Protocol tells a reader which of the two pointers to use.
ResolvedConnectConfig WithVeltosocks(VeltosocksLocalConfig cfg, std::string override_word) {
  ResolvedConnectConfig out;
  out.Protocol = "veltosocks";
  out.TransportOverride = std::move(override_word);
  out.Veltosocks = std::make_shared<VeltosocksLocalConfig>(std::move(cfg));
  return out;
}

ResolvedConnectConfig WithWireGuard(WireGuardLocalConfig cfg, std::string override_word) {
  ResolvedConnectConfig out;
  out.Protocol = "wireguard";
  out.TransportOverride = std::move(override_word);
  out.WireGuard = std::make_shared<WireGuardLocalConfig>(std::move(cfg));
  return out;
}

}  // namespace

// With an empty or "auto" protocol the file is read here once, and the same bytes serve detection
// and loading. With a named protocol nothing is detected, and the loader reads the file itself.
// The name is compared exactly, without trimming or case folding.
Result<ResolvedConnectConfig> ResolveConnectConfig(std::string_view path, std::string_view protocol,
                                                   const ReadFileFunc& read) {
  const std::string file(path);
  if (protocol.empty() || protocol == "auto") {
    Result<std::string> data = read(file);
    if (!data) return Fail(errors::Errorf("read connect config %q: %w", path, data.error()));
    // Overwrites the file's bytes on every way out of this branch, errors included. It holds a
    // reference, so it must be declared after data: locals are destroyed in reverse order, and the
    // string is still alive when the wipe runs.
    struct Wipe {
      std::string& s;
      ~Wipe() { WipeString(s); }
    } wipe{*data};
    Result<ConnectProtocol> detected = detectConnectProtocolData(path, *data);
    if (!detected) return Fail(detected.error());
    if (*detected == "wireguard") {
      Result<WireGuardLocalConfig> wg = loadWireGuardLocalConfigData(path, *data);
      if (!wg) return Fail(wg.error());
      return WithWireGuard(std::move(*wg), "wireguard");
    }
    Result<VeltosocksLocalConfig> vs = loadVeltosocksLocalConfigData(path, *data);
    if (!vs) return Fail(vs.error());
    // The empty word leaves the transport without an override, because detection tells only the
    // protocol, not which transport the user wants.
    return WithVeltosocks(std::move(*vs), "");
  }
  if (protocol == "veltosocks" || protocol == "veltovpn") {
    Result<VeltosocksLocalConfig> vs = LoadVeltosocksLocalConfig(file, read);
    if (!vs) return Fail(vs.error());
    // Both names load the same kind of file and yield Protocol "veltosocks"; they differ only in
    // the override word, "proxy" or "veltovpn".
    return WithVeltosocks(std::move(*vs), protocol == "veltosocks" ? "proxy" : "veltovpn");
  }
  if (protocol == "wireguard") {
    Result<WireGuardLocalConfig> wg = LoadWireGuardLocalConfig(file, read);
    if (!wg) return Fail(wg.error());
    return WithWireGuard(std::move(*wg), "wireguard");
  }
  return Fail(
      errors::Errorf("%w: connect protocol %q is not supported yet", ErrInvalidInput, protocol));
}

// Shared by ResolveConnectProfile and ProfileDataValidator, so a profile is checked by the same
// code that later resolves it. TransportOverride stays empty here, whatever the protocol. The
// frontend is used only for veltosocks; a WireGuard profile ignores it.
Result<ResolvedConnectConfig> resolveProfileData(std::string_view path, std::string_view data,
                                                 const proxy::SOCKS5Config& frontend,
                                                 const state::Profile& profile) {
  // Drops a UTF-8 byte order mark before detection and loading, so that both see the text from its
  // first real character.
  if (data.size() >= 3 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string protocol = unicode::TrimSpace(profile.Protocol);
  // A stored protocol is trusted over the content; detection runs only if it is blank, and it goes
  // by the profile's name, not the path.
  if (protocol.empty()) {
    Result<ConnectProtocol> detected = detectConnectProtocolData(profile.Name, data);
    if (!detected) return Fail(detected.error());
    protocol = std::move(*detected);
  }
  if (protocol == "wireguard") {
    Result<WireGuardLocalConfig> wg = loadWireGuardLocalConfigData(path, data);
    if (!wg) return Fail(wg.error());
    return WithWireGuard(std::move(*wg), "");
  }
  // "veltovpn" can come only from the stored protocol, since detection never returns it.
  if (protocol == "veltosocks" || protocol == "veltovpn") {
    Result<VeltosocksLocalConfig> vs = LoadVeltosocksProfileConfig(profile.Name, data, frontend);
    if (!vs) return Fail(vs.error());
    return WithVeltosocks(std::move(*vs), "");
  }
  return Fail(errors::Errorf("%w: connect profile protocol %q is not supported yet",
                             ErrInvalidInput, protocol));
}

Result<ResolvedConnectConfig> ResolveConnectProfile(const proxy::SOCKS5Config& frontend,
                                                    const config::Paths& paths,
                                                    const state::Profile& profile) {
  Result<std::string> data = state::LoadProfileContent(paths, profile);
  if (!data) return Fail(data.error());
  Result<ResolvedConnectConfig> out =
      resolveProfileData(state::profileContentPath(paths, profile), *data, frontend, profile);
  // Placed before the return and without a check of out, so the content is overwritten whether
  // resolving succeeded or failed.
  WipeString(*data);
  return out;
}

// Wraps a full resolve as a yes-or-no check: the listen address and port are packed into a
// frontend, the resolved record is discarded and only its error is passed on. The returned
// function captures nothing, so it can outlive this call.
state::ResolveProfileDataFunc ProfileDataValidator() {
  return [](std::string_view path, std::string_view content, std::string_view listen_address,
            int listen_port, const state::Profile& profile) -> Status {
    proxy::SOCKS5Config frontend{std::string(listen_address), listen_port};
    Result<ResolvedConnectConfig> r = resolveProfileData(path, content, frontend, profile);
    if (!r) return Fail(r.error());
    return {};
  };
}

}  // namespace velto::connectconfig
