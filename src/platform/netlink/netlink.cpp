#include "platform/netlink/netlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"

namespace velto::platform::netlink {

namespace {

constexpr size_t kRequestSize = 8192;
// Large enough for any dump datagram the kernel builds (it fills up to the page-sized skb it
// allocates, and a bigger buffer avoids truncation on machines with large pages).
constexpr size_t kReceiveSize = 64 * 1024;

// The errno of a negative netlink status (a hostile INT_MIN is no errno: EINVAL).
int negatedErrno(int code) {
  return code < 0 && code != INT_MIN ? -code : code > 0 ? code : EINVAL;
}

Error errnoError(int err, std::string_view what) {
  return Error::FromCode(std::error_code(err, std::generic_category()), what);
}

// The layout of linux/netlink.h, read and written here: a message header, then attributes, each
// padded to four bytes. These few lines were all the program took from libmnl, whose shared
// library cost every start of the command line a load (Debian ships no static archive of it).
constexpr size_t alignTo4(size_t n) { return (n + NLA_ALIGNTO - 1) & ~size_t{NLA_ALIGNTO - 1}; }

const uint8_t* messagePayload(const nlmsghdr* nlh) {
  return reinterpret_cast<const uint8_t*>(nlh) + NLMSG_HDRLEN;
}
// The caller has checked that the length covers the header.
size_t messagePayloadLen(const nlmsghdr* nlh) { return nlh->nlmsg_len - NLMSG_HDRLEN; }

uint16_t attrType(const nlattr* attr) { return attr->nla_type & NLA_TYPE_MASK; }
const uint8_t* attrPayload(const nlattr* attr) {
  return reinterpret_cast<const uint8_t*>(attr) + NLA_HDRLEN;
}
// Only whole attributes are visited, so nla_len covers the attribute's header.
uint16_t attrPayloadLen(const nlattr* attr) {
  return static_cast<uint16_t>(attr->nla_len - NLA_HDRLEN);
}

// Calls visit with each attribute of the len bytes at `at`, in order, up to the first one that
// does not fit in what is left (the rest is not read).
template <typename Visit>
void forEachAttr(const uint8_t* at, size_t len, Visit visit) {
  while (len >= sizeof(nlattr)) {
    const auto* attr = reinterpret_cast<const nlattr*>(at);
    if (attr->nla_len < sizeof(nlattr) || attr->nla_len > len) return;
    visit(attr);
    const size_t step = alignTo4(attr->nla_len);
    if (step >= len) return;
    at += step;
    len -= step;
  }
}

// The attributes after a message's family header of `fixed` bytes. The message's buffer holds
// its length rounded up to four bytes (ParseMessage's copy).
template <typename Visit>
void forEachMessageAttr(const nlmsghdr* nlh, size_t fixed, Visit visit) {
  const size_t skip = NLMSG_HDRLEN + alignTo4(fixed);
  const size_t whole = alignTo4(nlh->nlmsg_len);
  if (whole <= skip) return;
  forEachAttr(reinterpret_cast<const uint8_t*>(nlh) + skip, whole - skip, visit);
}

IP ipFrom(const nlattr* attr, int family) {
  IP ip;
  const uint16_t len = attrPayloadLen(attr);
  const size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (want == 0 || len != want) return ip;  // absent: the attribute does not hold an address
  ip.Family = family;
  std::memcpy(ip.Bytes.data(), attrPayload(attr), want);
  return ip;
}

// RTA_VIA: a family and the address bytes.
IP viaFrom(const nlattr* attr) {
  IP ip;
  const uint16_t len = attrPayloadLen(attr);
  if (len < sizeof(rtvia)) return ip;
  const auto* via = reinterpret_cast<const rtvia*>(attrPayload(attr));
  const size_t want = via->rtvia_family == AF_INET ? 4 : via->rtvia_family == AF_INET6 ? 16 : 0;
  if (want == 0 || len < sizeof(rtvia) + want) return ip;
  ip.Family = via->rtvia_family;
  std::memcpy(ip.Bytes.data(), via->rtvia_addr, want);
  return ip;
}

// A 32-bit value: exactly four bytes of payload, or the attribute is ignored.
bool u32Attr(const nlattr* attr, uint32_t& out) {
  if (attrPayloadLen(attr) != sizeof(uint32_t)) return false;
  std::memcpy(&out, attrPayload(attr), sizeof(out));
  return true;
}

std::string stringAttr(const nlattr* attr) {
  const char* p = reinterpret_cast<const char*>(attrPayload(attr));
  const uint16_t len = attrPayloadLen(attr);
  return std::string(p, strnlen(p, len));
}

void linkAttr(const nlattr* attr, Link& l) {
  switch (attrType(attr)) {
    case IFLA_IFNAME:
      l.Name = stringAttr(attr);
      break;
    case IFLA_MTU:
      (void)u32Attr(attr, l.MTU);
      break;
    default:
      break;
  }
}

struct addrParse {
  Address* addr;
  bool haveFlags = false;
};

void addrAttr(const nlattr* attr, addrParse& p) {
  switch (attrType(attr)) {
    case IFA_ADDRESS:
      p.addr->Addr = ipFrom(attr, p.addr->Family);
      break;
    case IFA_LOCAL:
      p.addr->Local = ipFrom(attr, p.addr->Family);
      break;
    case IFA_FLAGS:
      if (u32Attr(attr, p.addr->Flags)) p.haveFlags = true;
      break;
    case IFA_LABEL:
      p.addr->Label = stringAttr(attr);
      break;
    default:
      break;
  }
}

void hopAttr(const nlattr* attr, NextHop& hop, int family) {
  if (attrType(attr) == RTA_GATEWAY) hop.Gateway = ipFrom(attr, family);
  if (attrType(attr) == RTA_VIA) hop.Gateway = viaFrom(attr);
}

// The next hops of RTA_MULTIPATH: rtnexthop records, each followed by its own attributes.
void parseMultipath(const nlattr* attr, Route& r) {
  const uint8_t* base = attrPayload(attr);
  size_t left = attrPayloadLen(attr);
  while (left >= sizeof(rtnexthop)) {
    rtnexthop nh;
    std::memcpy(&nh, base, sizeof(nh));
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
    NextHop hop;
    hop.Index = nh.rtnh_ifindex;
    const size_t attrs = nh.rtnh_len - RTNH_LENGTH(0);
    forEachAttr(base + RTNH_LENGTH(0), attrs,
                [&hop, family = r.Family](const nlattr* a) { hopAttr(a, hop, family); });
    r.MultiPath.push_back(hop);
    const size_t step = RTNH_ALIGN(nh.rtnh_len);
    if (step >= left) break;
    base += step;
    left -= step;
  }
}

void routeAttr(const nlattr* attr, Route& r) {
  uint32_t v = 0;
  switch (attrType(attr)) {
    case RTA_DST:
      r.Dst = ipFrom(attr, r.Family);
      break;
    case RTA_GATEWAY:
      r.Gateway = ipFrom(attr, r.Family);
      break;
    case RTA_VIA:
      r.Gateway = viaFrom(attr);
      break;
    case RTA_OIF:
      if (u32Attr(attr, v)) r.OifIndex = static_cast<int>(v);
      break;
    case RTA_PRIORITY:
      if (u32Attr(attr, v)) r.Priority = v;
      break;
    case RTA_TABLE:
      if (u32Attr(attr, v)) r.Table = v;
      break;
    case RTA_MULTIPATH:
      parseMultipath(attr, r);
      break;
    default:
      break;
  }
}

Error truncated(std::string_view what) { return errors::Errorf("%w: %s", ErrTruncated, what); }

// The length is compared unsigned: read as a signed number, one above 2^31 would pass.
bool messageOK(const nlmsghdr* nlh, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
         nlh->nlmsg_len <= static_cast<uint32_t>(left);
}

// The message after nlh, with left reduced by what nlh took (negative past the end).
nlmsghdr* nextMessage(nlmsghdr* nlh, int& left) {
  const size_t step = NLMSG_ALIGN(nlh->nlmsg_len);
  left -= static_cast<int>(step);
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<uint8_t*>(nlh) + step);
}

}  // namespace

bool IP::Unspecified() const {
  if (!Valid()) return false;
  const size_t n = Family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (Bytes[i] != 0) return false;
  return true;
}

std::string IP::String() const {
  if (!Valid()) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(Family, Bytes.data(), buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

Status ParseMessage(std::span<const uint8_t> message, Dump& out) {
  if (message.size() < sizeof(nlmsghdr)) return Fail(truncated("header"));
  nlmsghdr head;
  std::memcpy(&head, message.data(), sizeof(head));
  if (head.nlmsg_len < sizeof(nlmsghdr) || head.nlmsg_len > message.size()) {
    return Fail(truncated("length past the buffer"));
  }
  // A copy, aligned as the parsers expect whatever the caller's buffer was, and padded with
  // zeros to the aligned length, up to which the attributes are walked.
  std::vector<uint8_t> copy(NLMSG_ALIGN(head.nlmsg_len), 0);
  std::memcpy(copy.data(), message.data(), head.nlmsg_len);
  auto* nlh = reinterpret_cast<nlmsghdr*>(copy.data());
  const size_t payload = messagePayloadLen(nlh);
  switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (payload < sizeof(ifinfomsg)) return Fail(truncated("link"));
      const auto* ifi = reinterpret_cast<const ifinfomsg*>(messagePayload(nlh));
      Link l;
      l.Index = ifi->ifi_index;
      l.Flags = ifi->ifi_flags;
      forEachMessageAttr(nlh, sizeof(ifinfomsg), [&l](const nlattr* a) { linkAttr(a, l); });
      out.Links.push_back(std::move(l));
      return {};
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (payload < sizeof(ifaddrmsg)) return Fail(truncated("address"));
      const auto* ifa = reinterpret_cast<const ifaddrmsg*>(messagePayload(nlh));
      Address a;
      a.Family = ifa->ifa_family;
      a.Index = static_cast<int>(ifa->ifa_index);
      a.PrefixLen = ifa->ifa_prefixlen;
      a.Scope = ifa->ifa_scope;
      addrParse p{&a};
      forEachMessageAttr(nlh, sizeof(ifaddrmsg), [&p](const nlattr* at) { addrAttr(at, p); });
      if (!p.haveFlags) a.Flags = ifa->ifa_flags;
      out.Addresses.push_back(std::move(a));
      return {};
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (payload < sizeof(rtmsg)) return Fail(truncated("route"));
      const auto* rtm = reinterpret_cast<const rtmsg*>(messagePayload(nlh));
      Route r;
      r.Family = rtm->rtm_family;
      r.Table = rtm->rtm_table;
      r.Type = rtm->rtm_type;
      r.Protocol = rtm->rtm_protocol;
      r.Scope = rtm->rtm_scope;
      r.DstLen = rtm->rtm_dst_len;
      forEachMessageAttr(nlh, sizeof(rtmsg), [&r](const nlattr* a) { routeAttr(a, r); });
      out.Routes.push_back(std::move(r));
      return {};
    }
    default:
      ++out.Other;
      return {};
  }
}

Result<bool> ParseReply(std::span<const uint8_t> datagram, uint32_t seq, Dump& out) {
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  int left = static_cast<int>(copy.size());
  auto* nlh = reinterpret_cast<nlmsghdr*>(copy.data());
  if (left > 0 && !messageOK(nlh, left)) return Fail(truncated("length past the buffer"));
  for (; messageOK(nlh, left); nlh = nextMessage(nlh, left)) {
    if (seq != 0 && nlh->nlmsg_seq != seq) continue;  // a late reply of an abandoned request
    std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len);
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      if (messagePayloadLen(nlh) < sizeof(int)) return Fail(truncated("error"));
      int code = 0;
      std::memcpy(&code, messagePayload(nlh), sizeof(code));
      if (code == 0) return true;  // the acknowledgement
      return Fail(errnoError(negatedErrno(code), "netlink"));
    }
    if (nlh->nlmsg_type == NLMSG_DONE) {
      // A dump that failed half-way says so in the DONE message's payload.
      if (messagePayloadLen(nlh) >= sizeof(int)) {
        int code = 0;
        std::memcpy(&code, messagePayload(nlh), sizeof(code));
        if (code < 0) return Fail(errnoError(negatedErrno(code), "netlink dump"));
      }
      return true;
    }
    if (nlh->nlmsg_type == NLMSG_NOOP || nlh->nlmsg_type == NLMSG_OVERRUN) continue;
    if (Status st = ParseMessage(msg, out); !st) return Fail(st.error());
  }
  if (left != 0) return Fail(truncated("trailing bytes"));
  return false;
}

// The buffer starts zeroed, so padding and reserved headers need no clearing.
Request::Request(uint16_t type, uint16_t flags) : buf_(kRequestSize) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data());
  nlh->nlmsg_len = NLMSG_HDRLEN;
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
}

void* Request::PutHeader(size_t size) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data());
  uint8_t* at = buf_.data() + nlh->nlmsg_len;
  nlh->nlmsg_len += static_cast<uint32_t>(alignTo4(size));
  return at;
}

void Request::PutAttr(uint16_t type, std::span<const uint8_t> value) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data());
  uint8_t* at = buf_.data() + alignTo4(nlh->nlmsg_len);
  const size_t len = NLA_HDRLEN + value.size();
  const nlattr attr{static_cast<uint16_t>(len), type};
  std::memcpy(at, &attr, sizeof(attr));
  if (!value.empty()) std::memcpy(at + NLA_HDRLEN, value.data(), value.size());
  nlh->nlmsg_len = static_cast<uint32_t>(alignTo4(nlh->nlmsg_len) + alignTo4(len));
}

void Request::PutU32(uint16_t type, uint32_t value) {
  uint8_t bytes[sizeof(value)];
  std::memcpy(bytes, &value, sizeof(value));
  PutAttr(type, bytes);
}

void Request::PutString(uint16_t type, const std::string& value) {
  // With its terminating NUL, as the kernel reads names.
  const auto* p = reinterpret_cast<const uint8_t*>(value.c_str());
  PutAttr(type, std::span<const uint8_t>(p, value.size() + 1));
}

std::span<const uint8_t> Request::Bytes() const {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.data());
  return {buf_.data(), nlh->nlmsg_len};
}

void Request::SetSeq(uint32_t seq) { reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_seq = seq; }

Result<std::unique_ptr<Socket>> Socket::Open(std::vector<unsigned> groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Fail(errnoError(errno, "open netlink socket"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    Error e = errnoError(errno, "bind netlink socket");
    ::close(fd);
    return Fail(e);
  }
  for (unsigned g : groups) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, sizeof(g)) != 0) {
      Error e = errnoError(errno, Sprintf("join netlink group %d", g));
      ::close(fd);
      return Fail(e);
    }
  }
  return std::unique_ptr<Socket>(new Socket(fd));
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Status Socket::waitReadable(const Context& ctx) {
  if (Error e = ctx.Err()) return Fail(e);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(errnoError(errno, "netlink wait"));
  Status out;
  {
    CancelRegistration reg = ctx.OnCancel([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof(one));
    });
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) out = Fail(errnoError(errno, "netlink wait"));
      break;
    }
    if (out && (fds[1].revents & POLLIN) != 0) out = Fail(ctx.Err());
  }
  ::close(wake);
  if (out && ctx.Err()) return Fail(ctx.Err());
  return out;
}

Result<Dump> Socket::roundTrip(const Context& ctx, Request& req) {
  if (Error e = ctx.Err()) return Fail(e);
  const uint32_t seq = ++seq_;
  req.SetSeq(seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::span<const uint8_t> bytes = req.Bytes();
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return Fail(errnoError(errno, "netlink send"));
  }
  Dump out;
  std::vector<uint8_t> buf(kReceiveSize);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Status st = waitReadable(ctx); !st) return Fail(st.error());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoError(errno, "netlink receive"));
    Result<bool> done =
        ParseReply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), seq, out);
    if (!done) return Fail(done.error());
    if (*done) return out;
  }
}

Result<Dump> Socket::dump(const Context& ctx, uint16_t type, int family) {
  Request req(type, NLM_F_DUMP);
  // Each dump carries its own type's header, whose first byte is the family.
  const size_t header = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                        : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                              : sizeof(rtmsg);
  *static_cast<uint8_t*>(req.PutHeader(header)) = static_cast<uint8_t>(family);
  return roundTrip(ctx, req);
}

Result<Dump> Socket::DumpLinks(const Context& ctx) { return dump(ctx, RTM_GETLINK, AF_UNSPEC); }
Result<Dump> Socket::DumpAddresses(const Context& ctx, int family) {
  return dump(ctx, RTM_GETADDR, family);
}
Result<Dump> Socket::DumpRoutes(const Context& ctx, int family) {
  return dump(ctx, RTM_GETROUTE, family);
}

Status Socket::Exchange(const Context& ctx, Request& req) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(const_cast<uint8_t*>(req.Bytes().data()));
  nlh->nlmsg_flags |= NLM_F_ACK;
  Result<Dump> r = roundTrip(ctx, req);
  if (!r) return Fail(r.error());
  return {};
}

Result<Dump> Socket::Query(const Context& ctx, Request& req) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(const_cast<uint8_t*>(req.Bytes().data()));
  nlh->nlmsg_flags |= NLM_F_ACK;
  return roundTrip(ctx, req);
}

Status Socket::SetReceiveBuffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0) return {};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0) return {};
  return Fail(errnoError(errno, "netlink receive buffer"));
}

Result<EventRead> Socket::DrainEvents() {
  EventRead out;
  std::vector<uint8_t> buf(kReceiveSize);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      out.Overrun = true;  // the kernel dropped events: whatever they were, things changed
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out;
    if (n < 0) return Fail(errnoError(errno, "netlink receive"));
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); messageOK(nlh, left);
         nlh = nextMessage(nlh, left)) {
      ++out.Messages;
    }
  }
}

}  // namespace velto::platform::netlink
