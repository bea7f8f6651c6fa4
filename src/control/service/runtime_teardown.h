// A node or smart connection belongs to the account it was authorised for; once the published
// state's account is another one (a switch, a logout, an expired session) it is torn down.
//
// Owns nothing: it reads the published state and the runtime slot's record under the record lock
// and tears down through the runtime slot, the kill-switch policy and the system-proxy host.
// Lock order: the runtime command lock (taken by stopStale, held by the callers of the `Locked`
// teardown), then the record lock.
#pragma once

#include <memory>
#include <string>

#include "control/runtime/killswitch_policy.h"
#include "control/runtime/node_credentials.h"
#include "control/runtime/runtime_command_lock.h"
#include "control/runtime/runtime_slot.h"
#include "control/service/log_ring.h"
#include "control/service/state_holder.h"

namespace velto::control {

class systemProxyHost;

class staleAccountRuntimes {
 public:
  struct Refs {
    stateHolder& state;
    runtimeSlot& runtimes;
    const nodeCredentialBook& credentials;
    runtimeCommandLock& commands;
    const std::unique_ptr<killSwitchPolicy>& killSwitch;
    const std::unique_ptr<systemProxyHost>& systemProxy;
    logRing& log;
  };
  explicit staleAccountRuntimes(Refs r) : r_(r) {}

  // Whether rt is a node or smart record of another account than the published one. Record lock
  // held (either way).
  bool staleLocked(const std::shared_ptr<runtimeState>& rt) const;
  // Tears the live record down when it is stale, under the runtime command lock it takes.
  void stopStale();
  // Detaches rt when it is still live and dispatches its teardown, then asks for a system-proxy
  // reconcile and logs text. Caller holds the runtime command lock.
  void teardownUnauthorizedLocked(std::shared_ptr<runtimeState> rt, const std::string& text);

 private:
  Refs r_;
};

}  // namespace velto::control
