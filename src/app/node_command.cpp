// The "node" command: the cached catalog's nodes and groups, the default node and a fresh
// catalog, through the daemon, or on the state file when no daemon answers and the state file may
// stand in for it. The catalog snapshots here also feed the connect command and the prompts.
#include "app/app.h"
#include "app/backend_call.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/help.h"
#include "app/node_filter.h"
#include "app/output_text.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "state/lookup.h"

namespace velto::app {

namespace {

bool nodeSubcommandToken(const std::vector<std::string>& words) {
  return !words.empty() && !words[0].empty() && !words[0].starts_with("-");
}

// The reply of a node list built from a stored catalog: the first node, in catalog order, whose
// ID or name is the stored selection stands for it.
state::NodesResponse localNodesSnapshot(const state::PersistentState& st) {
  state::NodesResponse out;
  out.Nodes = st.Catalog.Nodes;
  out.LastUpdated = st.Catalog.LastUpdated;
  out.Stale = st.Catalog.Stale;
  if (!st.SelectedNodeID.empty()) {
    for (const state::Node& n : out.Nodes) {
      if (n.ID == st.SelectedNodeID || n.Name == st.SelectedNodeID) {
        out.Selected = n;
        break;
      }
    }
  }
  return out;
}

// What "node current" prints: both keys always, null for none.
struct currentNodesRecord {
  std::optional<state::Node> ConnectedNode;
  std::optional<state::Node> SelectedNode;
  static constexpr auto kFields =
      std::tuple{json::Field{"connected_node", &currentNodesRecord::ConnectedNode, json::Always},
                 json::Field{"selected_node", &currentNodesRecord::SelectedNode, json::Always}};
};

}  // namespace

Result<state::NodesResponse> App::nodesSnapshot(const Context& ctx) {
  return daemonFirst(
      *this, [&](control::client::Client& c) { return c.nodes().Nodes(ctx); },
      [&]() -> Result<state::NodesResponse> {
        auto st = store_->Load();
        if (!st) return Fail(st.error());
        return localNodesSnapshot(*st);
      });
}

Result<state::CatalogGroupsResponse> App::nodeGroupsSnapshot(const Context& ctx) {
  return daemonFirst(
      *this, [&](control::client::Client& c) { return c.nodes().NodeGroups(ctx); },
      [&]() -> Result<state::CatalogGroupsResponse> {
        auto st = store_->Load();
        if (!st) return Fail(st.error());
        state::CatalogGroupsResponse out;
        out.Tabs = state::normalizeCatalogTabsForDisplay(st->Catalog.Tabs, st->Catalog.Nodes);
        out.LastUpdated = st->Catalog.LastUpdated;
        out.Stale = st->Catalog.Stale;
        out.FavoriteRevision = st->Catalog.FavoriteRevision;
        return out;
      });
}

Result<state::CatalogGroupMatch> App::showNodeGroup(const Context& ctx,
                                                    const std::string& selector) {
  return daemonFirst(
      *this, [&](control::client::Client& c) { return c.nodes().ShowNodeGroup(ctx, selector); },
      [&]() -> Result<state::CatalogGroupMatch> {
        auto st = store_->Load();
        if (!st) return Fail(st.error());
        auto matches = state::FindCatalogGroups(st->Catalog.Tabs, unicode::TrimSpace(selector));
        if (matches.empty()) {
          return Fail(errors::Errorf("group %q not found in cached catalog", selector));
        }
        if (matches.size() > 1) {
          return Fail(errors::Errorf("group %q is ambiguous in cached catalog", selector));
        }
        return matches[0];
      });
}

Result<state::DaemonStatus> App::selectNode(const Context& ctx, const std::string& node) {
  return daemonFirst(
      *this, [&](control::client::Client& c) { return c.nodes().SelectNode(ctx, node); },
      [&]() -> Result<state::DaemonStatus> {
        auto updated = store_->Update([&](state::PersistentState& st) -> Status {
          for (const state::Node& n : st.Catalog.Nodes) {
            if (n.ID != node && n.Name != node) continue;
            st.SelectedNodeID = n.ID;
            st.SelectedProfileID.clear();
            st.LastConnect = {.Kind = "node", .Value = n.ID, .NodeID = n.ID};
            return {};
          }
          return Fail(errors::Errorf("node %q not found in cached catalog", node));
        });
        if (!updated) return Fail(updated.error());
        return stoppedStatus(*updated);
      });
}

Result<state::NodesResponse> App::refreshNodes(const Context& ctx) {
  return daemonFirst(
      *this, [&](control::client::Client& c) { return c.nodes().RefreshNodes(ctx); },
      [&]() -> Result<state::NodesResponse> {
        auto refreshed =
            runBackendCall(*this, ctx, /*prefetch=*/true,
                           [this](const Context& c, const apiutil::BackendEnv& env) {
                             return catalogapi::Refresh(c, env, store_.get(), version_, {});
                           });
        if (!refreshed) return Fail(refreshed.error());
        return localNodesSnapshot(*refreshed);
      });
}

Result<std::pair<state::NodesResponse, selectorMatchResult>> App::filterNodesBySelector(
    const Context& ctx, std::string_view selector, const state::NodesResponse& reply) {
  auto groups = nodeGroupsSnapshot(ctx);
  auto filtered = filterNodesBySelectorInTabs(
      selector, groups ? groups->Tabs : std::vector<state::CatalogTab>{}, reply);
  if (!filtered) return Fail(filtered.error());
  return std::pair{std::move(filtered->reply), std::move(filtered->match)};
}

namespace {

// The node commands read their options before the first argument only; one typed after it would
// be taken for a selector, so it is refused by name. The one option is --json.
Result<bool> parseNodeOptions(FlagSet& fs, const std::vector<std::string>& words,
                              std::string_view name) {
  bool json = false;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("%s: %v", name, st.error()));
  if (std::string late = fs.MisplacedOption(); !late.empty()) {
    return Fail(usageError("%s: option %s must come before the arguments", name, late));
  }
  return json;
}

void writeNodes(Writer& w, const std::vector<state::CatalogTab>& tabs,
                const state::NodesResponse& reply) {
  writeNodesText(w, tabs, reply.Nodes, reply.LastUpdated, reply.Stale,
                 reply.Selected ? &*reply.Selected : nullptr,
                 reply.Connected ? &*reply.Connected : nullptr);
}

}  // namespace

std::vector<state::CatalogTab> App::nodeGroupTabs(const Context& ctx) {
  auto groups = nodeGroupsSnapshot(ctx);
  return groups ? groups->Tabs : std::vector<state::CatalogTab>{};
}

Status App::runNodes(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) {
    std::vector<std::string> topic{"node"};
    if (nodeSubcommandToken(words)) topic.push_back(words[0]);
    if (!canonicalHelpTopic(topic)) topic.resize(1);
    return runHelp(topic, invocationInteractive_);
  }
  std::string sub = "list";
  std::vector<std::string> rest = words;
  if (nodeSubcommandToken(words)) {
    auto resolved = resolveSubcommandToken(words, "node", nodeSubcommandSpecs);
    if (resolved) {
      sub = *resolved;
      rest.erase(rest.begin());
    } else {
      // Not a subcommand: the words are a selector, "node <selector>".
      const auto* unknown = errors::As<unknownCommandTokenError>(resolved.error());
      if (unknown == nullptr || unknown->Kind != "node subcommand") {
        return Fail(usageError("%v", resolved.error()));
      }
    }
  }
  if (sub == "list") return runNodeList(ctx, rest);
  if (sub == "group") return runNodeGroup(ctx, rest);
  if (sub == "select") return runNodeSelect(ctx, rest);
  if (sub == "current") return runNodeCurrent(ctx);
  if (sub == "refresh") return runNodeRefresh(ctx, rest);
  return Fail(usageError("unknown node subcommand %q", sub));
}

Status App::runNodeList(const Context& ctx, const std::vector<std::string>& words) {
  FlagSet fs;
  Result<bool> json = parseNodeOptions(fs, words, "node list");
  if (!json) return Fail(json.error());
  auto snap = nodesSnapshot(ctx);
  if (!snap) return Fail(mapError(snap.error()));
  state::NodesResponse reply = std::move(*snap);
  selectorMatchResult match;
  const std::string selector = text::joinWords(fs.Args(), " ");
  if (!fs.Args().empty()) {
    auto filtered = filterNodesBySelector(ctx, selector, reply);
    if (!filtered) return Fail(mapError(filtered.error()));
    reply = std::move(filtered->first);
    match = std::move(filtered->second);
  }
  BlockWriter w(stdout_);
  if (*json) {
    if (Status st = writeJSON(w, reply); !st) return st;
    return w.Flush();
  }
  auto tabs = nodeListDisplayTabsForSelector(nodeGroupTabs(ctx), selector, match);
  if (std::string summary = match.MatchedBySummary(); !summary.empty()) {
    (void)w.Write(summary + "\n");
  }
  writeNodes(w, tabs, reply);
  if (reply.Nodes.empty() && reply.Stale) {
    (void)w.Write(
        "hint: node catalog is empty or stale; log in and wait for background refresh, or run "
        "`velto node refresh`.\n");
  }
  return w.Flush();
}

Status App::runNodeGroup(const Context& ctx, std::vector<std::string> words) {
  std::string group_sub = "list";
  if (nodeSubcommandToken(words)) {
    auto resolved = resolveSubcommandToken(words, "node group", nodeGroupSubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    group_sub = *resolved;
    words.erase(words.begin());
  }
  if (group_sub != "list" && group_sub != "show") {
    return Fail(usageError("unknown node group subcommand %q", group_sub));
  }
  FlagSet fs;
  Result<bool> json = parseNodeOptions(fs, words, "node group " + group_sub);
  if (!json) return Fail(json.error());
  BlockWriter w(stdout_);
  if (group_sub == "list") {
    auto groups = nodeGroupsSnapshot(ctx);
    if (!groups) return Fail(mapError(groups.error()));
    if (*json) {
      if (Status st = writeJSON(w, *groups); !st) return st;
    } else {
      writeNodeGroupsText(w, terminalWidth(), groups->Tabs, groups->LastUpdated, groups->Stale);
    }
    return w.Flush();
  }
  if (fs.Args().size() != 1) {
    return Fail(usageError("%s\nmissing required argument: <code|id|name>",
                           commandUsage("node group show", invocationInteractive_)));
  }
  auto match = showNodeGroup(ctx, fs.Args()[0]);
  if (!match) return Fail(mapError(match.error()));
  if (*json) {
    if (Status st = writeJSON(w, *match); !st) return st;
  } else {
    writeCatalogGroupText(w, *match);
  }
  return w.Flush();
}

Status App::runNodeSelect(const Context& ctx, const std::vector<std::string>& words) {
  FlagSet fs;
  Result<bool> json = parseNodeOptions(fs, words, "node select");
  if (!json) return Fail(json.error());
  std::string node;
  if (fs.Args().empty()) {
    if (!isTTY_) {
      return Fail(usageError("%s\nmissing required argument: <id|name>",
                             commandUsage("node select", invocationInteractive_)));
    }
    auto typed = promptNodeSelection(ctx);
    if (!typed) return Fail(mapError(typed.error()));
    node = std::move(*typed);
  } else if (fs.Args().size() > 1) {
    return Fail(usageError("node select requires one node id or name"));
  } else {
    node = fs.Args()[0];
  }
  auto status = selectNode(ctx, node);
  if (!status) return Fail(mapError(status.error()));
  BlockWriter w(stdout_);
  if (*json) {
    if (Status st = writeJSON(w, status->SelectedNode); !st) return st;
  } else if (status->SelectedNode) {
    writeNodeText(w, *status->SelectedNode);
  } else {
    (void)w.Write("selected_node: <none>\n");
  }
  return w.Flush();
}

Status App::runNodeCurrent(const Context& ctx) {
  auto status = currentStatus(ctx);
  if (!status) return Fail(mapError(status.error()));
  BlockWriter w(stdout_);
  if (Status st = writeJSON(w, currentNodesRecord{status->ConnectedNode, status->SelectedNode});
      !st) {
    return st;
  }
  return w.Flush();
}

Status App::runNodeRefresh(const Context& ctx, const std::vector<std::string>& words) {
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("node refresh: %v", st.error()));
  auto reply = refreshNodes(ctx);
  if (!reply) return Fail(mapError(reply.error()));
  BlockWriter w(stdout_);
  if (json) {
    if (Status st = writeJSON(w, *reply); !st) return st;
  } else {
    writeNodes(w, nodeGroupTabs(ctx), *reply);
  }
  return w.Flush();
}

}  // namespace velto::app
