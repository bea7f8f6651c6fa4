// The scoped egress runtime: while a plan's routes take the default route, the connections that
// must still leave through the physical network (the tunnel client's connections and clock
// probes, direct packet sockets) are made through this dialer, whose sockets are pinned to the
// interface of the physical primary route of their family.
//
//   auto rt = startScopedEgressRuntime(ctx, "velto0", primary.IPv4, primary.IPv6, clock);
//   veltosocks::NetworkDialer* d = rt->NetworkDialer();   // for the tunnel clients
//   rt->UpdatePrimary(ctx, newPrimary);                  // on a change of the primary routes
//   rt->Close();                                          // on revert; the dialer stays usable
//
// The dialer keeps a binder of its own. DialContext and ListenPacket bind leniently (a socket
// without a bindable route of its family is left unbound and follows the system's routing);
// DialProbe binds strictly (such a socket fails the dial). Sockets already bound keep their
// interface when the primary changes.
//
// Threads: dials, listens and address tests run on many threads at once; UpdatePrimary swaps the
// routes under the binder's lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/netconfig/binder.h"
#include "engine/veltosocks/net.h"

namespace velto::packetnet {

class windowsScopedEgressDialer : public veltosocks::NetworkDialer,
                                  public veltosocks::ProbeNetworkDialer {
 public:
  // mark runs first on every socket (the daemon's own mark, which the kill switch lets through);
  // none: nothing.
  windowsScopedEgressDialer(std::shared_ptr<netconfig::Binder> binder, Clock& clock,
                            socketopt::SocketControlFunc mark = nullptr)
      : binder_(std::move(binder)), clock_(clock), mark_(std::move(mark)) {}

  // A TCP connection with the tunnel client's settings (no delay, keep-alive).
  boost::asio::awaitable<Result<std::shared_ptr<veltosocks::NetConn>>> DialContext(
      Context ctx, boost::asio::any_io_executor ex, std::string network,
      std::string address) override;
  // A TCP connection pinned to the primary interface, or the binder's strict error; no settings.
  boost::asio::awaitable<Result<std::shared_ptr<veltosocks::NetConn>>> DialProbe(
      Context ctx, boost::asio::any_io_executor ex, std::string network,
      std::string address) override;
  // A UDP socket bound to local ("host:port"), pinned leniently.
  Result<boost::asio::ip::udp::socket> ListenPacket(const Context& ctx,
                                                    const boost::asio::any_io_executor& ex,
                                                    std::string network, std::string local);
  // Whether the current primary has a route of the address's family (an IPv4-mapped address is
  // IPv4); false for no (unspecified) address.
  bool SupportsAddr(const boost::asio::ip::address& addr) const;

  const std::shared_ptr<netconfig::Binder>& binder() const { return binder_; }

 private:
  std::shared_ptr<netconfig::Binder> binder_;
  Clock& clock_;
  socketopt::SocketControlFunc mark_;
};

class windowsScopedEgressRuntime {
 public:
  explicit windowsScopedEgressRuntime(std::shared_ptr<windowsScopedEgressDialer> dialer)
      : dialer_(std::move(dialer)) {}
  // Copies the routes into the dialer's binder; an absent family is removed.
  Status UpdatePrimary(const Context& ctx, const netmon::Primary& primary);
  std::shared_ptr<windowsScopedEgressDialer> NetworkDialer() const { return dialer_; }
  // Nothing to release: the dialer keeps working with the last routes.
  Status Close() { return {}; }

 private:
  std::shared_ptr<windowsScopedEgressDialer> dialer_;
};

// A runtime whose dialer has a binder of its own holding copies of the routes, and runs mark
// first on its sockets. The context and the tunnel's name are not used.
Result<std::shared_ptr<windowsScopedEgressRuntime>> startScopedEgressRuntime(
    const Context& ctx, const std::string& tunnel, std::optional<netmon::DefaultRoute> ipv4,
    std::optional<netmon::DefaultRoute> ipv6, Clock& clock,
    socketopt::SocketControlFunc mark = nullptr);

}  // namespace velto::packetnet
