// A loopback front-end for DNS handlers: UDP datagrams on 127.0.0.1 handed to a handler of the
// router's Exchange shape (context, query, flow -> reply), each query on a task of its own so
// that any number can be in flight, read by several coroutines at once. Header-only, so that
// benchmarks include it too.
//
//   auto fe = DNSFrontEnd::Start(io.executor(), [&](Context ctx, std::vector<uint8_t> q,
//                                                   packet::FlowID flow) { ... });
//   // send queries to 127.0.0.1:fe->port()
//   fe->Stop();  // from a thread other than the loop's
//
// Queries are read in bursts (recvmmsg once one has arrived); with an Immediate (the router's
// ExchangeAtOnce) those it answers are answered on the reading thread, and the burst's replies
// leave together (sendmmsg). A handler's error drops the query (the client times out), as a
// resolver that cannot answer does. StartWithTCP also serves DNS over TCP on the same port, as the
// runtime's DNS-over-TCP handler does: one length-framed query after another on a connection, each
// into the TCP handler, a SERVFAIL when it fails.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "engine/interfaces/flow.h"

namespace velto::testing {

class DNSFrontEnd : public std::enable_shared_from_this<DNSFrontEnd> {
 public:
  using Handler = std::function<boost::asio::awaitable<Result<std::vector<uint8_t>>>(
      Context, std::vector<uint8_t>, packet::FlowID)>;
  // Answers that need no waiting (the router's ExchangeAtOnce), tried on the reading thread
  // before a query gets a task of its own; nothing means the query goes to the handler.
  using Immediate = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>,
                                                                      const packet::FlowID&)>;

  static std::shared_ptr<DNSFrontEnd> Start(boost::asio::any_io_executor ex, Handler handler,
                                            int readers = 4, Immediate immediate = {}) {
    auto fe = std::shared_ptr<DNSFrontEnd>(new DNSFrontEnd(ex, std::move(handler), false));
    fe->immediate_ = std::move(immediate);
    for (int i = 0; i < readers; i++) fe->spawn(fe->socket_.get_executor(), fe->readLoop());
    return fe;
  }
  static std::shared_ptr<DNSFrontEnd> StartWithTCP(boost::asio::any_io_executor ex, Handler handler,
                                                   Handler tcp, int readers = 4) {
    auto fe = std::shared_ptr<DNSFrontEnd>(new DNSFrontEnd(ex, std::move(handler), true));
    fe->tcpHandler_ = std::move(tcp);
    for (int i = 0; i < readers; i++) fe->spawn(fe->socket_.get_executor(), fe->readLoop());
    fe->spawn(fe->acceptor_.get_executor(), fe->acceptLoop());
    return fe;
  }
  ~DNSFrontEnd() = default;

  uint16_t port() const { return port_; }

  // Ends the readers and the queries in flight and waits for them; never on the loop's thread.
  void Stop() {
    cancel_();
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
    boost::asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      std::lock_guard l(self->mu_);
      for (auto& w : self->conns_) {
        if (auto c = w.lock())
          boost::asio::post(c->get_executor(), [c] {
            boost::system::error_code e;
            c->close(e);
          });
      }
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return live_ == 0; });
  }

 private:
  // With tcp, the UDP port the kernel picks must also be free for TCP, where another program
  // may hold it: a taken one is given back and another picked.
  DNSFrontEnd(boost::asio::any_io_executor ex, Handler handler, bool tcp)
      : ex_(ex),
        socket_(boost::asio::make_strand(ex)),
        acceptor_(boost::asio::make_strand(ex)),
        handler_(std::move(handler)) {
    const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    for (int attempt = 1;; attempt++) {
      socket_.open(boost::asio::ip::udp::v4());
      socket_.bind({loopback, 0});
      port_ = socket_.local_endpoint().port();
      if (!tcp) break;
      boost::system::error_code ec;
      acceptor_.open(boost::asio::ip::tcp::v4());
      acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
      acceptor_.bind({loopback, port_}, ec);
      if (!ec) {
        acceptor_.listen();
        break;
      }
      acceptor_.close();
      socket_.close();
      if (attempt == 64) throw boost::system::system_error(ec);
    }
    fd_ = socket_.native_handle();
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }

  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
    {
      std::lock_guard l(mu_);
      live_++;
    }
    boost::asio::co_spawn(ex, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);  // a test support bug: end the test loudly
      std::lock_guard l(self->mu_);
      if (--self->live_ == 0) self->cv_.notify_all();
    });
  }

  // Replies of queries answered while a reader hands out a burst, on the reader's thread, go out
  // together in one sendmmsg once the burst is handed out: a client waiting for many replies then
  // wakes once for them, not once per reply.
  struct Outbox {
    const DNSFrontEnd* owner = nullptr;
    std::vector<std::vector<uint8_t>> replies;
    std::vector<boost::asio::ip::udp::endpoint> to;
  };
  static inline thread_local Outbox* outbox_ = nullptr;

  // Datagrams taken per system call once one has arrived, and the room of each: a larger query
  // in a burst is dropped (no client sends one that large over UDP).
  static constexpr int kBurst = 32;
  static constexpr size_t kBurstRoom = 4096;

  // One awaited receive, then what else is queued without waiting (recvmmsg until the socket is
  // empty or a burst is full), every query started at once on this thread; a query that finishes
  // without waiting on anything has its reply sent with the burst's others.
  boost::asio::awaitable<void> readLoop() {
    std::vector<uint8_t> first(65536);
    std::vector<uint8_t> room(size_t(kBurst) * kBurstRoom);
    std::vector<mmsghdr> msgs(kBurst);
    std::vector<iovec> iov(kBurst);
    std::vector<sockaddr_storage> from(kBurst);
    while (!ctx_.Done()) {
      boost::asio::ip::udp::endpoint peer;
      auto [ec, n] = co_await socket_.async_receive_from(
          boost::asio::buffer(first), peer, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      Outbox box{.owner = this};
      Outbox* outer = std::exchange(outbox_, &box);
      take(std::vector<uint8_t>(first.begin(), first.begin() + n), peer);
      for (bool more = true; more && !ctx_.Done();) {
        for (int i = 0; i < kBurst; i++) {
          iov[i] = {room.data() + size_t(i) * kBurstRoom, kBurstRoom};
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int got = ::recvmmsg(fd_, msgs.data(), kBurst, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < got; i++) {
          if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
          boost::asio::ip::udp::endpoint src;
          const size_t len = std::min<size_t>(msgs[i].msg_hdr.msg_namelen, src.capacity());
          std::memcpy(src.data(), &from[i], len);
          src.resize(len);
          const uint8_t* d = room.data() + size_t(i) * kBurstRoom;
          take(std::vector<uint8_t>(d, d + msgs[i].msg_len), src);
        }
        // A burst's replies go out before the next burst is read: the client takes them while
        // the next is answered.
        flush(box);
        more = got == kBurst;
      }
      outbox_ = outer;
      flush(box);  // what a stop cut short
    }
  }

  void take(std::vector<uint8_t> query, const boost::asio::ip::udp::endpoint& from) {
    packet::FlowID flow{.Protocol = 17,
                        .Source = packet::MakeAddrPort(from.address().to_string(), from.port()),
                        .Destination = packet::MakeAddrPort("127.0.0.1", port_)};
    if (immediate_) {
      if (std::optional<std::vector<uint8_t>> reply = immediate_(query, flow)) {
        outbox_->replies.push_back(std::move(*reply));
        outbox_->to.push_back(from);
        return;
      }
    }
    // A query answered at once (a cached or refused name) finishes before spawn returns, and
    // co_spawn then posts its completion; as a continuation it stays on this thread instead of
    // waking another to run it (and to free the query's memory there).
    spawn(boost::asio::prefer(ex_, boost::asio::execution::relationship.continuation),
          answer(std::move(query), from, flow));
  }

  // Sends the box's replies and empties it.
  void flush(Outbox& box) {
    std::vector<mmsghdr> msgs(box.replies.size());
    std::vector<iovec> iov(box.replies.size());
    for (size_t i = 0; i < box.replies.size(); i++) {
      iov[i] = {box.replies[i].data(), box.replies[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = box.to[i].data();
      msgs[i].msg_hdr.msg_namelen = socklen_t(box.to[i].size());
    }
    // A reply the socket cannot take now is dropped, as a single send would drop it.
    for (size_t at = 0; at < msgs.size();) {
      const int sent = ::sendmmsg(fd_, msgs.data() + at, unsigned(msgs.size() - at), MSG_DONTWAIT);
      at += sent > 0 ? size_t(sent) : 1;
    }
    box.replies.clear();
    box.to.clear();
  }

  boost::asio::awaitable<void> answer(std::vector<uint8_t> query,
                                      boost::asio::ip::udp::endpoint from, packet::FlowID flow) {
    Result<std::vector<uint8_t>> reply = co_await handler_(ctx_, std::move(query), flow);
    if (!reply) co_return;
    if (outbox_ != nullptr && outbox_->owner == this) {
      outbox_->replies.push_back(std::move(*reply));
      outbox_->to.push_back(from);
      co_return;
    }
    (void)::sendto(fd_, reply->data(), reply->size(), MSG_DONTWAIT, from.data(), from.size());
  }

  boost::asio::awaitable<void> acceptLoop() {
    while (!ctx_.Done()) {
      auto c = std::make_shared<boost::asio::ip::tcp::socket>(boost::asio::make_strand(ex_));
      auto [ec] =
          co_await acceptor_.async_accept(*c, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard l(mu_);
        conns_.push_back(c);
      }
      spawn(c->get_executor(), serveTCP(c));
    }
  }

  boost::asio::awaitable<void> serveTCP(std::shared_ptr<boost::asio::ip::tcp::socket> c) {
    namespace asio = boost::asio;
    const auto peer = c->remote_endpoint();
    packet::FlowID flow{.Protocol = 6,
                        .Source = packet::MakeAddrPort(peer.address().to_string(), peer.port()),
                        .Destination = packet::MakeAddrPort("127.0.0.1", port_)};
    while (!ctx_.Done()) {
      uint8_t prefix[2];
      auto [ec, n] =
          co_await asio::async_read(*c, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::vector<uint8_t> query(size_t(prefix[0]) << 8 | prefix[1]);
      auto [ec2, n2] =
          co_await asio::async_read(*c, asio::buffer(query), asio::as_tuple(asio::use_awaitable));
      if (ec2) break;
      Result<std::vector<uint8_t>> reply = co_await tcpHandler_(ctx_, query, flow);
      if (!reply) reply = dnsmsg::dnsRouterErrorResponse(query, 2);
      if (!reply) break;
      auto framed = dnsrouter::dnsTCPFrame(*reply);
      if (!framed) break;
      auto [ec3, n3] = co_await asio::async_write(*c, asio::buffer(*framed),
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec3) break;
    }
    boost::system::error_code e;
    c->close(e);
  }

  boost::asio::any_io_executor ex_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_, tcpHandler_;
  Immediate immediate_;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> conns_;  // (mu_)
  uint16_t port_ = 0;
  int fd_ = -1;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
};

}  // namespace velto::testing
