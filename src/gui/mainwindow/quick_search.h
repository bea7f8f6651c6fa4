// The VPN page's ranked node search, behind its quick-entry popup: the catalog's search index
// (one lower-case key per place a node is listed), the favourite set, and per node what ranking
// and the popup's rows need, all prepared once per catalog so that a search per keystroke only
// matches keys, ranks the matches and builds the first rows.
//
// Matching is the catalog's vocabulary (compileSearchTerms): every term must be in one key, a
// plain ASCII token at a word start ("\b" of a regular expression without Unicode properties: the
// character before is not an ASCII letter, digit or underscore), other tokens anywhere. Ranks: a
// title or display text equal to the query, starting with it, containing it; then the region
// name or code starting with or containing it; the badges; the id or name; else 7 (matched only
// through a group or tab). Equal ranks keep the catalog order.
//
// A value type: copies share the prepared data. Before the first catalog every query finds
// nothing. GUI thread (not thread-safe while rebuilt).
#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <string_view>

#include "gui/control/catalog.h"
#include "gui/prefs/gui_preferences.h"

namespace velto::gui {

// One row of the quick-entry popup.
struct QuickEntryItem {
  QString id;
  QString label;
  QString flagCode;
  int signalLevel = -1;  // -1 none, else 0..100
  int pingMs = -1;       // negative: unknown
  bool favorite = false;
  bool operator==(const QuickEntryItem&) const = default;
};

// Whether token (not empty) occurs in text where a word starts: at the start or after a character
// that is not an ASCII letter, digit or underscore. The UTF-8 form gives the same answer for the
// UTF-8 of both (a byte of a multi-byte character is never an ASCII word character); the search
// uses it, since finding bytes is several times faster than finding UTF-16 units.
bool containsAtWordStart(QStringView text, QStringView token);
bool containsAtWordStart(std::string_view text, std::string_view token);

// The two catalogs give the same search index: nodes equal but for signal and latency, groups
// equal in their valid flag and tabs.
bool catalogSearchInputsEqual(const NodesInfo& oldNodes, const NodeGroupsInfo& oldGroups,
                              const NodesInfo& newNodes, const NodeGroupsInfo& newGroups);

class QuickSearch {
 public:
  QuickSearch() = default;

  // Prepares the index, the favourites and the nodes' texts for this catalog.
  void rebuild(const NodeGroupsInfo& groups, const NodesInfo& nodes);
  bool hasIndex() const { return data_ != nullptr; }
  const QSet<QString>& favoriteIds() const;
  // The search keys of a node id (empty when unknown or before the first catalog).
  QStringList keys(const QString& nodeId) const;

  // The first limit matches of query, best first; *hasMore when there were more. Signal levels and
  // latencies come from live when given (the current list of the catalog this was built from:
  // those two change without a rebuild), else from the catalog as built.
  QList<QuickEntryItem> search(const QString& query, int limit, bool* hasMore,
                               const NodesInfo* live = nullptr) const;
  // One row per recent connection, in order: its stored label and flag, or the catalog's when the
  // node is still listed (with its signal and latency).
  QList<QuickEntryItem> recentItems(const QList<RecentNode>& recent,
                                    const NodesInfo* live = nullptr) const;

  // 0 (title or display text equals the query) .. 6, or -1; case ignored.
  static int matchRank(const NodeInfo& node, const QString& query, const NodeGroupsInfo& groups);

 private:
  struct Entry;
  struct Data;
  std::shared_ptr<const Data> data_;
};

}  // namespace velto::gui
