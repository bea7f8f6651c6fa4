// Endpoints and the standard UDP bind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/wireguard/wireguard.h"
#include "netaddr/text.h"

namespace velto::wireguard {

std::string Endpoint::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a->sin6_addr, 16);
    return "[" + netaddr::FormatIPv6(b) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

std::span<const uint8_t> Endpoint::IPBytes() const {
  if (addr.ss_family == AF_INET) {
    return {
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr),
        4};
  }
  if (addr.ss_family == AF_INET6) {
    return {
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr),
        16};
  }
  return {};
}

std::vector<uint8_t> Endpoint::DstBytes() const {
  auto ip = IPBytes();
  std::vector<uint8_t> out(ip.begin(), ip.end());
  uint16_t port = 0;
  if (addr.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  out.push_back(static_cast<uint8_t>(port));
  out.push_back(static_cast<uint8_t>(port >> 8));
  return out;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  return a.len == b.len && std::memcmp(&a.addr, &b.addr, a.len) == 0;
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto bad = [&] { return Fail(Error::New("invalid endpoint: not an IP address and port")); };
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();
  }
  unsigned p = 0;
  if (port.empty() || port.size() > 5) return bad();
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return bad();
  auto ip = netaddr::ParseIP(host, true);
  if (!ip) return bad();
  Endpoint ep;
  if (!ip->v6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(p));
    std::memcpy(&a->sin_addr, ip->bytes.data(), 4);
    ep.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(p));
    std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
    ep.len = sizeof(sockaddr_in6);
  }
  return ep;
}

namespace {

constexpr size_t kStdBatch = 64;

Error SysError(const char* what) {
  return Error::FromCode(std::error_code(errno, std::system_category()), what);
}

// Hands each ICMP error waiting on fd's error queue to `handler`, with the endpoint of the
// datagram that caused it; reading the queue also clears the socket's pending error.
void DrainErrorQueue(int fd, const Bind::SendErrorHandler& handler) {
  for (;;) {
    alignas(cmsghdr) char ctrl[512];
    uint8_t data[1];  // the offending datagram itself is not needed
    iovec iov{data, sizeof data};
    Endpoint ep;
    msghdr mh{};
    mh.msg_name = &ep.addr;
    mh.msg_namelen = sizeof ep.addr;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    if (::recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ep.len = mh.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      // Local errors were the send's own result already; only what the network sent back is new.
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      if (handler && ep.Valid() && ee.ee_errno != 0) {
        handler(
            Error::FromCode(std::error_code(static_cast<int>(ee.ee_errno), std::system_category()),
                            "icmp error"),
            ep);
      }
    }
  }
}

// One socket's receive side, used by one engine thread at a time. Datagrams are read into
// buffers large enough for a coalesced run (UDP_GRO), which is then cut at its segment size into
// the engine's buffers; what does not fit into one call waits for the next.
class Receiver {
 public:
  Receiver(int fd, int wake, Bind::SendErrorHandler on_error)
      : fd_(fd),
        wake_(wake),
        on_error_(std::move(on_error)),
        scratch_(new uint8_t[kSlots * kSlotSize]) {}

  Result<size_t> Receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<Endpoint> eps) {
    const size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
    if (n == 0) return size_t{0};
    size_t out = 0;
    while (out == 0) {
      if (pending_at_ == pending_.size()) {
        pending_.clear();
        pending_at_ = 0;
        if (auto st = Fill(n); !st) return Fail(st.error());
      }
      while (out < n && pending_at_ < pending_.size()) {
        const Segment& s = pending_[pending_at_++];
        if (s.len > bufs[out].size()) continue;  // larger than any message of ours
        std::memcpy(bufs[out].data(), scratch_.get() + s.offset, s.len);
        sizes[out] = s.len;
        eps[out] = from_[s.offset / kSlotSize];
        ++out;
      }
    }
    return out;
  }

 private:
  static constexpr size_t kSlots = kStdBatch;
  static constexpr size_t kSlotSize = 1 << 16;  // a whole coalesced run, or the largest datagram

  struct Segment {
    size_t offset, len;  // in scratch_; the slot's sender is from_[offset / kSlotSize]
  };

  // Waits for datagrams and reads up to `want` of them (each perhaps a coalesced run) into the
  // scratch slots, queueing their segments; fails once the bind is closed.
  Status Fill(size_t want) {
    const size_t m = std::min(want, kSlots);
    mmsghdr msgs[kSlots];
    iovec iovs[kSlots];
    alignas(cmsghdr) char ctrl[kSlots][CMSG_SPACE(sizeof(int))];
    for (;;) {
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("poll"));
      }
      if (pfds[1].revents != 0) return Fail(ErrClosedConnection);
      if (pfds[0].revents & POLLERR) {
        DrainErrorQueue(fd_, on_error_);
        if (!(pfds[0].revents & POLLIN)) continue;
      }
      for (size_t i = 0; i < m; ++i) {
        iovs[i] = {scratch_.get() + i * kSlotSize, kSlotSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from_[i].addr;
        msgs[i].msg_hdr.msg_namelen = sizeof from_[i].addr;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      int got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(m), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        // A pending ICMP error comes back here too; its entry stays on the error queue.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
            errno == ENETUNREACH) {
          continue;
        }
        return Fail(SysError("recvmmsg"));
      }
      for (int i = 0; i < got; ++i) {
        msghdr& mh = msgs[i].msg_hdr;
        if (mh.msg_flags & MSG_TRUNC) continue;  // larger than any message of ours
        from_[i].len = mh.msg_namelen;
        const size_t len = msgs[i].msg_len;
        size_t segment = len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = static_cast<size_t>(size);
          }
        }
        const size_t base = static_cast<size_t>(i) * kSlotSize;
        // Every segment has the segment size but the last, which may be shorter.
        for (size_t at = 0; at < len; at += segment) {
          pending_.push_back({base + at, std::min(segment, len - at)});
        }
        if (len == 0) pending_.push_back({base, 0});
      }
      if (!pending_.empty()) return {};
    }
  }

  const int fd_, wake_;
  const Bind::SendErrorHandler on_error_;
  std::unique_ptr<uint8_t[]> scratch_;
  Endpoint from_[kSlots];
  std::vector<Segment> pending_;
  size_t pending_at_ = 0;
};

class StdBind final : public Bind {
 public:
  explicit StdBind(StdBindOptions options) : options_(std::move(options)) {}
  ~StdBind() override {
    (void)Close();
    CloseRetired();
  }

  Result<Opened> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (fd4_ >= 0 || fd6_ >= 0) return Fail(Error::New("bind already open"));
    CloseRetired();
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(SysError("eventfd"));
    auto v4 = OpenSocket(false, port);
    if (!v4) {
      CloseLocked();
      return Fail(v4.error());
    }
    fd4_ = *v4;
    const uint16_t actual = LocalPort(fd4_);
    // The IPv6 socket takes the same port; a machine without IPv6 keeps the IPv4 one alone.
    auto v6 = OpenSocket(true, actual);
    if (v6) {
      fd6_ = *v6;
    } else if (errno != EAFNOSUPPORT) {
      CloseLocked();
      return Fail(v6.error());
    }
    Opened out;
    out.port = actual;
    for (int fd : {fd4_, fd6_}) {
      if (fd < 0) continue;
      auto r = std::make_shared<Receiver>(fd, wake_, on_send_error_);
      out.receivers.push_back(
          [r](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
              std::span<Endpoint> eps) { return r->Receive(bufs, sizes, eps); });
    }
    return out;
  }

  void SetSendErrorHandler(SendErrorHandler handler) override {
    std::lock_guard lock(mu_);
    on_send_error_ = std::move(handler);
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    CloseLocked();
    return {};
  }

  Status SetMark(uint32_t) override { return {}; }

  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = ep.IsV6() ? fd6_ : fd4_;
    }
    if (fd < 0) return Fail(ErrClosedConnection);
    if (gso_ && bufs.size() > 1) {
      auto st = SendSegmented(fd, bufs, ep);
      if (st || errors::CodeOf(st.error()) != std::errc::io_error) return st;
      // A device without checksum offload refuses segmentation with EIO: send one by one from
      // now on.
      gso_ = false;
    }
    mmsghdr msgs[kStdBatch];
    iovec iovs[kStdBatch];
    size_t done = 0;
    while (done < bufs.size()) {
      const size_t n = std::min(kStdBatch, bufs.size() - done);
      for (size_t i = 0; i < n; ++i) {
        iovs[i] = {const_cast<uint8_t*>(bufs[done + i].data()), bufs[done + i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&ep.addr);
        msgs[i].msg_hdr.msg_namelen = ep.len;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("sendmmsg"));
      }
      done += static_cast<size_t>(sent);
    }
    return {};
  }

  size_t BatchSize() override { return kStdBatch; }
  int SocketFd(bool ipv6) override {
    std::lock_guard lock(mu_);
    return ipv6 ? fd6_ : fd4_;
  }

 private:
  // Runs of datagrams of one size (the last of a run may be shorter) go out as one send with
  // UDP_SEGMENT, which the kernel cuts into datagrams again: one trip through the stack per run.
  Status SendSegmented(int fd, std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
    constexpr size_t kMaxRun = 64;
    constexpr size_t kMaxBytes = 65000;
    size_t at = 0;
    while (at < bufs.size()) {
      const size_t seg = bufs[at].size();
      size_t end = at + 1, total = seg;
      while (end < bufs.size() && end - at < kMaxRun && total + bufs[end].size() <= kMaxBytes &&
             bufs[end].size() <= seg && bufs[end - 1].size() == seg) {
        total += bufs[end].size();
        ++end;
      }
      iovec iovs[kMaxRun];
      for (size_t i = at; i < end; ++i) {
        iovs[i - at] = {const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
      }
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr mh{};
      mh.msg_name = const_cast<sockaddr_storage*>(&ep.addr);
      mh.msg_namelen = ep.len;
      mh.msg_iov = iovs;
      mh.msg_iovlen = end - at;
      if (end - at > 1) {
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      if (::sendmsg(fd, &mh, 0) < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("sendmsg"));
      }
      at = end;
    }
    return {};
  }

  Result<int> OpenSocket(bool v6, uint16_t port) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(SysError("socket"));
    const int one = 1;
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Large buffers, so that a burst from the TUN side or the peer is not lost to the socket
    // (the forced form works as root, the plain one within the system's limit).
    const int buffer = 7 << 20;
    for (auto [force, plain] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
      if (setsockopt(fd, SOL_SOCKET, force, &buffer, sizeof buffer) != 0) {
        setsockopt(fd, SOL_SOCKET, plain, &buffer, sizeof buffer);
      }
    }
    // Unreachable and refused endpoints come back as errors instead of vanishing.
    setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &one,
               sizeof one);
    // Coalesced receive where the kernel has it: a run of datagrams of one flow arrives as one
    // buffer with its segment size, which Receiver splits again (without it, one per datagram).
    setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    // Segmentation offload where the kernel has it (a fallback sends one datagram at a time).
    int seg = 0;
    socklen_t seg_len = sizeof seg;
    if (!v6 && getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seg_len) != 0) gso_ = false;
    if (options_.control) {
      if (auto st = options_.control(fd, v6); !st) {
        ::close(fd);
        return Fail(st.error());
      }
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return Fail(SysError("bind"));
    }
    return fd;
  }

  static uint16_t LocalPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  void CloseLocked() {
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    // Receivers hold copies of the descriptors: they wake on the eventfd, so the sockets close
    // only after the device has joined them. Closing here would let a new socket reuse the
    // number under a receiver still in poll.
    retired_.insert(retired_.end(), {fd4_, fd6_, wake_});
    fd4_ = fd6_ = wake_ = -1;
  }

  StdBindOptions options_;
  SendErrorHandler on_send_error_;
  std::atomic<bool> gso_{true};
  std::mutex mu_;
  int fd4_ = -1;
  int fd6_ = -1;
  int wake_ = -1;
  // Descriptors of earlier opens: closed when the bind goes or opens again (after the device
  // joined the receivers of the last open).
  std::vector<int> retired_;

  void CloseRetired() {
    for (int fd : retired_) {
      if (fd >= 0) ::close(fd);
    }
    retired_.clear();
  }
};

}  // namespace

std::unique_ptr<Bind> NewStdBind(StdBindOptions options) {
  return std::make_unique<StdBind>(std::move(options));
}

}  // namespace velto::wireguard
