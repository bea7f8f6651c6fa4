#include "engine/veltosocks/udp_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/asio_context.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::veltosocks {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

Error Errno(int e) { return Error::FromCode(std::error_code(e, std::generic_category())); }

std::string AddressOf(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// One direction's deadline. A waiting operation registers its cancel, so that moving the
// deadline wakes it. The timer that ends a wait at the deadline is kept from wait to wait and
// only moved when the deadline comes earlier than it: callers push the deadline forward before
// every datagram, and arming a clock timer per datagram would wake the clock's thread each time.
// A timer that fires before a deadline that moved later arms itself again.
//
// The wait itself goes through an OperationBinder kept with the direction, which the deadline's
// changes interrupt: a datagram that has to wait then allocates no context or cancellation state.
struct Deadline {
  Clock* clock = nullptr;
  MonoTime at{};
  uint64_t generation = 0;
  OperationBinder binder;   // the direction's waits, one at a time
  bool has_waiter = false;  // an operation waits now: a change must interrupt it
  TimerHandle timer;
  Clock* timer_clock = nullptr;
  std::optional<MonoTime> timer_at;  // when the timer is armed
};

class SystemUDPConn final : public UDPConn, public std::enable_shared_from_this<SystemUDPConn> {
 public:
  SystemUDPConn(udp::socket sock, asio::any_io_executor strand, std::string remote)
      : strand_(std::move(strand)),
        sock_(std::move(sock)),
        fd_(sock_.native_handle()),
        remote_(std::move(remote)) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) local_ip_ = AddressOf(a);
    len = sizeof a;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) remote_ip_ = AddressOf(a);
  }

  ~SystemUDPConn() override {
    stopTimerLocked(read_);  // nothing else holds the connection now
    stopTimerLocked(write_);
  }

  asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override {
    Result<Message> m = co_await ReadMsg(std::move(ctx), buf);
    if (!m) co_return Fail(m.error());
    co_return m->size;
  }
  asio::awaitable<Result<Message>> ReadMsg(Context ctx, std::span<uint8_t> buf) override {
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    auto self = shared_from_this();  // pending operations keep the socket
    if (isStrand(co_await asio::this_coro::executor)) {
      co_return co_await readOnStrand(std::move(ctx), buf);
    }
    // A datagram already queued is taken here, without a trip to the strand and back.
    if (std::optional<Result<Message>> now = tryRead(buf)) co_return std::move(*now);
    co_return co_await asio::co_spawn(strand_, readOnStrand(std::move(ctx), buf),
                                      asio::use_awaitable);
  }
  asio::awaitable<Result<size_t>> Write(Context ctx, std::span<const uint8_t> data) override {
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    auto self = shared_from_this();
    if (isStrand(co_await asio::this_coro::executor)) {
      co_return co_await writeOnStrand(std::move(ctx), data);
    }
    // A datagram socket takes or refuses a send at once: only a full send buffer makes the
    // write wait, on the strand.
    if (std::optional<Result<size_t>> now = tryWrite(data)) co_return std::move(*now);
    co_return co_await asio::co_spawn(strand_, writeOnStrand(std::move(ctx), data),
                                      asio::use_awaitable);
  }
  Result<size_t> TryRead(std::span<uint8_t> buf) override {
    if (closed_.load()) return Fail(ErrClosedConnection);
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(socketerr::ErrIODeadline);
    return Fail(opError("read", Errno(errno)));
  }
  Status Close() override {
    if (closed_.exchange(true)) return Fail(ErrClosedConnection);
    {
      std::lock_guard l(mu_);
      stopTimerLocked(read_);
      stopTimerLocked(write_);
    }
    // Operations run on the strand; closing there aborts the one that waits, which then reports
    // the closed connection. The descriptor is closed under io_mu_, so that an operation tried
    // from a caller's thread never meets a closed (or reused) descriptor number.
    asio::post(strand_, [self = shared_from_this()] {
      std::lock_guard io(self->io_mu_);
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
    return {};
  }
  int NativeHandle() const override { return closed_.load() ? -1 : fd_; }

  void SetReadDeadline(Clock& clock, MonoTime at) override { setDeadline(read_, &clock, at); }
  void SetWriteDeadline(Clock& clock, MonoTime at) override { setDeadline(write_, &clock, at); }
  void ClearDeadlines() override {
    setDeadline(read_, nullptr, {});
    setDeadline(write_, nullptr, {});
  }
  std::optional<asio::any_io_executor> Executor() const override { return strand_; }
  std::string LocalIP() const override { return local_ip_; }
  std::string RemoteIP() const override { return remote_ip_; }

 private:
  // Whether ex, the awaiting coroutine's executor, is the strand. Running inside the strand is not
  // enough: a coroutine of another executor is resumed inline from a strand handler when the
  // operation it awaited there completes, and would then take its later completions and its
  // context's cancellations on that other executor, where they race the close on the strand.
  bool isStrand(const asio::any_io_executor& ex) const { return ex == strand_; }

  // The operation tried once from the caller's thread: a result, or none when it would have to
  // wait (then it runs on the strand).
  std::optional<Result<Message>> tryRead(std::span<uint8_t> buf) {
    std::lock_guard io(io_mu_);
    if (closed_.load()) return Result<Message>(Fail(ErrClosedConnection));
    if (Status st = deadlinePassed(read_, "read"); !st) return Result<Message>(Fail(st.error()));
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n >= 0) return Result<Message>(messageOf(n, msg, buf));
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return std::nullopt;
    return Result<Message>(Fail(opError("read", Errno(e))));
  }
  std::optional<Result<size_t>> tryWrite(std::span<const uint8_t> data) {
    std::lock_guard io(io_mu_);
    if (closed_.load()) return Result<size_t>(Fail(ErrClosedConnection));
    if (Status st = deadlinePassed(write_, "write"); !st) return Result<size_t>(Fail(st.error()));
    ssize_t n = send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return Result<size_t>(static_cast<size_t>(n));
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return std::nullopt;
    return Result<size_t>(Fail(opError("write", Errno(e))));
  }
  static Message messageOf(ssize_t n, const msghdr& msg, std::span<uint8_t> buf) {
    return Message{static_cast<size_t>(n) < buf.size() ? static_cast<size_t>(n) : buf.size(),
                   (msg.msg_flags & MSG_TRUNC) != 0};
  }

  asio::awaitable<Result<Message>> readOnStrand(Context ctx, std::span<uint8_t> buf) {
    for (;;) {
      if (closed_.load()) co_return Fail(ErrClosedConnection);
      if (Status st = deadlinePassed(read_, "read"); !st) co_return Fail(st.error());
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n >= 0) co_return messageOf(n, msg, buf);
      int e = errno;
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) co_return Fail(opError("read", Errno(e)));
      if (Status st = co_await waitReady(ctx, read_, udp::socket::wait_read, "read"); !st) {
        co_return Fail(st.error());
      }
    }
  }

  asio::awaitable<Result<size_t>> writeOnStrand(Context ctx, std::span<const uint8_t> data) {
    for (;;) {
      if (closed_.load()) co_return Fail(ErrClosedConnection);
      if (Status st = deadlinePassed(write_, "write"); !st) co_return Fail(st.error());
      ssize_t n = send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) co_return static_cast<size_t>(n);
      int e = errno;
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) co_return Fail(opError("write", Errno(e)));
      if (Status st = co_await waitReady(ctx, write_, udp::socket::wait_write, "write"); !st) {
        co_return Fail(st.error());
      }
    }
  }

  Status deadlinePassed(Deadline& d, const char* op) {
    std::lock_guard l(mu_);
    if (d.clock != nullptr && d.clock->Monotonic() >= d.at) {
      return Fail(opError(op, socketerr::ErrIODeadline));
    }
    return {};
  }

  // Waits until the socket is ready in one direction, the deadline passes or ctx ends.
  asio::awaitable<Status> waitReady(const Context& ctx, Deadline& d, udp::socket::wait_type type,
                                    const char* op) {
    for (;;) {
      uint64_t generation;
      {
        std::lock_guard l(mu_);
        if (d.clock != nullptr && d.clock->Monotonic() >= d.at) {
          co_return Fail(opError(op, socketerr::ErrIODeadline));
        }
        if (d.clock != nullptr) {
          armTimerLocked(d);
          // A fake clock moved past the deadline while the timer was armed leaves it due only
          // at its next move: the deadline is read again now that the timer is set.
          if (d.clock->Monotonic() >= d.at) co_return Fail(opError(op, socketerr::ErrIODeadline));
        }
        d.has_waiter = true;
        generation = d.generation;
      }
      Status st = co_await d.binder.Await(ctx, sock_.async_wait(type, asio::deferred));
      bool timed_out;
      {
        std::lock_guard l(mu_);
        d.has_waiter = false;
        timed_out = d.clock != nullptr && d.clock->Monotonic() >= d.at;
      }
      if (st) co_return Status{};
      if (closed_.load()) co_return Fail(ErrClosedConnection);
      if (Error e = ctx.Err()) co_return Fail(e);
      {
        std::lock_guard l(mu_);
        if (d.generation != generation) continue;  // the deadline moved: wait for the new one
      }
      if (timed_out) co_return Fail(opError(op, socketerr::ErrIODeadline));
      // Interrupted by a timer armed for an earlier deadline, or late by one wait.
      if (IsAborted(st.error())) continue;
      co_return Fail(opError(op, st.error()));
    }
  }

  static bool IsAborted(const Error& e) {
    return errors::CodeOf(e) == std::errc::operation_canceled;
  }

  // Caller holds mu_ and d has a deadline: makes sure a timer fires at or before it.
  void armTimerLocked(Deadline& d) {
    if (d.timer_at && d.timer_clock == d.clock && *d.timer_at <= d.at) return;
    stopTimerLocked(d);
    d.timer_clock = d.clock;
    d.timer_at = d.at;
    std::weak_ptr<SystemUDPConn> weak = weak_from_this();
    d.timer = d.clock->AtFunc(d.at, [weak, dp = &d] {
      if (auto self = weak.lock()) self->timerFired(*dp);
    });
  }
  void stopTimerLocked(Deadline& d) {
    if (d.timer) d.timer.Stop();
    d.timer = TimerHandle();
    d.timer_at.reset();
    d.timer_clock = nullptr;
  }
  // On the clock's thread: ends the wait when its deadline has come, else (the deadline moved
  // later since the timer was armed) arms the timer again for a wait that is still on.
  void timerFired(Deadline& d) {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      d.timer = TimerHandle();
      d.timer_at.reset();
      d.timer_clock = nullptr;
      if (closed_.load() || !d.has_waiter) return;
      if (d.clock == nullptr) return;
      if (d.clock->Monotonic() >= d.at) {
        wake = true;
      } else {
        armTimerLocked(d);
      }
    }
    if (wake) d.binder.Interrupt();
  }

  void setDeadline(Deadline& d, Clock* clock, MonoTime at) {
    bool wake;
    {
      std::lock_guard l(mu_);
      d.clock = clock;
      d.at = at;
      ++d.generation;
      wake = d.has_waiter;
    }
    if (wake) d.binder.Interrupt();
  }

  Error opError(const char* op, Error cause) {
    // After Close every failure is the closed-connection error, as callers test for it.
    if (closed_.load()) return ErrClosedConnection;
    return MakeNetOpError(op, "udp", remote_, std::move(cause));
  }

  // A strand made by MakeStrand: copying it, as every operation's work tracking does, allocates
  // nothing.
  asio::any_io_executor strand_;
  udp::socket sock_;
  int fd_;
  std::string remote_;
  std::string local_ip_, remote_ip_;
  std::atomic<bool> closed_{false};
  std::mutex io_mu_;  // held by a send or receive tried from a caller's thread, and by the close
  std::mutex mu_;
  Deadline read_, write_;
};

}  // namespace

void setUDPDeadlineFromContext(UDPConn& conn, const Context& ctx, Clock& clock, Duration timeout,
                               bool write) {
  MonoTime at = AddSat(clock.Monotonic(), timeout);
  if (std::optional<MonoTime> d = ctx.Deadline(); d && *d < at) at = *d;
  if (write) {
    conn.SetWriteDeadline(clock, at);
  } else {
    conn.SetReadDeadline(clock, at);
  }
}

asio::awaitable<Result<std::shared_ptr<NetConn>>> DialUDP(
    Context ctx, asio::any_io_executor ex, std::string address,
    const socketopt::SocketControlFunc& control) {
  auto fail = [&](Error e) { return Fail(MakeNetOpError("dial", "udp", address, std::move(e))); };
  Result<std::pair<std::string, uint16_t>> hp = SplitHostNumericPort(address);
  if (!hp) co_return fail(hp.error());
  std::vector<udp::endpoint> endpoints;
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->first, ec);
  if (!ec) {
    endpoints.emplace_back(ip, hp->second);
  } else {
    udp::resolver resolver(ex);
    Result<udp::resolver::results_type> r = co_await Bind(
        ctx, resolver.async_resolve(hp->first, std::to_string(hp->second), asio::deferred));
    if (!r) co_return fail(MakeDNSError(hp->first, "", r.error().Message(), r.error()));
    for (const auto& e : *r) endpoints.push_back(e.endpoint());
    if (endpoints.empty()) co_return fail(MakeDNSError(hp->first, "", "no such host"));
  }
  asio::any_io_executor strand = MakeStrand(ex);
  Error last;
  for (const udp::endpoint& ep : endpoints) {
    if (Error e = ctx.Err()) co_return fail(e);
    udp::socket sock(strand);
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = ErrorFromAsio(ec, ctx);
      continue;
    }
    if (control) {
      if (Status st = control("udp", address, sock.native_handle()); !st) {
        co_return fail(st.error());
      }
    }
    // A UDP connect only records the peer; it fails at once or not at all.
    sock.connect(ep, ec);
    if (!ec) {
      co_return std::shared_ptr<NetConn>(
          std::make_shared<SystemUDPConn>(std::move(sock), strand, address));
    }
    last = ErrorFromAsio(ec, ctx);
  }
  co_return fail(last);
}

}  // namespace velto::veltosocks
