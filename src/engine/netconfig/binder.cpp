/*
 * Pins a socket to the interface of its family's primary route before it is used. A hook works out
 * the family from the network name or the address, copies the stored routes, picks that family's
 * route and passes it with the descriptor to the injected bind function, by default a setsockopt
 * call. When no family or route is found, the dial and listen hooks let the socket pass unpinned,
 * while the probe hook fails it.
 */
#include "engine/netconfig/binder.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/format.h"
#include "base/unicode.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace velto::netconfig {

namespace {

class primaryBinder final : public Binder {
 public:
  explicit primaryBinder(socketBindFunc bind) : bind_(std::move(bind)) {}

  Status ControlDial(std::string_view network, std::string_view address, int fd) override {
    return control(network, address, fd, false);
  }
  Status ControlListen(std::string_view network, std::string_view address, int fd) override {
    return control(network, address, fd, false);
  }
  Primary Snapshot() override {
    std::shared_lock lk(mu_);
    return primary_;
  }
  void Update(const Primary& primary) override {
    std::unique_lock lk(mu_);
    primary_ = primary;
  }

  // strict only decides what finding no family or no route means: an error, or success with the
  // socket untouched. The descriptor is checked after both, so a lenient call with fd -1 succeeds
  // without a route and fails with one.
  Status control(std::string_view network, std::string_view address, int fd, bool strict) {
    std::optional<AddressFamily> family = socketAddressFamily(network, address);
    if (!family) {
      if (strict) return Fail(Error::New("scoped probe requires a numeric socket family"));
      return {};
    }
    // The lock is released once the copy is made, so a slow bind does not hold up Update. route
    // may point into p, which therefore has to outlive the bind.
    const Primary p = Snapshot();
    const std::optional<DefaultRoute>& route = p.RouteForFamily(*family);
    if (!routeReadyForSocketBind(route)) {
      if (strict) return Fail(Error::New("scoped probe has no bindable primary route"));
      return {};
    }
    if (fd < 0) return Fail(Error::New("raw socket connection is required"));
    return bind_(network, address, *route, fd);
  }

 private:
  std::shared_mutex mu_;
  Primary primary_;
  const socketBindFunc bind_;
};

}  // namespace

std::shared_ptr<Binder> NewBinder() { return newBinder(bindSocketToPrimaryRoute); }
std::shared_ptr<Binder> newBinder(socketBindFunc bind) {
  return std::make_shared<primaryBinder>(std::move(bind));
}

socketopt::SocketControlFunc DialControlOf(std::shared_ptr<Binder> binder) {
  return [binder](std::string_view network, std::string_view address, int fd) {
    return binder->ControlDial(network, address, fd);
  };
}

socketopt::SocketControlFunc ListenControlOf(std::shared_ptr<Binder> binder) {
  return [binder](std::string_view network, std::string_view address, int fd) {
    return binder->ControlListen(network, address, fd);
  };
}

socketopt::SocketControlFunc BoundDialControl(std::shared_ptr<Binder> binder) {
  // Strict mode is not part of the Binder interface, so the concrete type is needed; a null binder
  // fails the cast too.
  auto own = std::dynamic_pointer_cast<primaryBinder>(binder);
  if (!own) {
    return [](std::string_view, std::string_view, int) -> Status {
      return Fail(Error::New("scoped probe binder is unavailable"));
    };
  }
  return [own](std::string_view network, std::string_view address, int fd) {
    return own->control(network, address, fd, true);
  };
}

Status BindSocketToInterface(int fd, uint32_t index, bool /*ipv6*/) {
  // Index 0 would clear the socket's binding and report success, leaving it unpinned.
  if (index == 0) return Fail(Error::New("interface index is required"));
  // One option for both families on this platform.
  const int value = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof(value)) != 0) {
    Error e = Error::FromCode(std::error_code(errno, std::generic_category()));
    return Fail(errors::Errorf("bind socket to interface index %d: %w", index, e));
  }
  return {};
}

Status bindSocketToPrimaryRoute(std::string_view, std::string_view, const DefaultRoute& route,
                                int fd) {
  // Checked while still signed: -1 cast to uint32_t becomes 4294967295 and would pass the zero
  // check.
  if (route.IfIndex <= 0) return Fail(Error::New("primary route interface index is required"));
  if (Status st =
          BindSocketToInterface(fd, static_cast<uint32_t>(route.IfIndex), route.Family == 6);
      !st) {
    return Fail(errors::Errorf("bind socket to primary route: %w", st.error()));
  }
  return {};
}

std::optional<netaddr::IPText> socketAddressAddr(std::string_view address) {
  if (Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(address)) {
    if (auto ip = netaddr::ParseIP(hp->first, true)) return ip;
  }
  return netaddr::ParseIP(address, true);
}

std::optional<AddressFamily> socketAddressFamily(std::string_view network,
                                                 std::string_view address) {
  const std::string n = unicode::ToLower(network);
  if (n == "tcp4" || n == "udp4" || n.starts_with("ip4:")) return 4;
  if (n == "tcp6" || n == "udp6" || n.starts_with("ip6:")) return 6;
  std::optional<netaddr::IPText> ip = socketAddressAddr(address);
  if (!ip) return std::nullopt;
  return ip->v6 ? 6 : 4;
}

bool routeReadyForSocketBind(const std::optional<DefaultRoute>& route) {
  return route && route->IfIndex > 0;
}

// Most significant byte first: index 258 gives {0, 0, 1, 2}.
std::array<uint8_t, 4> windowsIPv4UnicastIFValue(uint32_t index) {
  return {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
          static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
}

// Least significant byte first: index 258 gives {2, 1, 0, 0}.
std::array<uint8_t, 4> windowsIPv6UnicastIFValue(uint32_t index) {
  return {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
}

}  // namespace velto::netconfig
