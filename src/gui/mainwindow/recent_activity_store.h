// The recent search texts and recent connections that the VPN page's quick entry shows, that the
// main window adds searches to and the tray adds connections to. The store keeps no list of its
// own: both live in GuiPreferences, which caches and persists them (newest first, at most 8
// searches and 5 connections). The main window and the tray each make one over the shared
// preferences.
//
// With null preferences every read is empty, every change does nothing and the clearing
// operations return false. Only the clearing operations report a failed persist. GUI thread only.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "gui/control/catalog.h"
#include "gui/prefs/gui_preferences.h"

namespace velto::gui {

class RecentActivityStore {
 public:
  explicit RecentActivityStore(GuiPreferences* preferences) : preferences_(preferences) {}

  QStringList recentSearches() const;
  // Trimmed; a blank text is ignored. The text moves to the front, the list keeps 8.
  void rememberSearch(const QString& text);
  bool clearRecentSearches();

  QList<RecentNode> recentNodes() const;
  // Also ends seeding for this store when the list was cleared.
  bool clearRecentConnections();

  // The entry a connection to this node would get; changes nothing.
  RecentNode resolveRecentNode(const QString& nodeId, const NodesInfo& nodes,
                               const NodeGroupsInfo& groups, const QString& label) const;
  // Puts one entry first; an empty label or flag keeps that of an earlier entry of the id.
  void storeRecentNode(const QString& id, const QString& label, const QString& flagCode);
  RecentNode rememberConnectedNode(const QString& nodeId, const NodesInfo& nodes,
                                   const NodeGroupsInfo& groups, const QString& label);
  // Fills the first entry once from the connected (else selected) node, for a user who never
  // cleared the list; called on every state refresh.
  void seedFromNodes(const NodesInfo& nodes, const NodeGroupsInfo& groups);

  bool seedingDone() const { return seedingDone_; }

 private:
  GuiPreferences* preferences_;
  bool seedingDone_ = false;
};

}  // namespace velto::gui
