// A busy state shown only once a request has been in flight for 200 ms: a request that ends
// sooner never shows it, a longer one shows it until it ends, and showNow skips the delay.
// Owned by the main window; its timer is parented to the window. GUI thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

namespace velto::gui {

class DelayedBusyIndicator {
 public:
  DelayedBusyIndicator(QObject* timerParent, std::function<void(bool)> callback,
                       int delayMs = 200);
  ~DelayedBusyIndicator();
  DelayedBusyIndicator(const DelayedBusyIndicator&) = delete;
  DelayedBusyIndicator& operator=(const DelayedBusyIndicator&) = delete;

  void setBusy(bool busy);
  void showNow();
  bool pending() const { return pending_; }
  bool shown() const { return shown_; }
  QTimer* timer() const { return timer_; }

 private:
  QTimer* timer_;
  std::function<void(bool)> callback_;
  bool pending_ = false;
  bool shown_ = false;
};

}  // namespace velto::gui
