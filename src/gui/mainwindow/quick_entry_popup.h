// The panel the VPN page opens above its search field while the field has focus. With an empty
// query it offers the recent searches, recent connections and popular tags; with a query it lists
// the matching nodes (at most the ten the page passes) and a footer that leads to the Locations
// page. It is a plain child of the page, never takes keyboard focus (the page forwards Up, Down
// and Return) and reports choices only through the four handlers the page installs; each choice
// hides it. Texts from data (searches, tags) are shown as written: '&' is never a shortcut mark.
//
// Owned by the page (Qt parenting), created hidden. GUI thread only.
#pragma once

#include <QFrame>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "gui/mainwindow/quick_search.h"
#include "gui/widgets/theme_palette.h"

class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace velto::gui {

class FlowLayout;

class VpnQuickEntryPopup : public QFrame {
 public:
  enum class Mode { History = 0, Search = 1 };
  using SearchHandler = std::function<void(const QString&)>;
  using NodeHandler = std::function<void(const QString& id, const QString& label)>;
  using ClearHandler = std::function<void()>;

  // At most this many tags show until the "…" pill expands them.
  static constexpr int kTagLimit = 30;

  explicit VpnQuickEntryPopup(QWidget* page);

  void setSearchHandler(SearchHandler handler) { searchHandler_ = std::move(handler); }
  void setNodeHandler(NodeHandler handler) { nodeHandler_ = std::move(handler); }
  void setClearSearchesHandler(ClearHandler handler) { clearSearchesHandler_ = std::move(handler); }
  void setClearConnectionsHandler(ClearHandler handler) {
    clearConnectionsHandler_ = std::move(handler);
  }

  void setHistory(const QStringList& searches, const QList<QuickEntryItem>& recent,
                  const QStringList& tags);
  void setSearchResults(const QString& query, const QList<QuickEntryItem>& results, bool hasMore);
  bool hasNoContent() const;
  // Shows the popup with its bottom edge on the anchor's top edge, up to topLimit's bottom plus
  // 18 when that leaves at least 160 pixels, else at its natural height clipped to the space above
  // the anchor. False when nothing was shown.
  bool showAbove(QWidget* anchor, QWidget* topLimit);
  // Keyboard movement in search mode; false (not consumed) otherwise.
  bool moveSelection(int delta);
  // Return: acts on the footer or the selected (else first) row; false when nothing was done.
  bool activateSelection();
  void applyTheme(const ThemePalette& palette);

  // Read by the page's tests and the screenshots.
  Mode mode() const { return mode_; }
  QString query() const { return query_; }
  QString selectedNodeId() const { return selectedNodeId_; }
  bool footerSelected() const { return footerSelected_; }
  bool searchHasMore() const { return searchHasMore_; }
  bool tagsExpanded() const { return tagsExpanded_; }
  bool rebuildPending() const { return rebuildPending_; }
  QToolButton* footerButton() const { return footerButton_; }
  QScrollArea* scrollArea() const { return scrollArea_; }
  // How many times the rows were built (a repeated identical call builds nothing).
  int rebuildCount() const { return rebuildCount_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();
  QWidget* createSectionLabel(const QString& title);
  void addHistoryHeader(const QString& title, const QString& clearButtonName,
                        const ClearHandler& handler);
  void addNodeSection(const QString& title, const QList<QuickEntryItem>& rows, bool clearable);
  void addRecentSearchesSection(const QString& title, const QStringList& searches);
  void addPopularTagsSection(const QString& title);
  void addPillRow(const QStringList& texts, bool withMore);
  void relayoutPills();
  void scheduleRebuild();
  void refreshSelection();
  void updateFooter();
  void setFooterSelected(bool selected);
  void chooseNode(const QString& id, const QString& label);
  void chooseSearch(const QString& text);

  QScrollArea* scrollArea_;
  QWidget* content_;
  QToolButton* footerButton_;
  QVBoxLayout* contentLayout_;
  Mode mode_ = Mode::History;
  QString query_;
  QStringList recentSearches_;
  QList<QuickEntryItem> nodes_;
  QStringList popularTags_;
  QString selectedNodeId_;
  bool footerSelected_ = false;
  bool searchHasMore_ = false;
  QList<FlowLayout*> pillLayouts_;
  bool rebuilding_ = false;
  bool rebuildPending_ = false;
  bool tagsExpanded_ = false;
  int rebuildCount_ = 0;
  SearchHandler searchHandler_;
  NodeHandler nodeHandler_;
  ClearHandler clearSearchesHandler_;
  ClearHandler clearConnectionsHandler_;
  ThemePalette palette_;
};

}  // namespace velto::gui
