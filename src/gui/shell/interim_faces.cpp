#include "gui/shell/interim_faces.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QVBoxLayout>

namespace velto::gui {

InterimWindow::InterimWindow(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Velto"));
  label_->setObjectName(QStringLiteral("shellMessage"));
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label_);
  resize(480, 240);
}

void InterimWindow::setMessage(const QString& text) { label_->setText(text); }

bool InterimWindow::event(QEvent* e) {
  const bool handled = QWidget::event(e);
  if (e->type() == QEvent::Paint && !painted_) {
    painted_ = true;
    emit firstFramePainted();
  }
  return handled;
}

void InterimWindow::closeEvent(QCloseEvent* e) {
  QWidget::closeEvent(e);
  if (e->isAccepted()) QCoreApplication::quit();
}

InterimWindows::InterimWindows(QObject* parent) : ShellWindows(parent) {}

InterimWindows::~InterimWindows() { delete window_.data(); }

void InterimWindows::showOrRaise() {
  if (window_ == nullptr) {
    window_ = new InterimWindow();
    window_->setMessage(message_);
    connect(window_, &InterimWindow::firstFramePainted, this, &InterimWindows::firstFramePainted);
  }
  if (window_->isMinimized()) {
    window_->showNormal();
  } else {
    window_->show();
  }
  window_->raise();
  window_->activateWindow();
}

void InterimWindows::setMessage(const QString& text) {
  message_ = text;
  if (window_ != nullptr) window_->setMessage(text);
}

}  // namespace velto::gui
