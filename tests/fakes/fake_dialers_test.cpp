// The shared dialer fakes behave as scripted, log every call, and honour the caller's context.
#include "support/fake_dialers.h"

#include <gtest/gtest.h>

#include "support/io_loop.h"

namespace velto::testing {
namespace {

class NullStream final : public stream::Session {
 public:
  boost::asio::awaitable<Status> Run(Context, std::shared_ptr<stream::Conn>) override {
    co_return Status{};
  }
  Status Close() override { return {}; }
  stream::BindAddress BindAddr() const override { return {}; }
};

TEST(FakeDialersTest, ScriptThenDefaultHangUntilCancelAndTheCallLog) {
  IoLoop io;
  FakeStreamDialer d;
  auto session = std::make_shared<NullStream>();
  d.Push(session);
  d.Push(Fail(ErrClosedConnection));
  d.PushHang();
  const protocol::TargetAddr a{protocol::kAddrDomain, "a.test", 443};
  const protocol::TargetAddr b{protocol::kAddrIPv4, "10.0.0.1", 80};

  Result<std::shared_ptr<stream::Session>> first = io.Run(d.OpenStream(Context::Background(), a));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, session);
  EXPECT_EQ(io.Run(d.OpenStream(Context::Background(), b)).error(), ErrClosedConnection);

  // The hanging call ends with its context; later calls take the default.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto hung = io.Start(d.OpenStream(ctx, a));
  ASSERT_TRUE(d.WaitForCalls(3));
  cancel();
  EXPECT_EQ(hung.get().error(), ErrCanceled);
  EXPECT_EQ(io.Run(d.OpenStream(Context::Background(), a)).error(), ErrUnscripted);
  d.SetDefault(session);
  EXPECT_TRUE(io.Run(d.OpenStream(Context::Background(), a)));

  // An ended context fails at once and takes nothing from the script.
  d.Push(Fail(ErrClosedConnection));
  EXPECT_EQ(io.Run(d.OpenStream(ctx, b)).error(), ErrCanceled);
  EXPECT_EQ(io.Run(d.OpenStream(Context::Background(), b)).error(), ErrClosedConnection);

  std::vector<StreamDial> calls = d.Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].target.Host, "a.test");
  EXPECT_EQ(calls[1].target.Host, "10.0.0.1");

  // The datagram and echo fakes share the script and the log.
  FakeDatagramDialer dd;
  EXPECT_EQ(io.Run(dd.OpenDatagram(Context::Background())).error(), ErrUnscripted);
  EXPECT_EQ(dd.Calls().size(), 1u);
  FakeEchoDialer ed;
  EXPECT_EQ(io.Run(ed.OpenEcho(Context::Background(), echo::IPAddr::V4(127, 0, 0, 1))).error(),
            ErrUnscripted);
  ASSERT_EQ(ed.Calls().size(), 1u);
  EXPECT_EQ(ed.Calls()[0].target, echo::IPAddr::V4(127, 0, 0, 1));
}

boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> Given(
    std::shared_ptr<stream::Session> s) {
  co_return s;
}

TEST(FakeDialersTest, TheFallbackAnswersUnscriptedCallsAndTheDelayWaitsOnTheClock) {
  IoLoop io;
  FakeStreamDialer d;
  auto session = std::make_shared<NullStream>();
  std::vector<std::string> asked;
  d.SetFallback([&](Context, const StreamDial& call) {
    asked.push_back(call.target.Host);
    if (call.target.Host == "known.test") return Given(session);
    return Given(nullptr);
  });
  d.Push(Fail(ErrClosedConnection));  // the script goes first
  const protocol::TargetAddr known{protocol::kAddrDomain, "known.test", 443};
  const protocol::TargetAddr other{protocol::kAddrDomain, "other.test", 443};
  EXPECT_EQ(io.Run(d.OpenStream(Context::Background(), known)).error(), ErrClosedConnection);
  Result<std::shared_ptr<stream::Session>> got = io.Run(d.OpenStream(Context::Background(), known));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, session);
  got = io.Run(d.OpenStream(Context::Background(), other));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ(asked, (std::vector<std::string>{"known.test", "other.test"}));

  // Every call is logged at once, then waits its delay on the clock.
  FakeClock clock;
  d.DelayCalls(&clock, std::chrono::seconds(1));
  auto delayed = io.Start(d.OpenStream(Context::Background(), known));
  ASSERT_TRUE(d.WaitForCalls(4));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(asked.size(), 2u);
  clock.Advance(std::chrono::seconds(1));
  got = delayed.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, session);
  EXPECT_EQ(asked.size(), 3u);

  // A context that ends while the call waits fails the call; the fallback is not asked.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto canceled = io.Start(d.OpenStream(ctx, known));
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  EXPECT_EQ(canceled.get().error(), ErrCanceled);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(d.Calls().size(), 5u);
}

}  // namespace
}  // namespace velto::testing
