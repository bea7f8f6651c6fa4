// The one search vocabulary of the catalog: a query becomes lower-case tokens and compiled terms;
// a text matches when every term does (word-start matching for plain ASCII tokens, substrings
// otherwise); the search texts of tabs, groups and nodes, and the node search index.
#pragma once

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "gui/control/catalog.h"

namespace velto::gui {

struct CatalogSearchTerm {
  QString text;
  bool wordBoundary = false;      // text is only 0-9 and a-z
  QRegularExpression expression;  // "\b<text>" when wordBoundary
};

QStringList searchTokens(const QString& query);
QList<CatalogSearchTerm> compileSearchTerms(const QString& query);
bool textMatchesSearchTerms(const QString& text, const QList<CatalogSearchTerm>& terms);
bool anyTextMatchesSearchTerms(const QStringList& texts, const QList<CatalogSearchTerm>& terms);
QString joinSearchParts(const QStringList& parts);
QString tierSearchText(const QString& groupType, const QString& title);
QString groupSearchText(const NodeGroupInfo& group, const QString& displayName);
QString nodeSearchText(const QString& nodeId, const QHash<QString, NodeInfo>& index,
                       const QString& label);
QHash<QString, NodeInfo> nodeIndexById(const NodesInfo& nodes);
// Node ID -> one lower-case key per place the catalog lists the node (one of its own when none).
QHash<QString, QStringList> buildNodeSearchIndex(const NodeGroupsInfo& catalog,
                                                 const NodesInfo& nodes);

}  // namespace velto::gui
