#include "gui/profiles/profile_rows.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolTip>

#include "gui/widgets/locations_item_delegate.h"

namespace velto::gui {

ProfileRows::ProfileRows(QWidget* parent) : QListWidget(parent) {}

QRect ProfileRows::actionRect(const QModelIndex& index) const {
  if (!index.isValid()) return {};
  return trailingActionRect(visualRect(index), layoutDirection());
}

QModelIndex ProfileRows::actionIndexAt(const QPoint& point) const {
  const QModelIndex index = indexAt(point);
  if (!index.isValid() || !actionRect(index).contains(point)) return {};
  return index;
}

QString ProfileRows::idAt(const QPoint& point) const {
  const QModelIndex index = actionIndexAt(point);
  return index.isValid() ? index.data(Qt::UserRole).toString() : QString();
}

void ProfileRows::openMenu(const QModelIndex& index) {
  if (!index.isValid() || !menuHandler_) return;
  const QRect square = actionRect(index);
  const QRect global(viewport()->mapToGlobal(square.topLeft()), square.size());
  menuHandler_(index.data(Qt::UserRole).toString(), global);
}

void ProfileRows::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressedProfileId_ = idAt(event->position().toPoint());
    if (!pressedProfileId_.isEmpty()) {
      event->accept();  // the current row stays as it is
      return;
    }
  }
  QListWidget::mousePressEvent(event);
}

void ProfileRows::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || pressedProfileId_.isEmpty()) {
    QListWidget::mouseReleaseEvent(event);
    return;
  }
  const QModelIndex index = actionIndexAt(event->position().toPoint());
  const bool same = index.isValid() && index.data(Qt::UserRole).toString() == pressedProfileId_;
  pressedProfileId_.clear();
  event->accept();
  if (same) openMenu(index);
}

void ProfileRows::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && actionIndexAt(event->position().toPoint()).isValid()) {
    event->accept();
    return;
  }
  QListWidget::mouseDoubleClickEvent(event);
}

void ProfileRows::mouseMoveEvent(QMouseEvent* event) {
  if (!pressedProfileId_.isEmpty()) {
    event->accept();
    return;
  }
  QListWidget::mouseMoveEvent(event);
}

void ProfileRows::keyPressEvent(QKeyEvent* event) {
  const bool menuKey = event->key() == Qt::Key_Menu ||
                       (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
  if (!menuKey) {
    QListWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  if (event->isAutoRepeat()) return;  // held down, the menu opens once
  openMenu(currentIndex());
}

void ProfileRows::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  if (event->reason() == QContextMenuEvent::Keyboard) {
    openMenu(currentIndex());
  } else {
    openMenu(indexAt(event->pos()));
  }
}

bool ProfileRows::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = actionIndexAt(help->pos());
    if (index.isValid()) {
      QToolTip::showText(help->globalPos(),
                         QCoreApplication::translate("ProfilesPane", "Profile actions"),
                         viewport(), actionRect(index));
      return true;
    }
  }
  return QListWidget::viewportEvent(event);
}

}  // namespace velto::gui
