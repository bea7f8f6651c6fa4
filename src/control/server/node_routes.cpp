// Node and catalog routes: thin calls into the service's catalog; two of them answer every
// failure with 400.
#include "control/api/records.h"
#include "control/server/handlers.h"

namespace velto::control::server {

void handleNodes(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  writeJSON(w, 200, s.version, s.service->nodes().Nodes());
}

void handleNodeGroups(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  writeJSON(w, 200, s.version, s.service->nodes().NodeGroups());
}

void handleNodeGroupShow(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::nodeGroupRequest req;
  if (!commandShape(s, w, r, false, req)) return;
  replyFixed(s, w, s.service->nodes().ShowNodeGroup(req.Group), 400);
}

void handleNodesRefresh(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  reply(s, w, s.service->nodes().RefreshNodes(r.ctx));
}

void handleNodesSelect(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  api::nodeSelectionRequest req;
  if (!decodeRequiredBody(s, w, r, req)) return;
  replyFixed(s, w, s.service->profiles().SelectNode(req.Node), 400);
}

void handleNodesFavorite(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::nodeFavoriteRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  reply(s, w, s.service->nodes().SetNodeFavorite(r.ctx, req.Node, req.Favorite, req.ExpectedUserNumber));
}

}  // namespace velto::control::server
