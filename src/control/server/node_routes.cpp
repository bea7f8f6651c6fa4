// Node and catalog routes: thin calls into the service's catalog; two of them answer every
// failure with 400.
#include "base/io_pool.h"
#include "control/api/records.h"
#include "control/server/handlers.h"

namespace velto::control::server {

boost::asio::awaitable<void> handleNodes(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) co_return;
  // Blocking: the published state's reload reads the store's file.
  state::NodesResponse nodes =
      co_await s.pool->RunBlocking([&] { return s.service->nodes().Nodes(); });
  writeJSON(w, 200, s.version, nodes);
}

boost::asio::awaitable<void> handleNodeGroups(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) co_return;
  // Blocking: the published state's reload reads the store's file.
  state::CatalogGroupsResponse groups =
      co_await s.pool->RunBlocking([&] { return s.service->nodes().NodeGroups(); });
  writeJSON(w, 200, s.version, groups);
}

boost::asio::awaitable<void> handleNodeGroupShow(Server::Impl& s, ResponseWriter& w,
                                                 Request& r) {
  api::nodeGroupRequest req;
  if (!commandShape(s, w, r, false, req)) co_return;
  // Blocking: the published state's reload reads the store's file.
  Result<state::CatalogGroupMatch> group =
      co_await s.pool->RunBlocking([&] { return s.service->nodes().ShowNodeGroup(req.Group); });
  replyFixed(s, w, group, 400);
}

boost::asio::awaitable<void> handleNodesRefresh(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) co_return;
  Result<state::NodesResponse> nodes = co_await s.service->nodes().RefreshNodes(r.ctx);
  reply(s, w, nodes);
}

void handleNodesSelect(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  api::nodeSelectionRequest req;
  if (!decodeRequiredBody(s, w, r, req)) return;
  replyFixed(s, w, s.service->profiles().SelectNode(req.Node), 400);
}

boost::asio::awaitable<void> handleNodesFavorite(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::nodeFavoriteRequest req;
  if (!commandShape(s, w, r, true, req)) co_return;
  Result<state::NodesResponse> nodes = co_await s.service->nodes().SetNodeFavorite(
      r.ctx, req.Node, req.Favorite, req.ExpectedUserNumber);
  reply(s, w, nodes);
}

}  // namespace velto::control::server
