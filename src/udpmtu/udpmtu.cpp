#include "udpmtu/udpmtu.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netaddr/text.h"

namespace velto::udpmtu {

namespace {

Error Errno(int e, std::string_view what) {
  return Error::FromCode(std::error_code(e, std::generic_category()), what);
}

// The canonical text of an address literal, IPv4-mapped IPv6 written as IPv4; empty when the
// text is no address.
std::string CanonicalAddress(const std::string& text) {
  std::string host = text;
  if (host.find(':') != std::string::npos) {
    if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // zone
  }
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(host);
  if (!ip) return "";
  char buf[INET6_ADDRSTRLEN];
  if (!ip->v6) return inet_ntop(AF_INET, ip->bytes.data(), buf, sizeof buf);
  if (ip->Mapped()) return inet_ntop(AF_INET, ip->bytes.data() + 12, buf, sizeof buf);
  return inet_ntop(AF_INET6, ip->bytes.data(), buf, sizeof buf);
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
  return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

}  // namespace

Result<MTUMap> SystemInterfaceMTUs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errno(errno, "getifaddrs"));
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    int e = errno;
    freeifaddrs(list);
    return Fail(Errno(e, "socket"));
  }
  MTUMap m;
  std::map<std::string, int> mtu_by_name;
  for (ifaddrs* ia = list; ia != nullptr; ia = ia->ifa_next) {
    if (ia->ifa_addr == nullptr) continue;
    int fam = ia->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    auto it = mtu_by_name.find(ia->ifa_name);
    if (it == mtu_by_name.end()) {
      ifreq req{};
      std::strncpy(req.ifr_name, ia->ifa_name, IFNAMSIZ - 1);
      int mtu = ioctl(sock, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
      it = mtu_by_name.emplace(ia->ifa_name, mtu).first;
    }
    if (it->second > 0) m[SockaddrText(ia->ifa_addr)] = it->second;
  }
  close(sock);
  freeifaddrs(list);
  return m;
}

std::unique_ptr<InterfaceMTU> NewInterfaceMTU() {
  auto m = std::make_unique<InterfaceMTU>(SystemInterfaceMTUs);
  m->Refresh();
  return m;
}

void InterfaceMTU::Refresh() {
  Result<MTUMap> m = list_ ? list_() : SystemInterfaceMTUs();
  if (!m) return;
  Store(std::move(*m));
}

void InterfaceMTU::Store(MTUMap m) {
  snapshot_.store(std::make_shared<const MTUMap>(std::move(m)));
}

int InterfaceMTU::PayloadBudget(const std::string& local_address, bool ipv6) const {
  int mtu = 1500;
  if (std::shared_ptr<const MTUMap> snap = snapshot_.load()) {
    // The keys are canonical, so a text found as it stands is its own canonical form: the
    // per-datagram callers pass the socket's own address, which is, without a parse.
    auto it = snap->find(local_address);
    if (it == snap->end()) it = snap->find(CanonicalAddress(local_address));
    if (it != snap->end()) mtu = it->second;
  }
  int budget = std::min(ipv6 ? mtu - 48 : mtu - 28, UDPWireLimit(ipv6));
  return budget < 1 ? 0 : budget;
}

int UDPWireLimit(bool ipv6) { return ipv6 ? 65527 : 65507; }

Status AllowUDPFragmentation(int fd) {
  if (fd < 0) {
    return Fail(Error::Wrap("invalid argument", {Errno(EINVAL, "")}));
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return Fail(Errno(errno, "getpeername"));
  }
  bool ipv6 = peer.ss_family == AF_INET6 &&
              !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
  return AllowUDPFragmentationFD(fd, ipv6);
}

Status AllowUDPFragmentationFD(int fd, bool ipv6) {
  int v = IP_PMTUDISC_DONT;
  int rc = ipv6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v)
                : setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  if (rc != 0) return Fail(Errno(errno, "setsockopt"));
  return {};
}

}  // namespace velto::udpmtu
