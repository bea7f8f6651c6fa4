#include "engine/wireguard/tun.h"

#include "engine/wireguard/offload.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace velto::wireguard {
namespace {

Error TunError(const char* what) {
  return Error::FromCode(std::error_code(errno, std::system_category()), what);
}

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, int mtu, bool offload)
      : fd_(fd), wake_(wake), mtu_(mtu), offload_(offload) {
    if (offload_) {
      read_buf_.resize(kVnetHdrLen + 65535);
      // The largest super-packet splits into at most this many segments of the smallest MSS
      // the kernel uses.
      segs_.resize(128);
      seg_ptrs_.resize(segs_.size());
      seg_sizes_.resize(segs_.size());
      for (size_t i = 0; i < segs_.size(); ++i) {
        segs_[i].resize(SegmentSize());
        seg_ptrs_[i] = segs_[i].data();
      }
      write_buf_.resize(kVnetHdrLen + 65535);
    }
  }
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
      // Segments of the last super-packet that did not fit the caller's batch come first.
      if (offload_ && pending_next_ < pending_count_) {
        size_t n = 0;
        while (n < bufs.size() && pending_next_ < pending_count_) {
          const size_t len = seg_sizes_[pending_next_];
          if (len + offset <= bufs[n].size()) {
            std::memcpy(bufs[n].data() + offset, segs_[pending_next_].data(), len);
            sizes[n++] = len;
          }
          ++pending_next_;
        }
        if (n > 0) return n;
        continue;
      }
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(TunError("poll tun"));
      }
      if (pfds[1].revents != 0) return Fail(ErrClosedConnection);
      if (!offload_) {
        // Without offloads the kernel hands over whole packets: read straight into the caller's
        // buffer, the header into the headroom just before the packet.
        uint8_t* at = bufs[0].data() + offset - kVnetHdrLen;
        ssize_t n = ::read(fd_, at, bufs[0].size() - offset + kVnetHdrLen);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return Fail(TunError("read tun"));
        }
        if (static_cast<size_t>(n) <= kVnetHdrLen) continue;
        VnetHdr hdr;
        std::memcpy(&hdr, at, sizeof hdr);
        if (hdr.gso_type != kGsoNone || (hdr.flags & kVnetNeedsCsum)) continue;
        sizes[0] = static_cast<size_t>(n) - kVnetHdrLen;
        return size_t{1};
      }
      ssize_t n = ::read(fd_, read_buf_.data(), read_buf_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(TunError("read tun"));
      }
      if (static_cast<size_t>(n) <= kVnetHdrLen) continue;
      VnetHdr hdr;
      std::memcpy(&hdr, read_buf_.data(), sizeof hdr);
      pending_count_ = SplitPacket(
          hdr, std::span<const uint8_t>(read_buf_.data() + kVnetHdrLen, n - kVnetHdrLen), seg_ptrs_,
          SegmentSize(), seg_sizes_);
      pending_next_ = 0;
    }
  }

  Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    if (offset < kVnetHdrLen) return Fail(Error::New("tun: no room for the header"));
    Error first;
    if (offload_) {
      std::lock_guard lock(write_mu_);
      views_.clear();
      for (auto b : bufs) views_.emplace_back(b.data() + offset, b.size() - offset);
      CoalesceTCP(views_, groups_, 65535 - 40);
      for (const auto& g : groups_) {
        const size_t len = WriteGroup(views_, g, write_buf_.data());
        if (::write(fd_, write_buf_.data(), len) < 0 && !first) first = TunError("write tun");
      }
    } else {
      for (auto b : bufs) {
        uint8_t* at = b.data() + offset - kVnetHdrLen;
        std::memset(at, 0, kVnetHdrLen);
        const size_t len = b.size() - offset + kVnetHdrLen;
        if (::write(fd_, at, len) < 0 && !first) first = TunError("write tun");
      }
    }
    if (first) return Fail(first);
    return {};
  }

  int MTU() override { return mtu_; }
  size_t BatchSize() override { return offload_ ? 64 : 1; }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return {};
  }

 private:
  size_t SegmentSize() const { return static_cast<size_t>(std::max(mtu_, 1280)) + 64; }

  int fd_;
  int wake_;
  int mtu_;
  const bool offload_;
  std::mutex mu_;
  bool closed_ = false;
  // Read side (only the engine's one reader uses these).
  std::vector<uint8_t> read_buf_;
  std::vector<std::vector<uint8_t>> segs_;
  std::vector<uint8_t*> seg_ptrs_;
  std::vector<size_t> seg_sizes_;
  size_t pending_count_ = 0;
  size_t pending_next_ = 0;
  // Write side: flushers of several peers may write at once.
  std::mutex write_mu_;
  std::vector<std::span<const uint8_t>> views_;
  std::vector<CoalescedGroup> groups_;
  std::vector<uint8_t> write_buf_;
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
  // As the one who claimed the device, switch on the checksum and segmentation offloads; a
  // kernel that refuses them keeps the one-packet path.
  bool offload = false;
  if (options.offload) {
    offload = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  }
  return std::unique_ptr<Tun>(std::make_unique<LinuxTun>(fd, wake, options.mtu, offload));
}

}  // namespace velto::wireguard
