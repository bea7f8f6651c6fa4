// Sets the start-up auto-connect's fields directly, for tests of what the service makes of one of
// its states (the status word, the close's cancel) without driving an attempt to get there.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "control/service/auto_connect.h"

namespace velto::control {

struct startupAutoConnectTestAccess {
  // The state behind a status word: pending, and an attempt running or a retry armed.
  static void SetState(startupAutoConnect& ac, bool pending, bool running, bool retry_armed) {
    std::lock_guard lk(ac.mu_);
    ac.pending_ = pending;
    ac.running_ = running;
    ac.retry_armed_ = retry_armed;
  }
  // Pending, watching `monitor` between attempts.
  static void SetMonitor(startupAutoConnect& ac, std::shared_ptr<netmon::Monitor> monitor) {
    std::lock_guard lk(ac.mu_);
    ac.pending_ = true;
    ac.monitor_ = std::move(monitor);
  }
  // Pending, with an attempt whose cancel is `cancel`.
  static void SetAttempt(startupAutoConnect& ac, CancelFunc cancel) {
    std::lock_guard lk(ac.mu_);
    ac.pending_ = true;
    ac.attempt_cancel_ = std::move(cancel);
  }
};

}  // namespace velto::control
