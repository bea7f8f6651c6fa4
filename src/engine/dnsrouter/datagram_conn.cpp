#include "engine/dnsrouter/datagram_conn.h"

#include <cstring>

#include "engine/dnsrouter/errors.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::dnsrouter {

dnsDatagramConn::dnsDatagramConn(std::shared_ptr<datagram::Session> session, Endpoint endpoint,
                                 protocol::TargetAddr target)
    : session_(std::move(session)), endpoint_(std::move(endpoint)), target_(std::move(target)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

dnsDatagramConn::~dnsDatagramConn() { (void)Close(); }

boost::asio::awaitable<Result<std::pair<size_t, SocketAddr>>> dnsDatagramConn::ReadFrom(
    std::span<uint8_t> buf) {
  while (true) {
    Result<datagram::Datagram> d = co_await session_->Recv(ctx_);
    if (!d) {
      if (ctx_.Done() || errors::Is(d.error(), datagram::ErrSessionUnavailable)) {
        co_return Fail(NewDNSDatagramError(d.error()));
      }
      if (socketerr::Timeout(d.error())) continue;
      co_return Fail(NewDNSDatagramError(d.error()));
    }
    if (!(d->from == target_)) continue;
    if (d->payload.size() > buf.size()) co_return Fail(ErrShortBuffer);
    if (!d->payload.empty()) std::memcpy(buf.data(), d->payload.data(), d->payload.size());
    co_return std::pair<size_t, SocketAddr>{d->payload.size(), SocketAddr::UDP(endpoint_)};
  }
}

boost::asio::awaitable<Result<size_t>> dnsDatagramConn::WriteTo(std::span<const uint8_t> bytes,
                                                                SocketAddr to) {
  co_return co_await WriteToContext(ctx_, bytes, std::move(to));
}

boost::asio::awaitable<Result<size_t>> dnsDatagramConn::WriteToContext(
    Context ctx, std::span<const uint8_t> bytes, SocketAddr to) {
  auto [ep, ok] = dnsRouterAddrPortFromAddr(to);
  if (!ok || !(ep == endpoint_)) co_return Fail(NewDNSDatagramError(ErrClosedConnection));
  if (ctx_.Done()) co_return Fail(ErrClosedConnection);
  if (Status st = co_await session_->Send(ctx, target_, bytes); !st) {
    co_return Fail(NewDNSDatagramError(st.error()));
  }
  co_return bytes.size();
}

Status dnsDatagramConn::Close() {
  std::call_once(once_, [this] {
    cancel_();
    if (Status st = session_->Close(); !st) err_ = st.error();
  });
  if (err_) return Fail(err_);
  return {};
}

std::optional<boost::asio::any_io_executor> dnsDatagramConn::RecvExecutor() const {
  if (auto* p = dynamic_cast<const datagram::RecvExecutorProvider*>(session_.get())) {
    return p->RecvExecutor();
  }
  return std::nullopt;
}

SocketAddr dnsDatagramConn::LocalAddr() const {
  return SocketAddr::FromUDP({boost::asio::ip::address_v4::any(), 0});
}

boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> openDNSDatagramConn(
    Context ctx, std::shared_ptr<CandidateDialer> dialer, int candidate, Endpoint endpoint,
    protocol::TargetAddr target) {
  auto s = co_await dialer->OpenDatagramForCandidate(ctx, candidate);
  if (!s) co_return Fail(NewDNSDatagramError(s.error()));
  if (ctx.Done()) {
    (void)(*s)->Close();
    co_return Fail(Cause(ctx));
  }
  co_return std::make_shared<dnsDatagramConn>(std::move(*s), std::move(endpoint),
                                              std::move(target));
}

}  // namespace velto::dnsrouter
