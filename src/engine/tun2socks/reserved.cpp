#include "engine/tun2socks/reserved.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/format.h"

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

velto::Status AddressRequest(const std::string& ifname, bool v6, bool add) {
  const unsigned idx = ::if_nametoindex(ifname.c_str());
  if (idx == 0) {
    return Fail(
        Error::FromCode(std::error_code(errno, std::generic_category()), "interface " + ifname));
  }
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? (NLM_F_CREATE | NLM_F_EXCL) : 0);
  const unsigned seq = static_cast<unsigned>(::time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = v6 ? AF_INET6 : AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(v6 ? kReservedV6Bits : kReservedV4Bits);
  ifa->ifa_flags = v6 ? IFA_F_NODAD : 0;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = idx;
  const std::array<uint8_t, 16> addr = ReservedHost(v6, 1);
  const uint16_t alen = v6 ? 16 : 4;
  mnl_attr_put(nlh, IFA_LOCAL, alen, addr.data());
  mnl_attr_put(nlh, IFA_ADDRESS, alen, addr.data());
  if (v6) {
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
    // Deprecated at once: it still takes the listener's traffic, but the kernel never picks it
    // as the source of an application's connection.
    if (add) {
      ifa_cacheinfo ci{};
      ci.ifa_prefered = 0;
      ci.ifa_valid = 0xffffffffu;
      mnl_attr_put(nlh, IFA_CACHEINFO, sizeof ci, &ci);
    }
  }

  const char* op = add ? "RTM_NEWADDR" : "RTM_DELADDR";
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "netlink"));
  }
  int err = 0;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0 ||
      mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    err = errno;
  } else {
    const unsigned portid = mnl_socket_get_portid(nl);
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0 ||
        mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, nullptr, nullptr) < 0) {
      err = errno;
    }
  }
  mnl_socket_close(nl);
  if (err == 0 || (add && err == EEXIST) || (!add && (err == EADDRNOTAVAIL || err == ENODEV))) {
    return {};
  }
  return Fail(
      Error::FromCode(std::error_code(err, std::generic_category()), Sprintf("%s %s", op, ifname)));
}

}  // namespace

velto::Status AddReservedAddress(const std::string& ifname, bool v6) {
  return AddressRequest(ifname, v6, true);
}

velto::Status RemoveReservedAddress(const std::string& ifname, bool v6) {
  return AddressRequest(ifname, v6, false);
}

}  // namespace velto::tun2socks
