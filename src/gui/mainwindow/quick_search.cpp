/*
 * Builds one entry per node that has an id and answers a query by scanning them in catalog order.
 * rebuild prepares a new Data aside and swaps it in last, so a copy of the object keeps the
 * snapshot it had. In search two separate tests run on an entry: the compiled terms against its
 * keys decide whether it matches, the whole folded query against its RankTexts decides where it
 * lands. Signal and latency are laid over the finished rows by liveItem. recentItems uses the same
 * entries, found by id.
 */
#include "gui/mainwindow/quick_search.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/catalog/catalog_groups.h"
#include "gui/catalog/catalog_search.h"
#include "gui/catalog/countries.h"
#include "gui/catalog/node_labels.h"

namespace velto::gui {
namespace {

constexpr int kUnrankedRank = 7;

bool isAsciiWordChar(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
         u == u'_';
}

bool tagsEqual(const std::optional<QStringList>& a, const std::optional<QStringList>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Signal level and latency are left out, since rows take them from the live list. A further field
// that the keys or rank texts come to depend on belongs here too, or a changed catalog would pass
// as equal.
bool nodesEqualForSearch(const NodeInfo& a, const NodeInfo& b) {
  return a.valid == b.valid && a.id == b.id && a.name == b.name && tagsEqual(a.tags, b.tags) &&
         a.region == b.region && a.type == b.type;
}

// The texts a rank compares, case-folded once per catalog.
struct RankTexts {
  QString title, display, regionName, regionCode, badges, id, name;
};

// The braces fill RankTexts in field order; as each field is a QString, two swapped values would
// still compile and give wrong ranks.
RankTexts rankTexts(const NodeInfo& node, const QString& display) {
  const NodeLabelParts parts = nodeLabelParts(node, QString());
  return {parts.title.toCaseFolded(),
          display.toCaseFolded(),
          parts.regionName.toCaseFolded(),
          parts.regionCode.toCaseFolded(),
          parts.badges.join(QLatin1Char(' ')).toCaseFolded(),
          node.id.toCaseFolded(),
          node.name.toCaseFolded()};
}

// The rank of a node's texts for q (case-folded), 0 .. 6, or kUnrankedRank; a rank of bound or
// more is not told apart: bound is returned (a search that already holds enough better rows
// only needs to know whether this one is better still).
int rankBelow(const RankTexts& t, const QString& q, int bound) {
  // The bound checks between the tests save the costlier scans. With bound 3 the title and display
  // tests run, then 3 comes back without a look at the region. Bound 0 returns at once, as nothing
  // beats an equal text.
  if (bound <= 0) return bound;
  if (t.title == q || t.display == q) return 0;
  if (bound <= 1) return bound;
  if (t.title.startsWith(q) || t.display.startsWith(q)) return 1;
  if (bound <= 2) return bound;
  if (t.title.contains(q) || t.display.contains(q)) return 2;
  if (bound <= 3) return bound;
  if (t.regionName.startsWith(q) || t.regionCode.startsWith(q)) return 3;
  if (bound <= 4) return bound;
  if (t.regionName.contains(q) || t.regionCode.contains(q)) return 4;
  if (bound <= 5) return bound;
  if (t.badges.contains(q)) return 5;
  if (bound <= 6) return bound;
  if (t.id.contains(q) || t.name.contains(q)) return 6;
  // The bound is at least 7 here, so the result is 7: for a bound of 7 it means "not better", for
  // 8 it is a real rank.
  return std::min(bound, kUnrankedRank);
}

int rankOf(const RankTexts& t, const QString& q) {
  const int rank = rankBelow(t, q, kUnrankedRank + 1);
  return rank == kUnrankedRank ? -1 : rank;
}

bool isAsciiWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Utf8Term {
  std::string text;
  bool wordBoundary = false;
};

// Terms are joined by "and" within this one key. An empty list would match any key; search returns
// before its scan in that case.
bool keyMatches(const std::string& key, const std::vector<Utf8Term>& terms) {
  for (const Utf8Term& term : terms) {
    const bool match = term.wordBoundary ? containsAtWordStart(key, term.text)
                                         : key.find(term.text) != std::string::npos;
    if (!match) return false;
  }
  return true;
}

bool keyMatches(const QString& key, const QList<CatalogSearchTerm>& terms) {
  for (const CatalogSearchTerm& term : terms) {
    const bool match = term.wordBoundary ? containsAtWordStart(key, term.text)
                                         : key.contains(term.text, Qt::CaseSensitive);
    if (!match) return false;
  }
  return true;
}

}  // namespace

bool containsAtWordStart(std::string_view text, std::string_view token) {
  // Without this, find would report an empty token at position 0 and the answer would be true.
  if (token.empty()) return false;
  for (size_t from = 0;;) {
    const size_t at = text.find(token, from);
    if (at == std::string_view::npos) return false;
    if (at == 0 || !isAsciiWordByte(text[at - 1])) return true;
    // One step on, not a token length, because occurrences may overlap: "a-a" in "xa-a-a" is found
    // at 1 after a letter, then at 3 after a hyphen, which counts. Skipping the whole token would
    // miss the second.
    from = at + 1;
  }
}

bool containsAtWordStart(QStringView text, QStringView token) {
  if (token.isEmpty()) return false;
  for (qsizetype from = 0;;) {
    const qsizetype at = text.indexOf(token, from);
    if (at < 0) return false;
    if (at == 0 || !isAsciiWordChar(text[at - 1])) return true;
    from = at + 1;
  }
}

bool catalogSearchInputsEqual(const NodesInfo& oldNodes, const NodeGroupsInfo& oldGroups,
                              const NodesInfo& newNodes, const NodeGroupsInfo& newGroups) {
  // Nodes are compared by position, so the same nodes in another order count as a change: entries
  // store positions, and equal ranks follow that order.
  if (oldNodes.nodes.size() != newNodes.nodes.size()) return false;
  for (qsizetype i = 0; i < oldNodes.nodes.size(); ++i) {
    if (!nodesEqualForSearch(oldNodes.nodes[i], newNodes.nodes[i])) return false;
  }
  return oldGroups.valid == newGroups.valid && oldGroups.tabs == newGroups.tabs;
}

struct QuickSearch::Entry {
  int position = 0;  // in the catalog's node list, nodes without id counted
  QStringList keys;
  std::vector<std::string> utf8Keys;  // the same keys; empty when one is not valid UTF-16
  QString region;
  RankTexts texts;
  QuickEntryItem item;
};

struct QuickSearch::Data {
  std::vector<Entry> entries;     // nodes with an id, in catalog order
  QHash<QString, int> entryById;  // trimmed id -> entries index (the last node of the id)
  QSet<QString> favorites;
};

void QuickSearch::rebuild(const NodeGroupsInfo& groups, const NodesInfo& nodes) {
  auto data = std::make_shared<Data>();
  const QHash<QString, QStringList> index = buildNodeSearchIndex(groups, nodes);
  data->favorites = favoriteNodeIds(groups);
  data->entries.reserve(static_cast<size_t>(nodes.nodes.size()));
  for (qsizetype i = 0; i < nodes.nodes.size(); ++i) {
    const NodeInfo& node = nodes.nodes[i];
    const QString id = node.id.trimmed();
    // The skipped node still uses up an i. If the second of three nodes has a blank id, the third
    // gets position 2 but entry index 1; position is for the live list, entryById holds entry
    // indexes.
    if (id.isEmpty()) continue;
    Entry e;
    e.position = static_cast<int>(i);
    // An id missing from the index gets no keys: no query finds it, but recentItems still can.
    e.keys = index.value(id);
    // An unpaired surrogate has no UTF-8 form and would be replaced in the conversion. One such
    // key leaves utf8Keys empty, and search sees the differing sizes and compares UTF-16 instead.
    bool valid = true;
    for (const QString& key : e.keys) valid = valid && key.isValidUtf16();
    if (valid) {
      for (const QString& key : e.keys) e.utf8Keys.push_back(key.toStdString());
    }
    e.region = node.region;
    const QString label = nodeDisplayText(node, id, groups);
    // The rank text takes the untrimmed id, as matchRank does, so both give a node the same rank;
    // the label is reused when trimming changed nothing.
    e.texts = rankTexts(node, id == node.id ? label : nodeDisplayText(node, node.id, groups));
    QString flag = nodeLabelParts(node, QString()).regionCode;
    if (flag.isEmpty()) flag = node.region;
    e.item = QuickEntryItem{
        id, label, flag, node.signalLevel, node.pingMs, data->favorites.contains(id)};
    data->entryById.insert(id, static_cast<int>(data->entries.size()));
    data->entries.push_back(std::move(e));
  }
  data_ = std::move(data);
}

const QSet<QString>& QuickSearch::favoriteIds() const {
  // Gives the reference something to point to before the first catalog. Later it points into the
  // current Data, so callers should not hold it across a rebuild.
  static const QSet<QString> none;
  return data_ != nullptr ? data_->favorites : none;
}

QStringList QuickSearch::keys(const QString& nodeId) const {
  if (data_ == nullptr) return {};
  const auto it = data_->entryById.constFind(nodeId.trimmed());
  return it == data_->entryById.cend() ? QStringList() : data_->entries[*it].keys;
}

namespace {

// The entry's row with the signal and latency of the live list, when it is still that catalog's.
QuickEntryItem liveItem(const QuickEntryItem& item, int position, const NodesInfo* live) {
  if (live == nullptr || position >= live->nodes.size()) return item;
  const NodeInfo& node = live->nodes[position];
  // A list whose order changed may hold another node at this position; the row then keeps its
  // values as built.
  if (node.id.trimmed() != item.id) return item;
  QuickEntryItem fresh = item;
  fresh.signalLevel = node.signalLevel;
  fresh.pingMs = node.pingMs;
  return fresh;
}

}  // namespace

QList<QuickEntryItem> QuickSearch::search(const QString& query, int limit, bool* hasMore,
                                          const NodesInfo* live) const {
  // Set before the early returns, so each of them reports false.
  if (hasMore != nullptr) *hasMore = false;
  const QString q = query.trimmed();
  if (q.isEmpty() || limit <= 0 || data_ == nullptr) return {};
  const QList<CatalogSearchTerm> terms = compileSearchTerms(q);
  if (terms.isEmpty()) return {};
  const QString folded = q.toCaseFolded();
  std::vector<Utf8Term> utf8Terms;
  bool utf8 = true;
  for (const CatalogSearchTerm& term : terms) {
    utf8 = utf8 && term.text.isValidUtf16();
    utf8Terms.push_back({term.text.toStdString(), term.wordBoundary});
  }

  // The best limit candidates so far, by rank, then catalog order. Entries come in catalog order,
  // so a later match is better only with a lower rank: once the list is full, ranks from its
  // worst one up need not be told apart.
  struct Candidate {
    int rank;
    const Entry* entry;
  };
  std::vector<Candidate> top;
  top.reserve(static_cast<size_t>(limit) + 1);
  qsizetype count = 0;
  for (const Entry& e : data_->entries) {
    bool match = false;
    if (utf8 && e.utf8Keys.size() == static_cast<size_t>(e.keys.size())) {
      for (const std::string& key : e.utf8Keys) {
        if (keyMatches(key, utf8Terms)) {
          match = true;
          break;
        }
      }
    } else {
      for (const QString& key : e.keys) {
        if (keyMatches(key, terms)) {
          match = true;
          break;
        }
      }
    }
    if (!match) continue;
    // Counts matches that do not make the list as well, for hasMore. The scan can't stop at a full
    // list anyway, since a later entry may rank better.
    ++count;
    const bool full = top.size() == static_cast<size_t>(limit);
    // With limit 2 and ranks 0 and 2 held, the bound is 2: a later rank 1 goes between them and
    // pushes the 2 out, while 2 or worse is skipped.
    const int bound = full ? top.back().rank : kUnrankedRank + 1;
    const int rank = rankBelow(e.texts, folded, bound);
    if (full && rank >= bound) continue;
    // The upper bound puts a new candidate behind those of equal rank, which keeps catalog order.
    const auto at = std::upper_bound(top.begin(), top.end(), rank,
                                     [](int r, const Candidate& c) { return r < c.rank; });
    top.insert(at, Candidate{rank, &e});
    if (top.size() > static_cast<size_t>(limit)) top.pop_back();
  }
  if (hasMore != nullptr) *hasMore = count > limit;
  const size_t shown = top.size();
  QList<QuickEntryItem> items;
  items.reserve(static_cast<qsizetype>(shown));
  for (size_t i = 0; i < shown; ++i) {
    items.append(liveItem(top[i].entry->item, top[i].entry->position, live));
  }
  return items;
}

QList<QuickEntryItem> QuickSearch::recentItems(const QList<RecentNode>& recent,
                                               const NodesInfo* live) const {
  QList<QuickEntryItem> items;
  for (const RecentNode& r : recent) {
    QuickEntryItem item{r.id, r.label, r.flagCode, -1, -1, false};
    const QString key = r.id.trimmed();
    if (data_ != nullptr) {
      const auto it = data_->entryById.constFind(key);
      if (it != data_->entryById.cend()) {
        const Entry& entry = data_->entries[*it];
        const QuickEntryItem known = liveItem(entry.item, entry.position, live);
        item.signalLevel = known.signalLevel;
        item.pingMs = known.pingMs;
        // The catalog's label replaces the stored one, whereas a stored flag stays unless it is
        // blank.
        item.label = known.label;
        if (item.flagCode.trimmed().isEmpty()) item.flagCode = entry.region;
      }
      // Asked of the set, not of the entry, so an id the catalog no longer lists can still show as
      // a favourite.
      item.favorite = data_->favorites.contains(key);
    }
    items.append(item);
  }
  return items;
}

int QuickSearch::matchRank(const NodeInfo& node, const QString& query,
                           const NodeGroupsInfo& groups) {
  // Needs no built index. The query is folded but not trimmed, so outer blanks take part in the
  // comparison; an empty query gives 1, or 0 when the title or display text is empty.
  return rankOf(rankTexts(node, nodeDisplayText(node, node.id, groups)), query.toCaseFolded());
}

}  // namespace velto::gui
