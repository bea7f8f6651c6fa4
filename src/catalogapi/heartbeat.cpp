// The session heartbeat: one report that the device is still connected.
#include <boost/json/value.hpp>

#include "apiutil/base_urls.h"
#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "http/http.h"

namespace velto::catalogapi {
namespace {

Result<bool> heartbeatBool(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = obj.if_contains(key);
  if (v == nullptr) return Fail(errors::Errorf("missing %s", key));
  if (v->is_null()) return false;
  if (!v->is_bool()) {
    return Fail(errors::Errorf("%s: %w", key, errors::New("value is not a boolean")));
  }
  return v->as_bool();
}

awaitable<Result<HeartbeatResult>> doSendHeartbeat(Context ctx, Time now, http::Client& client,
                                                   std::string base_url, std::string client_version,
                                                   const HeartbeatRequest& r) {
  const std::string base = apiutil::trimBaseURL(base_url);
  const std::string path = Sprintf("/api/v3/heartbeat/%s/%d/%s", apiutil::PathEscape(r.UserNumber),
                                   r.CurrentTimes, apiutil::PathEscape(r.Protocol));
  Result<http::Request> req = apiutil::newBackendRequest("POST", base + path, "heartbeat");
  if (!req) co_return Fail(req.error());
  apiutil::SetCommonHeaders(*req, now, r.State.Language, client_version, "v3.0", true,
                            r.State.AuthTokens.AccessToken, r.State.DeviceID);
  Result<http::Response> resp = co_await apiutil::sendBackendRequest(ctx, client, std::move(*req),
                                                                     "heartbeat request to", base);
  if (!resp) co_return Fail(resp.error());
  if (resp->status_code != 200) co_return Fail(apiutil::ParseAPIError(*resp, base));
  Result<HeartbeatResult> parsed = parseHeartbeatResponse(resp->body);
  if (!parsed) co_return Fail(errors::Errorf("decode heartbeat reply: %w", parsed.error()));
  co_return parsed;
}

}  // namespace

Result<HeartbeatResult> parseHeartbeatResponse(std::string_view body) {
  Result<boost::json::value> dom = json::Parse(body);
  if (!dom) return Fail(dom.error());
  if (!dom->is_object()) return Fail(errors::New("heartbeat reply is not a JSON object"));
  const boost::json::value* data = dom->as_object().if_contains("data");
  if (data == nullptr || data->is_null()) {
    return Fail(errors::Errorf("%w: %w", ErrInvalidInput, ErrHeartbeatResponseMissingData));
  }
  if (!data->is_object()) {
    return Fail(errors::Errorf("decode data: %w", errors::New("data is not a JSON object")));
  }
  const boost::json::object& obj = data->as_object();
  HeartbeatResult r;
  Result<bool> active = heartbeatBool(obj, "isDeviceActive");
  if (!active) return Fail(active.error());
  Result<bool> expired = heartbeatBool(obj, "isUserExpired");
  if (!expired) return Fail(expired.error());
  r.IsDeviceActive = *active;
  r.IsUserExpired = *expired;
  if (const boost::json::value* next = obj.if_contains("timestampOfNextHeartBeat")) {
    if (next->is_int64()) {
      r.NextIntervalSeconds = next->as_int64();
    } else if (!next->is_null()) {
      return Fail(errors::Errorf("timestampOfNextHeartBeat: %w",
                                 errors::New("value is not a 64-bit integer")));
    }
  }
  return r;
}

bool isTerminalHeartbeatError(const Error& err) {
  return errors::Is(err, ErrAuthentication) || errors::Is(err, ErrRateLimited) ||
         errors::Is(err, ErrHeartbeatResponseMissingData) || apiutil::IsTerminalAPIClientError(err);
}

awaitable<Result<HeartbeatResult>> SendHeartbeat(Context ctx, const apiutil::BackendEnv& env,
                                                 std::string client_version, HeartbeatRequest req) {
  req.UserNumber = unicode::TrimSpace(req.UserNumber);
  req.Protocol = unicode::TrimSpace(req.Protocol);
  if (req.UserNumber.empty()) {
    co_return Fail(errors::Errorf("%w: heartbeat user number is empty", ErrInvalidInput));
  }
  if (req.CurrentTimes < 0) {
    co_return Fail(
        errors::Errorf("%w: heartbeat current times must be non-negative", ErrInvalidInput));
  }
  if (req.Protocol.empty()) {
    co_return Fail(errors::Errorf("%w: heartbeat protocol is empty", ErrInvalidInput));
  }
  if (unicode::TrimSpace(req.State.AuthTokens.AccessToken).empty()) {
    co_return Fail(errors::Errorf("%w: access token is empty", ErrAuthentication));
  }
  const std::vector<std::string> bases = apiutil::ResolveAPIBaseURLs(env, req.BaseURLs, req.State);
  if (bases.empty()) co_return Fail(apiutil::ErrNoAPIBaseURL);
  apiutil::RequestFunc<HeartbeatResult> attempt =
      [&](Context actx, http::Client& client,
          std::string base) -> awaitable<Result<HeartbeatResult>> {
    return doSendHeartbeat(std::move(actx), env.clock.Now(), client, std::move(base),
                           client_version, req);
  };
  co_return co_await apiutil::DoWithAPIBaseURLFallback<HeartbeatResult>(
      ctx, env, bases, env.limits, isTerminalHeartbeatError, attempt);
}

}  // namespace velto::catalogapi
