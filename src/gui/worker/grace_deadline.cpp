#include "gui/worker/grace_deadline.h"

#include <QDeadlineTimer>
#include <QThread>

namespace velto::gui {

qint64 CoarseMonotonicClock::nowMs() const {
  return QDeadlineTimer::current(Qt::CoarseTimer).deadline();
}

void CoarseMonotonicClock::sleepMs(qint64 ms) const {
  if (ms > 0) QThread::msleep(static_cast<unsigned long>(ms));
}

const MonotonicClock& coarseMonotonicClock() {
  static const CoarseMonotonicClock clock;
  return clock;
}

}  // namespace velto::gui
