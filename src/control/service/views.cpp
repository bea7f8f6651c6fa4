// The read-only views: the node catalog, its groups, one group (nodeViews), and the doctor.
#include "base/format.h"
#include "control/service/service.h"

namespace velto::control {

state::NodesResponse nodeViews::nodesResponse(const std::optional<state::Node>& connected,
                                                   const state::PersistentState& st) {
  state::NodesResponse out;
  out.Nodes = st.Catalog.Nodes;
  out.LastUpdated = st.Catalog.LastUpdated;
  out.Stale = st.Catalog.Stale;
  out.PingRunning = parent_.viewNodePingRunning();
  if (!st.SelectedNodeID.empty()) {
    for (const state::Node& n : st.Catalog.Nodes) {
      if (n.ID == st.SelectedNodeID || n.Name == st.SelectedNodeID) {
        out.Selected = n;
        break;
      }
    }
  }
  out.Connected = connected;
  return out;
}

state::NodesResponse nodeViews::Nodes() {
  parent_.syncViewState();
  auto [st, connected] = parent_.viewStateWithConnected();
  return nodesResponse(connected, *st);
}

state::CatalogGroupsResponse nodeViews::NodeGroups() {
  parent_.syncViewState();
  std::shared_ptr<const state::PersistentState> st = parent_.viewStateWithConnected().first;
  return state::CatalogGroupsResponse{
      .Tabs = state::normalizeCatalogTabsForDisplay(st->Catalog.Tabs, st->Catalog.Nodes),
      .LastUpdated = st->Catalog.LastUpdated,
      .Stale = st->Catalog.Stale,
      .FavoriteRevision = st->Catalog.FavoriteRevision};
}

Result<state::CatalogGroupMatch> nodeViews::ShowNodeGroup(std::string_view group) {
  parent_.syncViewState();
  std::shared_ptr<const state::PersistentState> st = parent_.viewStateWithConnected().first;
  std::vector<state::CatalogGroupMatch> found = st->FindCatalogGroups(group);
  if (found.empty()) {
    return std::unexpected(errors::Errorf("group %q not found in cached catalog", group));
  }
  if (found.size() > 1) {
    return std::unexpected(errors::Errorf("group %q is ambiguous in cached catalog", group));
  }
  return std::move(found.front());
}

boost::asio::awaitable<Result<state::NodesResponse>> nodeViews::RefreshNodes(Context ctx) {
  Result<state::PersistentState> r = co_await parent_.viewCatalog().RefreshNow(std::move(ctx));
  if (!r) co_return Fail(r.error());
  // Blocking: the published state's reload reads the store's file.
  co_return co_await parent_.viewPool().RunBlocking([this] { return Nodes(); });
}

boost::asio::awaitable<Result<state::NodesResponse>> nodeViews::SetNodeFavorite(
    Context ctx, std::string node_id, bool favorite, std::string expected_user_number) {
  Result<state::PersistentState> r = co_await parent_.viewCatalog().SetFavorite(
      std::move(ctx), std::move(node_id), favorite, std::move(expected_user_number));
  if (!r) co_return Fail(r.error());
  // The running connection's node only belongs in a reply of the state it was published with.
  std::optional<state::Node> connected = parent_.connectedNodeAt(r->StoreRevision);
  state::NodesResponse out = nodesResponse(connected, *r);
  out.FavoriteGroups = r->FavoriteGroups();
  co_return out;
}

// ---- the service's side ----

std::pair<std::shared_ptr<const state::PersistentState>, std::optional<state::Node>>
nodeViewParent::viewStateWithConnected() {
  return state_.read([&](const publishedState& published) {
    return std::pair{state_.snapshotLocked(), connectedNodeLocked(runtimes_, published)};
  });
}

std::optional<state::Node> nodeViewParent::connectedNodeAt(uint64_t store_revision) {
  return state_.read([&](const publishedState& published) -> std::optional<state::Node> {
    if (published.st().StoreRevision != store_revision) return std::nullopt;
    return connectedNodeLocked(runtimes_, published);
  });
}

bool nodeViewParent::viewNodePingRunning() {
  return node_ping_ && node_ping_->nodePingRunning();
}

nodeViews& Service::nodes() { return node_views_; }

state::DoctorReport statusViews::DoctorForCaller(const controlCaller& caller) {
  parent_.syncStatusState();
  auto [status, second] = statusAndMonitorErrorForCaller(true, caller);
  state::DoctorReport report = parent_.statusDoctorReport(status);
  bool appended = false;
  if (errors::Is(second, ErrRuntimeChangedDuringLiveStatus)) {
    report.Checks.push_back(
        {"live_verification", "warn",
         "runtime or firewall policy changed; run doctor again to verify live checks"});
    appended = true;
  } else if (second) {
    report.Checks.push_back(
        {"network_monitor", "warn", "degraded: " + networkMonitorFailureReason(second)});
    appended = true;
  }
  if (appended && report.Overall == "ok") report.Overall = "warn";
  return report;
}

}  // namespace velto::control
