/*
 * Turns a typed query into match terms and builds the lower-case texts those terms are tested
 * against. On the query side, compileSearchTerms splits through searchTokens and prepares one term
 * per token, which the two match functions then apply. On the catalog side, buildNodeSearchIndex
 * walks tabs, groups and nodes with SearchIndexBuilder, prefixing a node's text with the texts of
 * the tab and groups above it. Matching is case-sensitive, so both sides have to be lower-cased
 * beforehand.
 */
#include "gui/catalog/catalog_search.h"

#include "gui/catalog/catalog_groups.h"
#include "gui/catalog/countries.h"
#include "gui/catalog/node_labels.h"
#include "gui/catalog/tiers.h"

namespace velto::gui {
namespace {

// Upper-case letters fail this test, so it expects a token already lowered by searchTokens. For
// example "us1" passes, while "são" or "c++" fails and is later matched as a substring.
bool isAsciiWordToken(const QString& token) {
  if (token.isEmpty()) return false;
  for (const QChar c : token) {
    const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const bool letter = c >= QLatin1Char('a') && c <= QLatin1Char('z');
    if (!digit && !letter) return false;
  }
  return true;
}

QString unavailableLabel(const QString& id) { return QStringLiteral("[%1] unavailable").arg(id); }

// Walks the catalog as the locations tree shows it and stores a key for every listed node.
class SearchIndexBuilder {
 public:
  SearchIndexBuilder(const NodeGroupsInfo& catalog, const QHash<QString, NodeInfo>& index,
                     QHash<QString, QStringList>* out)
      : catalog_(catalog), index_(index), out_(out) {}

  // A favourites group adds no text of its own to the path: its subgroups are treated as if they
  // stood directly under the tab, and its direct nodes come last. The order is larger groups,
  // single-node groups, tab nodes, favourite nodes, the same as CatalogTreeModel::addTab.
  void tab(const CatalogTabInfo& tab) {
    const QStringList path{tierSearchText(tab.group_type, tierTitle(tab.group_type))};
    QList<const NodeGroupInfo*> multi;
    QList<const NodeGroupInfo*> single;
    QList<const NodeGroupInfo*> favorites;
    for (const NodeGroupInfo& group : tab.groups) {
      if (isFavoritesGroup(tab, group)) {
        favorites.append(&group);
        for (const NodeGroupInfo& sub : group.subgroups) {
          (isSingleNodeCountryGroup(sub) ? single : multi).append(&sub);
        }
      } else {
        (isSingleNodeCountryGroup(group) ? single : multi).append(&group);
      }
    }
    for (const NodeGroupInfo* group : multi) this->group(*group, path, {});
    for (const NodeGroupInfo* group : single) this->group(*group, path, {});
    for (const QString& id : tab.node_ids) node(id, path, {});
    for (const NodeGroupInfo* group : favorites) {
      for (const QString& id : group->node_ids) node(id, path, {});
    }
  }

  // Trims the ID because nodeIndexById keys its map by trimmed IDs. An ID missing from the index
  // yields a default NodeInfo, and an empty label is replaced so that the entry stays searchable
  // by its ID.
  void node(const QString& rawId, const QStringList& path, const GroupCountryFold& fold) {
    const QString id = rawId.trimmed();
    if (id.isEmpty()) return;
    const NodeInfo info = index_.value(id);
    QString label = nodeItemText(info, nodeMatchesGroupCountry(fold, info), catalog_);
    if (label.isEmpty()) label = unavailableLabel(id);
    store(id, path + QStringList{nodeSearchText(id, index_, label)});
  }

 private:
  void group(const NodeGroupInfo& group, const QStringList& path, const GroupCountryFold& fold) {
    const QString groupText = groupSearchText(group, groupDisplayName(group));
    // A single-node group is stored as one node entry carrying both the group's and the node's
    // text. Calling first() requires a non-empty node_ids list, so the predicate must be checked
    // before it.
    if (isSingleNodeCountryGroup(group)) {
      const QString id = group.node_ids.first();
      QString label = singleNodeGroupText(group, index_.value(id));
      if (label.isEmpty()) label = unavailableLabel(id);
      store(id.trimmed(), path + QStringList{groupText, nodeSearchText(id, index_, label)});
      return;
    }
    // Descendants inherit this path, which is how a query for a group name also finds the nodes
    // below it.
    const QStringList childPath = path + QStringList{groupText};
    const GroupCountryFold childFold = foldGroupCountry(fold, group);
    for (const NodeGroupInfo& sub : group.subgroups) {
      if (!isSingleNodeCountryGroup(sub)) this->group(sub, childPath, childFold);
    }
    for (const NodeGroupInfo& sub : group.subgroups) {
      if (isSingleNodeCountryGroup(sub)) this->group(sub, childPath, childFold);
    }
    for (const QString& id : group.node_ids) node(id, childPath, childFold);
  }

  // Appends rather than replaces, so a node listed in two places keeps two keys, each with its own
  // path.
  void store(const QString& id, const QStringList& parts) {
    (*out_)[id].append(parts.join(QLatin1Char(' ')).toLower());
  }

  const NodeGroupsInfo& catalog_;
  const QHash<QString, NodeInfo>& index_;
  QHash<QString, QStringList>* out_;
};

}  // namespace

QStringList searchTokens(const QString& query) {
  // Splits on runs of whitespace, underscores and hyphens, so "US-New_York 2" becomes "us", "new",
  // "york", "2".
  static const QRegularExpression separators(QStringLiteral("[\\s_-]+"));
  QStringList tokens;
  for (const QString& part : query.toLower().split(separators, Qt::SkipEmptyParts)) {
    const QString token = part.trimmed();
    if (!token.isEmpty()) tokens.append(token);
  }
  return tokens;
}

QList<CatalogSearchTerm> compileSearchTerms(const QString& query) {
  QList<CatalogSearchTerm> terms;
  for (const QString& token : searchTokens(query)) {
    CatalogSearchTerm term;
    term.text = token;
    term.wordBoundary = isAsciiWordToken(token);
    // The boundary is placed only in front, which allows prefixes: "us" matches "usa" and "us
    // west" but not "plus". Other tokens leave the expression unset and rely on text.
    if (term.wordBoundary) {
      term.expression =
          QRegularExpression(QStringLiteral("\\b") + QRegularExpression::escape(token));
    }
    terms.append(term);
  }
  return terms;
}

// All terms must match, in any order. An empty term list therefore matches every text.
bool textMatchesSearchTerms(const QString& text, const QList<CatalogSearchTerm>& terms) {
  for (const CatalogSearchTerm& term : terms) {
    const bool match = term.wordBoundary ? term.expression.match(text).hasMatch()
                                         : text.contains(term.text, Qt::CaseSensitive);
    if (!match) return false;
  }
  return true;
}

// One text has to satisfy all terms by itself; hits are not combined across texts. With no terms
// the result is true even for an empty list of texts.
bool anyTextMatchesSearchTerms(const QStringList& texts, const QList<CatalogSearchTerm>& terms) {
  if (terms.isEmpty()) return true;
  for (const QString& text : texts) {
    if (textMatchesSearchTerms(text, terms)) return true;
  }
  return false;
}

// Dropping blank parts lets callers pass optional fields without leaving doubled spaces in the
// result.
QString joinSearchParts(const QStringList& parts) {
  QStringList kept;
  for (const QString& part : parts) {
    const QString t = part.trimmed();
    if (!t.isEmpty()) kept.append(t);
  }
  return kept.join(QLatin1Char(' '));
}

// Adds fixed English words for the recognised tiers, so they can be found even if the displayed
// title is translated.
QString tierSearchText(const QString& groupType, const QString& title) {
  QStringList parts{title, groupType};
  const QString key = tierKey(groupType);
  if (key == QLatin1String("FAVORITE")) {
    parts << QStringLiteral("fav") << QStringLiteral("favorite") << QStringLiteral("favorites");
  } else if (key == QLatin1String("FREE")) {
    parts << QStringLiteral("free");
  } else if (key == QLatin1String("VIP")) {
    parts << QStringLiteral("vip");
  } else if (key == QLatin1String("SVIP")) {
    parts << QStringLiteral("svip");
  }
  return joinSearchParts(parts);
}

QString groupSearchText(const NodeGroupInfo& group, const QString& displayName) {
  return joinSearchParts({displayName, group.id, group.code, group.name});
}

// An unknown ID still contributes its label and nodeId; the empty fields are dropped by
// joinSearchParts. A region of "US" adds both the country code "us" and the country's name.
QString nodeSearchText(const QString& nodeId, const QHash<QString, NodeInfo>& index,
                       const QString& label) {
  const NodeInfo node = index.value(nodeId);
  const CountryEntry country = findCountry(node.region);
  QStringList parts{label, nodeId, node.id, node.name};
  if (node.tags) parts.append(node.tags->join(QLatin1Char(' ')));
  parts << node.region << country.code << country.name;
  return joinSearchParts(parts);
}

// When two nodes share a trimmed ID, the later one replaces the earlier.
QHash<QString, NodeInfo> nodeIndexById(const NodesInfo& nodes) {
  QHash<QString, NodeInfo> index;
  for (const NodeInfo& node : nodes.nodes) {
    const QString key = node.id.trimmed();
    if (!key.isEmpty()) index.insert(key, node);
  }
  return index;
}

// The catalog pass must come first, because the second pass recognises unlisted nodes by their
// absence from result.
QHash<QString, QStringList> buildNodeSearchIndex(const NodeGroupsInfo& catalog,
                                                 const NodesInfo& nodes) {
  const QHash<QString, NodeInfo> index = nodeIndexById(nodes);
  QHash<QString, QStringList> result;
  SearchIndexBuilder builder(catalog, index, &result);
  if (catalog.valid) {
    for (const CatalogTabInfo& tab : catalog.tabs) builder.tab(tab);
  }
  // Unlisted nodes get one key without a tab or group path. With an invalid catalog, this loop
  // supplies the whole index.
  for (const NodeInfo& node : nodes.nodes) {
    const QString id = node.id.trimmed();
    if (!id.isEmpty() && !result.contains(id)) builder.node(id, {}, {});
  }
  return result;
}

}  // namespace velto::gui
