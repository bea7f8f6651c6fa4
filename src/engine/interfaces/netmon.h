// The network monitor the start-up auto-connect waits on: a signal on network changes, and its
// close.
//
// Ownership and threads: whoever made the monitor owns it and closes it once; Changed may be
// called from any thread and registers fn to run (on the monitor's thread) after each change.
#pragma once

#include <functional>

#include "base/error.h"

namespace velto::netmon {

// What a managed monitor answers while its automatic recovery runs.
inline const Error ErrRecovering = Error::Sentinel("network route monitor is recovering");

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Registers fn for network changes; the returned function unregisters it.
  virtual std::function<void()> Changed(std::function<void()> fn) = 0;
  virtual Status Close() = 0;
};

}  // namespace velto::netmon
