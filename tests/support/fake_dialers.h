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
// FakeStreamSession and FakeEchoSession are sessions such dialers can hand out: a stream whose
// run holds until the test finishes it, and an echo session whose sends fail on cue.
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
#include <span>
#include <tuple>
#include <utility>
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

// A change signal for the fakes' waits: a waiter takes the current context, and Wake ends it.
class FakeWake {
 public:
  FakeWake() { std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background()); }
  ~FakeWake() { cancel_(); }
  // Under the owner's lock, like Wake.
  Context Current() const { return ctx_; }
  void Wake() {
    cancel_();
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  // Until wake ends (then no error) or ctx ends (its error).
  static boost::asio::awaitable<Error> Wait(Context ctx, Context wake) {
    auto [w, cancel] = Context::WithCancel(ctx);
    CancelRegistration reg = wake.OnCancel(cancel);
    co_await WaitDone(w);
    cancel();
    co_return ctx.Err();
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// A tunnel stream whose Run holds until Finish (or Close, or its context's end) and then returns
// the given outcome; Runs() and Closed() tell what its user did.
class FakeStreamSession final : public stream::Session {
 public:
  void Finish(Error err = {}) {
    std::lock_guard l(mu_);
    finished_ = true;
    result_ = std::move(err);
    wake_.Wake();
  }
  size_t Runs() const {
    std::lock_guard l(mu_);
    return runs_;
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  boost::asio::awaitable<Status> Run(Context ctx, std::shared_ptr<stream::Conn>) override {
    {
      std::lock_guard l(mu_);
      runs_++;
    }
    for (;;) {
      Context wake;
      {
        std::lock_guard l(mu_);
        if (closed_) co_return Fail(ErrClosedConnection);
        if (finished_) {
          if (result_) co_return Fail(result_);
          co_return Status{};
        }
        wake = wake_.Current();
      }
      if (Error e = co_await FakeWake::Wait(ctx, wake)) co_return Fail(e);
    }
  }
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    wake_.Wake();
    return {};
  }
  stream::BindAddress BindAddr() const override { return {}; }

 private:
  mutable std::mutex mu_;
  FakeWake wake_;
  size_t runs_ = 0;
  bool finished_ = false, closed_ = false;
  Error result_;
};

// An echo session of the tunnel: sends are logged (or fail on cue, once or for good), replies
// come when the test delivers them.
//
//   auto s = std::make_shared<FakeEchoSession>(echo::IPAddr::V4(192, 0, 2, 1));
//   s->FailNextSend(err);       // the next SendEcho fails with err
//   s->Deliver(seq, payload);   // the next ReceiveEcho gets that reply
class FakeEchoSession final : public echo::Session {
 public:
  struct Sent {
    uint16_t sequence = 0;
    std::vector<uint8_t> payload;
  };
  explicit FakeEchoSession(echo::IPAddr peer = {}) : peer_(std::move(peer)) {}

  void FailNextSend(Error err) {
    std::lock_guard l(mu_);
    failNext_ = std::move(err);
  }
  void FailSends(Error err) {
    std::lock_guard l(mu_);
    failAll_ = std::move(err);
  }
  // Every request sent from now on is answered with its own sequence and payload, as a host that
  // answers pings would.
  void ReflectSends() {
    std::lock_guard l(mu_);
    reflect_ = true;
  }
  void Deliver(uint16_t sequence, std::vector<uint8_t> payload) {
    std::lock_guard l(mu_);
    replies_.push_back({sequence, std::move(payload)});
    wake_.Wake();
  }
  std::vector<Sent> Sends() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  boost::asio::awaitable<Status> SendEcho(Context, uint16_t sequence,
                                          std::span<const uint8_t> payload) override {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(ErrClosedConnection);
    if (failNext_) co_return Fail(std::exchange(failNext_, Error{}));
    if (failAll_) co_return Fail(failAll_);
    sent_.push_back({sequence, std::vector<uint8_t>(payload.begin(), payload.end())});
    if (reflect_) {
      replies_.push_back(sent_.back());
      wake_.Wake();
    }
    co_return Status{};
  }
  boost::asio::awaitable<Result<echo::Echo>> ReceiveEcho(Context ctx) override {
    for (;;) {
      Context wake;
      {
        std::lock_guard l(mu_);
        if (!replies_.empty()) {
          Sent r = std::move(replies_.front());
          replies_.pop_front();
          co_return echo::Echo{.Peer = peer_, .Sequence = r.sequence, .Payload = r.payload};
        }
        if (closed_) co_return Fail(ErrClosedConnection);
        wake = wake_.Current();
      }
      if (Error e = co_await FakeWake::Wait(ctx, wake)) co_return Fail(e);
    }
  }
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    wake_.Wake();
    return {};
  }

 private:
  mutable std::mutex mu_;
  FakeWake wake_;
  echo::IPAddr peer_;
  bool closed_ = false, reflect_ = false;
  Error failNext_, failAll_;
  std::deque<Sent> replies_;
  std::vector<Sent> sent_;
};

}  // namespace velto::testing
