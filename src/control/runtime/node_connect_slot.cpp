// The node connect slot.
#include "control/runtime/node_connect_slot.h"

#include "base/asio_context.h"

namespace velto::control {

Status nodeConnectSlot::acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  cond_.Wait(lk, ctx, [&] { return !held_; });
  // The wait also ends with ctx, so this test must come before the slot is taken.
  if (Error err = ctx.Err()) return Fail(err);
  held_ = true;
  return {};
}

boost::asio::awaitable<Status> nodeConnectSlot::acquireAsync(Context ctx) {
  for (;;) {
    Context freed;
    {
      std::lock_guard lk(mu_);
      if (Error err = ctx.Err()) co_return Fail(err);
      if (!held_) {
        held_ = true;
        co_return Status{};
      }
      // Copied under the same lock as the test of held_: a release right after it ends this very
      // context, so the wake-up cannot be missed.
      freed = freed_.first;
    }
    // Until the holder lets go (then it is looked at again) or ctx ends.
    auto [either, cancel] = Context::WithCancel(ctx);
    CancelRegistration reg = freed.OnCancel([cancel = cancel] { cancel(); });
    co_await WaitDone(either);
    reg.Stop();
    cancel();
  }
}

void nodeConnectSlot::release() {
  CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    held_ = false;
    // A fresh context is in place before the old one ends. All awaiting coroutines wake, one takes
    // the slot, the others wait on the new context.
    wake = std::exchange(freed_, Context::WithCancel(Context::Background())).second;
  }
  cond_.NotifyAll();
  wake();
}

}  // namespace velto::control
