// How the GUI names one node: the bracketed tags of a name or runtime label, the title, region
// and badges cut out of it, and the one- and two-line texts of lists, menus and cards. Every
// view names a node through these, so that the same node reads the same everywhere.
#pragma once

#include <QString>
#include <QStringList>

#include "gui/control/catalog.h"

namespace velto::gui {

struct NodeLabelParts {
  QString title;
  QString regionCode;  // normalised two-letter code or empty
  QString regionName;
  QStringList badges;
  bool operator==(const NodeLabelParts&) const = default;
};

struct NodeDisplayEntry {
  QString text;
  QStringList badges;
  NodeInfo node;
  bool placeholder = false;  // stands for no particular node; never set here
  bool operator==(const NodeDisplayEntry&) const = default;
};

struct BracketTags {
  QString text;      // the input without its tags, simplified
  QStringList tags;  // trimmed, non-empty inner texts in order
  int leadingCount = 0;
  bool operator==(const BracketTags&) const = default;
};

BracketTags splitBracketTags(const QString& text);
// The first all-digit tag among the leading ones: the node ID of a runtime label.
QString leadingNumericTag(const QString& label);
NodeLabelParts nodeLabelParts(const NodeInfo& node, const QString& label);
QStringList labelBadges(const BracketTags& split, const NodeInfo& node, const QString& regionCode);
bool isHiddenLeadingTag(const QString& tag, const NodeInfo& node, const QString& regionCode,
                        bool leading);
// Bidirectional isolates removed, line breaks as blanks, trimmed; duplicates by case folding
// dropped, the first form kept.
QStringList normalizedBadges(const QStringList& badges);
// As nodeLabelParts, with the region name replaced by the country group's name unless compact.
NodeLabelParts nodeLabelPartsWithGroup(const NodeInfo& node, const QString& label,
                                       const NodeGroupsInfo& groups, bool compact);
QStringList nodeTagLabels(const NodeInfo& node);
QString prefixedTitle(const QString& prefix, const QString& title);
QString textWithBadges(const NodeDisplayEntry& entry);
NodeDisplayEntry nodeDisplayEntry(const NodeInfo& node, const QString& label,
                                  const NodeGroupsInfo& groups);
QString nodeDisplayText(const NodeInfo& node, const QString& label, const NodeGroupsInfo& groups);
QString nodeDisplayTextWithoutGroups(const NodeInfo& node, const QString& label);
// One line: text, then " - " and the badges.
QString nodeLabel(const NodeInfo& node, bool compact, const NodeGroupsInfo& groups);
// Two lines: text, then a line feed and the badges.
QString nodeItemText(const NodeInfo& node, bool compact, const NodeGroupsInfo& groups);
QString nodeMenuLabel(const NodeGroupInfo& group, const NodeInfo& node);
QString singleNodeGroupText(const NodeGroupInfo& group, const NodeInfo& node);
QString noneLabel();
QString autoNodeLabel();

}  // namespace velto::gui
