// The daemon's system-proxy scheduler: built with the service, never started.
#pragma once

#include <memory>

#include "base/clock.h"
#include "sysproxy/scheduler.h"

namespace velto::control {

class Service;

// The log hook is the service's log, the desire and the poll come from its snapshot, the
// lifecycle hook answers false, and the ownership hints are built from a fresh snapshot.
std::unique_ptr<sysproxy::systemProxyScheduler> newDaemonSystemProxyScheduler(Service& svc,
                                                                              Clock& clock);

}  // namespace velto::control
