// The runtime command lock's pre-emption of background checks, and the node connect slot's wait.
#include "control/runtime/runtime_command_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "control/runtime/node_connect_slot.h"
#include "support/io_loop.h"
#include "support/wait.h"

namespace velto::control {
namespace {

using testing::Eventually;

// A command that comes to a held lock cancels both registered checks and counts as waiting until
// it holds the lock; a check's own lock cancels nothing, and a cleared cancel is not called.
TEST(RuntimeCommandLockTest, ACommandPreemptsTheRegisteredChecks) {
  runtimeCommandLock lock;
  auto [wireguard, cancel_wireguard] = Context::WithCancel(Context::Background());
  auto [upstream, cancel_upstream] = Context::WithCancel(Context::Background());
  lock.setCheckCancels(cancel_wireguard, cancel_upstream);

  runtimeCommandLock::Guard check = lock.lockForCheck();
  EXPECT_FALSE(wireguard.Done());
  EXPECT_FALSE(lock.commandWaiting());
  EXPECT_FALSE(lock.tryLock().owns_lock()) << "held by the check";

  std::atomic<bool> held{false};
  std::thread command([&] {
    runtimeCommandLock::Guard lk = lock.lockCommand();
    held = true;
  });
  // The command counts itself waiting before it calls the cancels: wait for both, then see it
  // still waiting, since the check holds the lock.
  ASSERT_TRUE(Eventually([&] { return wireguard.Done() && upstream.Done(); }));
  EXPECT_TRUE(lock.commandWaiting());
  EXPECT_FALSE(held.load());
  check.Unlock();
  command.join();
  EXPECT_TRUE(held.load());
  EXPECT_FALSE(lock.commandWaiting());

  auto [later, cancel_later] = Context::WithCancel(Context::Background());
  lock.setWireGuardSwitchCancel(cancel_later);
  lock.setWireGuardSwitchCancel(std::nullopt);
  lock.setNodeUpstreamCheckCancel(std::nullopt);
  { runtimeCommandLock::Guard lk = lock.lockCommand(); }
  EXPECT_FALSE(later.Done()) << "a cleared cancel is not called";
}

// One holder at a time; a waiter takes the slot once it is released, and an ended context never
// takes it, free or not.
TEST(NodeConnectSlotTest, OneHolderAndAnEndedContextTakesNothing) {
  nodeConnectSlot slot;
  ASSERT_TRUE(slot.acquire(Context::Background()));

  auto [waiter_ctx, cancel_waiter] = Context::WithCancel(Context::Background());
  std::atomic<int> outcome{0};  // 1 acquired, 2 refused
  std::thread waiter([&, ctx = waiter_ctx] { outcome = slot.acquire(ctx) ? 1 : 2; });
  cancel_waiter();
  waiter.join();
  EXPECT_EQ(outcome.load(), 2) << "a cancelled wait ends without the slot";

  std::thread next([&] { outcome = slot.acquire(Context::Background()) ? 1 : 2; });
  slot.release();
  next.join();
  EXPECT_EQ(outcome.load(), 1);
  slot.release();

  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Status st = slot.acquire(ended);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_TRUE(slot.acquire(Context::Background())) << "the refused acquire left it free";
  slot.release();
}

// The awaited wait parks no thread: on a loop of one thread, two coroutines wait for the held
// slot while the loop runs other work and the blocking side stays empty; the one whose context
// ends gives up without the slot, the other takes it at the release.
TEST(NodeConnectSlotTest, AnAwaitedWaitParksNoThreadAndEndsWithTheReleaseOrItsContext) {
  velto::testing::IoLoop loop;
  nodeConnectSlot slot;
  ASSERT_TRUE(slot.acquire(Context::Background()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::future<Status> gives_up = loop.Start(slot.acquireAsync(ctx));
  std::future<Status> takes = loop.Start(slot.acquireAsync(Context::Background()));
  EXPECT_EQ(loop.Run([]() -> boost::asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_EQ(loop.pool().blockingThreads() + loop.pool().blockingQueued(), 0);

  cancel();
  Status st = gives_up.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  slot.release();
  EXPECT_TRUE(takes.get());
  slot.release();
}

}  // namespace
}  // namespace velto::control
