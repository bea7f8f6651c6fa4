#include "proxy/socks5.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "netaddr/netaddr.h"
#include "netaddr/text.h"

namespace velto::proxy {

namespace asio = boost::asio;

velto::Error MakeSOCKS5ReplyError(uint8_t code, std::string msg, bool already_wrote) {
  return velto::Error::Typed(socks5ReplyError{code, std::move(msg), already_wrote});
}

asio::awaitable<Result<SOCKS5Request>> readSOCKS5Request(Context ctx, BufferedReader& reader,
                                                         stream::Conn& conn) {
  uint8_t head[2];
  Status st = co_await reader.ReadFull(ctx, head);
  if (!st) co_return Fail(st.error());
  std::vector<uint8_t> methods(head[1]);
  st = co_await reader.ReadFull(ctx, methods);
  if (!st) co_return Fail(st.error());
  bool no_auth = std::find(methods.begin(), methods.end(), uint8_t{0}) != methods.end();
  std::vector<uint8_t> choice{5, static_cast<uint8_t>(no_auth ? 0 : 0xFF)};
  Result<size_t> w = co_await conn.Write(ctx, choice);
  if (!no_auth) {
    co_return Fail(
        MakeSOCKS5ReplyError(kRepGeneralFailure, "socks5 no-auth method not offered", true));
  }
  if (!w) co_return Fail(w.error());

  uint8_t req[4];
  st = co_await reader.ReadFull(ctx, req);
  if (!st) co_return Fail(st.error());
  if (req[0] != 5) {
    co_return Fail(MakeSOCKS5ReplyError(kRepGeneralFailure,
                                        Sprintf("unsupported socks request version %d", req[0])));
  }
  SOCKS5Request out;
  out.command = req[1];
  out.target.AddrType = req[3];
  switch (req[3]) {
    case protocol::kAddrIPv4: {
      uint8_t a[4];
      st = co_await reader.ReadFull(ctx, a);
      if (!st) co_return Fail(st.error());
      out.target.Host = Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
      break;
    }
    case protocol::kAddrDomain: {
      uint8_t len[1];
      st = co_await reader.ReadFull(ctx, len);
      if (!st) co_return Fail(st.error());
      std::vector<uint8_t> name(len[0]);
      st = co_await reader.ReadFull(ctx, name);
      if (!st) co_return Fail(st.error());
      out.target.Host.assign(name.begin(), name.end());
      break;
    }
    case protocol::kAddrIPv6: {
      std::array<uint8_t, 16> a;
      st = co_await reader.ReadFull(ctx, a);
      if (!st) co_return Fail(st.error());
      out.target.Host = netaddr::FormatIPv6(a);
      break;
    }
    default:
      co_return Fail(MakeSOCKS5ReplyError(kRepAddrTypeNotSupported,
                                          Sprintf("unsupported address type %d", req[3])));
  }
  uint8_t port[2];
  st = co_await reader.ReadFull(ctx, port);
  if (!st) co_return Fail(st.error());
  out.target.Port = (port[0] << 8) | port[1];
  if (out.command != kCmdConnect && out.command != kCmdUDPAssociate) {
    co_return Fail(MakeSOCKS5ReplyError(kRepCommandNotSupported,
                                        Sprintf("unsupported socks command %d", out.command)));
  }
  co_return out;
}

std::vector<uint8_t> SOCKS5Reply(uint8_t rep, const std::optional<BoundAddr>& bound) {
  std::vector<uint8_t> b{5, rep, 0};
  int port = bound ? bound->port : 0;
  std::optional<asio::ip::address> ip = bound ? bound->ip : std::nullopt;
  if (ip) ip = netaddr::Unmap(*ip);
  if (ip && ip->is_v6()) {
    b.push_back(protocol::kAddrIPv6);
    auto bytes = ip->to_v6().to_bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
  } else {
    b.push_back(protocol::kAddrIPv4);
    std::array<uint8_t, 4> bytes{};
    if (ip) bytes = ip->to_v4().to_bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return b;
}

Result<SOCKS5UDPView> parseSOCKS5UDPView(std::span<const uint8_t> b) {
  if (b.size() < 4) return Fail(ErrUnexpectedEOF);
  if (b[0] != 0 || b[1] != 0) return Fail(Error::New("invalid socks5 udp rsv"));
  if (b[2] != 0) return Fail(errors::Errorf("unsupported socks5 udp frag %d", b[2]));
  Result<protocol::ParsedTargetAddr> t = protocol::ParseTargetAddr(b.subspan(3));
  if (!t) return Fail(t.error());
  return SOCKS5UDPView{std::move(t->addr), b.subspan(3 + t->consumed)};
}

Result<SOCKS5UDPPacket> parseSOCKS5UDPPacket(std::span<const uint8_t> b) {
  Result<SOCKS5UDPView> v = parseSOCKS5UDPView(b);
  if (!v) return Fail(v.error());
  return SOCKS5UDPPacket{std::move(v->target),
                         std::vector<uint8_t>(v->payload.begin(), v->payload.end())};
}

Result<size_t> putSOCKS5UDPPacket(std::span<uint8_t> out, const protocol::TargetAddr& from,
                                  std::span<const uint8_t> payload) {
  uint8_t addr[protocol::kMaxTargetAddrLen];
  Result<size_t> n = protocol::PutTargetAddr(addr, from);
  if (!n) return Fail(n.error());
  const size_t total = 3 + *n + payload.size();
  if (out.size() < total) return Fail(Error::New("socks5 udp packet buffer too small"));
  out[0] = out[1] = out[2] = 0;
  std::memcpy(out.data() + 3, addr, *n);
  if (!payload.empty()) std::memcpy(out.data() + 3 + *n, payload.data(), payload.size());
  return total;
}

Result<std::vector<uint8_t>> buildSOCKS5UDPPacket(const protocol::TargetAddr& from,
                                                  std::span<const uint8_t> payload) {
  std::vector<uint8_t> b(SOCKS5UDPPacketRoom(payload.size()));
  Result<size_t> n = putSOCKS5UDPPacket(b, from, payload);
  if (!n) return Fail(n.error());
  b.resize(*n);
  return b;
}

}  // namespace velto::proxy
