// The service tiers of the catalog (their order, titles and comparison key) and the smart-connect
// selectors that ask the daemon for the best server of a tier or a group: "vip", "vip:us" (a
// group by reference) and "vip:#12" (exactly group 12).
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "gui/control/catalog.h"

namespace velto::gui {

// "FAVORITE", "SVIP", "VIP", "FREE".
QStringList tierOrder();
QString tierTitle(const QString& groupType);
QString tierKey(const QString& groupType);
QList<CatalogTabInfo> tabsInTierOrder(const QList<CatalogTabInfo>& tabs);
QString tabSmartSelector(const QString& groupType);
QString groupSmartSelector(const QString& tabSelector, const NodeGroupInfo& group);
QString smartSelectorLabel(const QString& selector, const NodeGroupsInfo& catalog);
// What to send for a selector: exact group selectors rewritten to a reference that leads back to
// the same group when the daemon does not accept them; empty when no such reference exists.
QString canonicalSmartSelector(const QString& selector, const NodeGroupsInfo& catalog,
                               bool exactGroupSelectorsAccepted);
// A base-10 64-bit number making up the whole text, without surrounding white space.
std::optional<qint64> parseStrictInteger(const QString& text);
bool groupMatchesReference(const NodeGroupInfo& group, const QString& reference);
std::optional<qint64> resolveGroupReference(const CatalogTabInfo& tab, const QString& reference);
void appendSelectorCandidate(QStringList* candidates, const QString& text);

}  // namespace velto::gui
