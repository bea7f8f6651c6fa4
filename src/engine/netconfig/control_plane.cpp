/*
 * Turns the pinning of sockets on and off with an atomic flag beside the binder's routes: setState
 * writes both, while the hooks and the address check read the flag first and use the binder only
 * when it is set.
 */
#include "engine/netconfig/control_plane.h"

#include "netaddr/netaddr.h"

namespace velto::netconfig {

controlPlaneBindState ControlPlaneDialerState::setState(bool active,
                                                        const std::optional<DefaultRoute>& ipv4,
                                                        const std::optional<DefaultRoute>& ipv6) {
  controlPlaneBindState before{active_.load(), binder_->Snapshot()};
  if (active) {
    binder_->Update(Primary{ipv4, ipv6});
    active_.store(true);
  } else {
    active_.store(false);
    binder_->Update(Primary{});
  }
  return before;
}

bool ControlPlaneDialerState::SupportsAddr(const boost::asio::ip::address& addr) const {
  boost::asio::ip::address a = netaddr::Unmap(addr);
  if (a.is_unspecified()) return false;
  if (!active_.load()) return true;
  return binder_->Snapshot().SupportsAddr(a);
}

socketopt::SocketControlFunc ControlPlaneDialerState::DialHook() const {
  if (!active_.load()) return nullptr;
  // The hook reads the routes when it runs, so one taken before a switch-off and run after it
  // finds no route and leaves its socket unbound.
  return DialControlOf(binder_);
}

socketopt::SocketControlFunc ControlPlaneDialerState::ListenHook() const {
  if (!active_.load()) return nullptr;
  return ListenControlOf(binder_);
}

controlPlaneBindState setState(ControlPlaneDialerState* dialer, bool active,
                               const std::optional<DefaultRoute>& ipv4,
                               const std::optional<DefaultRoute>& ipv6) {
  if (dialer == nullptr) return {};
  return dialer->setState(active, ipv4, ipv6);
}

}  // namespace velto::netconfig
