#include "catalogpayload/catalogpayload.h"

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"

namespace velto::catalogpayload {
namespace {

using state::CatalogGroup;
using state::CatalogTab;
using state::Node;
using unicode::TrimSpace;

// ---- the payload as the backend sends it ----

struct Channel {
  boost::json::value ID;  // a string or a number; anything else means no ID
  std::string Name;
  std::optional<std::vector<std::string>> Tags;
  std::string Gateway;
  std::string CountryCode;
  std::string Type;
  std::optional<int64_t> SignalLevel;

  static constexpr auto kFields = std::tuple{json::Field{"id", &Channel::ID},
                                             json::Field{"name", &Channel::Name},
                                             json::Field{"tags", &Channel::Tags},
                                             json::Field{"gateway", &Channel::Gateway},
                                             json::Field{"countryCode", &Channel::CountryCode},
                                             json::Field{"type", &Channel::Type},
                                             json::Field{"signalLevel", &Channel::SignalLevel}};
};

// A subgroup; its own "levels" key is not read.
struct LeafLevel {
  int64_t ID = 0;
  std::string Name;
  std::string Code;
  std::string InternalName;
  int64_t Rank = 0;
  int64_t Level = 0;
  std::vector<Channel> RelationChannels;

  static constexpr auto kFields =
      std::tuple{json::Field{"id", &LeafLevel::ID},
                 json::Field{"name", &LeafLevel::Name},
                 json::Field{"code", &LeafLevel::Code},
                 json::Field{"internalName", &LeafLevel::InternalName},
                 json::Field{"rank", &LeafLevel::Rank},
                 json::Field{"level", &LeafLevel::Level},
                 json::Field{"relationChannels", &LeafLevel::RelationChannels}};
};

// A top-level group: a subgroup's keys and its subgroups.
struct RelationLevel : LeafLevel {
  std::vector<LeafLevel> Levels;

  static constexpr auto kFields =
      std::tuple_cat(LeafLevel::kFields, std::tuple{json::Field{"levels", &RelationLevel::Levels}});
};

struct Tier {
  std::string GroupType;
  std::vector<Channel> FavoriteChannels;
  std::vector<Channel> IndependentChannels;
  std::vector<Channel> RecommendChannels;
  std::optional<Channel> AutoSelectChannel;
  std::vector<RelationLevel> LevelRelationshipList;

  static constexpr auto kFields =
      std::tuple{json::Field{"groupType", &Tier::GroupType},
                 json::Field{"favoriteChannels", &Tier::FavoriteChannels},
                 json::Field{"independentChannels", &Tier::IndependentChannels},
                 json::Field{"recommendChannels", &Tier::RecommendChannels},
                 json::Field{"autoSelectChannel", &Tier::AutoSelectChannel},
                 json::Field{"levelRelationshipList", &Tier::LevelRelationshipList}};
};

struct Payload {
  std::vector<Tier> Data;
  static constexpr auto kFields = std::tuple{json::Field{"data", &Payload::Data}};
};

// ---- building the catalog ----

// The integer part of a JSON number, in decimal.
std::string IntegerPart(double d) {
  double t = std::trunc(d);
  // Within int64 the cast is exact; beyond it the double is an integer already.
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(t));
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

std::string nodeID(const boost::json::value& v) {
  if (v.is_string()) return TrimSpace(std::string_view(v.get_string()));
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return IntegerPart(v.get_double());
  return "";
}

std::vector<std::string> channelIDs(const std::vector<Channel>& channels) {
  std::vector<std::string> out;
  for (const Channel& c : channels) {
    if (std::string id = nodeID(c.ID); !id.empty()) out.push_back(std::move(id));
  }
  return out;
}

// The node list and each node's place in it, shared by all tiers.
class NodeList {
 public:
  void Add(const Channel& c) {
    std::string id = nodeID(c.ID);
    if (id.empty()) return;
    if (auto it = place_.find(id); it != place_.end()) {
      // A later listing only fills in tags that the first one lacked.
      Node& stored = nodes_[it->second];
      if (!stored.Tags && c.Tags) stored.Tags = c.Tags;
      return;
    }
    Node n;
    n.ID = id;
    n.Name = TrimSpace(c.Name);
    n.Tags = c.Tags;
    n.Region = TrimSpace(c.CountryCode);
    n.Host = TrimSpace(c.Gateway);
    n.Type = TrimSpace(c.Type);
    if (c.SignalLevel) n.SignalLevel = std::clamp<int64_t>(*c.SignalLevel, 0, 100);
    place_.emplace(std::move(id), nodes_.size());
    nodes_.push_back(std::move(n));
  }
  void AddAll(const std::vector<Channel>& channels) {
    for (const Channel& c : channels) Add(c);
  }
  std::vector<Node> Take() { return std::move(nodes_); }

 private:
  std::vector<Node> nodes_;
  std::unordered_map<std::string, size_t> place_;
};

std::string normalizeGroupType(std::string_view tier_word) {
  std::string t = unicode::ToUpper(TrimSpace(tier_word));
  return t == "FAVORITES" ? "FAVORITE" : t;
}

template <typename L>
CatalogGroup GroupFromLevel(const L& level) {
  CatalogGroup g;
  g.ID = level.ID;
  g.Name = TrimSpace(level.Name);
  g.Code = unicode::ToLower(TrimSpace(level.Code));
  g.InternalName = TrimSpace(level.InternalName);
  g.Level = level.Level;
  g.Rank = level.Rank;
  g.NodeIDs = channelIDs(level.RelationChannels);
  return g;
}

std::vector<CatalogGroup> parseLeafLevels(const std::vector<LeafLevel>& levels) {
  std::vector<CatalogGroup> out;
  out.reserve(levels.size());
  for (const LeafLevel& l : levels) out.push_back(GroupFromLevel(l));
  return out;
}

std::vector<CatalogGroup> parseRelationLevels(const std::vector<RelationLevel>& levels) {
  std::vector<CatalogGroup> out;
  out.reserve(levels.size());
  for (const RelationLevel& l : levels) {
    CatalogGroup g = GroupFromLevel(l);
    g.Subgroups = parseLeafLevels(l.Levels);
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<CatalogGroup> catalogTabGroups(std::string_view group_type, const Tier& tier) {
  std::vector<CatalogGroup> groups = parseRelationLevels(tier.LevelRelationshipList);
  if (!groups.empty() || group_type != "FAVORITE") return groups;
  // A favourites tier without a level tree gets one made-up group of its favourites.
  std::vector<std::string> ids = channelIDs(tier.FavoriteChannels);
  if (ids.empty()) return {};
  CatalogGroup fav;
  fav.Name = "Favorites";
  fav.Code = "fav";
  fav.NodeIDs = std::move(ids);
  return {std::move(fav)};
}

std::vector<std::string> catalogTabNodeIDs(const Tier& tier) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const Channel& c) {
    std::string id = nodeID(c.ID);
    if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
  };
  for (const Channel& c : tier.IndependentChannels) add(c);
  for (const Channel& c : tier.RecommendChannels) add(c);
  if (tier.AutoSelectChannel) add(*tier.AutoSelectChannel);
  return out;
}

}  // namespace

Result<state::Catalog> ParseCatalogJSON(std::string_view payload) {
  Payload p;
  if (auto s = json::Unmarshal(payload, p); !s) {
    return Fail(errors::Errorf("decode catalog payload: %w", s.error()));
  }
  NodeList nodes;
  std::vector<CatalogTab> tabs;
  tabs.reserve(p.Data.size());
  for (const Tier& tier : p.Data) {
    nodes.AddAll(tier.FavoriteChannels);
    nodes.AddAll(tier.IndependentChannels);
    nodes.AddAll(tier.RecommendChannels);
    if (tier.AutoSelectChannel) nodes.Add(*tier.AutoSelectChannel);
    for (const RelationLevel& level : tier.LevelRelationshipList) {
      nodes.AddAll(level.RelationChannels);
      for (const LeafLevel& leaf : level.Levels) nodes.AddAll(leaf.RelationChannels);
    }
    CatalogTab tab;
    tab.GroupType = normalizeGroupType(tier.GroupType);
    tab.Groups = catalogTabGroups(tab.GroupType, tier);
    tab.NodeIDs = catalogTabNodeIDs(tier);
    tabs.push_back(std::move(tab));
  }
  state::Catalog catalog;
  catalog.Nodes = nodes.Take();
  catalog.Tabs = std::move(tabs);
  return catalog;
}

}  // namespace velto::catalogpayload
