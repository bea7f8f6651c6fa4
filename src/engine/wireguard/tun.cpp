#include "engine/wireguard/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace velto::wireguard {
namespace {

// The virtio-net header that IFF_VNET_HDR puts before every packet (the kernel's struct
// virtio_net_hdr, spelt out: its header does not build beside the other network headers).
struct VnetHdr {
  uint8_t flags;
  uint8_t gso_type;  // 0: a whole packet, no segmentation to do
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHdr) == 10);
constexpr size_t kVnetHdrLen = sizeof(VnetHdr);
constexpr uint8_t kGsoNone = 0;

Error TunError(const char* what) {
  return Error::FromCode(std::error_code(errno, std::system_category()), what);
}

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, int mtu) : fd_(fd), wake_(wake), mtu_(mtu) {}
  ~LinuxTun() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    if (bufs.empty() || offset < kVnetHdrLen)
      return Fail(Error::New("tun: no room for the header"));
    for (;;) {
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(TunError("poll tun"));
      }
      if (pfds[1].revents != 0) return Fail(ErrClosedConnection);
      // The header goes into the headroom just before the packet.
      uint8_t* at = bufs[0].data() + offset - kVnetHdrLen;
      ssize_t n = ::read(fd_, at, bufs[0].size() - offset + kVnetHdrLen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(TunError("read tun"));
      }
      if (static_cast<size_t>(n) <= kVnetHdrLen) continue;
      VnetHdr hdr;
      std::memcpy(&hdr, at, sizeof hdr);
      // Offloads are not switched on, so the kernel hands over whole packets; anything else is
      // dropped rather than sent unsplit.
      if (hdr.gso_type != kGsoNone) continue;
      sizes[0] = static_cast<size_t>(n) - kVnetHdrLen;
      return size_t{1};
    }
  }

  Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    if (offset < kVnetHdrLen) return Fail(Error::New("tun: no room for the header"));
    Error first;
    for (auto b : bufs) {
      uint8_t* at = b.data() + offset - kVnetHdrLen;
      std::memset(at, 0, kVnetHdrLen);
      const size_t len = b.size() - offset + kVnetHdrLen;
      if (::write(fd_, at, len) < 0 && !first) first = TunError("write tun");
    }
    if (first) return Fail(first);
    return {};
  }

  int MTU() override { return mtu_; }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return {};
  }

 private:
  int fd_;
  int wake_;
  int mtu_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Tun>> OpenTun(const TunOptions& options) {
  if (options.name.empty() || options.name.size() >= IFNAMSIZ) {
    return Fail(Error::New("tun: interface name must be 1 to 15 bytes"));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(TunError("open /dev/net/tun"));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, options.name.data(), options.name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Error e = TunError("TUNSETIFF");
    ::close(fd);
    return Fail(e);
  }
  int hdr_len = static_cast<int>(kVnetHdrLen);
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::memcpy(req.ifr_name, options.name.data(), options.name.size());
  req.ifr_mtu = options.mtu;
  bool ok = ::ioctl(fd, TUNSETVNETHDRSZ, &hdr_len) == 0 && ctl >= 0 &&
            ::ioctl(ctl, SIOCSIFMTU, &req) == 0 && ::ioctl(ctl, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags |= IFF_UP;
    ok = ::ioctl(ctl, SIOCSIFFLAGS, &req) == 0;
  }
  Error e = ok ? Error{} : TunError("configure tun");
  if (ctl >= 0) ::close(ctl);
  if (!ok) {
    ::close(fd);
    return Fail(e);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error we = TunError("eventfd");
    ::close(fd);
    return Fail(we);
  }
  return std::unique_ptr<Tun>(std::make_unique<LinuxTun>(fd, wake, options.mtu));
}

}  // namespace velto::wireguard
