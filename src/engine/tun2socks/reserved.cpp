#include "engine/tun2socks/reserved.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/context.h"
#include "base/format.h"
#include "platform/netlink/netlink.h"

namespace velto::tun2socks {

std::array<uint8_t, 16> ReservedHost(bool v6, uint32_t host) {
  std::array<uint8_t, 16> a{};
  if (v6) {
    std::memcpy(a.data(), kReservedV6.data(), 8);
    a[12] = static_cast<uint8_t>(host >> 24);
    a[13] = static_cast<uint8_t>(host >> 16);
    a[14] = static_cast<uint8_t>(host >> 8);
    a[15] = static_cast<uint8_t>(host);
  } else {
    std::memcpy(a.data(), kReservedV4.data(), 3);
    a[3] = static_cast<uint8_t>(host);
  }
  return a;
}

bool InReserved(const RawEndpoint& e) {
  if (e.v6) return std::memcmp(e.addr.data(), kReservedV6.data(), 8) == 0;
  return std::memcmp(e.addr.data(), kReservedV4.data(), 3) == 0;
}

namespace {

namespace nl = platform::netlink;

// The reserved prefix's on-link route as the kernel made it with the address (protocol kernel,
// so that it still goes with the address), replaced by one that carries the quickack metric:
// the listener then acknowledges each segment as it arrives. Without it, data the handler has
// not read yet is acknowledged only when the handler reads it (the window's right edge would not
// move), so every application's ACK clock, and with it the rate its congestion control allows,
// would wait on the handler's reads on top of the TUN's round trip.
nl::Request QuickAckPrefixRoute(int index, bool v6) {
  nl::Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* rtm = static_cast<rtmsg*>(req.PutHeader(sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(v6 ? AF_INET6 : AF_INET);
  rtm->rtm_dst_len = static_cast<uint8_t>(v6 ? kReservedV6Bits : kReservedV4Bits);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_KERNEL;
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  std::array<uint8_t, 16> prefix{};
  if (v6) {
    std::memcpy(prefix.data(), kReservedV6.data(), kReservedV6.size());
  } else {
    std::memcpy(prefix.data(), kReservedV4.data(), kReservedV4.size());
  }
  const size_t len = v6 ? 16 : 4;
  req.PutAttr(RTA_DST, std::span<const uint8_t>(prefix.data(), len));
  req.PutU32(RTA_OIF, static_cast<uint32_t>(index));
  if (v6) {
    req.PutU32(RTA_PRIORITY, 256);  // the metric of the kernel's own prefix route
  } else {
    const std::array<uint8_t, 16> listener = ReservedHost(false, 1);
    req.PutAttr(RTA_PREFSRC, std::span<const uint8_t>(listener.data(), 4));
  }
  // RTA_METRICS nests one attribute: RTAX_QUICKACK = 1.
  std::array<uint8_t, 8> metrics{};
  const uint16_t attr_len = 8, attr_type = RTAX_QUICKACK;
  const uint32_t on = 1;
  std::memcpy(&metrics[0], &attr_len, 2);
  std::memcpy(&metrics[2], &attr_type, 2);
  std::memcpy(&metrics[4], &on, 4);
  req.PutAttr(RTA_METRICS, metrics);
  return req;
}

// The request goes through the same rtnetlink socket and request builders as the packet engine's
// network API, on a socket of the calling thread's namespace, made for the one request.
velto::Status AddressRequest(const std::string& ifname, bool v6, bool add) {
  const unsigned idx = ::if_nametoindex(ifname.c_str());
  if (idx == 0) {
    return Fail(
        Error::FromCode(std::error_code(errno, std::generic_category()), "interface " + ifname));
  }
  nl::AddressChange a{.Index = static_cast<int>(idx),
                      .PrefixLen = v6 ? kReservedV6Bits : kReservedV4Bits};
  a.Addr.Family = v6 ? AF_INET6 : AF_INET;
  a.Addr.Bytes = ReservedHost(v6, 1);
  if (v6) {
    a.Flags = IFA_F_NODAD;
    // Deprecated at once: it still takes the listener's traffic, but the kernel never picks it
    // as the source of an application's connection.
    a.Deprecated = add;
  }
  nl::Request req =
      add ? nl::NewAddressRequest(a, NLM_F_CREATE | NLM_F_EXCL) : nl::DelAddressRequest(a);
  Result<std::unique_ptr<nl::Socket>> sock = nl::Socket::Open();
  if (!sock) return Fail(sock.error());
  velto::Status st = (*sock)->Exchange(Context::Background(), req);
  if (!st) {
    const int err = errors::CodeOf(st.error()).value();
    if (!((add && err == EEXIST) || (!add && (err == EADDRNOTAVAIL || err == ENODEV)))) {
      return Fail(
          errors::Errorf("%s %s: %w", add ? "RTM_NEWADDR" : "RTM_DELADDR", ifname, st.error()));
    }
  }
  if (!add) return {};
  nl::Request route = QuickAckPrefixRoute(static_cast<int>(idx), v6);
  if (velto::Status rt = (*sock)->Exchange(Context::Background(), route); !rt) {
    return Fail(errors::Errorf("RTM_NEWROUTE quickack %s: %w", ifname, rt.error()));
  }
  return {};
}

}  // namespace

velto::Status AddReservedAddress(const std::string& ifname, bool v6) {
  return AddressRequest(ifname, v6, true);
}

velto::Status RemoveReservedAddress(const std::string& ifname, bool v6) {
  return AddressRequest(ifname, v6, false);
}

}  // namespace velto::tun2socks
