#include "proxy/stream_open.h"
#include "base/unicode.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/task_group.h"
#include "netaddr/netaddr.h"
#include "netaddr/text.h"
#include "proxy/conn.h"
#include "proxy/proxy.h"
#include "stream/pooled_read.h"

namespace velto::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

using netaddr::Unmap;  // IPv4-mapped addresses count as IPv4 everywhere here

namespace {

std::optional<asio::ip::address> ParseIP(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return Unmap(a);
}

bool IsLoopbackIP(const asio::ip::address& a) {
  asio::ip::address u = Unmap(a);
  return u.is_loopback();
}

bool IsUnspecified(const asio::ip::address& a) { return Unmap(a).is_unspecified(); }

bool SameIPNoZone(asio::ip::address a, asio::ip::address b) {
  a = Unmap(a);
  b = Unmap(b);
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a == b;
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

// The direct connection to a loopback target.
class loopbackDirectSession final : public stream::Session {
 public:
  explicit loopbackDirectSession(std::shared_ptr<stream::TCPConn> conn) : conn_(std::move(conn)) {}
  ~loopbackDirectSession() override { (void)conn_->Close(); }

  asio::awaitable<Status> Run(Context ctx, std::shared_ptr<stream::Conn> client) override {
    if (!client) co_return Fail(ErrClosedConnection);
    TaskGroup g(ctx);
    auto ex = conn_->executor();
    size_t up = g.Spawn(ex, Copy(g.context(), client, conn_));
    size_t down = g.Spawn(ex, Copy(g.context(), conn_, client));
    Result<TaskGroup::Ended> first = co_await g.Next(ctx);
    Error first_err = first ? first->err : first.error();
    if (first_err || !first || first->index == down) {
      // The target finished first, or one side failed: nothing more can be answered.
      (void)conn_->Close();
      (void)client->Close();
    }
    Error second = co_await g.Wait();
    (void)up;
    (void)conn_->Close();
    if (first_err) co_return Fail(first_err);
    if (second) co_return Fail(second);
    co_return Status{};
  }
  Status Close() override {
    (void)conn_->Close();
    return {};
  }
  stream::BindAddress BindAddr() const override {
    if (!conn_->LocalEndpoint()) return {};
    return {conn_->LocalEndpoint()->address().to_string(), conn_->LocalEndpoint()->port()};
  }

 private:
  static asio::awaitable<Error> Copy(Context ctx, std::shared_ptr<stream::Conn> from,
                                     std::shared_ptr<stream::Conn> to) {
    for (;;) {
      // The buffer is held only while bytes are there: an idle session holds none.
      Result<bytepool::Buffer> n =
          co_await stream::ReadPooled(ctx, *from, bytepool::RelayPool(), 32 * 1024);
      if (!n) {
        Error e = n.error();
        if (errors::Is(e, ErrEOF) || errors::Is(e, ErrClosedConnection)) {
          Status hc = to->CloseWrite();
          if (!hc) (void)to->Close();
          co_return Error{};
        }
        co_return e;
      }
      Result<size_t> w = co_await to->Write(ctx, n->span());
      if (!w) {
        if (errors::Is(w.error(), ErrClosedConnection)) co_return Error{};
        co_return w.error();
      }
    }
  }

  std::shared_ptr<stream::TCPConn> conn_;
};

}  // namespace

Result<std::vector<asio::ip::address>> SystemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "getifaddrs"));
  }
  std::vector<asio::ip::address> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

bool isLocalhostName(std::string_view host) {
  std::string h;
  for (char c : host) h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (h.ends_with('.')) h.pop_back();
  return h == "localhost" || h.ends_with(".localhost");
}

bool shouldBypassLoopbackTarget(const protocol::TargetAddr& t) {
  std::string host = unicode::TrimSpace(t.Host);
  if (t.Port < 1 || t.Port > 65535 || host.empty()) return false;
  if (auto ip = ParseIP(host)) return IsLoopbackIP(*ip);
  return isLocalhostName(host);
}

bool localProxyTargetsSelf(const protocol::TargetAddr& t, const std::optional<tcp::endpoint>& l,
                           const std::optional<tcp::endpoint>& local,
                           const InterfaceAddrsFunc& ifaddrs) {
  if (!l || t.Port != l->port()) return false;
  asio::ip::address lip = Unmap(l->address());
  std::string host = unicode::TrimSpace(t.Host);
  if (isLocalhostName(host)) return IsLoopbackIP(lip) || IsUnspecified(lip);
  std::string zone;
  std::string bare = host;
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    bare = host.substr(0, pct);
  }
  std::optional<asio::ip::address> tip = ParseIP(bare);
  if (!tip) return false;
  if (tip->is_v4() != lip.is_v4()) return false;
  if (!IsUnspecified(lip)) {
    if (SameIPNoZone(*tip, lip)) {
      bool lzone = lip.is_v6() && lip.to_v6().scope_id() != 0;
      if (!zone.empty() && lzone) {
        return std::to_string(lip.to_v6().scope_id()) == zone;
      }
      return true;
    }
    return IsUnspecified(*tip) && IsLoopbackIP(lip);
  }
  if (IsLoopbackIP(*tip) || IsUnspecified(*tip)) return true;
  if (local && SameIPNoZone(*tip, local->address())) return true;
  if (!ifaddrs) return false;
  Result<std::vector<asio::ip::address>> addrs = ifaddrs();
  if (!addrs) return false;
  for (const auto& a : *addrs) {
    if (SameIPNoZone(*tip, a)) return true;
  }
  return false;
}

asio::awaitable<Result<std::shared_ptr<stream::Session>>> loopbackBypassDialer::OpenStream(
    Context ctx, protocol::TargetAddr target) {
  if (!shouldBypassLoopbackTarget(target)) co_return co_await upstream_->OpenStream(ctx, target);
  std::string host = unicode::TrimSpace(target.Host);
  std::optional<asio::ip::address> ip = ParseIP(host);
  std::string text = ip && ip->is_v6() ? Sprintf("[%s]:%d", host, target.Port)
                                       : Sprintf("%s:%d", host, target.Port);
  auto strand = asio::make_strand(ex_);
  tcp::socket sock(strand);
  std::vector<tcp::endpoint> endpoints;
  Error err;
  if (ip) {
    endpoints.emplace_back(*ip, static_cast<uint16_t>(target.Port));
  } else {
    tcp::resolver resolver(strand);
    Result<tcp::resolver::results_type> rs = co_await Bind(
        ctx, resolver.async_resolve(host, std::to_string(target.Port), asio::deferred));
    if (!rs) err = rs.error();
    if (rs) {
      for (const auto& e : *rs) endpoints.push_back(e.endpoint());
      if (endpoints.empty()) err = Error::New("no address");
    }
  }
  // Each address in turn on a socket of its own, which the control hook sees before it connects.
  for (const tcp::endpoint& ep : endpoints) {
    boost::system::error_code ec;
    if (sock.is_open()) sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (ec) {
      err = Error::FromCode(ec);
      continue;
    }
    if (control_) {
      if (Status st = control_("tcp", netaddr::JoinHostPort(ep.address().to_string(), ep.port()),
                               sock.native_handle());
          !st) {
        err = st.error();
        break;
      }
    }
    Status st = co_await Bind(ctx, sock.async_connect(ep, asio::deferred));
    if (st) {
      err = Error();
      break;
    }
    err = st.error();
    if (ctx.Done()) break;
  }
  if (err) co_return Fail(errors::Errorf("dial loopback target %s: %w", text, err));
  auto conn = std::make_shared<stream::TCPConn>(std::move(sock));
  co_return std::make_shared<loopbackDirectSession>(std::move(conn));
}

stream::FailoverStats loopbackBypassDialer::TCPFailoverStats() const {
  auto* r = dynamic_cast<stream::FailoverStatsReporter*>(upstream_.get());
  return r ? r->TCPFailoverStats() : stream::FailoverStats{};
}

stream::FailoverStats loopbackBypassDialer::UDPFailoverStats() const {
  auto* r = dynamic_cast<stream::FailoverStatsReporter*>(upstream_.get());
  return r ? r->UDPFailoverStats() : stream::FailoverStats{};
}

}  // namespace velto::proxy
