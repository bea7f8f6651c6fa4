#include "gui/app/placeholder_window.h"

#include <QEvent>
#include <QVBoxLayout>

namespace velto::gui {

PlaceholderWindow::PlaceholderWindow(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Velto"));
  label_->setObjectName(QStringLiteral("daemonState"));
  label_->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label_);
  resize(480, 240);
}

void PlaceholderWindow::setDaemonState(const QString& text) { label_->setText(text); }

bool PlaceholderWindow::event(QEvent* e) {
  const bool handled = QWidget::event(e);
  if (e->type() == QEvent::Paint && !painted_) {
    painted_ = true;
    emit firstFramePainted();
  }
  return handled;
}

}  // namespace velto::gui
