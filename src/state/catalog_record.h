// The server catalog as the daemon keeps it (tabs per service tier, groups and subgroups, and
// the nodes they list by ID), with the display order applied whenever tabs are handed out. The
// display functions work on copies: the stored catalog is never reordered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace velto::state {

// The largest round trip a node record keeps; longer measurements are stored as this.
inline constexpr int64_t kMaxPingMS = 600000;

struct Node {
  std::string ID;
  std::string Name;
  std::optional<std::vector<std::string>> Tags;  // absent and empty are told apart
  std::string Region;
  std::string Host;
  int64_t Port = 0;
  std::string Type;
  std::optional<int64_t> SignalLevel;  // 0..100
  std::optional<int64_t> PingMs;       // 0..kMaxPingMS

  friend bool operator==(const Node&, const Node&) = default;

  static constexpr auto kFields =
      std::tuple{json::Field{"id", &Node::ID, json::Always},
                 json::Field{"name", &Node::Name, json::Always},
                 json::Field{"tags", &Node::Tags, json::OmitEmpty},
                 json::Field{"region", &Node::Region, json::OmitEmpty},
                 json::Field{"host", &Node::Host, json::OmitEmpty},
                 json::Field{"port", &Node::Port, json::OmitEmpty},
                 json::Field{"type", &Node::Type, json::OmitEmpty},
                 json::Field{"signalLevel", &Node::SignalLevel, json::OmitEmpty},
                 json::Field{"pingMs", &Node::PingMs, json::OmitEmpty}};
};

// Groups nest: the parser builds two levels, the lookups search two, and the membership
// helpers walk any depth.
struct CatalogGroup {
  int64_t ID = 0;  // 0 for a group the parser made up
  std::string Name;
  std::string Code;  // lower case
  std::string InternalName;
  int64_t Level = 0;
  int64_t Rank = 0;
  std::vector<std::string> NodeIDs;
  std::vector<CatalogGroup> Subgroups;

  friend bool operator==(const CatalogGroup&, const CatalogGroup&) = default;

  static constexpr auto kFields =
      std::tuple{json::Field{"id", &CatalogGroup::ID, json::OmitEmpty},
                 json::Field{"name", &CatalogGroup::Name, json::OmitEmpty},
                 json::Field{"code", &CatalogGroup::Code, json::OmitEmpty},
                 json::Field{"internal_name", &CatalogGroup::InternalName, json::OmitEmpty},
                 json::Field{"level", &CatalogGroup::Level, json::OmitEmpty},
                 json::Field{"rank", &CatalogGroup::Rank, json::OmitEmpty},
                 json::Field{"node_ids", &CatalogGroup::NodeIDs, json::OmitEmpty},
                 json::Field{"subgroups", &CatalogGroup::Subgroups, json::OmitEmpty}};
};

struct CatalogTab {
  std::string GroupType;  // trimmed, upper case: "FAVORITE", "FREE", "VIP", "SVIP", ...
  std::vector<std::string> NodeIDs;
  std::vector<CatalogGroup> Groups;

  friend bool operator==(const CatalogTab&, const CatalogTab&) = default;

  static constexpr auto kFields =
      std::tuple{json::Field{"group_type", &CatalogTab::GroupType, json::OmitEmpty},
                 json::Field{"node_ids", &CatalogTab::NodeIDs, json::OmitEmpty},
                 json::Field{"groups", &CatalogTab::Groups, json::OmitEmpty}};
};

// A favourite change made locally and not yet seen in a fetched catalog.
struct CatalogFavoriteWrite {
  uint64_t Revision = 0;
  bool Favorite = false;

  friend bool operator==(const CatalogFavoriteWrite&, const CatalogFavoriteWrite&) = default;

  static constexpr auto kFields =
      std::tuple{json::Field{"revision", &CatalogFavoriteWrite::Revision, json::Always},
                 json::Field{"favorite", &CatalogFavoriteWrite::Favorite, json::Always}};
};

struct Catalog {
  int64_t SchemaVersion = 0;
  std::vector<Node> Nodes;  // unique by ID, in the order the parser met them
  std::vector<CatalogTab> Tabs;
  uint64_t FavoriteRevision = 0;
  uint64_t FavoriteBaseRevision = 0;
  std::map<std::string, CatalogFavoriteWrite> FavoriteWrites;
  std::string Language;
  Time LastUpdated;
  bool Stale = false;

  friend bool operator==(const Catalog&, const Catalog&) = default;

  static constexpr auto kFields = std::tuple{
      json::Field{"schema_version", &Catalog::SchemaVersion, json::OmitEmpty},
      json::Field{"nodes", &Catalog::Nodes, json::OmitEmpty},
      json::Field{"tabs", &Catalog::Tabs, json::OmitEmpty},
      json::Field{"favorite_revision", &Catalog::FavoriteRevision, json::OmitEmpty},
      json::Field{"favorite_base_revision", &Catalog::FavoriteBaseRevision, json::OmitEmpty},
      json::Field{"favorite_writes", &Catalog::FavoriteWrites, json::OmitEmpty},
      json::Field{"language", &Catalog::Language, json::OmitEmpty},
      json::Field{"last_updated", &Catalog::LastUpdated, json::Always},
      json::Field{"stale", &Catalog::Stale, json::Always}};
};

// A group found by the lookups; also the status record's selected node group.
struct CatalogGroupMatch {
  std::string Tab;                     // the tab's group type, trimmed
  std::optional<CatalogGroup> Parent;  // the whole top-level group when Group is a subgroup
  CatalogGroup Group;

  static constexpr auto kFields =
      std::tuple{json::Field{"tab", &CatalogGroupMatch::Tab, json::Always},
                 json::Field{"parent", &CatalogGroupMatch::Parent, json::OmitEmpty},
                 json::Field{"group", &CatalogGroupMatch::Group, json::Always}};
};

// The node-groups view.
struct CatalogGroupsResponse {
  std::vector<CatalogTab> Tabs;
  Time LastUpdated;
  bool Stale = false;
  uint64_t FavoriteRevision = 0;

  static constexpr auto kFields = std::tuple{
      json::Field{"tabs", &CatalogGroupsResponse::Tabs, json::Always},
      json::Field{"last_updated", &CatalogGroupsResponse::LastUpdated, json::Always},
      json::Field{"stale", &CatalogGroupsResponse::Stale, json::Always},
      json::Field{"favorite_revision", &CatalogGroupsResponse::FavoriteRevision, json::OmitEmpty}};
};

// The node list.
struct NodesResponse {
  std::vector<Node> Nodes;
  Time LastUpdated;
  bool Stale = false;
  bool PingRunning = false;
  std::optional<Node> Selected;
  std::optional<Node> Connected;
  std::optional<CatalogGroupsResponse> FavoriteGroups;

  static constexpr auto kFields =
      std::tuple{json::Field{"nodes", &NodesResponse::Nodes, json::Always},
                 json::Field{"last_updated", &NodesResponse::LastUpdated, json::Always},
                 json::Field{"stale", &NodesResponse::Stale, json::Always},
                 json::Field{"pingRunning", &NodesResponse::PingRunning, json::Always},
                 json::Field{"selected", &NodesResponse::Selected, json::OmitEmpty},
                 json::Field{"connected", &NodesResponse::Connected, json::OmitEmpty},
                 json::Field{"favorite_groups", &NodesResponse::FavoriteGroups, json::OmitEmpty}};
};

using NodeNames = std::unordered_map<std::string, std::string>;
using NodeIDSet = std::unordered_set<std::string>;

// The display form of tabs: favourites, free, premium, premium-plus, then the others in catalog
// order; node IDs de-duplicated and ordered by node name, and a node that a group of the tab
// lists is not listed again at tab level.
std::vector<CatalogTab> normalizeCatalogTabsForDisplay(const std::vector<CatalogTab>& tabs,
                                                       const std::vector<Node>& nodes);
int catalogTabDisplayRank(std::string_view group_type);
// Adds the group's IDs (at every depth) to `seen` and returns the group's display form.
CatalogGroup normalizeCatalogGroupForDisplay(const NodeNames& names, NodeIDSet& seen,
                                             CatalogGroup group);
// Trimmed IDs, blank ones, repeats and those in `leave_out` dropped, ordered by sort key.
std::vector<std::string> dedupAndSortNodeIDsByName(const std::vector<std::string>& ids,
                                                   const NodeIDSet* leave_out,
                                                   const NodeNames& names);
// The node's name trimmed and lower-cased, or the lower-cased ID when the name is blank.
std::string catalogNodeSortKey(std::string_view id, const NodeNames& names);

}  // namespace velto::state

// A node accepts the older key "method" for its type and clamps its signal level and latency
// when read; it is written by its fields.
template <>
struct velto::json::JsonCodec<velto::state::Node> {
  static void Encode(json::Encoder& e, const velto::state::Node& v) { json::EncodeRecord(e, v); }
  static Status Decode(json::Decoder& d, velto::state::Node& out);
};
