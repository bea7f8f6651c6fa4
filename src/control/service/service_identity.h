// What the running daemon is: its process ID, its version, how it was started and when. Set once
// while the service is built and never changed, so it is read without a lock.
#pragma once

#include <string>

#include "base/clock.h"
#include "state/daemon_status.h"

namespace velto::control {

struct daemonIdentity {
  int pid = 0;
  std::string version;
  state::DaemonLifecycle lifecycle;
  Time started;
};

}  // namespace velto::control
