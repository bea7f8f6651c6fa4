// The tray's menu for the screenshot program: opened as a popup at a fixed point (no tray host
// needed) with its VeltoVPN Split Options, System Proxy and Local Network submenus beside it, in
// the starting, connected, lockdown and daemon-unavailable states; and the kill-switch prompt the
// tray shows under the proxy transport.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPainter>
#include <QTimer>

#include <functional>

#include "gallery.h"
#include "gui/shell/tray_app.h"
#include "support/gui/large_catalog.h"

namespace velto::gui {
namespace {

// System proxy and local network are filled in for every record, so those submenus have a state to
// show. Without connected, the tunnel state and the node fields keep their defaults.
RuntimeInfo runtimeOf(const QString& transport, const QString& policy, bool connected) {
  RuntimeInfo r;
  r.valid = true;
  r.daemonState = "running";
  r.authState = "logged_in";
  r.mode.valid = true;
  r.mode.transport = transport;
  r.mode.policy = policy;
  r.mode.systemProxy = "on";
  r.mode.localNetwork = "protected";
  if (connected) {
    r.tunnelState = "connected";
    r.connectedNodeId = "101";
    // QMenu reads a single ampersand in a text as a shortcut mark, so this label makes it visible
    // in the picture whether the ampersand survives.
    r.connectedNodeLabel = "[JP] Tokyo & Osaka";
  }
  return r;
}

// Matches the start of the visible text, so labels that go on with a current value are found too,
// but a reworded label is not. nth counts matches from 0 and drops only when the first two tests
// hold: with nth = 1 the first match lowers it to 0 and the second is returned. Null when there
// are too few matches.
QMenu* submenu(QMenu* menu, const QString& prefix, int nth = 0) {
  for (QAction* a : menu->actions()) {
    if (a->menu() != nullptr && a->text().startsWith(prefix) && nth-- == 0) return a->menu();
  }
  return nullptr;
}

// popup() returns at once, where exec() would wait for a choice. Showing the menu also emits
// aboutToShow, so entries filled in at that moment are there for the grab. The menu is hidden
// again afterwards; use it only for menus that need not stay open.
QPixmap grabPopup(QMenu* menu, const QPoint& at) {
  menu->popup(at);
  QApplication::processEvents();
  const QPixmap shot = menu->grab();
  menu->hide();
  return shot;
}

// The menu and, in a column to its right, the three submenus.
QPixmap menuShot(const std::function<void(AppState&, VeltoTrayApp&)>& setUp) {
  // Declared before the tray, which holds a pointer to it, so that it is destroyed after the tray.
  AppState state;
  VeltoTrayApp tray(&state, nullptr, nullptr, nullptr);
  setUp(state, tray);
  QMenu* menu = tray.menu();
  const QPixmap main = grabPopup(menu, QPoint(20, 20));
  QList<QPixmap> subs;
  for (QMenu* m : {submenu(menu, "Split Options", 0), submenu(menu, "System Proxy"),
                   submenu(menu, "Local Network")}) {
    // A submenu that the current state does not offer is left out of the column instead of failing
    // the shot.
    if (m != nullptr) subs << grabPopup(m, QPoint(40 + main.width(), 20));
  }
  int width = 0;
  int height = 0;
  for (const QPixmap& s : subs) {
    width = qMax(width, s.width());
    // Each submenu adds its height and an 8 pixel gap, the last one too: heights of 100 and 60
    // give 176. The drawing loop below steps by the same amount, so the two must change together.
    height += s.height() + 8;
  }
  QPixmap out(main.width() + 16 + width, qMax(main.height(), height));
  // A new pixmap has undefined contents, so it is filled before anything is drawn; the grey shows
  // between and below the menus.
  out.fill(QColor(0x80, 0x80, 0x80));
  QPainter p(&out);
  p.drawPixmap(0, 0, main);
  int y = 0;
  for (const QPixmap& s : subs) {
    p.drawPixmap(main.width() + 16, y, s);
    y += s.height() + 8;
  }
  return out;
}

QPixmap killSwitchPrompt() {
  AppState state;
  VeltoTrayApp tray(&state, nullptr, nullptr, nullptr);
  state.setKillSwitch(KillSwitchInfo{.valid = true, .enabled = false, .mode = "off"});
  state.setRuntime(runtimeOf("proxy", "global", false));
  QPixmap shot;
  // Queued before the action is triggered, because the prompt is modal and trigger() does not
  // return until it is closed. The callback runs inside the prompt's event loop, grabs it and
  // rejects it. If no prompt appears, the shot stays null and the writer reports a failure.
  QTimer::singleShot(0, [&shot] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) return;
    QApplication::processEvents();
    shot = dialog->grab();
    static_cast<QDialog*>(dialog)->reject();
  });
  for (QAction* a : tray.menu()->actions()) {
    if (a->text().startsWith("Kill Switch")) a->trigger();
  }
  return shot;
}

// Popups side by side, top-aligned, on the gallery's grey.
QPixmap sideBySide(const QList<QPixmap>& shots) {
  int width = 0;
  int height = 0;
  for (const QPixmap& s : shots) {
    width += s.width() + 16;
    height = qMax(height, s.height());
  }
  // Takes off the gap after the last picture: widths of 200 and 150 add up to 382 and give 366.
  // The lower bound of 1 keeps an empty list from asking for a negative width.
  QPixmap out(qMax(1, width - 16), qMax(1, height));
  out.fill(QColor(0x80, 0x80, 0x80));
  QPainter p(&out);
  int x = 0;
  for (const QPixmap& s : shots) {
    p.drawPixmap(x, 0, s);
    x += s.width() + 16;
  }
  return out;
}

// The node submenu of a 1,000-node catalog opened as a popup, with the Premium+ tab and its
// first country group beside it; the connected node's path carries the checks.
QPixmap nodeSubmenuShot() {
  AppState state;
  VeltoTrayApp tray(&state, nullptr, nullptr, nullptr);
  const fixtures::LargeCatalog catalog = fixtures::largeCatalog(1000, 20);
  NodesInfo nodes = catalog.nodes;
  // value() gives a default node when the index is out of range, where operator[] would require it
  // to exist.
  nodes.connected = nodes.nodes.value(0);
  nodes.selected = nodes.nodes.value(1);
  RuntimeInfo runtime = runtimeOf("veltovpn", "global", true);
  // Replaces the fixed node from runtimeOf, so that the runtime and the catalog name the same
  // connected node.
  runtime.connectedNodeId = nodes.connected.id;
  runtime.connectedNodeLabel = nodes.connected.name;
  state.setRuntime(runtime);
  // Each answer takes a fresh token from the state and hands it straight back, as a reply to the
  // newest request would.
  state.acceptNodes(nodes, state.nextCatalogRequestToken());
  state.acceptNodeGroups(catalog.groups, state.nextCatalogRequestToken());
  QMenu* menu = tray.menu();
  QMenu* nodeMenu = submenu(menu, "Node / Location");
  if (nodeMenu == nullptr) return {};
  QList<QPixmap> shots;
  // Not done through grabPopup, which would hide this menu; it stays open while its submenus are
  // shown and is hidden at the end.
  nodeMenu->popup(QPoint(20, 20));
  QApplication::processEvents();
  shots << nodeMenu->grab();
  QMenu* tab = submenu(nodeMenu, "Premium+");
  if (tab != nullptr) {
    shots << grabPopup(tab, QPoint(40 + shots[0].width(), 20));
    QMenu* group = nullptr;
    for (QAction* a : tab->actions()) {
      // Plain entries are skipped; the first one with a menu of its own is the group to show.
      if (a->menu() != nullptr) {
        group = a->menu();
        break;
      }
    }
    // shots[1] is the tab picture added just above, so the index is valid here. With widths of 300
    // and 250 the group opens at x = 610, clear of both.
    if (group != nullptr) shots << grabPopup(group, QPoint(60 + shots[0].width() + shots[1].width(), 20));
  }
  nodeMenu->hide();
  return sideBySide(shots);
}

// The Velto Proxy Regions submenu as a popup, with two countries chosen.
QPixmap regionsSubmenuShot() {
  AppState state;
  VeltoTrayApp tray(&state, nullptr, nullptr, nullptr);
  RuntimeInfo runtime = runtimeOf("proxy", "split", false);
  runtime.mode.proxySplitProfile.present = true;
  runtime.mode.proxySplitProfile.defaultRoute = "proxy";
  runtime.mode.proxySplitProfile.directRegions = {"ad", "ae"};
  state.setRuntime(runtime);
  // The menu has two entries starting with "Split Options"; index 1 picks the second, while
  // menuShot takes the first.
  QMenu* options = submenu(tray.menu(), "Split Options", 1);
  QMenu* regions = options == nullptr ? nullptr : submenu(options, "Regions");
  // Either submenu missing leads here, and the null picture makes the writer stop with an error.
  if (regions == nullptr) return {};
  return grabPopup(regions, QPoint(20, 20));
}

}  // namespace

// Each shoot function takes no theme or direction, so an entry gives one file named after it with
// no suffix: seven here.
const std::vector<PlainSurface>& traySurfaces() {
  static const std::vector<PlainSurface> all = {
      {"tray_menu_starting", [] { return menuShot([](AppState&, VeltoTrayApp&) {}); }},
      {"tray_menu_connected",
       [] {
         return menuShot([](AppState& state, VeltoTrayApp&) {
           state.setKillSwitch(KillSwitchInfo{.valid = true, .enabled = true, .mode = "on"});
           state.setRuntime(runtimeOf("veltovpn", "split", true));
           state.setUser(UserInfo{.valid = true, .email = "alice@velto.test"});
         });
       }},
      {"tray_menu_lockdown",
       [] {
         return menuShot([](AppState& state, VeltoTrayApp&) {
           state.setKillSwitch(KillSwitchInfo{
               .valid = true, .enabled = true, .mode = "lockdown", .guard = "active"});
           state.setRuntime(runtimeOf("veltovpn", "global", true));
         });
       }},
      {"tray_menu_daemon_unavailable",
       [] {
         // Starts from a connected runtime and then reports the service as stopped, so the picture
         // shows the menu after losing a daemon it had heard from.
         return menuShot([](AppState& state, VeltoTrayApp& tray) {
           state.setRuntime(runtimeOf("auto", "", true));
           tray.handleStatusUnavailable(DaemonServiceRecovery::Stopped,
                                        "The Velto service is not running.", false);
         });
       }},
      {"tray_kill_switch_prompt", killSwitchPrompt},
      {"tray_node_submenu", nodeSubmenuShot},
      {"tray_regions_submenu", regionsSubmenuShot},
  };
  return all;
}

}  // namespace velto::gui
