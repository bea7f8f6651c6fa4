// The node catalog as the API shows it: the nodes with the selected and the connected one, the
// catalog's groups, one group, and the replies of a refresh and of a favourite change.
//
// Owns nothing: it reads the published state through its parent and changes the catalog through
// the catalog refresher (catalog_refresh.h). No lock of its own. Callbacks (Parent), with nothing
// of this component held: the published state (after a best-effort reload where asked) with the
// running connection's node read together under the state lock, the node-ping flag, the refresher.
//
// Threads: the plain methods may be called from any thread but the pool's (they read the store);
// the two coroutines run on the pool and read the store on its blocking side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "control/service/catalog_refresh.h"
#include "state/catalog_record.h"
#include "state/persistent_state.h"

namespace velto::control {

class nodeViews {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    // The store reloaded into the published state, best effort.
    virtual void syncViewState() = 0;
    // The published state and the running connection's node, read together.
    virtual std::pair<std::shared_ptr<const state::PersistentState>, std::optional<state::Node>>
    viewStateWithConnected() = 0;
    // The running connection's node, only while the published state is still of `store_revision`.
    virtual std::optional<state::Node> connectedNodeAt(uint64_t store_revision) = 0;
    virtual bool viewNodePingRunning() = 0;
    virtual catalogRefresher& viewCatalog() = 0;
    // Where the coroutines' store reads run.
    virtual IoPool& viewPool() = 0;
  };

  explicit nodeViews(Parent& parent) : parent_(parent) {}
  nodeViews(const nodeViews&) = delete;
  nodeViews& operator=(const nodeViews&) = delete;

  state::NodesResponse Nodes();
  state::CatalogGroupsResponse NodeGroups();
  Result<state::CatalogGroupMatch> ShowNodeGroup(std::string_view group);
  // A refresh now, then the nodes as Nodes gives them.
  boost::asio::awaitable<Result<state::NodesResponse>> RefreshNodes(Context ctx);
  // The favourite changed at the backend, then the nodes of the state it saved with its favourite
  // groups; the connected node only while that state is still the published one.
  boost::asio::awaitable<Result<state::NodesResponse>> SetNodeFavorite(
      Context ctx, std::string node_id, bool favorite, std::string expected_user_number);

 private:
  state::NodesResponse nodesResponse(const std::optional<state::Node>& connected,
                                     const state::PersistentState& st);

  Parent& parent_;
};

}  // namespace velto::control
