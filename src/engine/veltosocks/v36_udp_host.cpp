// The client's side of its v36 UDP associations: what an association may use of the client, and
// the client's datagram and echo openings over the association.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/veltosocks/v36_association.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

// The client as its v36 UDP associations see it. The client outlives its associations and their
// control loops (Close waits for them), so the host may use it directly; sessions keep it alive
// through keepAlive.
class clientImpl::udpHost final : public v36UDPHost {
 public:
  udpHost(clientImpl& c, std::weak_ptr<clientImpl> weak) : c_(c), weak_(std::move(weak)) {}

  const EndpointConfig& cfg() const override { return c_.config(); }
  Clock& clock() const override { return c_.clock(); }
  asio::any_io_executor executor() const override { return c_.ex_; }
  v36Client* v36() const override { return c_.v36_.get(); }
  traffic::Counter& traffic() const override { return c_.counters().traffic; }
  bool spawn(std::function<asio::awaitable<void>(Context)> fn) const override {
    return c_.workers_->Spawn(asio::make_strand(c_.ex_), std::move(fn));
  }
  std::shared_ptr<void> keepAlive() const override { return weak_.lock(); }

  udpUpstreamPick pick() const override { return c_.udp_.pick(); }
  void withUDPLocked(const std::function<void(const udpUpstreamPick&)>& fn) const override {
    c_.udp_.withCurrentLocked(fn);
  }
  asio::awaitable<Result<std::shared_ptr<UDPConn>>> dialCandidate(Context ctx,
                                                                  std::string host) const override {
    return c_.dialUDPCandidate(std::move(ctx), std::move(host));
  }
  void socketFailed(const udpUpstreamPick& p, const Error& err) const override {
    c_.udpSocketFailed(p, err);
  }
  void replied(const udpUpstreamPick& p) const override { c_.udpReplied(p); }
  void closedWithoutReply(const udpUpstreamPick& p) const override { c_.udpClosedWithoutReply(p); }
  void received(const udpUpstreamPick& p) const override { c_.udp_.received(p); }
  bool retired(const udpUpstreamPick& p) const override { return c_.udp_.retired(p); }
  bool probesOverUDP() const override { return c_.udpProbesOverUDP(); }
  void watchSilence(const udpUpstreamPick& p,
                    const std::shared_ptr<udpSilenceWatch>& w) const override {
    c_.watchUDPSilence(p, w);
  }

 private:
  clientImpl& c_;
  std::weak_ptr<clientImpl> weak_;
};

std::shared_ptr<const v36UDPHost> clientImpl::v36UDPHostFor() {
  return std::make_shared<udpHost>(*this, weak_from_this());
}

// Openings wait on timers and contexts, which must be done on a strand: each runs on its own.
asio::awaitable<Result<std::shared_ptr<datagram::Session>>> clientImpl::openV36Datagram(
    Context ctx) {
  co_return co_await asio::co_spawn(asio::make_strand(ex_),
                                    veltosocks::openV36Datagram(v36UDPHostFor(), std::move(ctx)),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<echo::Session>>> clientImpl::OpenEcho(Context ctx,
                                                                             echo::IPAddr target) {
  Result<std::shared_ptr<Opening>> op = beginOpening(ctx);
  if (!op) co_return Fail(op.error());
  Result<std::shared_ptr<echo::Session>> s = Fail(datagram::ErrSessionUnavailable);
  if (v36_) {
    s = co_await asio::co_spawn(
        asio::make_strand(ex_),
        openV36Echo(v36UDPHostFor(), openingContext(**op), std::move(target)), asio::use_awaitable);
  }
  if (Error err = finish(**op)) {
    if (s) (void)(*s)->Close();
    co_return Fail(err);
  }
  co_return s;
}

}  // namespace velto::veltosocks
