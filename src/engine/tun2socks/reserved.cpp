#include "engine/tun2socks/reserved.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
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
  if (st) return {};
  const int err = errors::CodeOf(st.error()).value();
  if ((add && err == EEXIST) || (!add && (err == EADDRNOTAVAIL || err == ENODEV))) return {};
  return Fail(errors::Errorf("%s %s: %w", add ? "RTM_NEWADDR" : "RTM_DELADDR", ifname, st.error()));
}

}  // namespace

velto::Status AddReservedAddress(const std::string& ifname, bool v6) {
  return AddressRequest(ifname, v6, true);
}

velto::Status RemoveReservedAddress(const std::string& ifname, bool v6) {
  return AddressRequest(ifname, v6, false);
}

}  // namespace velto::tun2socks
