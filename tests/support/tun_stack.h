// The namespaces of the VPN path tests, shared by the stack's tests and the VPN runtime's: a
// "client" namespace holds the TUN "Velto", the stack (in the test process, its loop on a
// NamespaceLoop thread) and the applications; a veth joins it to an "internet" namespace with the
// servers. The tests' destinations (the internet side's addresses) are routed into "Velto", so an
// application's connection crosses the stack, and a handler's socket bound to the veth
// (BindToInterface, the bypass until the socket binder does it) reaches the real server.
//
//   client  vc 10.99.0.1/24 fd99::1/64   Velto 198.19.0.1/30 fdfe:dcba:9876::ac13:1/126
//   internet vi 10.99.0.2/24 fd99::2/64  (10.99.0.2/32 and fd99::2/128 lead into Velto)
//
//   RecordingHandler handler(loop executor, "vc");
//   auto f = TunStackFixture::Create({.offload = true}, handler);
//   Spawn(f->internet().Wrap({"socat", ...}));
//   f->client().Run({"curl", "http://10.99.0.2:8080/"});
//
// Offload on: a vnet header with checksum and TSO offloads, MTU 1500. Offload off: no header and
// a large MTU (65,520), as a path without offloads has it. Header-only, so that only the tests
// that use it link the stack. The handler's objects live on the fixture's loop: a reference to
// the handler held elsewhere must go before the fixture does.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio_context.h"
#include "base/clock.h"
#include "base/task_group.h"
#include "base/worker_group.h"
#include "engine/tun2socks/stack.h"
#include "stream/splice.h"
#include "support/netns.h"

namespace velto::testing {

// SO_BINDTOIFINDEX to the named interface (of the calling thread's namespace): the socket's
// traffic leaves through it whatever the routes into the TUN say.
inline Status BindToInterface(int fd, const std::string& ifname) {
  int idx = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (idx == 0 || ::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()),
                                "SO_BINDTOIFINDEX " + ifname));
  }
  return {};
}

// A handler that relays each accepted flow to what the application addressed, with a socket
// bound to the bypass interface; or refuses; or holds the requests; or accepts each flow and
// keeps its connection, reading nothing. It logs every FlowID.
class RecordingHandler final : public tun2socks::TransportHandler {
 public:
  enum class Mode { kRelay, kRefuse, kHold, kKeep };
  RecordingHandler(boost::asio::any_io_executor ex, std::string bypass)
      : ex_(std::move(ex)), bypass_(std::move(bypass)) {}
  ~RecordingHandler() override { Stop(); }

  void SetMode(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
  }
  std::vector<packet::FlowID> Flows() {
    std::lock_guard lk(mu_);
    return flows_;
  }
  std::vector<std::shared_ptr<tun2socks::TCPRequest>> TakeHeld() {
    std::lock_guard lk(mu_);
    return std::exchange(held_, {});
  }
  size_t Held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  std::shared_ptr<tun2socks::UDPConn> TakeUDP() {
    std::lock_guard lk(mu_);
    if (udp_.empty()) return nullptr;
    auto c = udp_.front();
    udp_.pop_front();
    return c;
  }
  size_t Relays() { return workers_.Active(); }
  size_t Kept() {
    std::lock_guard lk(mu_);
    return kept_.size();
  }
  void Stop() {
    TakeHeld();
    workers_.Cancel();
    workers_.Wait();
    std::lock_guard lk(mu_);
    kept_.clear();
  }

  void HandleTCP(std::shared_ptr<tun2socks::TCPRequest> req) override {
    Mode m;
    {
      std::lock_guard lk(mu_);
      flows_.push_back(req->FlowID());
      m = mode_;
      if (m == Mode::kHold) {
        held_.push_back(req);
        return;
      }
    }
    if (m == Mode::kRefuse) {
      req->Refuse();
      return;
    }
    workers_.Spawn(ex_, [this, req, m](const Context& ctx) -> boost::asio::awaitable<void> {
      if (m == Mode::kKeep) {
        Result<std::shared_ptr<tun2socks::TCPConn>> conn = co_await req->Accept(ctx);
        std::lock_guard lk(mu_);
        if (conn) kept_.push_back(*conn);
        co_return;
      }
      co_await relay(ctx, req);
    });
  }
  void HandleUDP(std::shared_ptr<tun2socks::UDPConn> c) override {
    std::lock_guard lk(mu_);
    flows_.push_back(c->FlowID());
    udp_.push_back(std::move(c));
  }

 private:
  static boost::asio::awaitable<void> pump(Context ctx, stream::Conn& from, stream::Conn& to) {
    // Socket to socket through the kernel, as the daemon's own relay moves them: the bytes never
    // cross user memory. A reset crosses as a reset; a write into a gone peer resets the source.
    auto* from_tcp = dynamic_cast<stream::TCPConn*>(&from);
    auto* to_tcp = dynamic_cast<stream::TCPConn*>(&to);
    if (from_tcp != nullptr && to_tcp != nullptr) {
      stream::SpliceResult r = co_await stream::SpliceCopy(ctx, *from_tcp, *to_tcp);
      if (!errors::Is(r.err, stream::ErrSpliceUnavailable)) {
        const int code = errors::Is(r.err, ErrEOF) ? 0 : errors::CodeOf(r.err).value();
        if (code == ECONNRESET) {
          to_tcp->Abort();
        } else if (code == EPIPE) {
          from_tcp->Abort();
        } else {
          (void)to.CloseWrite();
        }
        co_return;
      }
    }
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      Result<size_t> n = co_await from.Read(ctx, buf);
      if (!n || *n == 0) {
        if (!n && errors::CodeOf(n.error()).value() == ECONNRESET) {
          // A reset crosses as a reset.
          if (auto* t = dynamic_cast<stream::TCPConn*>(&to)) t->Abort();
        } else {
          (void)to.CloseWrite();
        }
        co_return;
      }
      Result<size_t> w = co_await to.Write(ctx, std::span<const uint8_t>(buf.data(), *n));
      if (!w) {
        if (auto* t = dynamic_cast<stream::TCPConn*>(&from)) t->Abort();
        co_return;
      }
    }
  }

  boost::asio::awaitable<void> relay(Context ctx, std::shared_ptr<tun2socks::TCPRequest> req) {
    Result<std::shared_ptr<tun2socks::TCPConn>> conn = co_await req->Accept(ctx);
    if (!conn) co_return;
    const packet::AddrPort dst = (*conn)->LocalAddr();
    namespace asio = boost::asio;
    asio::ip::address addr = asio::ip::make_address(dst.ip->v6 ? "::" : "0.0.0.0");
    if (dst.ip->v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy(dst.ip->bytes.begin(), dst.ip->bytes.end(), b.begin());
      addr = asio::ip::make_address_v6(b);
    } else {
      addr = asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{
          dst.ip->bytes[0], dst.ip->bytes[1], dst.ip->bytes[2], dst.ip->bytes[3]});
    }
    asio::ip::tcp::socket s(ex_);
    boost::system::error_code ec;
    s.open(addr.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    if (ec || !BindToInterface(s.native_handle(), bypass_)) {
      (*conn)->Abort();
      co_return;
    }
    const asio::ip::tcp::endpoint to(addr, dst.port);
    Status st = co_await Bind(ctx, s.async_connect(to, asio::deferred));
    if (!st) {
      (*conn)->Abort();
      co_return;
    }
    auto up = std::make_shared<stream::TCPConn>(std::move(s));
    TaskGroup g(ctx);
    std::shared_ptr<tun2socks::TCPConn> c = *conn;
    g.Spawn(ex_, pump(g.context(), *c, *up));
    g.Spawn(ex_, pump(g.context(), *up, *c));
    co_await g.Wait();
    (void)c->Close();
    (void)up->Close();
  }

  boost::asio::any_io_executor ex_;
  std::string bypass_;
  std::mutex mu_;
  Mode mode_ = Mode::kRelay;
  std::vector<packet::FlowID> flows_;
  std::vector<std::shared_ptr<tun2socks::TCPRequest>> held_;
  std::vector<std::shared_ptr<tun2socks::TCPConn>> kept_;
  std::deque<std::shared_ptr<tun2socks::UDPConn>> udp_;
  WorkerGroup workers_;
};

class TunStackFixture {
 public:
  struct Options {
    bool offload = true;
    bool ipv6 = true;
    Clock* clock = nullptr;  // the stack's; the system clock when none
  };

  static Result<std::unique_ptr<TunStackFixture>> Create(
      Options o, const std::function<std::shared_ptr<tun2socks::TransportHandler>(
                     boost::asio::any_io_executor)>& make_handler) {
    std::unique_ptr<TunStackFixture> f(new TunStackFixture());
    auto client = NetNamespace::Create();
    if (!client) return Fail(client.error());
    auto internet = NetNamespace::Create();
    if (!internet) return Fail(internet.error());
    f->client_ = std::move(*client);
    f->internet_ = std::move(*internet);
    const NetNamespace& c = *f->client_;
    const NetNamespace& i = *f->internet_;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vi"},
             {"ip", "link", "set", "vi", "netns", i.name()},
             {"ip", "addr", "add", "10.99.0.1/24", "dev", "vc"},
             {"ip", "addr", "add", "fd99::1/64", "dev", "vc", "nodad"},
             {"ip", "link", "set", "vc", "up"},
             {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"},
             {"sysctl", "-q", "-w", "net.ipv4.conf.default.rp_filter=0"}}) {
      if (Status st = c.Run(argv); !st) return Fail(st.error());
    }
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.99.0.2/24", "dev", "vi"},
             {"ip", "addr", "add", "fd99::2/64", "dev", "vi", "nodad"},
             {"ip", "link", "set", "vi", "up"}}) {
      if (Status st = i.Run(argv); !st) return Fail(st.error());
    }
    f->loop_ = std::make_unique<NamespaceLoop>(&c);
    if (f->loop_->entered()) return Fail(f->loop_->entered());
    f->handler_ = make_handler(f->loop_->strand());
    Status made = RunInNamespace(&c, [&]() -> Status {
      const int mtu = o.offload ? 1500 : 65520;
      auto dev = tun::Device::Create({.name = "Velto", .mtu = mtu, .vnet_hdr = o.offload});
      if (!dev) return Fail(dev.error());
      for (const auto& argv : std::vector<std::vector<std::string>>{
               {"ip", "addr", "add", "198.19.0.1/30", "dev", "Velto"},
               {"ip", "addr", "add", "fdfe:dcba:9876::ac13:1/126", "dev", "Velto", "nodad"},
               {"sysctl", "-q", "-w", "net.ipv4.conf.Velto.rp_filter=0"},
               {"ip", "route", "add", "10.99.0.2/32", "dev", "Velto"},
               {"ip", "-6", "route", "add", "fd99::2/128", "dev", "Velto"}}) {
        if (Status st = c.Run(argv); !st) return st;
      }
      auto device = std::make_shared<tun2socks::DeviceAdapter>(std::move(*dev));
      auto ep = tun2socks::NewTunEndpointWithOptions(
          device, static_cast<uint32_t>(mtu),
          o.offload ? static_cast<int>(tun::kVirtioNetHdrLen) : 0, nullptr);
      if (!ep) return Fail(ep.error());
      f->endpoint_ = std::move(*ep);
      auto st = tun2socks::NewStack(f->handler_, f->endpoint_.get(),
                                    {.executor = f->loop_->strand(),
                                     .clock = o.clock ? o.clock : &SystemClock::Default(),
                                     .interface_name = "Velto",
                                     .ipv6 = o.ipv6,
                                     .offload = o.offload});
      if (!st) return Fail(st.error());
      f->stack_ = std::move(*st);
      return {};
    });
    if (!made) return Fail(made.error());
    return f;
  }

  ~TunStackFixture() {
    if (stack_) {
      stack_->Close();
      stack_->Wait();
    }
    stack_.reset();
    endpoint_.reset();
    handler_.reset();
    loop_.reset();
  }

  const NetNamespace& client() const { return *client_; }
  const NetNamespace& internet() const { return *internet_; }
  NamespaceLoop& loop() { return *loop_; }
  tun2socks::Stack& stack() { return *stack_; }
  // Closes the stack now (the fixture's end then only tears the namespaces down).
  void CloseStack() {
    stack_->Close();
    stack_->Wait();
  }

 private:
  TunStackFixture() = default;
  std::unique_ptr<NetNamespace> client_, internet_;
  std::unique_ptr<NamespaceLoop> loop_;
  std::shared_ptr<tun2socks::TransportHandler> handler_;
  std::unique_ptr<tun2socks::TunEndpoint> endpoint_;
  std::unique_ptr<tun2socks::Stack> stack_;
};

}  // namespace velto::testing
