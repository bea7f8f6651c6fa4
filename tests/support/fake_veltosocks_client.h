// The one fake of the tunnel client (veltosocks::Client) for tests of what holds clients: the VPN
// runtime's upstream pool and the switch of its upstream. Opens go through the shared dialer fakes
// (support/fake_dialers.h); statistics, traffic, candidates and the change queue are set by the
// test; verification can wait on a clock or fail; Close can fail on cue.
//
//   auto c = std::make_shared<FakeVeltosocksClient>();
//   c->streams.Push(session);                      // the next OpenStream gives it
//   c->datagrams.SetFallback(...);                 // OpenDatagram (candidates, echoes likewise)
//   c->SetStats(stats);                            // Stats, and the failover counters from it
//   c->traffic.Uploaded += 10;                     // TrafficTotals
//   c->VerifyWith(&clock, 5s, err);                // VerifyV36 waits 5 s on clock, then gives err
//   c->FailClose(err);
//   c->TCPPreferredChanges()->Post();              // a new preferred TCP candidate
//   EXPECT_EQ(c->Count("Close"), 1);               // the call log, by operation name
//
// Threads: every method may be called from any thread; the client must outlive the calls into it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/asio_context.h"
#include "base/clock.h"
#include "engine/veltosocks/veltosocks.h"
#include "support/fake_dialers.h"

namespace velto::testing {

class FakeVeltosocksClient final : public veltosocks::Client {
 public:
  FakeStreamDialer streams;
  FakeDatagramDialer datagrams;
  FakeCandidateDialer candidates;
  FakeEchoDialer echoes;
  traffic::Counter traffic;

  void SetStats(veltosocks::ClientStats s) {
    std::lock_guard l(mu_);
    stats_ = std::move(s);
  }
  // Bumps the TCP failover counter, as a failover to another candidate does.
  void FailOverTCP() {
    std::lock_guard l(mu_);
    stats_.TCPFailoverTotal++;
  }
  void VerifyWith(Clock* clock, Duration delay, Error err = {}) {
    std::lock_guard l(mu_);
    verifyClock_ = clock;
    verifyDelay_ = delay;
    verifyErr_ = std::move(err);
  }
  void FailClose(Error err) {
    std::lock_guard l(mu_);
    closeErr_ = std::move(err);
  }
  void SetUDPUpstream(int index, uint64_t revision) {
    std::lock_guard l(mu_);
    udp_ = {index, revision};
  }
  void SetCompanion(Result<std::shared_ptr<veltosocks::Client>> c) {
    std::lock_guard l(mu_);
    companion_ = std::move(c);
  }
  // How often an operation was called ("Close", "VerifyV36", "VerifyV36 ended: <error>",
  // "ResetSessions", "CloseIdleSessions", "StopUDPProbes", "ConfirmUDPUpstream 1 7", ...).
  size_t Count(const std::string& op) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& c : log_) n += c == op;
    return n;
  }
  std::vector<std::string> Log() const {
    std::lock_guard l(mu_);
    return log_;
  }

  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override {
    return streams.OpenStream(std::move(ctx), std::move(target));
  }
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override {
    return datagrams.OpenDatagram(std::move(ctx));
  }
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagramForCandidate(
      Context ctx, int index) override {
    return candidates.OpenDatagramForCandidate(std::move(ctx), index);
  }
  boost::asio::awaitable<Result<std::shared_ptr<echo::Session>>> OpenEcho(
      Context ctx, echo::IPAddr target) override {
    return echoes.OpenEcho(std::move(ctx), std::move(target));
  }

  Result<std::shared_ptr<veltosocks::Client>> NewV36ProxyCompanion(LogFunc) override {
    std::lock_guard l(mu_);
    log_.push_back("NewV36ProxyCompanion");
    return companion_;
  }
  boost::asio::awaitable<Status> Close() override {
    std::lock_guard l(mu_);
    log_.push_back("Close");
    if (closeErr_) co_return Fail(closeErr_);
    co_return Status{};
  }
  boost::asio::awaitable<Status> VerifyV36(Context ctx) override {
    Clock* clock = nullptr;
    Duration delay{};
    Error err;
    {
      std::lock_guard l(mu_);
      log_.push_back("VerifyV36");
      clock = verifyClock_;
      delay = verifyDelay_;
      err = verifyErr_;
    }
    if (clock) {
      Status slept = co_await SleepFor(ctx, *clock, delay);
      if (!slept) err = slept.error();
    }
    std::lock_guard l(mu_);
    log_.push_back("VerifyV36 ended: " + (err ? err.Message() : std::string("ok")));
    if (err) co_return Fail(err);
    co_return Status{};
  }
  void ResetSessions() override { logOp("ResetSessions"); }
  void CloseIdleSessions() override { logOp("CloseIdleSessions"); }
  void StopUDPProbes() override { logOp("StopUDPProbes"); }
  std::pair<int, uint64_t> UDPUpstream() const override {
    std::lock_guard l(mu_);
    return udp_;
  }
  bool ConfirmUDPUpstream(int candidate, uint64_t revision) override {
    std::lock_guard l(mu_);
    log_.push_back("ConfirmUDPUpstream " + std::to_string(candidate) + " " +
                   std::to_string(revision));
    return udp_ == std::pair<int, uint64_t>{candidate, revision};
  }
  std::shared_ptr<veltosocks::ChangeQueue> TCPPreferredChanges() const override { return changes_; }
  traffic::Totals TrafficTotals() const override {
    return {.Available = true,
            .Unit = "payload",
            .Uploaded = traffic.Uploaded.load(),
            .Downloaded = traffic.Downloaded.load()};
  }
  veltosocks::ClientStats Stats() const override {
    std::lock_guard l(mu_);
    return stats_;
  }
  stream::FailoverStats TCPFailoverStats() const override {
    std::lock_guard l(mu_);
    return {stats_.TCPCandidates, stats_.TCPPreferred, stats_.TCPFailoverTotal};
  }
  stream::FailoverStats UDPFailoverStats() const override {
    std::lock_guard l(mu_);
    return {stats_.UDPCandidates, stats_.UDPPreferred, stats_.UDPFailoverTotal};
  }
  const veltosocks::EndpointConfig& config() const override { return config_; }

 private:
  void logOp(std::string op) {
    std::lock_guard l(mu_);
    log_.push_back(std::move(op));
  }

  mutable std::mutex mu_;
  std::vector<std::string> log_;
  veltosocks::ClientStats stats_;
  Clock* verifyClock_ = nullptr;
  Duration verifyDelay_{};
  Error verifyErr_;
  Error closeErr_;
  std::pair<int, uint64_t> udp_{0, 0};
  Result<std::shared_ptr<veltosocks::Client>> companion_ = Fail(ErrUnscripted);
  std::shared_ptr<veltosocks::ChangeQueue> changes_ = std::make_shared<veltosocks::ChangeQueue>();
  veltosocks::EndpointConfig config_;
};

}  // namespace velto::testing
