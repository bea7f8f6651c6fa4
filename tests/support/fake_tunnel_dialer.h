// A tunnel dialer with failover counters, as the local proxy and the exit-IP probe see one, over
// the shared dialer fakes (support/fake_dialers.h):
//
//   auto d = std::make_shared<FakeTunnelDialer>(ex);
//   d->Map("origin.test:443", origin.port());  // dialled for real to 127.0.0.1:PORT
//   d->DelayOpens(&clock, 1s);                 // every open waits on the clock first
//   d->SetFailoverStats({3, 2, 7}, {2, 1, 4}); // its failover counters (stream/failover_stats.h)
//   ... d->Targets() lists every target asked for, in order ...
//
// A target not mapped fails with "fake tunnel: no route" (unless the stream fake's script, at
// Streams(), says otherwise). A fallback set there can end in Dial, the mapped dial, after doing
// its own part of an open (moving the counters while a stream opens, say). FakeTunnelUDPDialer is
// also a datagram::Dialer: each open gives a session made by its factory. Without it the proxy has
// no UDP relay, as with a stream-only tunnel.
//
// Threads: every method may be called from any thread; the dialer must outlive the calls into it.
// Includers link velto_proxy.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/stream_open.h"
#include "stream/failover_stats.h"
#include "support/fake_dialers.h"

namespace velto::testing {

class FakeTunnelDialer : public stream::Dialer, public stream::FailoverStatsReporter {
 public:
  using Stats = stream::FailoverStats;

  explicit FakeTunnelDialer(boost::asio::any_io_executor ex)
      : loopback_(std::make_shared<proxy::loopbackBypassDialer>(std::move(ex), nullptr)) {
    streams_.SetFallback(
        [this](Context ctx, const StreamDial& call) { return Dial(std::move(ctx), call.target); });
  }

  // "host:port" (as the target names it: "2001:db8::1:80" for an IPv6 literal) goes to PORT.
  void Map(const std::string& host_port, int port) {
    std::lock_guard l(mu_);
    map_[host_port] = port;
  }
  void DelayOpens(Clock* clock, Duration d) { streams_.DelayCalls(clock, d); }
  void SetFailoverStats(Stats tcp, Stats udp) {
    std::lock_guard l(mu_);
    tcp_ = tcp;
    udp_ = udp;
  }
  std::vector<protocol::TargetAddr> Targets() const {
    std::vector<protocol::TargetAddr> out;
    for (StreamDial& c : streams_.Calls()) out.push_back(std::move(c.target));
    return out;
  }
  FakeStreamDialer& Streams() { return streams_; }

  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override {
    return streams_.OpenStream(std::move(ctx), std::move(target));
  }
  Stats TCPFailoverStats() const override {
    std::lock_guard l(mu_);
    return tcp_;
  }
  Stats UDPFailoverStats() const override {
    std::lock_guard l(mu_);
    return udp_;
  }

  // The mapped dial, without logging a call.
  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> Dial(
      Context ctx, protocol::TargetAddr target) {
    int port = 0;
    {
      std::lock_guard l(mu_);
      auto it = map_.find(target.Host + ":" + std::to_string(target.Port));
      if (it != map_.end()) port = it->second;
    }
    if (port == 0) co_return Fail(Error::New("fake tunnel: no route"));
    // A named target: a braced temporary passed to the coroutine is freed wrongly by GCC 12
    // (ASan: bad free in the callee's frame).
    protocol::TargetAddr to{protocol::kAddrIPv4, "127.0.0.1", port};
    co_return co_await loopback_->OpenStream(std::move(ctx), to);
  }

 private:
  std::shared_ptr<proxy::loopbackBypassDialer> loopback_;
  FakeStreamDialer streams_;
  mutable std::mutex mu_;
  std::map<std::string, int> map_;
  Stats tcp_, udp_;
};

class FakeTunnelUDPDialer final : public FakeTunnelDialer, public datagram::Dialer {
 public:
  using Factory = std::function<std::shared_ptr<datagram::Session>()>;
  FakeTunnelUDPDialer(boost::asio::any_io_executor ex, Factory make)
      : FakeTunnelDialer(std::move(ex)) {
    datagrams_.SetFallback(
        [make = std::move(make)](Context, const DatagramDial&) { return Ready(make()); });
  }

  size_t Opened() const { return datagrams_.Calls().size(); }
  FakeDatagramDialer& Datagrams() { return datagrams_; }

  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override {
    return datagrams_.OpenDatagram(std::move(ctx));
  }

 private:
  static boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> Ready(
      std::shared_ptr<datagram::Session> s) {
    co_return s;
  }

  FakeDatagramDialer datagrams_;
};

}  // namespace velto::testing
