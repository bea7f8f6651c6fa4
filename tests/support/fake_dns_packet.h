// In-memory sockets for the DNS router: a packet connection that takes injected datagrams (with
// their source) and records or answers its writes, behind a direct packet dialer with scripted
// failures, address-family answers and opens that wait on a clock.
//
//   auto dialer = std::make_shared<FakePacketDialer>(clock);
//   dialer->responder = [](FakePacketConn& c, std::span<const uint8_t> q, const SocketAddr& to) {
//     c.Inject(Answer(q), to);
//   };
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/asio_context.h"
#include "base/async_sync.h"
#include "base/clock.h"
#include "datagram/datagram.h"
#include "engine/dnsrouter/router.h"
#include "protocol/protocol.h"

namespace velto::testing {

using dnsrouter::SocketAddr;

class FakePacketConn final : public dnsrouter::PacketConn {
 public:
  using Responder =
      std::function<void(FakePacketConn&, std::span<const uint8_t> bytes, const SocketAddr& to)>;
  FakePacketConn(SocketAddr local, Responder responder)
      : local_(std::move(local)), responder_(std::move(responder)) {}

  // A datagram that ReadFrom hands out next.
  void Inject(std::vector<uint8_t> bytes, SocketAddr from) {
    std::optional<velto::detail::Waiter> w;
    {
      std::lock_guard l(mu_);
      queue_.push_back({std::move(bytes), std::move(from)});
      w.swap(reader_);
    }
    if (w) (*w)();
  }
  // A read error, as a broken socket gives.
  void InjectError(Error err) {
    std::optional<velto::detail::Waiter> w;
    {
      std::lock_guard l(mu_);
      readErr_ = std::move(err);
      w.swap(reader_);
    }
    if (w) (*w)();
  }
  struct Write {
    std::vector<uint8_t> bytes;
    SocketAddr to;
  };
  std::vector<Write> writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  void failWrites(Error err) {
    std::lock_guard l(mu_);
    writeErr_ = std::move(err);
  }

  boost::asio::awaitable<Result<std::pair<size_t, SocketAddr>>> ReadFrom(
      std::span<uint8_t> buf) override {
    while (true) {
      {
        std::lock_guard l(mu_);
        if (closed_) co_return Fail(ErrClosedConnection);
        if (readErr_) co_return Fail(readErr_);
        if (!queue_.empty()) {
          auto d = std::move(queue_.front());
          queue_.pop_front();
          const size_t n = std::min(d.bytes.size(), buf.size());
          std::copy_n(d.bytes.begin(), n, buf.begin());
          co_return std::pair<size_t, SocketAddr>{n, d.from};
        }
      }
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this](auto handler) {
            auto w = velto::detail::MakeWaiter(std::move(handler));
            std::unique_lock l(mu_);
            if (closed_ || readErr_ || !queue_.empty()) {
              l.unlock();
              w();
              return;
            }
            reader_.emplace(std::move(w));
          },
          boost::asio::use_awaitable);
    }
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                                 SocketAddr to) override {
    Responder r;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Fail(ErrClosedConnection);
      if (writeErr_) co_return Fail(writeErr_);
      writes_.push_back({{bytes.begin(), bytes.end()}, to});
      r = responder_;
    }
    if (r) r(*this, bytes, to);
    co_return bytes.size();
  }
  Status Close() override {
    std::optional<velto::detail::Waiter> w;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      w.swap(reader_);
    }
    if (w) (*w)();
    return {};
  }
  SocketAddr LocalAddr() const override { return local_; }
  std::string ConnType() const override { return "fake"; }

 private:
  struct Datagram {
    std::vector<uint8_t> bytes;
    SocketAddr from;
  };
  const SocketAddr local_;
  const Responder responder_;
  mutable std::mutex mu_;
  std::deque<Datagram> queue_;
  std::optional<velto::detail::Waiter> reader_;
  std::vector<Write> writes_;
  Error readErr_, writeErr_;
  bool closed_ = false;
};

class FakePacketDialer final : public dnsrouter::DirectPacketDialer,
                               public dnsrouter::AddrSupporter {
 public:
  explicit FakePacketDialer(Clock& clock) : clock_(clock) {}

  // Answers the writes of every socket opened from now on.
  FakePacketConn::Responder responder;
  // Errors the next opens fail with, in order.
  std::vector<Error> failures;
  // Each open first waits this long on the clock (the caller's context may end it).
  Duration delay{};
  bool supportsV4 = true, supportsV6 = true;
  // Every write of the sockets opened from now on fails with this error.
  Error writeFailure;

  boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override {
    Error fail;
    Duration d;
    {
      std::lock_guard l(mu_);
      calls_.push_back(network + " " + address);
      if (!failures.empty()) {
        fail = failures.front();
        failures.erase(failures.begin());
      }
      d = delay;
    }
    if (d > Duration::zero()) {
      if (Status st = co_await SleepFor(ctx, clock_, d); !st) co_return Fail(st.error());
    }
    if (fail) co_return Fail(fail);
    std::lock_guard l(mu_);
    const uint16_t port = uint16_t(40000 + conns_.size());
    auto c = std::make_shared<FakePacketConn>(
        SocketAddr::FromUDP({network == "udp6" ? boost::asio::ip::make_address("::")
                                               : boost::asio::ip::make_address("0.0.0.0"),
                             port}),
        responder);
    if (writeFailure) c->failWrites(writeFailure);
    conns_.push_back(c);
    co_return c;
  }
  bool SupportsAddr(const netaddr::IPText& a) const override {
    return a.v6 && !a.Mapped() ? supportsV6 : supportsV4;
  }

  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::shared_ptr<FakePacketConn>> conns() const {
    std::lock_guard l(mu_);
    return conns_;
  }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<FakePacketConn>> conns_;
};

// A tunnel datagram session whose sends go to a responder (which may Deliver a reply from any
// target) and whose receive waits for a delivered datagram or its Close.
class FakeDNSSession final : public datagram::Session {
 public:
  using Responder = std::function<void(FakeDNSSession&, const protocol::TargetAddr& target,
                                       std::span<const uint8_t> payload)>;
  explicit FakeDNSSession(Responder r = nullptr) : responder_(std::move(r)) {}

  void Deliver(protocol::TargetAddr from, std::span<const uint8_t> payload) {
    Push(datagram::Datagram{std::move(from), datagram::CopyPayload(payload)});
  }
  // The next receive fails with err (a time-out, or ErrSessionUnavailable).
  void FailRecv(Error err) { Push(std::move(err)); }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  int sends() const {
    std::lock_guard l(mu_);
    return sends_;
  }

  boost::asio::awaitable<Status> Send(Context, protocol::TargetAddr target,
                                      std::span<const uint8_t> payload) override {
    Responder r;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Fail(datagram::ErrSessionUnavailable);
      sends_++;
      r = responder_;
    }
    if (r) r(*this, target, payload);
    co_return Status{};
  }
  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override {
    while (true) {
      {
        std::lock_guard l(mu_);
        if (closed_ || ctx.Done()) co_return Fail(datagram::ErrSessionUnavailable);
        if (!queue_.empty()) {
          auto v = std::move(queue_.front());
          queue_.pop_front();
          if (std::holds_alternative<Error>(v)) co_return Fail(std::get<Error>(v));
          co_return std::move(std::get<datagram::Datagram>(v));
        }
      }
      CancelRegistration reg;
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [&](auto handler) {
            auto w = std::make_shared<std::optional<velto::detail::Waiter>>(
                velto::detail::MakeWaiter(std::move(handler)));
            std::function<void()> fire = [this, w] {
              std::optional<velto::detail::Waiter> x;
              {
                std::lock_guard l(mu_);
                x.swap(*w);
              }
              if (x) (*x)();
            };
            {
              std::lock_guard l(mu_);
              if (closed_ || !queue_.empty()) {
                waiter_ = nullptr;
              } else {
                waiter_ = fire;
                fire = nullptr;
              }
            }
            if (fire) {
              fire();
              return;
            }
            reg = ctx.OnCancel([this] { Wake(); });
          },
          boost::asio::use_awaitable);
      reg.Stop();
    }
  }
  Status Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    Wake();
    return {};
  }

 private:
  void Push(std::variant<datagram::Datagram, Error> v) {
    {
      std::lock_guard l(mu_);
      queue_.push_back(std::move(v));
    }
    Wake();
  }
  void Wake() {
    std::function<void()> w;
    {
      std::lock_guard l(mu_);
      w = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (w) w();
  }
  const Responder responder_;
  mutable std::mutex mu_;
  std::deque<std::variant<datagram::Datagram, Error>> queue_;
  std::function<void()> waiter_;
  bool closed_ = false;
  int sends_ = 0;
};

// The older protocol's DNS codec left plain: a resolver on loopback answers what the router sends.
class PlainComposer final : public dnsrouter::EncryptedDNSComposer {
 public:
  Result<std::vector<uint8_t>> EncodeDNSQuery(std::span<const uint8_t> m) override {
    return std::vector<uint8_t>(m.begin(), m.end());
  }
  Result<std::vector<uint8_t>> DecodeDNSResponse(std::span<const uint8_t> d) override {
    return std::vector<uint8_t>(d.begin(), d.end());
  }
};

// The older protocol's DNS sealing for tests: a key byte first, then the message xored with it.
// Two composers with different keys coexist on one socket, each decoding only its own.
class KeyedComposer final : public dnsrouter::EncryptedDNSComposer {
 public:
  explicit KeyedComposer(uint8_t key) : key_(key) {}
  Result<std::vector<uint8_t>> EncodeDNSQuery(std::span<const uint8_t> m) override {
    std::vector<uint8_t> out{key_};
    for (uint8_t b : m) out.push_back(b ^ key_);
    return out;
  }
  Result<std::vector<uint8_t>> DecodeDNSResponse(std::span<const uint8_t> d) override {
    if (d.empty() || d[0] != key_) return Fail(Error::New("wrong key"));
    std::vector<uint8_t> out;
    for (uint8_t b : d.subspan(1)) out.push_back(b ^ key_);
    return out;
  }

 private:
  uint8_t key_;
};

// The tunnel client's choice of UDP candidate, with its acceptance rule: a confirmation switches
// only under the current revision, to an index in range that differs from the choice, and moves
// the revision on. Every call is logged.
class FakeUDPSelector final : public datagram::TunnelUDPSelector {
 public:
  FakeUDPSelector(int index, uint64_t revision, int candidates)
      : index_(index), revision_(revision), candidates_(candidates) {}
  std::pair<int, uint64_t> UDPUpstream() const override {
    std::lock_guard l(mu_);
    return {index_, revision_};
  }
  bool ConfirmUDPUpstream(int candidate, uint64_t revision) override {
    std::lock_guard l(mu_);
    confirms_.push_back({candidate, revision});
    if (revision != revision_ || candidate < 0 || candidate >= candidates_ || candidate == index_) {
      return false;
    }
    index_ = candidate;
    revision_++;
    return true;
  }
  void Set(int index, uint64_t revision) {
    std::lock_guard l(mu_);
    index_ = index;
    revision_ = revision;
  }
  std::vector<std::pair<int, uint64_t>> confirms() const {
    std::lock_guard l(mu_);
    return confirms_;
  }

 private:
  mutable std::mutex mu_;
  int index_;
  uint64_t revision_;
  const int candidates_;
  std::vector<std::pair<int, uint64_t>> confirms_;
};

}  // namespace velto::testing
