// The client's side of its v36 UDP associations: what an association may use of the client, and
// the client's datagram and echo openings over the association.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/veltosocks/v36_association.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

std::shared_ptr<const v36UDPHost> Client::v36UDPHostFor() {
  auto h = std::make_shared<v36UDPHost>();
  h->cfg = cfg_;
  h->clock = clock_;
  h->ex = ex_;
  h->v36 = v36_.get();
  h->traffic = &traffic_;
  std::weak_ptr<Client> weak = weak_from_this();
  // The client outlives its associations and their control loops (Close waits for them), so the
  // hooks below may use it directly; sessions keep it alive through keepAlive.
  Client* c = this;
  h->spawn = [c](std::function<asio::awaitable<void>(Context)> fn) {
    return c->workers_->Spawn(asio::make_strand(c->ex_), std::move(fn));
  };
  h->keepAlive = [weak] { return std::shared_ptr<void>(weak.lock()); };
  h->pick = [c] { return c->udp_.pick(); };
  h->withUDPLocked = [c](const std::function<void(const udpUpstreamPick&)>& fn) {
    c->udp_.withCurrentLocked(fn);
  };
  h->dialCandidate = [c](Context ctx, std::string host) {
    return c->dialUDPCandidate(std::move(ctx), std::move(host));
  };
  h->socketFailed = [c](const udpUpstreamPick& p, const Error& err) { c->udpSocketFailed(p, err); };
  h->replied = [c](const udpUpstreamPick& p) { c->udpReplied(p); };
  h->closedWithoutReply = [c](const udpUpstreamPick& p) { c->udpClosedWithoutReply(p); };
  h->received = [c](const udpUpstreamPick& p) { c->udp_.received(p); };
  h->retired = [c](const udpUpstreamPick& p) { return c->udp_.retired(p); };
  h->probesOverUDP = [c] { return c->udpProbesOverUDP(); };
  h->watchSilence = [c](const udpUpstreamPick& p, const std::shared_ptr<udpSilenceWatch>& w) {
    c->watchUDPSilence(p, w);
  };
  return h;
}

// Openings wait on timers and contexts, which must be done on a strand: each runs on its own.
asio::awaitable<Result<std::shared_ptr<datagram::Session>>> Client::openV36Datagram(Context ctx) {
  co_return co_await asio::co_spawn(asio::make_strand(ex_),
                                    veltosocks::openV36Datagram(v36UDPHostFor(), std::move(ctx)),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<echo::Session>>> Client::OpenEcho(Context ctx,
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
