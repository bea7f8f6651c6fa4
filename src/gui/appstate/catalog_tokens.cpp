// The catalog request tokens: which nodes and node-groups answers are current. The generation
// tells answers of this account from those requested before a sign-in change, the sequence
// orders answers with equal stamps, and the favourite-change counter tells whether the
// favourites changed after the request left.
#include "gui/appstate/app_state.h"

#include <algorithm>
#include <cstring>

namespace velto::gui {
namespace {

// The same UTF-16 text, compared as bytes in place: every answer brings its stamp afresh, and on
// a text this short the general comparison's call into Qt costs more than the comparison.
bool sameText(const QString& a, const QString& b) {
  return a.size() == b.size() &&
         (a.isEmpty() || std::memcmp(a.constData(), b.constData(), a.size() * sizeof(QChar)) == 0);
}

// The record's own comparison, inlined here: out of line it makes a call per member string,
// which is most of what telling a changed list costs when it differs early, as a list whose
// pings moved does.
[[gnu::flatten]] bool sameNodes(const NodesInfo& a, const NodesInfo& b) { return a == b; }

// Older: a smaller stamp, or an equal one from an earlier request.
bool isOlderAnswer(int comparison, quint64 tokenSequence, quint64 storedSequence) {
  return comparison < 0 || (comparison == 0 && tokenSequence < storedSequence);
}

// The answer's stamp against the stored one; the same text compares equal without a parse.
int compareWithStored(const QString& answerStamp, const QString& stamp,
                      const CatalogTimestamp& storedTime, CatalogTimestamp& answerTime) {
  if (sameText(answerStamp, stamp)) {
    answerTime = storedTime;
    return 0;
  }
  answerTime = parseCatalogTimestamp(answerStamp);
  return compareCatalogTimestamps(answerTime, storedTime);
}

void advanceStamp(int comparison, const QString& answerStamp, const CatalogTimestamp& answerTime,
                  quint64 tokenSequence, QString& stamp, CatalogTimestamp& storedTime,
                  quint64& sequence) {
  if (comparison > 0) {
    stamp = answerStamp;
    storedTime = answerTime;
    sequence = tokenSequence;
  } else {
    sequence = std::max(sequence, tokenSequence);
  }
}

}  // namespace

bool AppState::acceptNodes(NodesInfo answer, const CatalogRequestToken& token) {
  if (token.generation != accountGeneration_) return false;
  CatalogTimestamp answerTime;
  const int c = compareWithStored(answer.last_updated, nodesStamp_, nodesStampTime_, answerTime);
  if (isOlderAnswer(c, token.sequence, nodesSequence_)) return false;
  advanceStamp(c, answer.last_updated, answerTime, token.sequence, nodesStamp_, nodesStampTime_,
               nodesSequence_);
  if (token.favoriteChanges != favoriteChanges_ && hasFavoriteTab(nodeGroups_)) {
    // A node marked as favourite while the request was out must not vanish from the list.
    QSet<QString> answered;
    answered.reserve(answer.nodes.size());
    for (const NodeInfo& node : answer.nodes) answered.insert(node.id);
    for (const NodeInfo& node : nodes_.nodes) {
      if (answered.contains(node.id)) continue;
      for (const CatalogTabInfo& tab : nodeGroups_.tabs) {
        if (isFavoriteTab(tab) && tabContainsNode(tab, node.id)) {
          answer.nodes.append(node);
          break;
        }
      }
    }
  }
  if (!sameNodes(answer, nodes_)) storeNodes(std::move(answer));
  return true;
}

void AppState::acceptNodeGroups(NodeGroupsInfo answer, const CatalogRequestToken& token) {
  if (token.generation != accountGeneration_) return;
  CatalogTimestamp answerTime;
  const int c =
      compareWithStored(answer.last_updated, groupsStamp_, groupsStampTime_, answerTime);
  if (!isOlderAnswer(c, token.sequence, groupsSequence_)) {
    advanceStamp(c, answer.last_updated, answerTime, token.sequence, groupsStamp_,
                 groupsStampTime_, groupsSequence_);
    // Local favourites are newer than an answer that carries no revision.
    if (answer.favorite_revision == 0 && token.favoriteChanges != favoriteChanges_) {
      replaceFavoriteTab(answer, nodeGroups_);
    }
    setNodeGroups(std::move(answer));
    return;
  }
  if (answer.favorite_revision > nodeGroups_.favorite_revision) {
    // Only the newer favourites of an old answer are taken.
    NodeGroupsInfo merged = nodeGroups_;
    replaceFavoriteTab(merged, answer);
    setNodeGroups(std::move(merged));
  }
}

void AppState::resetCatalogAccount() {
  ++accountGeneration_;
  nodesStamp_.clear();
  groupsStamp_.clear();
  nodesStampTime_ = {};
  groupsStampTime_ = {};
  nodesSequence_ = 0;
  groupsSequence_ = 0;
  pendingFavorites_.clear();
  favoritesView_.reset();
  NodeGroupsInfo stripped = nodeGroups_;
  stripped.tabs.removeIf(isFavoriteTab);
  stripped.favorite_revision = 0;
  if (stripped == nodeGroups_) {
    emit favoriteChangesChanged();
  } else {
    setNodeGroups(std::move(stripped));
  }
}

}  // namespace velto::gui
