// The Locations page for the screenshot program (no daemon): browsing the Premium tab with the
// connected server revealed, a global search, a limited search without matches, the empty
// states, the stale notice, the profiles tab and the large catalog.
#include <QApplication>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "gallery.h"
#include "gui/locations/locations_page.h"
#include "gui/widgets/locations_tree_view.h"
#include "gui/widgets/theme_palette.h"
#include "support/gui/catalog_fixtures.h"
#include "support/gui/large_catalog.h"
#include "support/gui/profile_fixtures.h"

namespace velto::gui {
namespace {

using namespace fixtures;

constexpr QSize kPageSize(720, 640);

// The catalog of the service's test backend, with the user's favourites.
struct Shown {
  // The groups refer to nodes by id, so the two belong together: an id used in a group should have
  // its entry in the node list.
  NodeGroupsInfo groups;
  NodesInfo nodes;
};

// Returns a new value on each call, so a caller may mark a node as connected, drop a tab or set
// the stale flag without affecting other pictures.
Shown backendCatalog() {
  Shown s;
  auto n = [](const char* id, const char* name, const char* region, int signal, int ping) {
    NodeInfo info = node(id, name, region);
    info.signalLevel = signal;
    info.pingMs = ping;
    return info;
  };
  // The order matters to browsePremium(), which picks a node by position: index 5 is id 203. A
  // node inserted before it would move the connection elsewhere.
  s.nodes = nodeList({n("101", "Tokyo Free 1", "jp", 80, 48), n("102", "Osaka Free 1", "jp", 60, 61),
                      n("103", "Frankfurt Free 1", "de", 55, 140), n("201", "Hong Kong 1", "hk", 95, 22),
                      n("202", "Hong Kong WireGuard", "hk", 90, 25), n("203", "Kowloon 1", "hk", 85, 31),
                      n("204", "Los Angeles 1", "us", 75, 120), n("205", "San Jose WireGuard", "us", 70, 131),
                      n("301", "Singapore Premium", "sg", 99, 35),
                      n("302", "Tokyo Premium WireGuard", "jp", 97, 44)});
  // The favourites repeat ids 201 and 301, which also sit in groups of their own. The favourites
  // tab has to stay first, since emptyState() removes it by position. United States holds servers
  // only in its subgroup, while Hong Kong has some at both levels.
  s.groups = catalog(
      {tab("favorite").nodes({"201", "301"}),
       tab("svip")
           .group(group("31", "SG", 1).named("Singapore").nodes({"301"}))
           .group(group("32", "JP", 1).named("Japan Premium").nodes({"302"})),
       tab("vip")
           .group(group("21", "HK", 1).named("Hong Kong").nodes({"201", "202"})
                      .sub(group("211", "kln", 2).named("Kowloon").nodes({"203"})))
           .group(group("22", "US", 1).named("United States")
                      .sub(group("221", "california", 2).named("California").nodes({"204", "205"}))),
       tab("free")
           .group(group("11", "JP", 1).named("Japan").nodes({"101"})
                      .sub(group("111", "osa", 2).named("Osaka").nodes({"102"})))
           .group(group("12", "DE", 1).named("Germany").nodes({"103"}))});
  return s;
}

// The returned root owns the page, so the pointer written to out is good only as long as the
// caller keeps the root. The page is added through the root's existing layout, which pageRoot()
// must therefore provide.
std::unique_ptr<QWidget> pageIn(const ThemePalette& p, Qt::LayoutDirection d, LocationsPage** out) {
  auto r = pageRoot(p, d);
  auto* page = new LocationsPage;
  r->layout()->addWidget(page);
  page->applyTheme(p);
  *out = page;
  return r;
}

// Gives -1 for a key that is not among the page's tabs. Callers pass the keys in upper case, such
// as "VIP", though the fixture names the same tab "vip".
int tabOf(LocationsPage* page, const QString& key) { return int(page->tabKeys().indexOf(key)); }

QTabBar* tabsOf(LocationsPage* page) { return page->findChild<QTabBar*>("VeltoLocationsTabs"); }

QPixmap browsePremium(const ThemePalette& p, Qt::LayoutDirection d) {
  LocationsPage* page = nullptr;
  auto r = pageIn(p, d, &page);
  Shown s = backendCatalog();
  s.nodes.connected = s.nodes.nodes.at(5);  // Kowloon 1, in Hong Kong's subgroup
  // The target names the vip tab and group 21, Hong Kong, whose subgroup contains the node marked
  // as connected just above.
  page->setConnectionState("vip:#21", false);
  page->setCatalog(s.groups, s.nodes);
  r->resize(kPageSize);
  r->show();
  tabsOf(page)->setCurrentIndex(tabOf(page, "VIP"));
  auto* tree = page->findChild<LocationsTreeView*>("VeltoLocationsTree");
  // The row is looked up after the tab change and under the view's root index, so it is counted
  // within what the tree shows at that moment.
  tree->expand(tree->model()->index(2, 0, tree->rootIndex()));  // United States
  return grabRoot(r.get(), p, kPageSize);
}

// An empty scope leaves the search global. Otherwise the tab with that key is clicked once the
// text is in the field.
QPixmap searching(const ThemePalette& p, Qt::LayoutDirection d, const QString& text,
                  const QString& scope) {
  LocationsPage* page = nullptr;
  auto r = pageIn(p, d, &page);
  const Shown s = backendCatalog();
  page->setCatalog(s.groups, s.nodes);
  r->resize(kPageSize);
  r->show();
  page->findChild<QLineEdit*>("VeltoLocationsSearch")->setText(text);
  if (!scope.isEmpty()) {
    QTabBar* tabs = tabsOf(page);
    const QRect at = tabs->tabRect(tabOf(page, scope));
    // A real click is sent because QTabBar reports clicks apart from changes of the current tab,
    // and setCurrentIndex() would produce only the latter. The click needs the tab's rectangle, so
    // the page is sized and shown beforehand.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, at.center());
  }
  return grabRoot(r.get(), p, kPageSize);
}

enum class Empty { Loading, NoFavorites, CachedEmpty, Stale };

QPixmap emptyState(const ThemePalette& p, Qt::LayoutDirection d, Empty which) {
  LocationsPage* page = nullptr;
  auto r = pageIn(p, d, &page);
  Shown s = backendCatalog();
  switch (which) {
    case Empty::Loading:
      // Both arguments are default-constructed, as before any catalog has arrived. CachedEmpty
      // below also has no content, but its groups are marked valid and not stale, and that is the
      // difference between the two pictures.
      page->setCatalog({}, {});
      break;
    case Empty::NoFavorites:
      // Takes out the favourites tab, the first in the fixture. It works on this call's own copy,
      // and the nodes stay in place.
      s.groups.tabs.removeFirst();
      page->setCatalog(s.groups, s.nodes);
      tabsOf(page)->setCurrentIndex(0);
      break;
    case Empty::CachedEmpty: {
      NodeGroupsInfo none;
      none.valid = true;
      none.stale = false;
      page->setCatalog(none, {});
      break;
    }
    case Empty::Stale:
      s.groups.stale = true;
      page->setCatalog(s.groups, s.nodes);
      tabsOf(page)->setCurrentIndex(tabOf(page, "FREE"));
      break;
  }
  return grabRoot(r.get(), p, kPageSize);
}

// The same id, p2, is given as the last argument of the profile list and to showProfile(), which
// comes after setProfiles() so that the profile is there to be shown. grabRoot() does the sizing
// and showing here.
QPixmap profilesTab(const ThemePalette& p, Qt::LayoutDirection d) {
  using testing::gui::profileOf;
  LocationsPage* page = nullptr;
  auto r = pageIn(p, d, &page);
  const Shown s = backendCatalog();
  page->setCatalog(s.groups, s.nodes);
  page->setProfiles(testing::gui::profilesOf({profileOf("p1", "Home", "veltosocks", "", {"home"}),
                                              profileOf("p2", "Office", "wireguard", "de", {"work"})},
                                             "p2"),
                    QString());
  page->showProfile("p2");
  return grabRoot(r.get(), p, kPageSize);
}

QPixmap large(const ThemePalette& p, Qt::LayoutDirection d) {
  // Kept static, unlike the small fixture, so the large catalog is generated once and reused for
  // each theme and direction. Index 1234 must exist in its default size.
  static const LargeCatalog c = [] {
    LargeCatalog l = largeCatalog();
    l.nodes.connected = l.nodes.nodes[1234];
    return l;
  }();
  LocationsPage* page = nullptr;
  auto r = pageIn(p, d, &page);
  page->setCatalog(c.groups, c.nodes);
  r->resize(kPageSize);
  r->show();
  tabsOf(page)->setCurrentIndex(tabOf(page, "VIP"));
  return grabRoot(r.get(), p, kPageSize);
}

}  // namespace

// The pairs that share a function differ only in the argument fixed by the lambda. The names must
// stay distinct, as they become part of the picture's file name.
const std::vector<ThemedSurface>& locationsSurfaces() {
  static const std::vector<ThemedSurface> all = {
      {"locations_browse_premium", browsePremium},
      {"locations_search_global",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return searching(p, d, "japan", {}); }},
      {"locations_search_limited_no_matches",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         // Germany is a group of the free tab, while svip holds only Singapore and Japan Premium,
         // so limiting the search to SVIP leaves it without a match.
         return searching(p, d, "germany", "SVIP");
       }},
      {"locations_empty_loading",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return emptyState(p, d, Empty::Loading); }},
      {"locations_empty_no_favorites",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return emptyState(p, d, Empty::NoFavorites);
       }},
      {"locations_empty_cached_catalog",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return emptyState(p, d, Empty::CachedEmpty);
       }},
      {"locations_stale_notice",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return emptyState(p, d, Empty::Stale); }},
      {"locations_profiles_tab", profilesTab},
      {"locations_large_catalog", large},
  };
  return all;
}

}  // namespace velto::gui
