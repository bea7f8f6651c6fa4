#include "gui/catalog/tiers.h"

#include <QCoreApplication>

#include "gui/catalog/catalog_groups.h"
#include "gui/catalog/node_labels.h"

namespace velto::gui {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("LocationsPage", text); }

// A group ID that is a strict integer other than 0.
std::optional<qint64> numericGroupId(const NodeGroupInfo& group) {
  const std::optional<qint64> id = parseStrictInteger(group.id.trimmed());
  if (!id || *id == 0) return std::nullopt;
  return id;
}

}  // namespace

QStringList tierOrder() {
  return {QStringLiteral("FAVORITE"), QStringLiteral("SVIP"), QStringLiteral("VIP"),
          QStringLiteral("FREE")};
}

QString tierTitle(const QString& groupType) {
  const QString trimmed = groupType.trimmed();
  if (trimmed.isEmpty()) return tr(QT_TRANSLATE_NOOP("LocationsPage", "Nodes"));
  const QString key = trimmed.toUpper();
  if (key == QLatin1String("FAVORITE")) return tr(QT_TRANSLATE_NOOP("LocationsPage", "Favorite"));
  if (key == QLatin1String("SVIP")) return tr(QT_TRANSLATE_NOOP("LocationsPage", "Premium+"));
  if (key == QLatin1String("VIP")) return tr(QT_TRANSLATE_NOOP("LocationsPage", "Premium"));
  if (key == QLatin1String("FREE")) return tr(QT_TRANSLATE_NOOP("LocationsPage", "Free"));
  return trimmed;
}

QString tierKey(const QString& groupType) { return groupType.trimmed().toUpper(); }

QList<CatalogTabInfo> tabsInTierOrder(const QList<CatalogTabInfo>& tabs) {
  QList<CatalogTabInfo> ordered;
  QList<bool> taken(tabs.size(), false);
  for (const QString& key : tierOrder()) {
    for (qsizetype i = 0; i < tabs.size(); ++i) {
      if (!taken[i] && tierKey(tabs[i].group_type) == key) {
        taken[i] = true;
        ordered.append(tabs[i]);
        break;
      }
    }
  }
  for (qsizetype i = 0; i < tabs.size(); ++i) {
    if (!taken[i]) ordered.append(tabs[i]);
  }
  return ordered;
}

QString tabSmartSelector(const QString& groupType) {
  const QString keyword = groupType.trimmed().toLower();
  if (keyword == QLatin1String("favorite") || keyword == QLatin1String("free") ||
      keyword == QLatin1String("vip") || keyword == QLatin1String("svip")) {
    return keyword;
  }
  return {};
}

QString groupSmartSelector(const QString& tabSelector, const NodeGroupInfo& group) {
  QString reference = group.code.trimmed().toLower();
  if (reference.isEmpty()) reference = group.id.trimmed();
  if (reference.isEmpty()) return {};
  if (tabSelector.isEmpty()) return reference;
  return QStringLiteral("%1:%2").arg(tabSelector, reference);
}

QString smartSelectorLabel(const QString& selector, const NodeGroupsInfo& catalog) {
  const QStringList parts = selector.split(QLatin1Char(':'));
  const QString tier = parts.first().trimmed().toUpper();
  if (!tierOrder().contains(tier)) return {};
  const QString title = tierTitle(tier);
  const QString rest = parts.size() > 1 ? parts[1] : QString();
  if (rest.isEmpty()) return title;
  if (!rest.startsWith(QLatin1Char('#'))) return {};
  const QString id = rest.mid(1);
  const QString separator = QStringLiteral(" / ");
  for (const CatalogTabInfo& tab : catalog.tabs) {
    if (tierKey(tab.group_type) != tier) continue;
    for (const NodeGroupInfo& group : tab.groups) {
      if (group.id == id) return title + separator + groupDisplayName(group);
      for (const NodeGroupInfo& sub : group.subgroups) {
        if (sub.id == id) {
          return title + separator + groupDisplayName(group) + separator + groupDisplayName(sub);
        }
      }
    }
  }
  return autoNodeLabel();
}

std::optional<qint64> parseStrictInteger(const QString& text) {
  if (text.isEmpty() || text.front().isSpace() || text.back().isSpace()) return std::nullopt;
  bool ok = false;
  const qint64 value = text.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

bool groupMatchesReference(const NodeGroupInfo& group, const QString& reference) {
  if (reference.isEmpty()) return false;
  const std::optional<qint64> id = numericGroupId(group);
  if (id && QString::number(*id) == reference) return true;
  if (group.code.trimmed().compare(reference, Qt::CaseInsensitive) == 0) return true;
  return group.name.trimmed().compare(reference, Qt::CaseInsensitive) == 0;
}

std::optional<qint64> resolveGroupReference(const CatalogTabInfo& tab, const QString& reference) {
  const QString ref = reference.trimmed().toLower();
  if (ref.isEmpty()) return std::nullopt;
  for (const NodeGroupInfo& group : tab.groups) {
    const std::optional<qint64> id = numericGroupId(group);
    if (id && groupMatchesReference(group, ref)) return id;
  }
  for (const NodeGroupInfo& group : tab.groups) {
    for (const NodeGroupInfo& sub : group.subgroups) {
      const std::optional<qint64> id = numericGroupId(sub);
      if (id && groupMatchesReference(sub, ref)) return id;
    }
  }
  return std::nullopt;
}

void appendSelectorCandidate(QStringList* candidates, const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty() || t.contains(QLatin1Char(':')) || t.startsWith(QLatin1Char('#')) ||
      candidates->contains(t, Qt::CaseInsensitive)) {
    return;
  }
  candidates->append(t);
}

QString canonicalSmartSelector(const QString& selector, const NodeGroupsInfo& catalog,
                               bool exactGroupSelectorsAccepted) {
  const QString s = selector.trimmed();
  if (s.isEmpty() || exactGroupSelectorsAccepted) return s;
  const qsizetype colon = s.indexOf(QLatin1Char(':'));
  if (colon < 0 || s.indexOf(QLatin1Char(':'), colon + 1) >= 0) return s;
  const QString rest = s.mid(colon + 1).trimmed();
  if (!rest.startsWith(QLatin1Char('#'))) return s;
  QString tier = s.left(colon).trimmed().toUpper();
  if (tier == QLatin1String("FAV")) tier = QStringLiteral("FAVORITE");
  const std::optional<qint64> n = parseStrictInteger(rest.mid(1));
  if (!tierOrder().contains(tier) || !n || *n <= 0) return {};

  const CatalogTabInfo* tab = nullptr;
  for (const CatalogTabInfo& candidate : catalog.tabs) {
    if (tierKey(candidate.group_type) == tier) {
      tab = &candidate;
      break;
    }
  }
  if (tab == nullptr) return {};
  const NodeGroupInfo* matched = nullptr;
  int matches = 0;
  const auto consider = [&](const NodeGroupInfo& group) {
    if (parseStrictInteger(group.id.trimmed()) == n) {
      matched = &group;
      ++matches;
    }
  };
  for (const NodeGroupInfo& group : tab->groups) {
    consider(group);
    for (const NodeGroupInfo& sub : group.subgroups) consider(sub);
  }
  if (matches != 1) return {};

  QStringList candidates;
  appendSelectorCandidate(&candidates, QString::number(*n));
  appendSelectorCandidate(&candidates, matched->code.toLower());
  appendSelectorCandidate(&candidates, matched->name);
  for (const QString& candidate : candidates) {
    if (resolveGroupReference(*tab, candidate) == n) {
      return QStringLiteral("%1:%2").arg(tier.toLower(), candidate);
    }
  }
  return {};
}

}  // namespace velto::gui
