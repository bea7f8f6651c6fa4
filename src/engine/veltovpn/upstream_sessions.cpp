#include "engine/veltovpn/upstream_sessions.h"

#include <atomic>
#include <utility>

namespace velto::veltovpn {

upstreamFlowLease::upstreamFlowLease(std::function<void()> release)
    : release_(std::move(release)) {}

bool upstreamFlowLease::begin() {
  std::lock_guard l(mu_);
  if (stopped_) return false;
  active_++;
  return true;
}

void upstreamFlowLease::end() {
  bool release = false;
  {
    std::lock_guard l(mu_);
    active_--;
    release = active_ == 0 && stopped_;
  }
  if (release) releaseOnce();
}

void upstreamFlowLease::stop() {
  bool release = false;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    release = active_ == 0;
  }
  if (release) releaseOnce();
}

void upstreamFlowLease::releaseOnce() {
  std::call_once(released_, [this] {
    if (release_) release_();
  });
}

std::function<void()> entryRelease(std::shared_ptr<veltoVPNUpstream> pool,
                                   std::shared_ptr<veltoVPNUpstreamEntry> entry) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [pool = std::move(pool), entry = std::move(entry), once] {
    if (!once->exchange(true)) entry->release();
  };
}

veltoVPNUpstreamStream::veltoVPNUpstreamStream(std::shared_ptr<stream::Session> inner,
                                               std::function<void()> release)
    : inner_(std::move(inner)), lease_(std::move(release)) {}

boost::asio::awaitable<Status> veltoVPNUpstreamStream::Run(Context ctx,
                                                           std::shared_ptr<stream::Conn> conn) {
  if (!lease_.begin()) co_return Fail(ErrClosedConnection);
  Status st = co_await inner_->Run(std::move(ctx), std::move(conn));
  // The run is the stream's use: its end gives the entry back even if nobody closes it.
  lease_.stop();
  lease_.end();
  co_return st;
}

Status veltoVPNUpstreamStream::Close() {
  Status st = inner_->Close();
  lease_.stop();
  return st;
}

bool veltoVPNUpstreamStream::Reused() const {
  auto* r = dynamic_cast<const stream::ReuseReporter*>(inner_.get());
  return r && r->Reused();
}

veltoVPNUpstreamDatagram::veltoVPNUpstreamDatagram(std::shared_ptr<datagram::Session> inner,
                                                   std::shared_ptr<veltoVPNUpstream> pool,
                                                   std::shared_ptr<veltoVPNUpstreamEntry> entry)
    : inner_(std::move(inner)),
      pool_(pool),
      entry_(entry),
      lease_(entryRelease(std::move(pool), std::move(entry))) {}

boost::asio::awaitable<Status> veltoVPNUpstreamDatagram::Send(Context ctx,
                                                              protocol::TargetAddr target,
                                                              std::span<const uint8_t> payload) {
  if (!lease_.begin()) co_return Fail(ErrClosedConnection);
  Status st = co_await inner_->Send(std::move(ctx), std::move(target), payload);
  lease_.end();
  co_return st;
}

boost::asio::awaitable<Result<datagram::Datagram>> veltoVPNUpstreamDatagram::Recv(Context ctx) {
  if (!lease_.begin()) co_return Fail(ErrClosedConnection);
  Result<datagram::Datagram> got = co_await inner_->Recv(std::move(ctx));
  lease_.end();
  co_return got;
}

Status veltoVPNUpstreamDatagram::Close() {
  Status st = inner_->Close();
  lease_.stop();
  return st;
}

bool veltoVPNUpstreamDatagram::SessionClosed() const { return pool_->entryClosing(*entry_); }

std::optional<boost::asio::any_io_executor> veltoVPNUpstreamDatagram::RecvExecutor() const {
  auto* p = dynamic_cast<const datagram::RecvExecutorProvider*>(inner_.get());
  if (!p) return std::nullopt;
  return p->RecvExecutor();
}

veltoVPNUpstreamEcho::veltoVPNUpstreamEcho(std::shared_ptr<echo::Session> inner,
                                           std::shared_ptr<veltoVPNUpstream> pool,
                                           std::shared_ptr<veltoVPNUpstreamEntry> entry)
    : inner_(std::move(inner)), pool_(pool), entry_(entry), release_(entryRelease(pool, entry)) {}

boost::asio::awaitable<Status> veltoVPNUpstreamEcho::SendEcho(Context ctx, uint16_t sequence,
                                                              std::span<const uint8_t> payload) {
  if (!pool_->isCurrentOpen(*entry_)) co_return Fail(ErrClosedConnection);
  co_return co_await inner_->SendEcho(std::move(ctx), sequence, payload);
}

boost::asio::awaitable<Result<echo::Echo>> veltoVPNUpstreamEcho::ReceiveEcho(Context ctx) {
  Result<echo::Echo> got = co_await inner_->ReceiveEcho(std::move(ctx));
  // A reply that came through an upstream the pool has left is not delivered: the relay reopens.
  if (got && !pool_->isCurrentOpen(*entry_)) co_return Fail(ErrClosedConnection);
  co_return got;
}

Status veltoVPNUpstreamEcho::Close() {
  Status st = inner_->Close();
  release_();
  return st;
}

}  // namespace velto::veltovpn
