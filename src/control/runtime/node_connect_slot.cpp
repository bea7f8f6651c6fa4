// The node connect slot.
#include "control/runtime/node_connect_slot.h"

namespace velto::control {

Status nodeConnectSlot::acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  cond_.Wait(lk, ctx, [&] { return !held_; });
  if (Error err = ctx.Err()) return Fail(err);
  held_ = true;
  return {};
}

void nodeConnectSlot::release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cond_.NotifyAll();
}

}  // namespace velto::control
