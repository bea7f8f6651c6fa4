// Node connect and disconnect: the backend's authorization of this device on one node.
#include <sodium.h>

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

#include "apiutil/base_urls.h"
#include "apiutil/frame.h"
#include "apiutil/nodedata.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "cipher/kx.h"
#include "http/http.h"

namespace velto::catalogapi {
namespace {

struct connectMeta {
  std::string protocol, source, target;
  boost::json::value smartConnectionChannelId;
  std::string smartConnectionChannelName;
  bool isReachMaxLimit = false;
  int64_t deviceCount = 0, activeDeviceCount = 0;
  std::string deviceType, deviceName;
  using R = connectMeta;
  static constexpr auto kFields =
      std::tuple{json::Field{"protocol", &R::protocol},
                 json::Field{"source", &R::source},
                 json::Field{"target", &R::target},
                 json::Field{"smartConnectionChannelId", &R::smartConnectionChannelId},
                 json::Field{"smartConnectionChannelName", &R::smartConnectionChannelName},
                 json::Field{"isReachMaxLimit", &R::isReachMaxLimit},
                 json::Field{"deviceCount", &R::deviceCount},
                 json::Field{"activeDeviceCount", &R::activeDeviceCount},
                 json::Field{"deviceType", &R::deviceType},
                 json::Field{"deviceName", &R::deviceName}};
};

struct connectEnvelope {
  connectMeta meta;
  std::string data;
  static constexpr auto kFields = std::tuple{json::Field{"meta", &connectEnvelope::meta},
                                             json::Field{"data", &connectEnvelope::data}};
};

struct connectRequestBody {
  std::string pubkey;
  static constexpr auto kFields = std::tuple{json::Field{"pubkey", &connectRequestBody::pubkey}};
};

std::string Base64(std::span<const uint8_t> b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string anyIDString(const boost::json::value& v) {
  if (v.is_string()) return unicode::TrimSpace(std::string_view(v.as_string()));
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) {
    const double d = v.as_double();
    if (std::isnan(d) || std::fabs(d) >= 9.2e18) return "";
    return std::to_string(static_cast<int64_t>(d));
  }
  return "";
}

const state::Node* FindByIDOrName(const state::PersistentState& st, std::string_view key) {
  for (const state::Node& n : st.Catalog.Nodes) {
    if (n.ID == key || n.Name == key) return &n;
  }
  return nullptr;
}

state::Node resolveConnectedNode(const state::PersistentState& st, const connectMeta& m) {
  const std::string name = unicode::TrimSpace(m.smartConnectionChannelName);
  if (std::string id = anyIDString(m.smartConnectionChannelId); !id.empty()) {
    if (const state::Node* n = FindByIDOrName(st, id)) return *n;
    state::Node n;
    n.ID = id;
    n.Name = name;
    return n;
  }
  if (!name.empty()) {
    if (const state::Node* n = FindByIDOrName(st, name)) return *n;
    state::Node n;
    n.Name = name;
    return n;
  }
  return {};
}

Error connectDeviceLimitError(const connectMeta& m) {
  std::vector<std::string> details;
  if (m.activeDeviceCount > 0 || m.deviceCount > 0) {
    details.push_back(Sprintf("active devices %d/%d", m.activeDeviceCount, m.deviceCount));
  }
  if (std::string n = unicode::TrimSpace(m.deviceName); !n.empty()) {
    details.push_back("last device " + n);
  } else if (std::string t = unicode::TrimSpace(m.deviceType); !t.empty()) {
    details.push_back("last device type " + t);
  }
  if (details.empty()) {
    return errors::Errorf("%w: %w", ErrInvalidInput, ErrMaximumDeviceLimitReached);
  }
  std::string joined;
  for (const std::string& d : details) joined += (joined.empty() ? "" : "; ") + d;
  return errors::Errorf("%w: %w%s", ErrInvalidInput, ErrMaximumDeviceLimitReached,
                        " (" + joined + ")");
}

bool PositiveChannelID(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v > 0;
}

awaitable<Result<NodeConnectPayload>> doConnectSelection(Context ctx, Time now,
                                                         http::Client& client, std::string base_url,
                                                         std::string client_version,
                                                         const state::PersistentState& st,
                                                         const connectSelection& sel) {
  Result<cipher::X25519KeyPair> kp = cipher::GenerateX25519KeyPair();
  if (!kp) co_return Fail(errors::Errorf("generate node connect pubkey: %w", kp.error()));
  const std::string pub = Base64(kp->public_key);
  const std::string body = json::Marshal(connectRequestBody{pub}) + "\n";
  Result<http::Request> req =
      apiutil::newBackendRequest("POST", connectURL(base_url, sel), "node connect", body);
  if (!req) co_return Fail(req.error());
  apiutil::SetCommonHeaders(*req, now, st.Language, client_version, "v4.0", true,
                            st.AuthTokens.AccessToken, st.DeviceID);
  Result<http::Response> resp = co_await apiutil::sendBackendRequest(
      ctx, client, std::move(*req), "node connect request to", base_url);
  if (!resp) co_return Fail(resp.error());
  if (resp->status_code != 200) co_return Fail(apiutil::ParseAPIError(*resp, base_url));
  Result<NodeConnectPayload> p = parseConnectReply(resp->body, base_url, st, sel);
  if (!p) co_return Fail(p.error());
  p->WireGuardClientPublicKeyB64 = pub;
  // The key pair wipes its secret on every exit; the text form is the payload's to keep.
  p->WireGuardClientPrivateKeyB64 = Base64(kp->secret_key);
  co_return p;
}

}  // namespace

std::string connectURL(std::string_view base_url, const connectSelection& sel) {
  std::string url = apiutil::trimBaseURL(base_url) + "/api/v4/channels/" +
                    apiutil::PathEscape(sel.ChannelID) + "/connect?disconnect-oldest-device=no";
  if (sel.GroupID) url += "&groupId=" + std::to_string(*sel.GroupID);
  if (sel.TypeID) url += "&type=" + std::to_string(*sel.TypeID);
  return url;
}

ConnectProtocol parseAPIConnectProtocol(std::string_view word) {
  const std::string w = unicode::ToUpper(unicode::TrimSpace(word));
  if (w == "SS") return "veltosocks";
  if (w == "WGVPN") return "wireguard";
  return "auto";
}

Result<NodeConnectPayload> parseConnectReply(std::string_view body, std::string_view base_url,
                                             const state::PersistentState& st,
                                             const connectSelection& sel) {
  connectEnvelope env;
  if (Status s = json::Unmarshal(body, env); !s) {
    return Fail(errors::Errorf("decode node connect reply: %w", s.error()));
  }
  if (env.meta.isReachMaxLimit) return Fail(connectDeviceLimitError(env.meta));
  if (unicode::TrimSpace(env.data).empty()) {
    return Fail(errors::Errorf("%w: %w", ErrInvalidInput, ErrConnectResponseMissingData));
  }
  Result<std::string> opened = apiutil::DecryptNodeConnectData(env.data);
  if (!opened) return Fail(opened.error());
  NodeConnectPayload p;
  p.Protocol = parseAPIConnectProtocol(env.meta.protocol);
  state::Node connected = resolveConnectedNode(st, env.meta);
  const std::string requested_id = unicode::TrimSpace(sel.RequestedNode.ID);
  if (!requested_id.empty()) {
    const std::string got_id = unicode::TrimSpace(connected.ID);
    if (!got_id.empty() && got_id != requested_id) {
      return Fail(errors::Errorf("%w: %w: fixed node %s returned different channel %s",
                                 ErrInvalidInput, ErrConnectResponseNodeMismatch,
                                 sel.RequestedNode.ID, got_id));
    }
    p.Node = sel.RequestedNode;
    if (unicode::TrimSpace(p.Node.Name).empty()) p.Node.Name = unicode::TrimSpace(connected.Name);
  } else {
    p.Node = std::move(connected);
  }
  p.BaseURL = apiutil::trimBaseURL(base_url);
  p.Data = std::move(*opened);
  p.Source = unicode::ToLower(unicode::TrimSpace(env.meta.source));
  p.Target = unicode::ToLower(unicode::TrimSpace(env.meta.target));
  return p;
}

bool isTerminalConnectFallbackError(const Error& err) {
  return errors::Is(err, ErrAuthentication) || errors::Is(err, ErrRateLimited) ||
         errors::Is(err, ErrMaximumDeviceLimitReached) ||
         errors::Is(err, ErrConnectResponseMissingData) ||
         errors::Is(err, ErrConnectResponseNodeMismatch) || apiutil::IsTerminalAPIClientError(err);
}

bool isTerminalDisconnectError(const Error& err) {
  return errors::Is(err, ErrAuthentication) || errors::Is(err, ErrRateLimited) ||
         apiutil::IsTerminalAPIClientError(err);
}

bool IsTemporaryConnectError(const Error& err) {
  if (!err) return false;
  if (const apiutil::APIError* e = errors::As<apiutil::APIError>(err)) {
    return e->StatusCode == 408 || e->StatusCode == 429 ||
           (e->StatusCode >= 500 && e->StatusCode <= 599);
  }
  if (errors::Is(err, ErrDeadlineExceeded) || errors::Is(err, ErrUnexpectedEOF)) return true;
  // A network error: a failed send of the request, or an OS socket error below it.
  const http::URLError* ue = errors::As<http::URLError>(err);
  if (ue != nullptr && ue->Op != "parse") return true;
  return static_cast<bool>(errors::CodeOf(err));
}

bool IsConnectRejection(const Error& err) {
  if (!err || IsTemporaryConnectError(err)) return false;
  return errors::Is(err, ErrAuthentication) || errors::Is(err, ErrMaximumDeviceLimitReached) ||
         errors::Is(err, ErrConnectResponseMissingData) || apiutil::IsTerminalAPIClientError(err);
}

bool IsExactNodeID(std::string_view selector) {
  return PositiveChannelID(unicode::TrimSpace(selector));
}

Result<state::Node> ResolveExactConnectNode(std::string_view selector,
                                            const state::PersistentState& st) {
  const std::string sel = unicode::TrimSpace(selector);
  if (PositiveChannelID(sel)) {
    for (const state::Node& n : st.Catalog.Nodes) {
      if (n.ID == sel) return n;
    }
    state::Node n;
    n.ID = sel;
    return n;
  }
  if (const state::Node* n = FindByIDOrName(st, sel)) return *n;
  return Fail(errors::Errorf("%w: node %q not found in cached catalog", ErrNotFound, sel));
}

awaitable<Result<NodeConnectPayload>> connectSelectionWithFallback(
    Context ctx, const apiutil::BackendEnv& env, std::string client_version,
    std::vector<std::string> base_urls, state::PersistentState st, connectSelection sel) {
  const std::vector<std::string> bases = apiutil::ResolveAPIBaseURLs(env, base_urls, st);
  if (bases.empty()) co_return Fail(apiutil::ErrNoAPIBaseURL);
  apiutil::RequestFunc<NodeConnectPayload> attempt =
      [&](Context actx, http::Client& client,
          std::string base) -> awaitable<Result<NodeConnectPayload>> {
    return doConnectSelection(std::move(actx), env.clock.Now(), client, std::move(base),
                              client_version, st, sel);
  };
  co_return co_await apiutil::DoWithAPIBaseURLFallback<NodeConnectPayload>(
      ctx, env, bases, env.limits, isTerminalConnectFallbackError, attempt);
}

awaitable<Result<NodeConnectPayload>> ConnectNodeWithState(
    Context ctx, const apiutil::BackendEnv& env, std::string client_version, std::string selector,
    std::vector<std::string> base_urls, state::PersistentState st) {
  if (st.AuthTokens.AccessToken.empty()) {
    co_return Fail(errors::Errorf("%w: access token is empty", ErrAuthentication));
  }
  Result<state::Node> node = ResolveExactConnectNode(selector, st);
  if (!node) co_return Fail(node.error());
  connectSelection sel{node->ID, std::nullopt, std::nullopt, *node};
  co_return co_await connectSelectionWithFallback(std::move(ctx), env, std::move(client_version),
                                                  std::move(base_urls), std::move(st),
                                                  std::move(sel));
}

awaitable<Status> DisconnectChannel(Context ctx, const apiutil::BackendEnv& env,
                                    std::string client_version, std::string channel_id_in,
                                    std::vector<std::string> base_urls, state::PersistentState st) {
  const std::string channel_id = unicode::TrimSpace(channel_id_in);
  if (channel_id.empty())
    co_return Fail(errors::Errorf("%w: channel id is empty", ErrInvalidInput));
  if (unicode::TrimSpace(st.AuthTokens.AccessToken).empty()) {
    co_return Fail(errors::Errorf("%w: access token is empty", ErrAuthentication));
  }
  const std::vector<std::string> bases = apiutil::ResolveAPIBaseURLs(env, base_urls, st);
  if (bases.empty()) co_return Fail(apiutil::ErrNoAPIBaseURL);
  apiutil::RequestFunc<bool> attempt = [&](Context actx, http::Client& client,
                                           std::string base) -> awaitable<Result<bool>> {
    const std::string b = apiutil::trimBaseURL(base);
    Result<http::Request> req = apiutil::newBackendRequest(
        "POST", b + "/api/channels/" + apiutil::PathEscape(channel_id) + "/disconnect",
        "disconnect");
    if (!req) co_return Fail(req.error());
    apiutil::SetCommonHeaders(*req, env.clock.Now(), st.Language, client_version, "v1.0", true,
                              st.AuthTokens.AccessToken, st.DeviceID);
    Result<http::Response> resp = co_await apiutil::sendBackendRequest(
        actx, client, std::move(*req), "channel disconnect request to", b);
    if (!resp) co_return Fail(resp.error());
    if (resp->status_code != 200 && resp->status_code != 204) {
      co_return Fail(apiutil::ParseAPIError(*resp, base));
    }
    co_return true;
  };
  Result<bool> r = co_await apiutil::DoWithAPIBaseURLFallback<bool>(
      ctx, env, bases, env.limits, isTerminalDisconnectError, attempt);
  if (!r) co_return Fail(r.error());
  co_return Status();
}

}  // namespace velto::catalogapi
