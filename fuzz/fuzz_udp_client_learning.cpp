// The SOCKS5 UDP associations' learning of their clients from outside datagrams' sources, as the
// relay loop does it: each association is made from a control connection's peer address and the
// address its UDP ASSOCIATE asked for, then datagrams arrive from sources of the input's choosing.
// A source bound to an association always finds it, a source finds an unbound association only
// when that one alone may learn it, a learned client never changes, and no two associations ever
// hold the same client.
//
// Input: a count byte, then per association a family byte with its peer's address bytes and an
// encoded address (SOCKS5 ATYP form) for what it asked; then sources, each a kind byte (IPv4,
// IPv6, IPv4-mapped IPv6, or an association's own requested or peer address), address bytes and
// a port.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "netaddr/netaddr.h"
#include "proxy/runtime.h"
#include "proxy/udp_relay.h"

using namespace velto;
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

struct Reader {
  std::span<const uint8_t> in;
  bool Take(size_t n, std::span<const uint8_t>& out) {
    if (in.size() < n) return false;
    out = in.first(n);
    in = in.subspan(n);
    return true;
  }
  bool Byte(uint8_t& b) {
    std::span<const uint8_t> one;
    if (!Take(1, one)) return false;
    b = one[0];
    return true;
  }
};

bool ReadAddress(Reader& r, bool v6, asio::ip::address& out) {
  std::span<const uint8_t> b;
  if (!r.Take(v6 ? 16 : 4, b)) return false;
  if (v6) {
    asio::ip::address_v6::bytes_type a;
    std::copy(b.begin(), b.end(), a.begin());
    out = asio::ip::address_v6(a);
  } else {
    asio::ip::address_v4::bytes_type a;
    std::copy(b.begin(), b.end(), a.begin());
    out = asio::ip::address_v4(a);
  }
  return true;
}

bool SameClient(const udp::endpoint& a, const udp::endpoint& b) {
  return a.port() == b.port() && netaddr::Unmap(a.address()) == netaddr::Unmap(b.address());
}

proxy::RuntimeImpl& Runtime() {
  static asio::io_context io;  // never run: nothing here waits or sends
  static FakeClock clock;
  static std::shared_ptr<proxy::RuntimeImpl> rt = [] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    return std::make_shared<proxy::RuntimeImpl>(
        io.get_executor(), proxy::SOCKS5Config{"", 1080}, nullptr, clock, proxy::Options{}, nullptr,
        nullptr, ctx, cancel, asio::ip::tcp::acceptor(io), std::nullopt);
  }();
  return *rt;
}

struct Assoc {
  std::shared_ptr<proxy::udpAssociation> a;
  asio::ip::address peer;
  protocol::TargetAddr requested;
};

asio::ip::address Mapped(const asio::ip::address& ip) {
  const asio::ip::address plain = netaddr::Unmap(ip);
  if (!plain.is_v4()) return ip;
  return asio::ip::make_address_v6(asio::ip::v4_mapped, plain.to_v4());
}

bool ReadSource(Reader& r, const std::vector<Assoc>& all, udp::endpoint& src) {
  uint8_t kind = 0;
  if (!r.Byte(kind)) return false;
  asio::ip::address ip;
  switch (kind % 4) {
    case 0:
    case 1:
      if (!ReadAddress(r, kind % 4 == 1, ip)) return false;
      break;
    case 2:
      if (!ReadAddress(r, false, ip)) return false;
      ip = Mapped(ip);
      break;
    default: {
      // An association's own addresses, where learning happens, plain or mapped.
      const Assoc& x = all[(kind >> 2) % all.size()];
      boost::system::error_code ec;
      ip = (kind & 0x40) ? x.peer : asio::ip::make_address(x.requested.Host, ec);
      if (ec) ip = x.peer;
      if (kind & 0x80) ip = Mapped(ip);
      break;
    }
  }
  std::span<const uint8_t> port;
  if (!r.Take(2, port)) return false;
  src = udp::endpoint(ip, static_cast<uint16_t>(port[0] << 8 | port[1]));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{std::span<const uint8_t>(data, size)};
  uint8_t count = 0;
  if (!r.Byte(count)) return 0;
  count = static_cast<uint8_t>(1 + count % 4);

  proxy::RuntimeImpl& rt = Runtime();
  std::vector<Assoc> all;
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t family = 0;
    Assoc x;
    if (!r.Byte(family) || !ReadAddress(r, family & 1, x.peer)) break;
    auto parsed = protocol::ParseTargetAddr(r.in);
    if (!parsed) break;
    r.in = r.in.subspan(parsed->consumed);
    x.requested = parsed->addr;
    auto [ctx, cancel] = Context::WithCancel(rt.context());
    x.a = std::make_shared<proxy::udpAssociation>(rt, ctx, cancel,
                                                  netaddr::Unmap(x.peer).to_string(), x.requested);
    rt.addAssociation(x.a);
    all.push_back(std::move(x));
  }

  std::vector<std::optional<udp::endpoint>> clients(all.size());
  for (;;) {
    udp::endpoint src;
    if (all.empty() || !ReadSource(r, all, src)) break;

    int matching = -1, learnable = -1, learners = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].a->matchesClient(src)) {
        if (matching >= 0) std::abort();  // two associations hold the same client
        matching = static_cast<int>(i);
      } else if (all[i].a->canLearnClient(src)) {
        learnable = static_cast<int>(i);
        ++learners;
      }
    }
    std::shared_ptr<proxy::udpAssociation> found = rt.findAssociation(src);
    if (matching >= 0) {
      if (found != all[matching].a) std::abort();
    } else if (learners == 1) {
      if (found != all[learnable].a) std::abort();
    } else if (found != nullptr) {
      std::abort();
    }
    if (found) found->bindClient(src);
    for (size_t i = 0; i < all.size(); ++i) {
      std::optional<udp::endpoint> now = all[i].a->clientAddress();
      if (clients[i] && (!now || *now != *clients[i])) std::abort();  // a client never changes
      clients[i] = now;
      for (size_t j = 0; j < i; ++j) {
        if (clients[i] && clients[j] && SameClient(*clients[i], *clients[j])) std::abort();
      }
    }
    if (found && !found->matchesClient(src)) std::abort();
  }
  for (const Assoc& x : all) rt.removeAssociation(x.a);
  return 0;
}
