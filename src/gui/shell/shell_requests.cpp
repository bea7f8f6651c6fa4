// The request protocol's invocation: a queued call of a worker slot by name, or of a function
// object on the worker's thread.
#include <QMetaObject>

#include "gui/shell/app_shell.h"

namespace velto::gui {

bool VeltoAppShell::invokeWorkerArgs(ControlWorker* worker, const char* slot, QGenericArgument a0,
                                     QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                                     QGenericArgument a4, QGenericArgument a5,
                                     QGenericArgument a6) {
  if (worker == nullptr) return false;
  const bool ok =
      QMetaObject::invokeMethod(worker, slot, Qt::QueuedConnection, a0, a1, a2, a3, a4, a5, a6);
  if (!ok) qWarning("VeltoAppShell: no worker slot %s", slot);
  return ok;
}

void VeltoAppShell::queueOnWorker(ControlWorker* worker, std::function<void(ControlWorker*)> call) {
  if (worker == nullptr) return;
  QMetaObject::invokeMethod(
      worker, [worker, call = std::move(call)] { call(worker); }, Qt::QueuedConnection);
}

}  // namespace velto::gui
