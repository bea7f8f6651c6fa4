/*
 * Turns the busy flag into at most one true and one false callback per busy period, with a
 * single-shot timer standing between the flag and the first of them.
 */
#include "gui/mainwindow/delayed_busy_indicator.h"

namespace velto::gui {

DelayedBusyIndicator::DelayedBusyIndicator(QObject* timerParent,
                                           std::function<void(bool)> callback, int delayMs)
    : timer_(new QTimer(timerParent)), callback_(std::move(callback)) {
  timer_->setSingleShot(true);
  timer_->setInterval(delayMs);
  QObject::connect(timer_, &QTimer::timeout, [this] {
    if (pending_ && !shown_) {
      shown_ = true;
      callback_(true);
    }
  });
}

DelayedBusyIndicator::~DelayedBusyIndicator() {
  // The timer belongs to timerParent and can outlive this object, whose address the connected
  // lambda holds, so it is stopped and disconnected here.
  timer_->stop();
  QObject::disconnect(timer_, nullptr, nullptr, nullptr);
}

void DelayedBusyIndicator::setBusy(bool busy) {
  if (busy == pending_) return;
  pending_ = busy;
  if (busy) {
    timer_->start();
    return;
  }
  timer_->stop();
  if (shown_) {
    shown_ = false;
    callback_(false);
  }
}

void DelayedBusyIndicator::showNow() {
  if (!pending_) return;
  timer_->stop();
  if (!shown_) {
    shown_ = true;
    callback_(true);
  }
}

}  // namespace velto::gui
