// The control-plane dialer's state: one object for the daemon's whole life, made at its start
// and handed down (to the backend client's dialer, later to whoever applies tunnel routes).
// Inactive while no tunnel routes are applied: sockets follow the routing table. Active while
// they are: every socket is pinned to the physical primary route of its family, and only the
// families that route has are usable.
//
// Threads: any thread may dial, listen or ask at any time; setState is two steps in an order
// that never lets a socket see "active" without the routes the switch brought.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>

#include "engine/netconfig/binder.h"

namespace velto::netconfig {

// The dialer's state as setState reports it: whoever switches it keeps the one it replaced and
// restores it when its own operation fails.
struct controlPlaneBindState {
  bool active = false;
  Primary primary;
  friend bool operator==(const controlPlaneBindState&, const controlPlaneBindState&) = default;
};

class ControlPlaneDialerState {
 public:
  ControlPlaneDialerState() : binder_(NewBinder()) {}
  explicit ControlPlaneDialerState(std::shared_ptr<Binder> binder) : binder_(std::move(binder)) {}

  // Switches the dialer and returns the state it had. On: the binder gets the routes first,
  // then the flag is set. Off: the flag is cleared first, then the binder emptied (the routes
  // given are ignored).
  controlPlaneBindState setState(bool active, const std::optional<DefaultRoute>& ipv4,
                                 const std::optional<DefaultRoute>& ipv6);
  bool Active() const { return active_.load(); }
  // An IPv4-mapped address counts as IPv4; the unspecified address never. Inactive: every
  // other address; active: the families the physical primary has.
  bool SupportsAddr(const boost::asio::ip::address& addr) const;
  // The hooks a dial or a listen that starts now runs on its socket: the binder's while
  // active, none (empty) otherwise. The flag is read once, here.
  socketopt::SocketControlFunc DialHook() const;
  socketopt::SocketControlFunc ListenHook() const;
  const std::shared_ptr<Binder>& binder() const { return binder_; }

 private:
  std::atomic<bool> active_{false};
  const std::shared_ptr<Binder> binder_;
};

// setState of an absent dialer: nothing, an inactive state without routes.
controlPlaneBindState setState(ControlPlaneDialerState* dialer, bool active,
                               const std::optional<DefaultRoute>& ipv4,
                               const std::optional<DefaultRoute>& ipv6);

}  // namespace velto::netconfig
