/*
 * Picks recorded calls out by slot name and waits, while Qt's events run, until enough of them
 * have arrived.
 */
#include "recording_worker.h"

namespace velto::gui {

std::vector<WorkerCall> RecordingWorker::callsOf(const QString& slot) const {
  std::vector<WorkerCall> out;
  for (const WorkerCall& c : calls()) {
    if (c.slot == slot) out.push_back(c);
  }
  return out;
}

bool RecordingWorker::waitCalls(const QString& slot, size_t n) const {
  // Earlier calls count towards n; the result is false after 30 seconds.
  return QTest::qWaitFor([&] { return callsOf(slot).size() >= n; }, 30000);
}

}  // namespace velto::gui
