// The backend client's catalog package: the server catalog fetch, favourites, the session
// heartbeat, node connect and disconnect with smart selection, and the WireGuard peer
// registration on a node.
//
// Operations that change the store load the state, send with no lock of the store held, and
// apply the answer in one store update that re-checks the account (and for the catalog the
// language and the favourite base revision). Node connect, smart selection and the heartbeat work
// on the caller's copy of the state and store nothing.
//
// Every backend call takes the owner's backend environment (apiutil/backend_env.h): base URLs,
// limits, resolver, dialer, trust and the clock of its time stamps and time-outs. The selection
// helpers below it are pure and need none of it.
//
// Threads: callable from any number of workers at once; the coroutines must run on a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "state/persistent_state.h"

namespace velto::state {
class Store;
}

namespace velto::catalogapi {

using boost::asio::awaitable;

// ---- catalog fetch ----

inline constexpr int64_t kCatalogSchemaVersion = 5;
using state::kMaxPingMS;

// Whether the stored catalog is stale, old (72 hours), of an old schema or of another language.
bool RefreshRequired(Time now, const state::PersistentState& st);
// Fetches the catalog and merges it into the stored one.
awaitable<Result<state::PersistentState>> Refresh(Context ctx, const apiutil::BackendEnv& env,
                                                  state::Store* store, std::string client_version,
                                                  std::vector<std::string> base_urls);
bool isTerminalCatalogAPIError(const Error& err);
// Latencies measured locally carried over to the fresh nodes of unchanged host, capped.
std::vector<state::Node> mergeNodePingMS(std::vector<state::Node> fresh,
                                         const std::vector<state::Node>& stored);

// ---- favourites ----

awaitable<Result<state::PersistentState>> SetFavorite(Context ctx, const apiutil::BackendEnv& env,
                                                      state::Store* store,
                                                      std::string client_version,
                                                      std::string node_id, bool favorite,
                                                      std::vector<std::string> base_urls,
                                                      std::string expected_user_number);
// Applies the pending writes newer than r0 of `stored` onto a fetched catalog.
void replayFavoriteWrites(state::Catalog* fetched, uint64_t r0, const state::Catalog& stored);
void applyFavorite(state::Catalog* c, const std::string& node_id, bool favorite);
std::vector<std::string> withoutFavorite(const std::vector<std::string>& ids,
                                         const std::string& node_id);
std::vector<state::CatalogGroup> removeGroupFavorite(const std::vector<state::CatalogGroup>& groups,
                                                     const std::string& node_id);
Error mapFavoriteAPIError(const Error& err);
bool isTerminalFavoriteError(const Error& err);

// ---- heartbeat ----

inline const Error ErrHeartbeatResponseMissingData =
    Error::Sentinel("heartbeat response missing data");

struct HeartbeatRequest {
  state::PersistentState State;
  std::string UserNumber;
  int64_t CurrentTimes = 0;
  std::string Protocol;
  std::vector<std::string> BaseURLs;
};
struct HeartbeatResult {
  bool IsDeviceActive = false;
  bool IsUserExpired = false;
  int64_t NextIntervalSeconds = 0;
};
awaitable<Result<HeartbeatResult>> SendHeartbeat(Context ctx, const apiutil::BackendEnv& env,
                                                 std::string client_version, HeartbeatRequest req);
Result<HeartbeatResult> parseHeartbeatResponse(std::string_view body);
bool isTerminalHeartbeatError(const Error& err);

// ---- WireGuard peer registration ----

// The node's management data, from its connect data.
struct WireGuardManageData {
  std::string Token;  // "wg_token"
  std::string Host;   // "manage_ip" under "wvpn"
  std::string Port;   // "manage_port" under "wvpn"
};
// Registers the client's public key with the node's management endpoint (plain HTTP, as the node
// speaks it) and returns the assigned addresses: the IPv4 one as "/32", the IPv6 one as "/114".
awaitable<Result<std::vector<std::string>>> FetchWireGuardAssignedAddresses(
    Context ctx, const apiutil::BackendEnv& env, std::string language, std::string client_version,
    std::string device_id, WireGuardManageData data, std::string client_public_key);
// The management endpoint's URL once its host and port are checked.
Result<std::string> wireGuardManageURL(std::string_view host, std::string_view port);
Result<std::vector<std::string>> parseWireGuardManageResponse(std::string_view body);

// ---- node connect and disconnect ----

inline const Error ErrMaximumDeviceLimitReached = Error::Sentinel("maximum device limit reached");
inline const Error ErrConnectResponseMissingData = Error::Sentinel("connect response missing data");
inline const Error ErrConnectResponseNodeMismatch =
    Error::Sentinel("connect response node mismatch");

// "veltosocks", "wireguard" or "auto".
using ConnectProtocol = std::string;

// The backend's authorization of one node for this device. Data and the private key exist only
// in memory; nothing here logs or stores them.
struct NodeConnectPayload {
  state::Node Node;
  std::string BaseURL;
  ConnectProtocol Protocol;
  std::string Data;  // the opened connection data
  std::string Source;
  std::string Target;
  std::string WireGuardClientPublicKeyB64;
  std::string WireGuardClientPrivateKeyB64;
  std::optional<state::SmartMatch> Match;
};

struct connectSelection {
  std::string ChannelID;
  std::optional<int64_t> GroupID;
  std::optional<int64_t> TypeID;
  state::Node RequestedNode;
};

awaitable<Result<NodeConnectPayload>> ConnectNodeWithState(
    Context ctx, const apiutil::BackendEnv& env, std::string client_version, std::string selector,
    std::vector<std::string> base_urls, state::PersistentState st);
Result<state::Node> ResolveExactConnectNode(std::string_view selector,
                                            const state::PersistentState& st);
bool IsExactNodeID(std::string_view selector);
bool IsTemporaryConnectError(const Error& err);
bool IsConnectRejection(const Error& err);
awaitable<Status> DisconnectChannel(Context ctx, const apiutil::BackendEnv& env,
                                    std::string client_version, std::string channel_id,
                                    std::vector<std::string> base_urls, state::PersistentState st);

awaitable<Result<NodeConnectPayload>> connectSelectionWithFallback(
    Context ctx, const apiutil::BackendEnv& env, std::string client_version,
    std::vector<std::string> base_urls, state::PersistentState st, connectSelection sel);
bool isTerminalConnectFallbackError(const Error& err);
bool isTerminalDisconnectError(const Error& err);
ConnectProtocol parseAPIConnectProtocol(std::string_view word);
// The connect reply's body checked and opened for a selection (fuzzed).
Result<NodeConnectPayload> parseConnectReply(std::string_view body, std::string_view base_url,
                                             const state::PersistentState& st,
                                             const connectSelection& sel);
// The connect request's URL for a selection.
std::string connectURL(std::string_view base_url, const connectSelection& sel);

// ---- smart selection ----

struct smartTab {
  std::string GroupType;
  int64_t TypeID = 0;
};

awaitable<Result<NodeConnectPayload>> ConnectSmartWithState(
    Context ctx, const apiutil::BackendEnv& env, std::string client_version, std::string selector,
    std::vector<std::string> base_urls, state::PersistentState st, bool group_only);

struct smartResolution {
  connectSelection Selection;
  state::SmartMatch Match;
};
Result<smartResolution> resolveSmartSelectionMode(std::string_view selector, bool group_only,
                                                  const state::PersistentState& st);
std::string normalizeExplicitTabSelector(std::string_view sel);
std::optional<smartTab> parseSmartTab(std::string_view text);
std::vector<smartTab> defaultSmartTabOrder(const state::PersistentState& st);
const std::vector<state::CatalogGroup>* tabGroups(const std::vector<state::CatalogTab>& tabs,
                                                  std::string_view group_type);
bool catalogGroupSelectorMatches(std::string_view selector, const state::CatalogGroup& g);
std::optional<state::Node> selectNodeForRegion(std::string_view code, std::string_view raw,
                                               const state::PersistentState& st);
std::optional<state::Node> lookupNodeByExactName(std::string_view name,
                                                 const state::PersistentState& st);

}  // namespace velto::catalogapi
