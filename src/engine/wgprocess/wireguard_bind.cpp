// The bind of the WireGuard process: the standard bind pinned to the primary interface, and the
// wrapper that turns failed sends into endpoint events.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <initializer_list>

#include "engine/packetnet/logging.h"
#include "engine/wgprocess/wgprocess.h"
#include "netaddr/text.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::wgprocess {
namespace {

using packet::WireGuardEndpointFailure;

struct codeSet {
  std::initializer_list<int> posix;
  std::initializer_list<int> windows;
};

// Whether err, or an error it wraps, carries one of the codes.
bool carries(const Error& err, const codeSet& set) {
  return errors::detail::Walk(err, &set, [](const Error& e, const void* p) {
    const codeSet& s = *static_cast<const codeSet*>(p);
    const std::any* payload = e.Payload();
    const std::error_code* code = payload ? std::any_cast<std::error_code>(payload) : nullptr;
    if (code == nullptr) return false;
    const std::error_category& cat = code->category();
    const std::initializer_list<int>* list = nullptr;
    if (&cat == &socketerr::WindowsCategory()) {
      list = &s.windows;
    } else if (cat == std::generic_category() || cat == std::system_category()) {
      list = &s.posix;
    }
    if (list == nullptr) return false;
    for (int v : *list) {
      if (code->value() == v) return true;
    }
    return false;
  });
}

// The local address of a socket as "ip:port" (what the binder reads the family from).
std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return netaddr::JoinHostPort(buf, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return netaddr::JoinHostPort(buf, ntohs(a->sin_port));
}

// The standard bind whose sockets are pinned to the primary interface as soon as they are open,
// so that the tunnel's own routes never capture the engine's datagrams.
class primaryBoundBind final : public wireguard::Bind {
 public:
  primaryBoundBind(std::unique_ptr<wireguard::Bind> inner, std::shared_ptr<netconfig::Binder> b)
      : inner_(std::move(inner)), binder_(std::move(b)) {}

  Result<Opened> Open(uint16_t port) override {
    Result<Opened> opened = inner_->Open(port);
    if (!opened) return opened;
    for (bool v6 : {false, true}) {
      const int fd = inner_->SocketFd(v6);
      if (fd < 0) continue;
      if (Status st = binder_->ControlListen(v6 ? "udp6" : "udp4", localAddress(fd), fd); !st) {
        (void)inner_->Close();
        return Fail(errors::Errorf("bind wireguard socket to primary route: %w", st.error()));
      }
    }
    return opened;
  }
  Status Close() override { return inner_->Close(); }
  Status SetMark(uint32_t) override { return {}; }
  Status Send(std::span<const std::span<const uint8_t>> bufs,
              const wireguard::Endpoint& ep) override {
    return inner_->Send(bufs, ep);
  }
  Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() override { return inner_->BatchSize(); }
  int SocketFd(bool ipv6) override { return inner_->SocketFd(ipv6); }
  void SetSendErrorHandler(SendErrorHandler handler) override {
    inner_->SetSendErrorHandler(std::move(handler));
  }

 private:
  std::unique_ptr<wireguard::Bind> inner_;
  std::shared_ptr<netconfig::Binder> binder_;
};

class wireGuardFailureBind final : public wireguard::Bind {
 public:
  wireGuardFailureBind(std::unique_ptr<wireguard::Bind> inner,
                       std::shared_ptr<netconfig::Binder> binder,
                       std::shared_ptr<EndpointEventQueue> events,
                       std::shared_ptr<std::atomic<uint64_t>> revision)
      : inner_(std::move(inner)),
        binder_(std::move(binder)),
        events_(std::move(events)),
        revision_(std::move(revision)) {
    // A refusal that the receive side reads first (off the error queue) is the same failure as
    // one a later send would have returned.
    inner_->SetSendErrorHandler(
        [this](const Error& err, const wireguard::Endpoint& ep) { report(err, ep); });
  }

  Result<Opened> Open(uint16_t port) override { return inner_->Open(port); }
  Status Close() override { return inner_->Close(); }
  Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() override { return inner_->BatchSize(); }
  int SocketFd(bool ipv6) override { return inner_->SocketFd(ipv6); }

  Status Send(std::span<const std::span<const uint8_t>> bufs,
              const wireguard::Endpoint& ep) override {
    Status st = inner_->Send(bufs, ep);
    if (!st) report(st.error(), ep);
    return st;
  }

 private:
  void report(const Error& err, const wireguard::Endpoint& ep) {
    if (!ep.Valid()) return;
    const std::string text = ep.String();
    const std::string host = netaddr::SplitHostPort(text).value_or(std::pair{text, ""}).first;
    const WireGuardEndpointFailure failure = classifyWireGuardSendError(err, host, binder_.get());
    if (failure != WireGuardEndpointFailure{0}) {
      events_->Offer({.FailedEndpoint = text, .Revision = revision_->load(), .Failure = failure});
    }
  }

  std::unique_ptr<wireguard::Bind> inner_;
  std::shared_ptr<netconfig::Binder> binder_;
  std::shared_ptr<EndpointEventQueue> events_;
  std::shared_ptr<std::atomic<uint64_t>> revision_;
};

}  // namespace

bool wireGuardFamilyUnavailable(netconfig::Binder* binder, std::string_view address) {
  if (binder == nullptr) return false;
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(address, true);
  if (!ip) return false;
  const netmon::Primary primary = binder->Snapshot();
  if (primary.IsZero()) return false;
  const bool v4 = !ip->v6 || ip->Mapped();
  return v4 ? !primary.IPv4.has_value() : !primary.IPv6.has_value();
}

WireGuardEndpointFailure classifyWireGuardSendError(const Error& err, std::string_view destination,
                                                    netconfig::Binder* binder) {
  if (!err) return WireGuardEndpointFailure{0};
  if (carries(err, {{EAFNOSUPPORT}, {}})) return WireGuardEndpointFailure::Family;
  if (carries(err, {{ECONNREFUSED}, {10061, 1225}})) return WireGuardEndpointFailure::Peer;
  if (carries(err, {{ECONNRESET, EPIPE}, {10054, 10053, 10052}})) {
    return WireGuardEndpointFailure::Peer;
  }
  if (carries(err, {{ENETUNREACH, EHOSTUNREACH, EADDRNOTAVAIL, ENOTCONN},
                    {10051, 10065, 10049, 10057, 1231, 1232}}) &&
      wireGuardFamilyUnavailable(binder, destination)) {
    return WireGuardEndpointFailure::Family;
  }
  return WireGuardEndpointFailure{0};
}

std::unique_ptr<wireguard::Bind> newWireGuardBindPlatform(
    std::shared_ptr<netconfig::Binder> binder, std::unique_ptr<wireguard::Bind> standard) {
  if (binder) return std::make_unique<primaryBoundBind>(std::move(standard), std::move(binder));
  packetnet::networkConfigWarnf(
      "wireguard bind runs without primary-interface binding: no primary binder is available");
  return standard;
}

std::unique_ptr<wireguard::Bind> newWireGuardFailureBind(
    std::unique_ptr<wireguard::Bind> inner, std::shared_ptr<netconfig::Binder> binder,
    std::shared_ptr<EndpointEventQueue> events, std::shared_ptr<std::atomic<uint64_t>> revision) {
  return std::make_unique<wireGuardFailureBind>(std::move(inner), std::move(binder),
                                                std::move(events), std::move(revision));
}

bool EndpointEventQueue::Offer(const packet::WireGuardEndpointEvent& ev) {
  std::function<void(const packet::WireGuardEndpointEvent&)> fn;
  {
    std::lock_guard lk(mu_);
    if (waiting_) return false;
    if (!fn_) {
      waiting_ = ev;
      return true;
    }
    fn = fn_;
  }
  fn(ev);
  return true;
}

std::function<void()> EndpointEventQueue::Subscribe(
    std::function<void(const packet::WireGuardEndpointEvent&)> fn) {
  std::optional<packet::WireGuardEndpointEvent> first;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    fn_ = fn;
    id = ++subscription_;
    first.swap(waiting_);
  }
  if (first) fn(*first);
  return [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      if (self->subscription_ == id) self->fn_ = nullptr;
    }
  };
}

}  // namespace velto::wgprocess
