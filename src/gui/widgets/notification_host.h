// The main window's in-window toast: a framed bar with a kind icon, the message and a close
// button, shown over the page until dismissed, replaced or (with a timeout above 0) timed out.
// Kinds: "info" (no icon), "success", "warning", "error"; any other kind shows as "info".
// Messages often carry outside text (daemon and backend errors), so they are shown as plain text.
#pragma once

#include <QFrame>

class QLabel;
class QTimer;
class QToolButton;

namespace velto::gui {

class NotificationHost : public QFrame {
 public:
  explicit NotificationHost(QWidget* parent = nullptr);

  // A blank message changes nothing.
  void showMessage(const QString& message, const QString& kind, int timeoutMs);
  void dismiss();
  // Fixes the host's width to its natural width, or to maxWidth with the message wrapped when
  // that is narrower; returns the width.
  int fitToWidth(int maxWidth);

  QLabel* iconLabel() const { return iconLabel_; }
  QLabel* messageLabel() const { return messageLabel_; }
  QToolButton* closeButton() const { return closeButton_; }
  QTimer* dismissTimer() const { return dismissTimer_; }

 private:
  QLabel* iconLabel_;
  QLabel* messageLabel_;
  QToolButton* closeButton_;
  QTimer* dismissTimer_;
};

}  // namespace velto::gui
