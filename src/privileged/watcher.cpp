// The settings watcher: a task that waits on the store's change signal, as a registry watch
// waits on its notification event.
#include "privileged/privileged.h"

namespace velto::privileged {

Result<std::unique_ptr<SystemProxyWatcher>> StartSystemProxyWatcher(
    const Context& ctx, platform::sysproxy::UserProxyStore& store, std::function<void()> onChange) {
  if (Error e = ctx.Err()) return std::unexpected(e);
  if (!onChange) {
    return std::unexpected(Error::New("system proxy watcher requires onChange callback"));
  }
  std::unique_ptr<SystemProxyWatcher> w(new SystemProxyWatcher());
  std::tie(w->ctx_, w->cancel_) = Context::WithCancel(ctx);
  w->onChange_ = std::move(onChange);
  SystemProxyWatcher* self = w.get();
  auto signal = [self] {
    {
      std::lock_guard lk(self->mu_);
      self->signalled_ = true;
    }
    self->cv_.notify_all();
  };
  w->store_ = &store;
  w->watch_ = store.Watch(signal);
  // The parent's end (or Close) wakes the task, which then stops by itself.
  w->wake_ = w->ctx_.OnCancel(signal);
  w->task_ = std::thread([self] { self->Run(); });
  return w;
}

void SystemProxyWatcher::Run() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return signalled_; });
      signalled_ = false;  // re-armed before the callback, so a change during it is not lost
    }
    if (ctx_.Done()) break;
    onChange_();
  }
  // The watch ends with the task, so that nothing is signalled once it is gone.
  store_->Unwatch(watch_);
}

Status SystemProxyWatcher::Close() {
  std::call_once(close_once_, [this] {
    cancel_();
    if (task_.joinable()) task_.join();
    wake_.Stop();
  });
  return {};
}

SystemProxyWatcher::~SystemProxyWatcher() { Close(); }

}  // namespace velto::privileged
