// The fakes of the VPN runtime's collaborators that have no real peer here: the split DNS
// router as the runtime reaches it (with every optional face), and a tunnel dialer that also
// offers the stream dialer's optional session operations.
//
//   auto router = std::make_shared<FakeDNSRouter>();
//   router->Answer([](auto q) { ... });           // canned replies (default: A 192.0.2.53)
//   router->DelayExchanges(&clock, 6s, 1);         // the next exchange waits on the clock first
//   router->FailNext(dnsrouter::errDNSTransportReset);  // the next exchange fails
//   router->FailRefresh(err) / SetRefreshed(record);     // RefreshFakeIP's outcome
//   ... router->Calls("ResetSessions") counts each optional operation ...
//   FakeUDPFlowTable: the UDP flow table's resets counted, its conversations held.
//   FakeDatagramSession, FakeUDPConn: a tunnel datagram session and a stack conversation.
//
// Threads: every method may be called from any thread. Includers link velto_veltovpn and
// velto_proxy (the dialer).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/asio_context.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"
#include "engine/veltovpn/veltovpn.h"
#include "support/fake_tunnel_dialer.h"

namespace velto::testing {

// Counts calls of the optional operations by name.
class CallCounter {
 public:
  void Count(const std::string& name) {
    std::lock_guard l(mu_);
    calls_[name]++;
  }
  int Calls(const std::string& name) const {
    std::lock_guard l(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
};

class FakeDNSRouter : public veltovpn::DNSRouter,
                      public veltovpn::TCPDNSRouter,
                      public veltovpn::DNSQueryTimeouter,
                      public veltovpn::FakeIPRefresher,
                      public veltovpn::SessionResetter,
                      public veltovpn::TransportRotator,
                      public veltovpn::DirectQueryCloser,
                      public veltovpn::DNSDiagnosticsReporter,
                      public veltovpn::RouterCloser,
                      public CallCounter {
 public:
  using AnswerFunc = std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)>;

  void Answer(AnswerFunc f) {
    std::lock_guard l(mu_);
    answer_ = std::move(f);
  }
  // Replies ExchangeAtOnce gives (nothing: the query goes to Exchange); by default none.
  using AtOnceFunc = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;
  void AnswerAtOnce(AtOnceFunc f) {
    std::lock_guard l(mu_);
    at_once_ = std::move(f);
  }
  // The next `count` exchanges (every one for -1) wait d on clock first.
  void DelayExchanges(Clock* clock, Duration d, int count = -1) {
    std::lock_guard l(mu_);
    delay_clock_ = clock;
    delay_ = d;
    delay_count_ = count;
  }
  void FailNext(Error err) {
    std::lock_guard l(mu_);
    fail_.push_back(std::move(err));
  }
  void SetQueryTimeout(Duration d) {
    std::lock_guard l(mu_);
    timeout_ = d;
  }
  void SetRefreshed(split::FakeIPRecord r) {
    std::lock_guard l(mu_);
    refreshed_ = std::move(r);
  }
  void FailRefresh(Error err) {
    std::lock_guard l(mu_);
    refreshed_ = std::nullopt;
    refresh_err_ = std::move(err);
  }
  void SetDiagnostics(engine::DNSRouterRuntimeDiagnostics d) {
    std::lock_guard l(mu_);
    diag_ = d;
  }
  // Queries that reached ExchangeTCP (and Exchange), in order.
  std::vector<std::vector<uint8_t>> Queries() const {
    std::lock_guard l(mu_);
    return queries_;
  }

  // An A answer of addr to the query's question, with no additional records.
  static Result<std::vector<uint8_t>> AnswerA(std::span<const uint8_t> query,
                                              std::array<uint8_t, 4> addr) {
    Result<dnsmsg::Message> q = dnsmsg::Parse(query);
    if (!q) return Fail(q.error());
    dnsmsg::Message m = *q;
    m.header.response = true;
    m.header.recursion_available = true;
    m.answers.clear();
    m.authorities.clear();
    m.additionals.clear();
    if (!m.questions.empty()) {
      dnsmsg::Resource rr;
      rr.header.name = m.questions[0].name;
      rr.header.type = dnsmsg::Type::kA;
      rr.header.ttl = 60;
      rr.data = dnsmsg::AData{addr};
      m.answers.push_back(rr);
    }
    return dnsmsg::Pack(m);
  }
  static Result<std::vector<uint8_t>> DefaultAnswer(std::span<const uint8_t> query) {
    return AnswerA(query, {192, 0, 2, 53});
  }

  boost::asio::awaitable<Result<std::vector<uint8_t>>> Exchange(
      Context ctx, packet::FlowID, std::vector<uint8_t> query) override {
    co_return co_await exchange(std::move(ctx), std::move(query));
  }
  std::optional<std::vector<uint8_t>> ExchangeAtOnce(const packet::FlowID&,
                                                     std::span<const uint8_t> query) override {
    Count("ExchangeAtOnce");
    AtOnceFunc f;
    {
      std::lock_guard l(mu_);
      f = at_once_;
    }
    if (!f) return std::nullopt;
    return f(query);
  }
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ExchangeTCP(
      Context ctx, packet::FlowID, std::vector<uint8_t> query) override {
    co_return co_await exchange(std::move(ctx), std::move(query));
  }
  Duration DNSQueryTimeout() const override {
    std::lock_guard l(mu_);
    return timeout_;
  }
  boost::asio::awaitable<Result<split::FakeIPRecord>> RefreshFakeIP(Context ctx,
                                                                    netaddr::IPText) override {
    Count("RefreshFakeIP");
    if (Error err = ctx.Err()) co_return Fail(err);
    std::lock_guard l(mu_);
    if (refreshed_) co_return *refreshed_;
    co_return Fail(refresh_err_ ? refresh_err_ : Error::New("fake router: no refresh"));
  }
  void ResetSessions() override { Count("ResetSessions"); }
  void RotateTransports() override { Count("RotateTransports"); }
  void CloseDirectQueries() override { Count("CloseDirectQueries"); }
  engine::DNSRouterRuntimeDiagnostics RuntimeDiagnostics() override {
    std::lock_guard l(mu_);
    return diag_;
  }
  void Close() override { Count("Close"); }

 private:
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchange(Context ctx,
                                                                std::vector<uint8_t> query) {
    Clock* clock = nullptr;
    Duration delay{};
    Error fail;
    AnswerFunc answer;
    {
      std::lock_guard l(mu_);
      queries_.push_back(query);
      if (delay_count_ != 0) {
        clock = delay_clock_;
        delay = delay_;
        if (delay_count_ > 0) delay_count_--;
      }
      if (!fail_.empty()) {
        fail = fail_.front();
        fail_.pop_front();
      }
      answer = answer_;
    }
    if (clock) {
      Status slept = co_await SleepFor(ctx, *clock, delay);
      if (!slept) co_return Fail(slept.error());
    }
    if (fail) co_return Fail(fail);
    co_return answer ? answer(query) : DefaultAnswer(query);
  }

  mutable std::mutex mu_;
  AnswerFunc answer_;
  AtOnceFunc at_once_;
  Clock* delay_clock_ = nullptr;
  Duration delay_{};
  int delay_count_ = 0;
  std::deque<Error> fail_;
  Duration timeout_{};
  std::optional<split::FakeIPRecord> refreshed_;
  Error refresh_err_;
  engine::DNSRouterRuntimeDiagnostics diag_;
  std::vector<std::vector<uint8_t>> queries_;
};

// The UDP flow table as the runtime drives it: Serve holds a conversation until its context ends
// (or fails at once with the error set), and the resets are counted.
class FakeUDPFlowTable final : public veltovpn::UDPFlowTable, public CallCounter {
 public:
  void FailServe(Error err) {
    std::lock_guard l(mu_);
    serve_err_ = std::move(err);
  }
  void SetDiagnostics(engine::UDPFlowDiagnostics d) {
    std::lock_guard l(mu_);
    diag_ = d;
  }
  boost::asio::awaitable<Status> Serve(Context ctx, std::shared_ptr<tun2socks::UDPConn>) override {
    Count("Serve");
    Error err;
    {
      std::lock_guard l(mu_);
      err = serve_err_;
    }
    if (err) co_return Fail(err);
    co_await WaitDone(ctx);  // until the flow table ends the conversation
    co_return Fail(ctx.Err());
  }
  void Reset() override { Count("Reset"); }
  void ResetDirect() override { Count("ResetDirect"); }
  void Close() override { Count("Close"); }
  engine::UDPFlowDiagnostics Diagnostics() override {
    std::lock_guard l(mu_);
    return diag_;
  }

 private:
  std::mutex mu_;
  Error serve_err_;
  engine::UDPFlowDiagnostics diag_;
};

// The tunnel dialer (support/fake_tunnel_dialer.h) with the stream dialer's optional session
// operations, its client statistics and a datagram dialer face.
class FakeSessionDialer final : public FakeTunnelDialer,
                                public datagram::Dialer,
                                public veltovpn::SessionResetter,
                                public veltovpn::IdleSessionCloser,
                                public veltovpn::UDPProbeStopper,
                                public veltovpn::ClientStatsReporter,
                                public CallCounter {
 public:
  using FakeTunnelDialer::FakeTunnelDialer;
  void SetStats(veltosocks::ClientStats s) {
    std::lock_guard l(mu_);
    stats_ = s;
  }
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context) override {
    co_return Fail(datagram::ErrSessionUnavailable);
  }
  void ResetSessions() override { Count("ResetSessions"); }
  void CloseIdleSessions() override { Count("CloseIdleSessions"); }
  void StopUDPProbes() override { Count("StopUDPProbes"); }
  veltosocks::ClientStats Stats() const override {
    std::lock_guard l(mu_);
    return stats_;
  }

 private:
  mutable std::mutex mu_;
  veltosocks::ClientStats stats_;
};

// A datagram session of the tunnel as its users meet it: sends are logged (and can be held until
// released, or fail on cue), replies are delivered from any peer the test names, and it can say
// it is closed before a send finds out.
//
//   auto s = std::make_shared<FakeDatagramSession>();
//   s->HoldSends();  ... s->Release();     // Send waits until released (or its context ends)
//   s->FailSends(datagram::ErrSessionUnavailable);  // every later Send fails with it
//   s->Deliver({.AddrType = 1, .Host = "192.0.2.9", .Port = 7}, bytes);  // the next Recv gets it
//   s->SetSessionClosed(true);
class FakeDatagramSession final : public datagram::Session, public veltovpn::SessionClosedReporter {
 public:
  struct Sent {
    protocol::TargetAddr target;
    std::vector<uint8_t> payload;
  };
  void HoldSends() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = false;
    wakeLocked();
  }
  void FailSends(Error err) {
    std::lock_guard l(mu_);
    sendErr_ = std::move(err);
  }
  void Deliver(protocol::TargetAddr from, std::vector<uint8_t> payload) {
    std::lock_guard l(mu_);
    replies_.push_back({std::move(from), std::move(payload)});
    wakeLocked();
  }
  void SetSessionClosed(bool on) {
    std::lock_guard l(mu_);
    sessionClosed_ = on;
  }
  bool SessionClosed() const override {
    std::lock_guard l(mu_);
    return sessionClosed_;
  }
  std::vector<Sent> Sends() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  // Sends that have started, held or not.
  size_t Started() const {
    std::lock_guard l(mu_);
    return started_;
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  boost::asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                                      std::span<const uint8_t> payload) override {
    std::vector<uint8_t> bytes(payload.begin(), payload.end());
    {
      std::lock_guard l(mu_);
      started_++;
    }
    for (;;) {
      Context wake;
      {
        std::lock_guard l(mu_);
        if (closed_) co_return Fail(datagram::ErrSessionUnavailable);
        if (sendErr_) co_return Fail(sendErr_);
        if (!hold_) {
          sent_.push_back({std::move(target), std::move(bytes)});
          co_return Status{};
        }
        wake = wake_.Current();
      }
      if (Error e = co_await FakeWake::Wait(ctx, wake)) co_return Fail(e);
    }
  }
  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override {
    for (;;) {
      Context wake;
      {
        std::lock_guard l(mu_);
        if (!replies_.empty()) {
          Sent r = std::move(replies_.front());
          replies_.pop_front();
          co_return datagram::Datagram{.from = r.target,
                                       .payload = datagram::CopyPayload(r.payload)};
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
    wakeLocked();
    return {};
  }

 private:
  void wakeLocked() { wake_.Wake(); }

  mutable std::mutex mu_;
  FakeWake wake_;
  bool hold_ = false, closed_ = false, sessionClosed_ = false;
  size_t started_ = 0;
  Error sendErr_;
  std::deque<Sent> replies_;
  std::vector<Sent> sent_;
};

// The stack's UDP conversation (tun2socks::UDPConn) without a stack: the test pushes the
// application's datagrams (Push) and reads what was written back to it (Written, Closed).
class FakeUDPConn final : public tun2socks::UDPConn {
 public:
  explicit FakeUDPConn(packet::FlowID id) : id_(std::move(id)) {}

  void Push(std::vector<uint8_t> d) {
    std::lock_guard l(mu_);
    in_.push_back(std::move(d));
    wake_.Wake();
  }
  std::vector<std::vector<uint8_t>> Written() const {
    std::lock_guard l(mu_);
    return out_;
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Datagrams pushed and not yet read.
  size_t Unread() const {
    std::lock_guard l(mu_);
    return in_.size();
  }

  const packet::FlowID& FlowID() const override { return id_; }
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ReadFrom(Context ctx) override {
    for (;;) {
      Context wake;
      {
        std::lock_guard l(mu_);
        if (closed_) co_return Fail(ErrClosedConnection);
        if (!in_.empty()) {
          std::vector<uint8_t> d = std::move(in_.front());
          in_.pop_front();
          co_return d;
        }
        wake = wake_.Current();
      }
      if (Error e = co_await FakeWake::Wait(ctx, wake)) co_return Fail(e);
    }
  }
  boost::asio::awaitable<Status> WriteTo(Context, std::span<const uint8_t> payload) override {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(ErrClosedConnection);
    out_.emplace_back(payload.begin(), payload.end());
    co_return Status{};
  }
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    wake_.Wake();
    return {};
  }

 private:
  const packet::FlowID id_;
  mutable std::mutex mu_;
  FakeWake wake_;
  std::deque<std::vector<uint8_t>> in_;
  std::vector<std::vector<uint8_t>> out_;
  bool closed_ = false;
};

}  // namespace velto::testing
