#include "base/loop_clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "base/timer_state.h"

namespace velto {

namespace asio = boost::asio;

struct LoopClock::Impl {
  // Declared first, so it goes last: the timers below are destroyed (their waits ended) while
  // the loop they wait in still exists, and the loop then drops their handlers unrun.
  asio::io_context io{1};
  std::mutex mu;
  // The wait of each timer neither run nor cancelled yet. An entry's handler holds its state, so
  // the key stays the address of a live timer for as long as the entry exists.
  std::map<TimerHandle::State*, std::unique_ptr<asio::steady_timer>> waits;
};

LoopClock::LoopClock() : impl_(std::make_unique<Impl>()) {}

LoopClock::~LoopClock() {
  std::lock_guard lk(impl_->mu);
  // A handle stopped later finds no clock to tell.
  for (auto& [st, _] : impl_->waits) st->loop.store(nullptr, std::memory_order_release);
  impl_->waits.clear();
}

Time LoopClock::Now() { return Time::FromSys(std::chrono::system_clock::now()); }
MonoTime LoopClock::Monotonic() { return std::chrono::steady_clock::now(); }

asio::io_context& LoopClock::io() { return impl_->io; }

TimerHandle LoopClock::AfterFunc(Duration d, std::function<void()> fn) {
  return AtFunc(AddSat(std::chrono::steady_clock::now(), d), std::move(fn));
}

TimerHandle LoopClock::AtFunc(MonoTime at, std::function<void()> fn) {
  auto st = std::make_shared<TimerHandle::State>();
  st->fn = std::move(fn);
  st->loop.store(this, std::memory_order_release);
  auto wait = std::make_unique<asio::steady_timer>(impl_->io, at);
  asio::steady_timer& timer = *wait;
  {
    std::lock_guard lk(impl_->mu);
    impl_->waits.emplace(st.get(), std::move(wait));
    // Under the lock: a cancel posted by another thread's stop looks the wait up under it too.
    timer.async_wait([this, st](const boost::system::error_code& ec) {
      {
        std::lock_guard lk(impl_->mu);
        impl_->waits.erase(st.get());
      }
      if (ec || !Claim(*st)) return;  // stopped
      auto run = std::move(st->fn);
      run();
    });
  }
  return TimerHandle(st);
}

void LoopClock::Drop(std::shared_ptr<TimerHandle::State> s) {
  // Ended on the loop, where the wait's handler runs: a stopped deadline then keeps no loop
  // waiting for its instant. The state travels along, so that no new timer can take its address
  // (the key) before the cancel has run.
  asio::post(impl_->io, [this, st = std::move(s)] {
    std::lock_guard lk(impl_->mu);
    if (auto it = impl_->waits.find(st.get()); it != impl_->waits.end()) it->second->cancel();
  });
}

size_t LoopClock::Pending() {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [st, _] : impl_->waits) n += st->phase.load() == 0 ? 1 : 0;
  return n;
}

}  // namespace velto
