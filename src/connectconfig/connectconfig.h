// Connect configurations: what a connect is to start, resolved from a configuration file named by
// path, an imported profile, or a node's opened connect payload.
//
//   auto cfg = ResolveConnectConfig("/home/u/node.json", "auto");
//   if (!cfg) return cfg.error();          // the message names the file, key or line
//   cfg->Protocol;                          // "veltosocks" or "wireguard"
//   cfg->Veltosocks->Endpoint;              // already normalised
//
// Every function is pure apart from the file reads it names; none logs, keeps state or retries,
// and any thread may call them at once. On failure a resolver returns only the error.
//
// Caller-named files: the daemon may run with more rights than the user who named a file, so
// the functions that read a file take the reading function from their caller (default: a plain
// whole-file read); the control service passes one that reads with the caller's rights.
//
// Node payloads carry credentials (the authentication key, the channel session ID, the WireGuard
// token). They never appear in an error text, and the decoded copies made here are wiped before
// they are freed; the caller owns the opened payload bytes and wipes them after the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "engine/veltosocks/config.h"
#include "proxy/socks5_config.h"
#include "state/catalog_record.h"
#include "state/persistent_state.h"
#include "state/profile_loaders.h"

namespace velto::stream {
class Dialer;
}  // namespace velto::stream

namespace velto::connectconfig {

// A lower-case protocol word: "auto", "veltosocks", "veltovpn" or "wireguard"; a resolved record
// carries only "veltosocks" or "wireguard".
using ConnectProtocol = std::string;

// Reads a whole file; the error says why it could not.
using ReadFileFunc = std::function<Result<std::string>(const std::string& path)>;
// The default: a plain read with the process's own rights.
Result<std::string> readWholeFile(const std::string& path);

// ---- veltosocks ----

// Tells its subscribers when the machine's physical egress changes.
class EgressChangeSource {
 public:
  virtual ~EgressChangeSource() = default;
  // Returns the unsubscribe operation and whether the callback was subscribed.
  virtual std::pair<std::function<void()>, bool> SubscribeEgressChange(
      std::function<void()> callback) = 0;
};

struct VeltosocksLocalConfig {
  // An empty address or port 0: not set by the configuration (the connect applies its defaults).
  proxy::SOCKS5Config Frontend;
  veltosocks::EndpointConfig Endpoint;  // normalised
  std::vector<std::string> DNS;         // a node's DNS servers; empty for files and profiles
  bool IPv6 = false;
  std::string Source;  // the node reply's words; empty otherwise
  std::string Target;
  std::shared_ptr<EgressChangeSource> EgressChanges;  // set by the runtime start, not here
  std::shared_ptr<stream::Dialer> SharedUpstream;     // set by the runtime start, not here
};

// A veltosocks configuration file (the format the server shares, plus client-only keys).
Result<VeltosocksLocalConfig> LoadVeltosocksLocalConfig(const std::string& path,
                                                        const ReadFileFunc& read = readWholeFile);
Result<VeltosocksLocalConfig> loadVeltosocksLocalConfigData(std::string_view path,
                                                            std::string_view data);
// An imported veltosocks profile: one leading byte-order mark allowed, "password" as the key text
// when "public_key" is blank, the listener from the caller.
Result<VeltosocksLocalConfig> LoadVeltosocksProfileConfig(std::string_view name,
                                                          std::string_view data,
                                                          const proxy::SOCKS5Config& frontend);

// ---- WireGuard ----

struct WireGuardLocalConfig {
  std::string ConfigPath;  // empty for node configurations
  std::string UAPIConfig;  // the engine's text configuration (holds the private key)
  int MTU = 0;             // 0: not given
  std::vector<std::string> InterfaceAddresses;
  std::vector<std::string> DNS;
  std::vector<std::string> DNSSearchDomains;
  std::vector<std::string> PeerEndpoints;
  std::vector<std::string> ServerCandidates;  // node configurations only
  std::vector<std::string> AllowedIPs;

  // A copy aimed at candidate `index`: the one endpoint line replaced. The receiver is unchanged.
  Result<WireGuardLocalConfig> SelectServerCandidate(int64_t index) const;
};

struct wireGuardParsedConfig {
  std::string UAPIConfig;
  int MTU = 0;
  std::vector<std::string> InterfaceAddresses;
  std::vector<std::string> DNS;
  std::vector<std::string> DNSSearchDomains;
  std::vector<std::string> PeerEndpoints;
  std::vector<std::string> AllowedIPs;
};

Result<WireGuardLocalConfig> LoadWireGuardLocalConfig(const std::string& path,
                                                      const ReadFileFunc& read = readWholeFile);
// No byte-order mark is skipped here.
Result<WireGuardLocalConfig> loadWireGuardLocalConfigData(std::string_view path,
                                                          std::string_view data);
// Line errors carry state::wireGuardConfigLineError.
Result<wireGuardParsedConfig> parseWireGuardConfig(std::string_view text);
Result<std::string> wireGuardKeyBase64ToHex(std::string_view text);
std::vector<std::string> splitWireGuardList(std::string_view text);

// ---- the resolved record ----

struct ResolvedConnectConfig {
  ConnectProtocol Protocol;
  bool HotVeltoVPNUpstream = false;  // never set by these resolvers
  std::string TransportOverride;     // empty, "proxy", "veltovpn" or "wireguard"
  // Allocated afresh by every resolution; whoever holds the record owns them.
  std::shared_ptr<VeltosocksLocalConfig> Veltosocks;
  std::shared_ptr<WireGuardLocalConfig> WireGuard;
  std::string Source;  // node replies only, lower-case
  std::string Target;
};

// `protocol` in the form a connect request's type takes (control::api::ParseConnectProtocol),
// compared exactly; empty is "auto".
Result<ResolvedConnectConfig> ResolveConnectConfig(std::string_view path, std::string_view protocol,
                                                   const ReadFileFunc& read = readWholeFile);
Result<ResolvedConnectConfig> ResolveConnectProfile(const proxy::SOCKS5Config& frontend,
                                                    const config::Paths& paths,
                                                    const state::Profile& profile);
Result<ResolvedConnectConfig> resolveProfileData(std::string_view path, std::string_view data,
                                                 const proxy::SOCKS5Config& frontend,
                                                 const state::Profile& profile);
Result<ConnectProtocol> detectConnectProtocolData(std::string_view name, std::string_view data);

// resolveProfileData as the profile store's validator: what the store's owner passes when it
// builds the store, so that imports are checked by the loader that will run them.
state::ResolveProfileDataFunc ProfileDataValidator();

// ---- node payloads ----

struct NodeConnectInput {
  state::Node Node;
  ConnectProtocol Protocol;  // empty or "auto": detected
  proxy::SOCKS5Config Frontend;
  std::string UserNumber;
  std::string Data;  // the opened payload (JSON)
  std::string Source;
  std::string Target;
  std::string WireGuardClientPrivateKey;  // base64
  std::vector<std::string> WireGuardAssignedAddresses;
};

struct WireGuardNodeMetadata {
  bool Enabled = false;
  std::string Token;
  std::string ServerIP;  // the first usable server
  std::vector<std::string> Servers;
  int64_t ServerPort = 0;
  std::string ServerPublicKey;  // base64
  std::string ManageIP;
  std::string ManagePort;
  int64_t SubnetMask = 0;
  std::vector<std::string> DNS;
  int64_t MTU = 0;

  WireGuardNodeMetadata() = default;
  WireGuardNodeMetadata(const WireGuardNodeMetadata&) = default;
  WireGuardNodeMetadata(WireGuardNodeMetadata&&) = default;
  WireGuardNodeMetadata& operator=(const WireGuardNodeMetadata&) = default;
  WireGuardNodeMetadata& operator=(WireGuardNodeMetadata&&) = default;
  ~WireGuardNodeMetadata();  // wipes the token
};

Result<ResolvedConnectConfig> ResolveConnectNode(const NodeConnectInput& in);
Result<ConnectProtocol> detectNodeConnectProtocolData(std::string_view data);
Result<VeltosocksLocalConfig> LoadVeltosocksNodeConfig(std::string_view node_name,
                                                       std::string_view data,
                                                       std::string_view listen_address,
                                                       int listen_port,
                                                       std::string_view user_number);
// None (and no error) when the payload's veltosocks keys are incomplete.
Result<std::shared_ptr<VeltosocksLocalConfig>> LoadOptionalVeltosocksNodeConfig(
    std::string_view node_name, std::string_view data, std::string_view listen_address,
    int listen_port, std::string_view user_number);
Result<WireGuardNodeMetadata> LoadWireGuardNodeMetadata(std::string_view node_name,
                                                        std::string_view data);
// The configuration text BuildWireGuardNodeConfig parses (it holds the private key).
std::string wireGuardNodeConfigText(std::string_view client_private_key,
                                    const std::vector<std::string>& assigned_addresses,
                                    const WireGuardNodeMetadata& meta);
Result<WireGuardLocalConfig> BuildWireGuardNodeConfig(
    std::string_view client_private_key, const std::vector<std::string>& assigned_addresses,
    const WireGuardNodeMetadata& meta);

}  // namespace velto::connectconfig
