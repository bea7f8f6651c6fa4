// The program's one window until the application shell replaces it: the title "Velto" and a
// label with the daemon's state as one status request found it.
#pragma once

#include <QLabel>
#include <QWidget>

namespace velto::gui {

class PlaceholderWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PlaceholderWindow(QWidget* parent = nullptr);

  void setDaemonState(const QString& text);
  QString daemonStateText() const { return label_->text(); }

 signals:
  // Once, after the window's first paint.
  void firstFramePainted();

 protected:
  bool event(QEvent* e) override;

 private:
  QLabel* label_;
  bool painted_ = false;
};

}  // namespace velto::gui
