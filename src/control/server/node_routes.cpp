// Node and catalog routes: thin calls into the service's catalog; two of them answer every
// failure with 400.
#include "control/api/records.h"
#include "control/server/handlers.h"

namespace velto::control::server {

void handleNodes(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  writeJSON(w, 200, s.version, s.service->Nodes());
}

void handleNodeGroups(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  writeJSON(w, 200, s.version, s.service->NodeGroups());
}

void handleNodeGroupShow(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::nodeGroupRequest req;
  if (!commandShape(s, w, r, false, req)) return;
  replyFixed(s, w, s.service->ShowNodeGroup(req.Group), 400);
}

void handleNodesRefresh(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  reply(s, w, s.service->RefreshNodes(r.ctx));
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
  reply(s, w, s.service->SetNodeFavorite(r.ctx, req.Node, req.Favorite, req.ExpectedUserNumber));
}

}  // namespace velto::control::server
