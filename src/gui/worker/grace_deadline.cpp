#include "gui/worker/grace_deadline.h"

#include <QDeadlineTimer>

namespace velto::gui {

qint64 CoarseMonotonicClock::nowMs() const {
  return QDeadlineTimer::current(Qt::CoarseTimer).deadline();
}

const MonotonicClock& coarseMonotonicClock() {
  static const CoarseMonotonicClock clock;
  return clock;
}

}  // namespace velto::gui
