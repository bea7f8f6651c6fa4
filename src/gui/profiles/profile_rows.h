// The list of the profiles pane. Each row has an action square at its trailing edge (where the
// delegate draws "…"); a press and a release on the same square, the Menu key, Shift+F10 and the
// context menu open the row's actions menu, always hung below that square, through the handler
// the pane installs. GUI thread only.
#pragma once

#include <QListWidget>
#include <QRect>
#include <QString>

#include <functional>

namespace velto::gui {

class ProfileRows : public QListWidget {
 public:
  // The profile id and the row's action square in global coordinates.
  using MenuHandler = std::function<void(const QString& id, const QRect& square)>;

  explicit ProfileRows(QWidget* parent = nullptr);

  void setMenuHandler(MenuHandler handler) { menuHandler_ = std::move(handler); }
  // The action square of a row in viewport coordinates; invalid for an invalid index.
  QRect actionRect(const QModelIndex& index) const;
  // The row whose action square holds the viewport point; invalid elsewhere.
  QModelIndex actionIndexAt(const QPoint& point) const;
  void openMenu(const QModelIndex& index);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  QString idAt(const QPoint& point) const;

  MenuHandler menuHandler_;
  QString pressedProfileId_;
};

}  // namespace velto::gui
