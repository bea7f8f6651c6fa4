#include "proxy/udp_relay.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "base/asio_context.h"
#include "base/format.h"
#include "bytepool/bytepool.h"
#include "netaddr/netaddr.h"
#include "proxy/runtime.h"
#include "proxy/socks5.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::proxy {

namespace asio = boost::asio;
using asio::ip::udp;

using netaddr::Unmap;  // IPv4-mapped addresses count as IPv4 everywhere here

namespace {

std::string EndpointText(const udp::endpoint& e) {
  return JoinHostPort(e.address().to_string(), e.port());
}

}  // namespace

udpAssociation::udpAssociation(RuntimeImpl& rt, Context ctx, CancelFunc cancel, std::string peer_ip,
                               protocol::TargetAddr requested)
    : rt_(rt),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      peer_ip_(std::move(peer_ip)),
      requested_(std::move(requested)) {}

bool udpAssociation::matchesClient(const udp::endpoint& src) const {
  std::lock_guard l(mu_);
  return client_ && client_->port() == src.port() &&
         Unmap(client_->address()) == Unmap(src.address());
}

bool udpAssociation::canLearnClient(const udp::endpoint& src) const {
  {
    std::lock_guard l(mu_);
    if (client_) return false;
  }
  const std::string& host = requested_.Host;
  bool specific = requested_.Port != 0 || (!host.empty() && host != "0.0.0.0" && host != "::");
  std::string ip = Unmap(src.address()).to_string();
  if (specific) return src.port() == requested_.Port && ip == host;
  return ip == peer_ip_;
}

void udpAssociation::bindClient(const udp::endpoint& src) {
  std::lock_guard l(mu_);
  if (!client_) client_ = src;
}

std::optional<udp::endpoint> udpAssociation::clientAddress() const {
  std::lock_guard l(mu_);
  return client_;
}

asio::awaitable<Result<std::shared_ptr<datagram::Session>>> udpAssociation::ensureSession() {
  {
    std::lock_guard l(mu_);
    if (session_) co_return session_;
  }
  Result<std::shared_ptr<datagram::Session>> opened = co_await rt_.udpDialer()->OpenDatagram(ctx_);
  if (!opened) co_return opened;
  std::shared_ptr<datagram::Session> use;
  bool start = false;
  {
    std::lock_guard l(mu_);
    if (session_) {
      use = session_;
    } else if (!ctx_.Done()) {
      session_ = *opened;
      use = *opened;
      start = true;
    }
  }
  if (!use) {
    (void)(*opened)->Close();
    co_return Fail(ctx_.Err());
  }
  if (use != *opened) (void)(*opened)->Close();
  if (start) {
    auto self = shared_from_this();
    // Counted in the runtime's tasks, so that the runtime's Close leaves no receive task behind.
    // A session that receives on an executor of its own gets its loop run there: each datagram
    // then reaches the client without a hand-off between threads.
    std::optional<asio::any_io_executor> ex;
    if (auto* p = dynamic_cast<datagram::RecvExecutorProvider*>(use.get())) ex = p->RecvExecutor();
    auto loop = [self, use](const Context&) { return self->recvLoop(use); };
    (void)(ex ? rt_.SpawnTaskOn(*ex, std::move(loop)) : rt_.SpawnTask(std::move(loop)));
  }
  co_return use;
}

asio::awaitable<Status> udpAssociation::send(protocol::TargetAddr target,
                                             std::span<const uint8_t> payload) {
  Result<std::shared_ptr<datagram::Session>> s = co_await ensureSession();
  if (!s) co_return Fail(s.error());
  Status st = co_await (*s)->Send(ctx_, target, payload);
  if (st) co_return st;
  Error first = st.error();
  resetSession(*s);
  Result<std::shared_ptr<datagram::Session>> again = co_await ensureSession();
  if (!again) {
    std::vector<Error> both{first, again.error()};
    co_return Fail(errors::Join(std::move(both)));
  }
  Status st2 = co_await (*again)->Send(ctx_, target, payload);
  if (!st2) resetSession(*again);
  co_return st2;
}

void udpAssociation::resetSession(const std::shared_ptr<datagram::Session>& s) {
  {
    std::lock_guard l(mu_);
    if (session_ != s) return;
    session_.reset();
  }
  (void)s->Close();
}

void udpAssociation::Close() {
  cancel_();
  std::shared_ptr<datagram::Session> s;
  {
    std::lock_guard l(mu_);
    s = std::move(session_);
    session_.reset();
  }
  if (s) (void)s->Close();
}

asio::awaitable<void> udpAssociation::recvLoop(std::shared_ptr<datagram::Session> s) {
  for (;;) {
    Result<datagram::Datagram> d = co_await s->Recv(ctx_);
    if (!d) {
      Error e = d.error();
      if (!ctx_.Done() && !errors::Is(e, ErrClosedConnection) && !socketerr::Timeout(e)) {
        rt_.log("WARN", Sprintf("udp relay session ended: %v", e));
      }
      resetSession(s);
      co_return;
    }
    std::optional<udp::endpoint> client = clientAddress();
    if (!client) continue;
    // The answer is framed in a pooled buffer and the payload's goes back: nothing is allocated.
    bytepool::Buffer out =
        bytepool::DatagramPool().Acquire(int64_t(SOCKS5UDPPacketRoom(d->payload.size())));
    Result<size_t> pkt = putSOCKS5UDPPacket(out.span(), d->from, d->payload);
    d->payload.Release();
    if (!pkt) {
      rt_.log("WARN", Sprintf("build socks5 udp packet failed: %v", pkt.error()));
      continue;
    }
    Result<size_t> w = co_await rt_.sendUDPReply(out.span().first(*pkt), *client);
    if (!w) {
      if (!ctx_.Done()) {
        rt_.log("WARN", Sprintf("write local udp reply failed: %v", w.error()));
      }
      resetSession(s);
      co_return;
    }
  }
}

void RuntimeImpl::addAssociation(std::shared_ptr<udpAssociation> a) {
  std::lock_guard l(assoc_mu_);
  associations_.insert(std::move(a));
}

void RuntimeImpl::removeAssociation(const std::shared_ptr<udpAssociation>& a) {
  size_t n;
  {
    std::lock_guard l(assoc_mu_);
    n = associations_.erase(a);
  }
  if (n) a->Close();
}

void RuntimeImpl::closeAssociations() {
  std::set<std::shared_ptr<udpAssociation>> all;
  {
    std::lock_guard l(assoc_mu_);
    all.swap(associations_);
  }
  for (const auto& a : all) a->Close();
}

std::shared_ptr<udpAssociation> RuntimeImpl::findAssociation(const udp::endpoint& src) {
  // Only the relay loop looks associations up: its snapshot keeps its room from datagram to
  // datagram, and lets go of the associations before it returns.
  std::vector<std::shared_ptr<udpAssociation>>& snap = udp_snapshot_;
  {
    std::lock_guard l(assoc_mu_);
    snap.assign(associations_.begin(), associations_.end());
  }
  struct Clear {
    std::vector<std::shared_ptr<udpAssociation>>& v;
    ~Clear() { v.clear(); }
  } clear{snap};
  std::shared_ptr<udpAssociation> learnable;
  int learners = 0;
  for (const auto& a : snap) {
    if (a->matchesClient(src)) return a;
    if (a->canLearnClient(src)) {
      learnable = a;
      ++learners;
    }
  }
  if (learners > 1) {
    log("WARN", Sprintf("drop udp packet with ambiguous association source=%s", EndpointText(src)));
    return nullptr;
  }
  return learnable;
}

asio::awaitable<Result<size_t>> RuntimeImpl::sendUDPReply(std::span<const uint8_t> pkt,
                                                          const udp::endpoint& client) {
  // Straight from the caller's thread: the descriptor stays open while any task runs
  // (CloseSockets comes after them), and a datagram socket takes or refuses a send at once.
  ssize_t n = ::sendto(udp_->native_handle(), pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       client.data(), static_cast<socklen_t>(client.size()));
  if (n >= 0) co_return static_cast<size_t>(n);
  const int e = errno;
  if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
    co_return Fail(
        ErrorFromAsio(boost::system::error_code(e, boost::system::system_category()), ctx_));
  }
  // A full send buffer: the wait for room runs on the relay socket's strand, which owns its
  // asynchronous operations.
  co_return co_await asio::co_spawn(
      udp_->get_executor(),
      [this, pkt, client]() -> asio::awaitable<Result<size_t>> {
        co_return co_await Bind(ctx_,
                                udp_->async_send_to(asio::buffer(pkt), client, asio::deferred));
      },
      asio::use_awaitable);
}

asio::awaitable<void> RuntimeImpl::serveUDP() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint src;
    Result<size_t> n = co_await udp_recv_binder_.Await(
        ctx_, udp_->async_receive_from(asio::buffer(buf), src, asio::deferred));
    if (!n) {
      if (ctx_.Done()) co_return;
      log("WARN", Sprintf("read local udp relay failed: %v", n.error()));
      continue;
    }
    std::span<const uint8_t> dgram(buf.data(), *n);
    std::shared_ptr<udpAssociation> a = findAssociation(src);
    if (!a) {
      log("WARN",
          Sprintf("drop udp packet without active association source=%s", EndpointText(src)));
      continue;
    }
    Result<SOCKS5UDPView> pkt = parseSOCKS5UDPView(dgram);
    if (!pkt) {
      log("WARN", Sprintf("parse socks5 udp packet failed: %v", pkt.error()));
      continue;
    }
    a->bindClient(src);
    // The payload stays in buf, which the next receive only reuses after the send.
    Status st = co_await a->send(std::move(pkt->target), pkt->payload);
    if (!st) log("WARN", Sprintf("forward udp packet failed: %v", st.error()));
  }
}

asio::awaitable<Error> RuntimeImpl::handleUDPAssociate(Context ctx,
                                                       std::shared_ptr<stream::TCPConn> conn,
                                                       std::shared_ptr<BufferedReader> reader,
                                                       protocol::TargetAddr requested) {
  if (!udp_ || !udp_dialer_) {
    std::vector<uint8_t> reply = SOCKS5Reply(kRepCommandNotSupported, std::nullopt);
    (void)co_await conn->Write(ctx, reply);
    co_return Error::New("udp associate is not available");
  }
  std::string peer_ip;
  if (conn->RemoteEndpoint()) peer_ip = Unmap(conn->RemoteEndpoint()->address()).to_string();
  auto [actx, acancel] = Context::WithCancel(ctx_);
  auto a = std::make_shared<udpAssociation>(*this, actx, acancel, peer_ip, std::move(requested));
  addAssociation(a);
  std::optional<BoundAddr> bound;
  if (udp_bound_) bound = BoundAddr{udp_bound_->address(), udp_bound_->port()};
  std::vector<uint8_t> reply = SOCKS5Reply(kRepSuccess, bound);
  Result<size_t> w = co_await conn->Write(ctx, reply);
  if (!w) {
    removeAssociation(a);
    co_return w.error();
  }
  std::vector<uint8_t> sink(4096);
  Error end;
  for (;;) {
    Result<size_t> n = co_await reader->Read(ctx, sink);
    if (!n) {
      end = n.error();
      break;
    }
  }
  removeAssociation(a);
  if (errors::Is(end, ErrEOF) || errors::Is(end, ErrClosedConnection)) co_return Error{};
  co_return end;
}

}  // namespace velto::proxy
