// The catalog fetch and its merge into the stored catalog.
#include <boost/json/value.hpp>
#include <map>

#include "apiutil/base_urls.h"
#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "catalogpayload/catalogpayload.h"
#include "http/http.h"
#include "state/device_id.h"
#include "state/language.h"
#include "state/store.h"

namespace velto::catalogapi {
namespace {

constexpr Duration kMaxCatalogAge = std::chrono::hours(72);

struct refreshResult {
  state::Catalog Catalog;
  std::string BaseURL;
};

std::optional<int64_t> CappedPing(std::optional<int64_t> ms) {
  if (!ms || *ms < 0) return std::nullopt;
  return std::min(*ms, kMaxPingMS);
}

awaitable<Result<refreshResult>> doRefresh(Context ctx, Time now, http::Client& client,
                                           std::string base, std::string client_version,
                                           const state::PersistentState& st) {
  const std::string token = unicode::TrimSpace(st.AuthTokens.AccessToken);
  const std::string path = token.empty() ? "/api/v3/channels/with-group-without-authorizing"
                                         : "/api/v3/channels/with-group";
  Result<http::Request> req =
      apiutil::newBackendRequest("GET", defaults::NormalizeAPIBaseURL(base) + path, "refresh");
  if (!req) co_return Fail(req.error());
  apiutil::SetCommonHeaders(*req, now, st.Language, client_version, "v3.0", !token.empty(),
                            st.AuthTokens.AccessToken, st.DeviceID);
  Result<http::Response> resp = co_await apiutil::sendBackendRequest(ctx, client, std::move(*req),
                                                                     "catalog request to", base);
  if (!resp) co_return Fail(resp.error());
  if (resp->status_code != 200) co_return Fail(apiutil::ParseAPIError(*resp, base));
  if (Result<boost::json::value> dom = json::Parse(resp->body); !dom) {
    co_return Fail(errors::Errorf("decode catalog reply: %w", dom.error()));
  }
  Result<state::Catalog> c = catalogpayload::ParseCatalogJSON(resp->body);
  if (!c) co_return Fail(c.error());
  co_return refreshResult{std::move(*c), base};
}

}  // namespace

bool RefreshRequired(Time now, const state::PersistentState& st) {
  const state::Catalog& c = st.Catalog;
  if (c.Stale || c.LastUpdated.IsZero() || c.SchemaVersion <= 4) return true;
  if (c.Language.empty() || c.Language != st.EffectiveLanguage()) return true;
  if (c.LastUpdated.After(now)) return false;
  return now.Sub(c.LastUpdated) >= kMaxCatalogAge;
}

bool isTerminalCatalogAPIError(const Error& err) {
  return errors::Is(err, ErrAuthentication) || errors::Is(err, ErrRateLimited) ||
         errors::Is(err, ErrNotFound) || apiutil::IsTerminalAPIClientError(err);
}

std::vector<state::Node> mergeNodePingMS(std::vector<state::Node> fresh,
                                         const std::vector<state::Node>& stored) {
  if (fresh.empty() || stored.empty()) return fresh;
  std::map<std::string, const state::Node*> index;
  for (const state::Node& n : stored) {
    if (!n.ID.empty() && n.PingMs) index[n.ID] = &n;
  }
  for (state::Node& n : fresh) {
    if (n.PingMs) {
      n.PingMs = CappedPing(n.PingMs);
      continue;
    }
    auto it = index.find(n.ID);
    if (it != index.end() && unicode::TrimSpace(it->second->Host) == unicode::TrimSpace(n.Host)) {
      n.PingMs = CappedPing(it->second->PingMs);
    }
  }
  return fresh;
}

awaitable<Result<state::PersistentState>> Refresh(Context ctx, const apiutil::BackendEnv& env,
                                                  state::Store* store, std::string client_version,
                                                  std::vector<std::string> base_urls) {
  Result<state::PersistentState> loaded = state::LoadWithDeviceID(store);
  if (!loaded) co_return Fail(loaded.error());
  state::NormalizeLanguageState(&*loaded);
  const std::string lang = loaded->Language;
  const std::string token = unicode::TrimSpace(loaded->AuthTokens.AccessToken);
  const uint64_t r0 = loaded->Catalog.FavoriteRevision;
  const std::vector<std::string> bases = apiutil::ResolveAPIBaseURLs(env, base_urls, *loaded);

  const apiutil::APIBaseURLFallbackConfig cfg = env.limits;
  const state::PersistentState& st = *loaded;
  apiutil::RequestFunc<refreshResult> attempt =
      [&](Context actx, http::Client& client,
          std::string base) -> awaitable<Result<refreshResult>> {
    return doRefresh(std::move(actx), env.clock.Now(), client, std::move(base), client_version, st);
  };
  Result<refreshResult> got = co_await apiutil::DoWithAPIBaseURLFallback<refreshResult>(
      ctx, env, bases, cfg, isTerminalCatalogAPIError, attempt);
  if (!got) co_return Fail(got.error());

  co_return store->Update([&](state::PersistentState& s) -> Status {
    const Time now = env.clock.Now();
    state::NormalizeLanguageState(&s);
    if (s.Language != lang) {
      if (s.Catalog.Language != s.Language) s.Catalog.Stale = true;
      s.LastRefreshAttempt = now;
      return {};
    }
    if (unicode::TrimSpace(s.AuthTokens.AccessToken) != token) {
      s.Catalog.Stale = true;
      s.LastRefreshAttempt = now;
      return {};
    }
    if (r0 < s.Catalog.FavoriteBaseRevision) return {};
    state::Catalog c = std::move(got->Catalog);
    replayFavoriteWrites(&c, r0, s.Catalog);
    s.Catalog.FavoriteRevision += 1;
    s.Catalog.FavoriteBaseRevision = s.Catalog.FavoriteRevision;
    s.Catalog.FavoriteWrites.clear();
    s.Catalog.Nodes = mergeNodePingMS(std::move(c.Nodes), s.Catalog.Nodes);
    s.APIBaseURL = got->BaseURL;
    s.APIDomains = apiutil::MergeAPIBaseURLs(got->BaseURL, s.APIDomains);
    s.Catalog.Tabs = std::move(c.Tabs);
    s.Catalog.SchemaVersion = kCatalogSchemaVersion;
    s.Catalog.LastUpdated = now;
    s.Catalog.Stale = false;
    s.Catalog.Language = lang;
    s.LastRefreshAttempt = now;
    s.LastError.clear();
    if (!s.SelectedNodeID.empty()) {
      bool found = false;
      for (const state::Node& n : s.Catalog.Nodes) {
        if (n.ID == s.SelectedNodeID || n.Name == s.SelectedNodeID) found = true;
      }
      if (!found) s.SelectedNodeID.clear();
    }
    return {};
  });
}

}  // namespace velto::catalogapi
