// A generated catalog of a realistic size for the GUI's catalog surfaces and their benchmarks:
// the four tier tabs ("favorite", "svip", "vip", "free"), about 200 country groups per paid tab
// (every fourth with two city subgroups, every tenth of the free tab a single-node country group),
// a favourites group in the Favorite tab, and nodes with names, regions, some tags, signal levels
// and latencies, about one in fifty of them also in the Favorite tab. The same arguments always
// give the same catalog.
#pragma once

#include <QString>
#include <QStringList>

#include <algorithm>

#include "gui/catalog/countries.h"
#include "gui/control/catalog.h"

namespace velto::gui::fixtures {

struct LargeCatalog {
  NodeGroupsInfo groups;
  NodesInfo nodes;
};

inline LargeCatalog largeCatalog(int nodeCount = 5000, int countryCount = 200) {
  static const char* const kTiers[] = {"svip", "vip", "free"};
  static const char* const kTags[] = {"P2P", "STREAMING", "Gaming", "IPv6"};
  const QList<CountryEntry> countries = countryList();
  countryCount = std::clamp(countryCount, 1, static_cast<int>(countries.size()));
  const int perCountry = std::max(1, nodeCount / countryCount);

  LargeCatalog c;
  c.nodes.valid = true;
  c.nodes.stale = false;
  c.groups.valid = true;
  c.groups.stale = false;

  CatalogTabInfo favorite;
  favorite.group_type = QStringLiteral("favorite");
  NodeGroupInfo favorites;
  favorites.id = QStringLiteral("fav");
  favorites.code = QStringLiteral("fav");
  favorites.name = QStringLiteral("Favorites");
  CatalogTabInfo tabs[3];
  for (int t = 0; t < 3; ++t) tabs[t].group_type = QString::fromLatin1(kTiers[t]);

  int next = 0;
  for (int ci = 0; ci < countryCount && next < nodeCount; ++ci) {
    const CountryEntry& country = countries[ci];
    const int count = ci == countryCount - 1 ? nodeCount - next : perCountry;
    QStringList byTier[3];
    for (int k = 0; k < count && next < nodeCount; ++k, ++next) {
      NodeInfo n;
      n.valid = true;
      n.id = QString::number(10000 + next);
      n.name = QStringLiteral("%1 %2").arg(country.name).arg(k + 1);
      n.region = (next % 9 == 0) ? country.code.toUpper() : country.code;
      n.type = QStringLiteral("veltovpn");
      if (next % 5 == 0) n.tags = QStringList{QString::fromLatin1(kTags[next % 4])};
      if (next % 13 != 0) {
        n.signalLevel = (next * 37) % 101;
        n.pingMs = 8 + (next * 7) % 290;
      }
      c.nodes.nodes.append(n);
      byTier[k % 3].append(n.id);
      if (next % 50 == 7) {
        NodeGroupInfo sub;
        sub.id = QStringLiteral("fav-%1").arg(n.id);
        sub.code = country.code.toUpper();
        sub.name = country.name;
        sub.node_ids = {n.id};
        if (next % 100 == 7) {
          favorites.subgroups.append(sub);
        } else {
          favorites.node_ids.append(n.id);
        }
      }
    }
    for (int t = 0; t < 3; ++t) {
      if (byTier[t].isEmpty()) continue;
      NodeGroupInfo g;
      g.id = QStringLiteral("%1-%2").arg(QString::fromLatin1(kTiers[t]), country.code);
      g.code = country.code.toUpper();
      g.name = country.name;
      g.level = 2;
      g.rank = ci;
      if (t == 2 && ci % 10 == 0) {
        g.node_ids = {byTier[t].first()};  // a single-node country group
      } else if (ci % 4 == 0 && byTier[t].size() > 1) {
        const qsizetype half = byTier[t].size() / 2;
        for (int s = 0; s < 2; ++s) {
          NodeGroupInfo city;
          city.id = QStringLiteral("%1-%2").arg(g.id).arg(s + 1);
          city.name = QStringLiteral("%1 City %2").arg(country.name).arg(s + 1);
          city.level = 3;
          city.node_ids = s == 0 ? byTier[t].mid(0, half) : byTier[t].mid(half);
          g.subgroups.append(city);
        }
      } else {
        g.node_ids = byTier[t];
      }
      tabs[t].groups.append(g);
    }
  }
  favorite.groups.append(favorites);
  c.groups.tabs = {favorite, tabs[0], tabs[1], tabs[2]};
  return c;
}

}  // namespace velto::gui::fixtures
