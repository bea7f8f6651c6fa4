// A loopback front-end for DNS handlers: UDP datagrams on 127.0.0.1 handed to a handler of the
// router's Exchange shape (context, query, flow -> reply), each query on a task of its own so
// that any number can be in flight. Header-only, so that benchmarks include it too.
//
//   auto fe = DNSFrontEnd::Start(io.executor(), [&](Context ctx, std::vector<uint8_t> q,
//                                                   packet::FlowID flow) { ... });
//   // send queries to 127.0.0.1:fe->port()
//   fe->Stop();  // from a thread other than the loop's
//
// One thread of the front-end's own reads the socket, as a resolver's single loop does: it waits
// in poll, then takes what is queued in bursts (recvmmsg) until the socket is empty. With an
// Immediate (the router's ExchangeAtOnce) the queries it answers are answered on that thread and
// a burst's replies leave together (sendmmsg); the others go to the handler on the executor, and
// each of their replies is sent once it is made. While the thread works through a burst it waits
// on nothing, so a client's next query wakes no one. A handler's error drops the query (the
// client times out), as a resolver that cannot answer does. StartWithTCP also serves DNS over TCP
// on the same port, as the runtime's DNS-over-TCP handler does: one length-framed query after
// another on a connection, each into the TCP handler, a SERVFAIL when it fails.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include <thread>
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
                                            Immediate immediate = {}) {
    auto fe = std::shared_ptr<DNSFrontEnd>(new DNSFrontEnd(ex, std::move(handler), false));
    fe->immediate_ = std::move(immediate);
    fe->reader_ = std::thread([p = fe.get()] { p->readLoop(); });
    return fe;
  }
  static std::shared_ptr<DNSFrontEnd> StartWithTCP(boost::asio::any_io_executor ex, Handler handler,
                                                   Handler tcp) {
    auto fe = std::shared_ptr<DNSFrontEnd>(new DNSFrontEnd(ex, std::move(handler), true));
    fe->tcpHandler_ = std::move(tcp);
    fe->reader_ = std::thread([p = fe.get()] { p->readLoop(); });
    fe->spawn(fe->acceptor_.get_executor(), fe->acceptLoop());
    return fe;
  }
  ~DNSFrontEnd() {
    if (reader_.joinable()) stopReader();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  uint16_t port() const { return port_; }

  // Ends the reader and the queries in flight and waits for them; never on the loop's thread.
  void Stop() {
    cancel_();
    if (reader_.joinable()) stopReader();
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
    // Only now: a query's task sends its reply on the socket until it ends.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  // With tcp, the UDP port the kernel picks must also be free for TCP, where another program
  // may hold it: a taken one is given back and another picked. The UDP socket is a plain one,
  // never the executor's: its reactor would be woken by every query that arrives.
  DNSFrontEnd(boost::asio::any_io_executor ex, Handler handler, bool tcp)
      : ex_(ex), acceptor_(boost::asio::make_strand(ex)), handler_(std::move(handler)) {
    const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    for (int attempt = 1;; attempt++) {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof at;
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category());
      }
      port_ = ntohs(at.sin_port);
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
      ::close(fd_);
      if (attempt == 64) throw boost::system::system_error(ec);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw boost::system::system_error(errno, boost::system::system_category());
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }

  void stopReader() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    reader_.join();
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

  // Datagrams taken per system call, and the room of each: a larger query is dropped (no client
  // sends one that large over UDP).
  static constexpr int kBurst = 32;
  static constexpr size_t kBurstRoom = 4096;

  // The replies answered at once while a burst is handed out, sent together once it is.
  struct Outbox {
    std::vector<std::vector<uint8_t>> replies;
    std::vector<sockaddr_in> to;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
  };

  // The reading thread: a wait in poll until a query is queued (or the stop is signalled), then
  // bursts until the socket is empty, each burst's immediate replies out before the next is read
  // so that the client takes them while the next is answered.
  void readLoop() {
    std::vector<uint8_t> room(size_t(kBurst) * kBurstRoom);
    std::vector<mmsghdr> msgs(kBurst);
    std::vector<iovec> iov(kBurst);
    std::vector<sockaddr_in> from(kBurst);
    Outbox box;
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_, .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0 || ctx_.Done()) return;
      for (int got = kBurst; got == kBurst;) {
        for (int i = 0; i < kBurst; i++) {
          iov[i] = {room.data() + size_t(i) * kBurstRoom, kBurstRoom};
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        // An error (none is expected on a bound UDP socket) ends the burst; poll reports what
        // is queued next.
        got = ::recvmmsg(fd_, msgs.data(), kBurst, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < got; i++) {
          if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
          if (msgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in)) continue;
          take(std::span<const uint8_t>(room.data() + size_t(i) * kBurstRoom, msgs[i].msg_len),
               from[i], box);
        }
        flush(box);
      }
    }
  }

  void take(std::span<const uint8_t> query, const sockaddr_in& from, Outbox& box) {
    // The flow's addresses straight from the socket's: no text made and read back per query.
    packet::FlowID flow;
    flow.Protocol = packet::kProtocolUDP;
    flow.Source.ip.emplace();
    std::memcpy(flow.Source.ip->bytes.data(), &from.sin_addr, 4);
    flow.Source.port = ntohs(from.sin_port);
    flow.Destination.ip.emplace();
    flow.Destination.ip->bytes = {127, 0, 0, 1};
    flow.Destination.port = port_;
    if (immediate_) {
      if (std::optional<std::vector<uint8_t>> reply = immediate_(query, flow)) {
        box.replies.push_back(std::move(*reply));
        box.to.push_back(from);
        return;
      }
    }
    spawn(ex_, answer(std::vector<uint8_t>(query.begin(), query.end()), from, std::move(flow)));
  }

  // Sends the box's replies and empties it.
  void flush(Outbox& box) {
    std::vector<mmsghdr>& msgs = box.msgs;
    msgs.resize(box.replies.size());
    box.iov.resize(box.replies.size());
    for (size_t i = 0; i < box.replies.size(); i++) {
      box.iov[i] = {box.replies[i].data(), box.replies[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &box.iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &box.to[i];
      msgs[i].msg_hdr.msg_namelen = sizeof box.to[i];
    }
    // A reply the socket cannot take now is dropped, as a single send would drop it.
    for (size_t at = 0; at < msgs.size();) {
      const int sent = ::sendmmsg(fd_, msgs.data() + at, unsigned(msgs.size() - at), MSG_DONTWAIT);
      at += sent > 0 ? size_t(sent) : 1;
    }
    box.replies.clear();
    box.to.clear();
  }

  boost::asio::awaitable<void> answer(std::vector<uint8_t> query, sockaddr_in to,
                                      packet::FlowID flow) {
    Result<std::vector<uint8_t>> reply = co_await handler_(ctx_, std::move(query), flow);
    if (!reply) co_return;
    (void)::sendto(fd_, reply->data(), reply->size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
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
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_, tcpHandler_;
  Immediate immediate_;
  std::thread reader_;
  int wake_ = -1;  // an eventfd that ends the reader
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
