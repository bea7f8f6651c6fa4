// The one fake of each engine dialer the control service holds (stream::Dialer,
// datagram::Dialer, echo::Dialer), shared by every test that needs one.
//
//   FakeStreamDialer d;
//   d.Push(session);                  // the first OpenStream gives this session
//   d.Push(Fail(ErrClosedConnection)); // the second fails
//   d.PushHang();                     // the third waits until its context ends
//   ... code under test dials ...
//   EXPECT_EQ(d.Calls().at(0).target.host, "example.test");
//
// Each call is logged first, then takes the next scripted outcome, or once the script is used up
// the fallback's outcome (SetFallback: a function of the call, e.g. a fresh session per call or a
// real dial), else the default outcome (ErrUnscripted unless SetDefault changed it). A call whose
// context has already ended fails with the context's error, as the real dialers do, and takes no
// outcome. DelayCalls makes every call wait on a clock after it is logged (a FakeClock lets the
// test decide when it goes on); a context that ends while it waits fails the call.
//
// Threads: every method may be called from any thread; the dialer must outlive the calls into it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/asio_context.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "datagram/datagram.h"
#include "echo/echo.h"
#include "protocol/protocol.h"
#include "stream/stream.h"

namespace velto::testing {

inline const Error ErrUnscripted = Error::Sentinel("fake dialer: no outcome scripted");

template <typename SessionT, typename CallT>
class ScriptedDialer {
 public:
  using Outcome = Result<std::shared_ptr<SessionT>>;

  void Push(Outcome outcome) {
    std::lock_guard l(mu_);
    script_.push_back(Step{std::move(outcome), false});
  }
  // The next call waits until its context ends and fails with the context's error.
  void PushHang() {
    std::lock_guard l(mu_);
    script_.push_back(Step{Outcome{}, true});
  }
  void SetDefault(Outcome outcome) {
    std::lock_guard l(mu_);
    default_ = std::move(outcome);
  }
  using Fallback = std::function<boost::asio::awaitable<Outcome>(Context, const CallT&)>;
  void SetFallback(Fallback fallback) {
    std::lock_guard l(mu_);
    fallback_ = std::move(fallback);
  }
  void DelayCalls(Clock* clock, Duration d) {
    std::lock_guard l(mu_);
    delay_clock_ = clock;
    delay_ = d;
  }
  std::vector<CallT> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Until n calls have come in (in real time, bounded only to fail a broken test).
  bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return calls_.size() >= n; });
  }

 protected:
  boost::asio::awaitable<Outcome> Next(Context ctx, CallT call) {
    Clock* delay_clock = nullptr;
    Duration delay{};
    {
      std::lock_guard l(mu_);
      calls_.push_back(call);
      cv_.notify_all();
      if (Error err = ctx.Err()) co_return Fail(err);
      delay_clock = delay_clock_;
      delay = delay_;
    }
    if (delay_clock) {
      Status slept = co_await SleepFor(ctx, *delay_clock, delay);
      if (!slept) co_return Fail(slept.error());
    }
    Step step;
    Fallback fallback;
    {
      std::lock_guard l(mu_);
      if (script_.empty()) {
        if (fallback_) {
          fallback = fallback_;
        } else {
          step.outcome = default_;
        }
      } else {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (fallback) co_return co_await fallback(ctx, call);
    if (step.hang) {
      Status slept = co_await SleepFor(ctx, SystemClock::Default(), std::chrono::hours(24 * 365));
      co_return Fail(slept ? ErrUnscripted : slept.error());
    }
    co_return step.outcome;
  }

 private:
  struct Step {
    Outcome outcome;
    bool hang = false;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Step> script_;
  Outcome default_ = Fail(ErrUnscripted);
  Fallback fallback_;
  Clock* delay_clock_ = nullptr;
  Duration delay_{};
  std::vector<CallT> calls_;
};

struct StreamDial {
  protocol::TargetAddr target;
};
class FakeStreamDialer final : public stream::Dialer,
                               public ScriptedDialer<stream::Session, StreamDial> {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override {
    return Next(std::move(ctx), StreamDial{std::move(target)});
  }
};

struct DatagramDial {};
class FakeDatagramDialer final : public datagram::Dialer,
                                 public ScriptedDialer<datagram::Session, DatagramDial> {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override {
    return Next(std::move(ctx), DatagramDial{});
  }
};

struct CandidateDial {
  int index = 0;
};
class FakeCandidateDialer final : public datagram::CandidateDialer,
                                  public ScriptedDialer<datagram::Session, CandidateDial> {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagramForCandidate(
      Context ctx, int index) override {
    return Next(std::move(ctx), CandidateDial{index});
  }
};

struct EchoDial {
  echo::IPAddr target;
};
class FakeEchoDialer final : public echo::Dialer, public ScriptedDialer<echo::Session, EchoDial> {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<echo::Session>>> OpenEcho(
      Context ctx, echo::IPAddr target) override {
    return Next(std::move(ctx), EchoDial{target});
  }
};

}  // namespace velto::testing
