// Favourite changes on the backend, applied to the stored catalog at once and replayed onto
// catalogs fetched while they were in flight.
#include <algorithm>
#include <set>

#include "apiutil/base_urls.h"
#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "http/http.h"
#include "state/device_id.h"
#include "state/store.h"

namespace velto::catalogapi {
namespace {

constexpr std::string_view kFavoriteTab = "FAVORITE";

awaitable<Status> doSetFavorite(Context ctx, Time now, http::Client& client, std::string base,
                                std::string client_version, std::string node_id,
                                const state::PersistentState& st, bool favorite) {
  const std::string url = defaults::NormalizeAPIBaseURL(base) + "/api/channels/" +
                          apiutil::PathEscape(node_id) + "/favorites";
  Result<http::Request> req =
      apiutil::newBackendRequest(favorite ? "POST" : "DELETE", url, "favorite");
  if (!req) co_return Fail(req.error());
  apiutil::SetCommonHeaders(*req, now, st.Language, client_version, "v1.0", true,
                            st.AuthTokens.AccessToken, st.DeviceID);
  Result<http::Response> resp = co_await apiutil::sendBackendRequest(ctx, client, std::move(*req),
                                                                     "favorite request to", base);
  if (!resp) co_return Fail(resp.error());
  if (resp->status_code != 204) co_return Fail(apiutil::ParseAPIError(*resp, base));
  co_return Status();
}

bool SameAccount(const state::PersistentState& cur, const state::PersistentState& loaded) {
  if (cur.DeviceID != loaded.DeviceID || cur.AuthTokens.AccessToken.empty()) return false;
  if (cur.AuthTokens.AccessToken == loaded.AuthTokens.AccessToken) return true;
  if (!cur.CachedUserInfo || !loaded.CachedUserInfo) return false;
  if (cur.CachedUserInfo->ID != 0 && loaded.CachedUserInfo->ID != 0) {
    return cur.CachedUserInfo->ID == loaded.CachedUserInfo->ID;
  }
  return !cur.CachedUserInfo->UserNumber.empty() &&
         cur.CachedUserInfo->UserNumber == loaded.CachedUserInfo->UserNumber;
}

}  // namespace

Error mapFavoriteAPIError(const Error& err) {
  if (!err) return err;
  const apiutil::APIError* e = errors::As<apiutil::APIError>(err);
  if (e == nullptr) return err;
  switch (e->StatusCode) {
    case 400:
      return errors::Errorf("%w: %s", ErrInvalidInput, e->Message);
    case 404:
      return errors::Errorf("%w: %s", ErrNotFound, e->Message);
    case 406:
      return errors::Errorf("%w: %s", ErrFavoriteLimitReached, e->Message);
    default:
      return err;
  }
}

bool isTerminalFavoriteError(const Error& err) {
  return errors::Is(err, ErrAuthentication) || errors::Is(err, ErrRateLimited) ||
         errors::Is(err, ErrInvalidInput) || errors::Is(err, ErrNotFound) ||
         errors::Is(err, ErrFavoriteLimitReached) || apiutil::IsTerminalAPIClientError(err);
}

std::vector<std::string> withoutFavorite(const std::vector<std::string>& ids,
                                         const std::string& node_id) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (id != node_id) out.push_back(id);
  }
  return out;
}

std::vector<state::CatalogGroup> removeGroupFavorite(const std::vector<state::CatalogGroup>& groups,
                                                     const std::string& node_id) {
  std::vector<state::CatalogGroup> out;
  for (state::CatalogGroup g : groups) {
    g.NodeIDs = withoutFavorite(g.NodeIDs, node_id);
    g.Subgroups = removeGroupFavorite(g.Subgroups, node_id);
    if (!g.NodeIDs.empty() || !g.Subgroups.empty()) out.push_back(std::move(g));
  }
  return out;
}

void applyFavorite(state::Catalog* c, const std::string& node_id, bool favorite) {
  auto it = std::find_if(c->Tabs.begin(), c->Tabs.end(),
                         [](const state::CatalogTab& t) { return t.GroupType == kFavoriteTab; });
  if (it == c->Tabs.end()) {
    if (favorite) c->Tabs.push_back(state::CatalogTab{std::string(kFavoriteTab), {node_id}, {}});
    return;
  }
  if (favorite) {
    if (std::find(it->NodeIDs.begin(), it->NodeIDs.end(), node_id) == it->NodeIDs.end()) {
      it->NodeIDs.push_back(node_id);
    }
    return;
  }
  it->NodeIDs = withoutFavorite(it->NodeIDs, node_id);
  it->Groups = removeGroupFavorite(it->Groups, node_id);
}

void replayFavoriteWrites(state::Catalog* fetched, uint64_t r0, const state::Catalog& stored) {
  if (stored.FavoriteWrites.empty()) return;
  std::set<std::string> present;
  for (const state::Node& n : fetched->Nodes) present.insert(n.ID);
  // std::map iterates in ascending byte order of the node id.
  for (const auto& [id, w] : stored.FavoriteWrites) {
    if (w.Revision > r0) applyFavorite(fetched, id, w.Favorite);
  }
  for (const state::Node& n : stored.Nodes) {
    auto it = stored.FavoriteWrites.find(n.ID);
    if (it != stored.FavoriteWrites.end() && it->second.Revision > r0 && it->second.Favorite &&
        present.count(n.ID) == 0) {
      fetched->Nodes.push_back(n);
      present.insert(n.ID);
    }
  }
}

awaitable<Result<state::PersistentState>> SetFavorite(Context ctx, const apiutil::BackendEnv& env,
                                                      state::Store* store,
                                                      std::string client_version,
                                                      std::string node_id_in, bool favorite,
                                                      std::vector<std::string> base_urls,
                                                      std::string expected_user_number) {
  const std::string node_id = unicode::TrimSpace(node_id_in);
  if (node_id.empty()) co_return Fail(errors::Errorf("%w: node id is empty", ErrInvalidInput));
  Result<state::PersistentState> loaded = state::LoadWithDeviceID(store);
  if (!loaded) co_return Fail(loaded.error());
  if (unicode::TrimSpace(loaded->AuthTokens.AccessToken).empty()) {
    co_return Fail(errors::Errorf("%w: access token is empty", ErrAuthentication));
  }
  if (!expected_user_number.empty() &&
      (!loaded->CachedUserInfo || loaded->CachedUserInfo->UserNumber != expected_user_number)) {
    co_return Fail(
        errors::Errorf("%w: account changed before updating favorites", ErrAuthentication));
  }
  const std::vector<std::string> bases = apiutil::ResolveAPIBaseURLs(env, base_urls, *loaded);
  if (bases.empty()) co_return Fail(apiutil::ErrNoAPIBaseURL);
  const state::PersistentState& st = *loaded;
  apiutil::RequestFunc<bool> attempt = [&](Context actx, http::Client& client,
                                           std::string base) -> awaitable<Result<bool>> {
    Status s = co_await doSetFavorite(std::move(actx), env.clock.Now(), client, std::move(base),
                                      client_version, node_id, st, favorite);
    if (!s) co_return Fail(mapFavoriteAPIError(s.error()));
    co_return true;
  };
  Result<bool> done = co_await apiutil::DoWithAPIBaseURLFallback<bool>(
      ctx, env, bases, env.limits, isTerminalFavoriteError, attempt);
  if (!done) co_return Fail(done.error());

  co_return store->Update([&](state::PersistentState& s) -> Status {
    if (!SameAccount(s, st)) {
      return Fail(
          errors::Errorf("%w: account changed while updating favorites", ErrAuthentication));
    }
    applyFavorite(&s.Catalog, node_id, favorite);
    s.Catalog.FavoriteRevision += 1;
    s.Catalog.FavoriteWrites[node_id] =
        state::CatalogFavoriteWrite{s.Catalog.FavoriteRevision, favorite};
    return {};
  });
}

}  // namespace velto::catalogapi
