/*
 * Cuts a node's name or runtime label into title, region and badges, and joins them again into
 * one- or two-line texts. nodeLabelParts does the cutting, with splitBracketTags separating
 * bracketed tags from the plain text; nodeLabelPartsWithGroup may then swap in a group name for
 * the region. The display functions build on those parts through prefixedTitle and withBadges,
 * falling back to the node id or a fixed label when nothing is left.
 */
#include "gui/catalog/node_labels.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>

#include "gui/catalog/catalog_groups.h"
#include "gui/catalog/countries.h"

namespace velto::gui {
namespace {

const QString kBadgeSeparator = QStringLiteral(" \u00b7 ");

// Empty text is refused, since a loop over no characters would otherwise count as all digits.
bool isAllDigits(const QString& text) {
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    if (!c.isDigit()) return false;
  }
  return true;
}

// Main text, then the badges: "%1 - %2" on one line or "%1\n%2" on two.
QString withBadges(const QString& text, const QStringList& badges, bool twoLines) {
  if (badges.isEmpty()) return text;
  // Both texts go into one arg call, so a "%2" inside a node name is not mistaken for a place to
  // insert the badges.
  const QString joined = badges.join(kBadgeSeparator);
  return twoLines ? QStringLiteral("%1\n%2").arg(text, joined)
                  : QStringLiteral("%1 - %2").arg(text, joined);
}

// Compact shows the title alone and uses the region only when there is no title; the full form
// joins both. The id is the last fallback.
QString nodeMainText(const NodeLabelParts& parts, const NodeInfo& node, bool compact) {
  QString text;
  if (compact) {
    text = parts.title.isEmpty() ? parts.regionName : parts.title;
  } else {
    text = prefixedTitle(parts.regionName, parts.title);
    if (text.isEmpty()) text = parts.regionName;
  }
  return text.isEmpty() ? node.id : text;
}

// The group's name takes the region's place as prefix: group "Norway" and title "Oslo 3" give
// "Norway - Oslo 3". An untitled node uses its region name, which prefixedTitle folds into the
// group name when they are equal.
QString groupNodeText(const NodeGroupInfo& group, const NodeInfo& node, bool twoLines) {
  if (!node.valid || node.id.isEmpty()) return {};
  const NodeLabelParts parts = nodeLabelParts(node, QString());
  QString text = prefixedTitle(group.name, parts.title.isEmpty() ? parts.regionName : parts.title);
  if (text.isEmpty()) text = node.id;
  return withBadges(text, parts.badges, twoLines);
}

}  // namespace

// "[12] [NO] Oslo [fast]" gives the text "Oslo", the tags 12, NO and fast, and a leadingCount of
// 2. A tag is leading while nothing but blanks and other tags stands before it. "[ ]" is cut from
// the text but adds no tag; "[]" does not match the pattern and stays in the text.
BracketTags splitBracketTags(const QString& text) {
  static const QRegularExpression tagPattern(QStringLiteral("\\[([^\\]]+)\\]"));
  BracketTags result;
  qsizetype end = 0;
  bool leading = true;
  QString rest;
  auto it = tagPattern.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch match = it.next();
    const QString between = text.mid(end, match.capturedStart() - end);
    if (leading && !between.trimmed().isEmpty()) leading = false;
    rest += between;
    const QString inner = match.captured(1).trimmed();
    if (!inner.isEmpty()) {
      result.tags.append(inner);
      if (leading) ++result.leadingCount;
    }
    end = match.capturedEnd();
  }
  rest += text.mid(end);
  result.text = rest.simplified();
  return result;
}

QString leadingNumericTag(const QString& label) {
  const BracketTags split = splitBracketTags(label);
  for (int i = 0; i < split.leadingCount && i < split.tags.size(); ++i) {
    const QString tag = split.tags[i].trimmed();
    if (isAllDigits(tag)) return tag;
  }
  return {};
}

// Tells whether a tag repeats something already known and so is no badge. After the title starts,
// only blank tags are hidden. Among leading ones, the node's id, any number and the code of the
// node's own region are hidden: with region "no", "[NO]" goes but "[SE]" stays.
bool isHiddenLeadingTag(const QString& tag, const NodeInfo& node, const QString& regionCode,
                        bool leading) {
  const QString t = tag.trimmed();
  if (t.isEmpty()) return true;
  if (!leading) return false;
  if (!node.id.isEmpty() && node.id == t) return true;
  if (isAllDigits(t)) return true;
  const QString code = normalizeCountryCode(t);
  return !code.isEmpty() && code == regionCode;
}

QStringList labelBadges(const BracketTags& split, const NodeInfo& node, const QString& regionCode) {
  QStringList badges;
  for (int i = 0; i < split.tags.size(); ++i) {
    const QString& tag = split.tags[i];
    // An unclosed bracket before a tag, as in "[a[b]", yields the inner text "a[b", which is not
    // used as a badge.
    if (tag.contains(QLatin1Char('['))) continue;
    if (isHiddenLeadingTag(tag, node, regionCode, i < split.leadingCount)) continue;
    badges.append(tag);
  }
  return badges;
}

QStringList normalizedBadges(const QStringList& badges) {
  static const QRegularExpression isolates(QStringLiteral("[\u2066-\u2069]"));
  QStringList result;
  QSet<QString> seen;
  for (const QString& badge : badges) {
    QString cleaned = badge;
    cleaned.remove(isolates);
    cleaned.replace(QLatin1Char('\r'), QLatin1Char(' '))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
    cleaned = cleaned.trimmed();
    // Compared after cleaning, so badges that differ only in isolates or case count as one, and a
    // badge made of blanks and isolates alone drops out.
    const QString key = cleaned.toCaseFolded();
    if (key.isEmpty() || seen.contains(key)) continue;
    seen.insert(key);
    result.append(cleaned);
  }
  return result;
}

// The node's own name wins over the label when the node is valid. Region and tags are read even
// from an invalid node, so a caller that wants the label alone must pass an empty one.
NodeLabelParts nodeLabelParts(const NodeInfo& node, const QString& label) {
  QString s = (node.valid && !node.name.trimmed().isEmpty()) ? node.name : label;
  s = s.trimmed();
  if (node.tags) {
    QStringList suffixes;
    for (const QString& tag : *node.tags) {
      const QString t = tag.trimmed();
      if (!t.isEmpty()) suffixes.append(QStringLiteral("[%1]").arg(t));
    }
    // Removes the known tags from the end in whatever order they stand, starting over after each
    // hit because it exposes the next. Without this, a name such as "[12] [VR]" with the tag VR
    // would have "[VR]" read as a leading region code further down.
    for (bool removed = true; removed;) {
      removed = false;
      for (const QString& suffix : suffixes) {
        if (s.endsWith(suffix, Qt::CaseInsensitive)) {
          s.chop(suffix.size());
          s = s.trimmed();
          removed = true;
          break;
        }
      }
    }
  }
  const BracketTags split = splitBracketTags(s);
  NodeLabelParts parts;
  parts.title = split.text;
  parts.regionCode = normalizeCountryCode(node.region);
  // The node's region field has priority; leading tags are tried in order only without it. In
  // "[12] [NO] Oslo", 12 is no code and NO gives "no".
  for (int i = 0; parts.regionCode.isEmpty() && i < split.leadingCount; ++i) {
    parts.regionCode = normalizeCountryCode(split.tags[i]);
  }
  if (!parts.regionCode.isEmpty()) {
    const CountryEntry country = findCountry(parts.regionCode);
    // Two letters that are missing from the country table still count as a region and are shown in
    // upper case.
    parts.regionName = country.code.isEmpty() ? parts.regionCode.toUpper() : country.name;
  }
  // A tag list that is present but empty means no badges; the bracketed tags in the text are
  // consulted only when the list is absent.
  parts.badges = node.tags ? normalizedBadges(*node.tags)
                           : normalizedBadges(labelBadges(split, node, parts.regionCode));
  if (parts.title.isEmpty() && parts.regionName.isEmpty() && parts.badges.isEmpty()) {
    parts.title = node.id;
  }
  return parts;
}

// Takes the badges from the name when the node has no tag list. No label is passed, so an invalid
// node without tags yields none.
QStringList nodeTagLabels(const NodeInfo& node) {
  if (node.tags) return normalizedBadges(*node.tags);
  return nodeLabelParts(node, QString()).badges;
}

// Avoids saying the prefix twice: "Norway" with "Norway 5" stays "Norway 5", while "Norway" with
// "Oslo" becomes "Norway - Oslo". One empty side returns the other.
QString prefixedTitle(const QString& prefix, const QString& title) {
  const QString p = prefix.trimmed();
  const QString t = title.trimmed();
  if (p.isEmpty()) return t;
  if (t.isEmpty()) return p;
  if (t.startsWith(p, Qt::CaseInsensitive)) return t;  // also covers equal texts
  return QStringLiteral("%1 - %2").arg(p, t);
}

QString textWithBadges(const NodeDisplayEntry& entry) {
  return withBadges(entry.text, entry.badges, false);
}

// The group found for the node itself comes before the one found for its region code. Only
// regionName changes; regionCode keeps the country code, so it still fits code lookups.
NodeLabelParts nodeLabelPartsWithGroup(const NodeInfo& node, const QString& label,
                                       const NodeGroupsInfo& groups, bool compact) {
  NodeLabelParts parts = nodeLabelParts(node, label);
  if (compact) return parts;
  QString group = nodeCountryGroupName(node, groups);
  if (group.isEmpty()) group = countryGroupNameForRegion(groups, parts.regionCode);
  if (!group.isEmpty()) parts.regionName = group;
  return parts;
}

// The text leaves the badges out, so a view can draw them separately or join them through
// textWithBadges. A node with neither title nor region reads as noneLabel() even if it has badges.
NodeDisplayEntry nodeDisplayEntry(const NodeInfo& node, const QString& label,
                                  const NodeGroupsInfo& groups) {
  const NodeLabelParts parts = nodeLabelPartsWithGroup(node, label, groups, false);
  NodeDisplayEntry entry;
  entry.text = prefixedTitle(parts.regionName, parts.title);
  if (entry.text.isEmpty()) entry.text = noneLabel();
  entry.badges = parts.badges;
  entry.node = node;
  return entry;
}

QString nodeDisplayText(const NodeInfo& node, const QString& label, const NodeGroupsInfo& groups) {
  return textWithBadges(nodeDisplayEntry(node, label, groups));
}

QString nodeDisplayTextWithoutGroups(const NodeInfo& node, const QString& label) {
  return nodeDisplayText(node, label, NodeGroupsInfo{});
}

// No runtime label is passed, so an invalid node is named by its region, tags or id alone.
// nodeItemText follows the same path and differs only in the line break.
QString nodeLabel(const NodeInfo& node, bool compact, const NodeGroupsInfo& groups) {
  const NodeLabelParts parts = nodeLabelPartsWithGroup(node, QString(), groups, compact);
  return withBadges(nodeMainText(parts, node, compact), parts.badges, false);
}

QString nodeItemText(const NodeInfo& node, bool compact, const NodeGroupsInfo& groups) {
  const NodeLabelParts parts = nodeLabelPartsWithGroup(node, QString(), groups, compact);
  return withBadges(nodeMainText(parts, node, compact), parts.badges, true);
}

// Empty for an invalid node or one without an id, as is singleNodeGroupText, so callers must
// expect a blank text.
QString nodeMenuLabel(const NodeGroupInfo& group, const NodeInfo& node) {
  return groupNodeText(group, node, false);
}

QString singleNodeGroupText(const NodeGroupInfo& group, const NodeInfo& node) {
  return groupNodeText(group, node, true);
}

// Left untranslated; currentLocationMenuText compares against this exact text.
QString noneLabel() { return QStringLiteral("<none>"); }

// Translated at each call, so a language change takes effect the next time a text is built.
QString autoNodeLabel() { return QCoreApplication::translate("NodeMenuModel", "Auto"); }

}  // namespace velto::gui
