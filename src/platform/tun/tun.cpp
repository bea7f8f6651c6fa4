#include "platform/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velto::tun {

namespace {

Error OSError(std::string_view op, int err = errno) {
  return Error::FromCode(std::error_code(err, std::generic_category()), op);
}

void CopyName(char (&dst)[IFNAMSIZ], const std::string& name) {
  std::memset(dst, 0, IFNAMSIZ);
  std::memcpy(dst, name.data(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
}

// MTU and link flags go through an ordinary socket of the caller's network namespace.
velto::Status ConfigureLink(const std::string& name, int mtu, bool up) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(OSError("socket for " + name));
  struct ifreq ifr {};
  CopyName(ifr.ifr_name, name);
  velto::Status out;
  if (mtu > 0) {
    ifr.ifr_mtu = mtu;
    if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) out = Fail(OSError("SIOCSIFMTU " + name));
  }
  if (out && up) {
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
      out = Fail(OSError("SIOCGIFFLAGS " + name));
    } else {
      ifr.ifr_flags |= IFF_UP;
      if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) out = Fail(OSError("SIOCSIFFLAGS " + name));
    }
  }
  ::close(s);
  return out;
}

}  // namespace

Result<std::unique_ptr<Device>> Device::Create(const Options& opts) {
  if (opts.name.size() >= IFNAMSIZ) {
    return Fail(OSError("TUNSETIFF " + opts.name, EINVAL));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open /dev/net/tun"));
  struct ifreq ifr {};
  CopyName(ifr.ifr_name, opts.name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (opts.vnet_hdr ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    Error err = OSError("TUNSETIFF " + opts.name);
    ::close(fd);
    return Fail(err);
  }
  size_t hdr_len = 0;
  if (opts.vnet_hdr) {
    int sz = static_cast<int>(kVirtioNetHdrLen);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &sz) < 0) {
      Error err = OSError("TUNSETVNETHDRSZ");
      ::close(fd);
      return Fail(err);
    }
    hdr_len = kVirtioNetHdrLen;
  }
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if (velto::Status st = ConfigureLink(name, opts.mtu, opts.up); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error err = OSError("eventfd");
    ::close(fd);
    return Fail(err);
  }
  return std::unique_ptr<Device>(new Device(fd, wake, opts.mtu, hdr_len));
}

Result<std::unique_ptr<Device>> Device::Adopt(int fd, size_t header_len, int mtu) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    Error err = OSError("fcntl O_NONBLOCK");
    ::close(fd);
    return Fail(err);
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error err = OSError("eventfd");
    ::close(fd);
    return Fail(err);
  }
  return std::unique_ptr<Device>(new Device(fd, wake, mtu, header_len));
}

Device::~Device() { (void)Close(); }

Result<std::string> Device::Name() const {
  struct ifreq ifr {};
  if (::ioctl(fd_, TUNGETIFF, &ifr) < 0) return Fail(OSError("TUNGETIFF"));
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

velto::Status Device::SetOffload(unsigned flags) {
  if (::ioctl(fd_, TUNSETOFFLOAD, static_cast<unsigned long>(flags)) < 0) {
    return Fail(OSError("TUNSETOFFLOAD"));
  }
  return {};
}

bool Device::Enter() {
  std::lock_guard lk(mu_);
  if (shut_) return false;
  ++active_;
  return true;
}

void Device::Leave() {
  std::lock_guard lk(mu_);
  if (--active_ == 0) idle_.notify_all();
}

Result<size_t> Device::Read(std::span<uint8_t> buf, size_t offset) {
  if (offset < hdr_len_ || offset > buf.size()) {
    return Fail(OSError("read tun", EINVAL));
  }
  if (!Enter()) return Fail(ErrClosedConnection);
  Result<size_t> out;
  uint8_t* at = buf.data() + (offset - hdr_len_);
  size_t room = buf.size() - (offset - hdr_len_);
  for (;;) {
    ssize_t n = ::read(fd_, at, room);
    if (n >= 0) {
      out = static_cast<size_t>(n) < hdr_len_ ? 0 : static_cast<size_t>(n) - hdr_len_;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      out = Fail(OSError("read tun"));
      break;
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) {
      out = Fail(OSError("poll tun"));
      break;
    }
    if (fds[1].revents != 0) {
      out = Fail(ErrClosedConnection);
      break;
    }
  }
  Leave();
  return out;
}

Result<size_t> Device::Write(std::span<const uint8_t> buf, size_t offset) {
  if (offset < hdr_len_ || offset > buf.size()) {
    return Fail(OSError("write tun", EINVAL));
  }
  if (!Enter()) return Fail(ErrClosedConnection);
  Result<size_t> out;
  const uint8_t* at = buf.data() + (offset - hdr_len_);
  size_t len = buf.size() - (offset - hdr_len_);
  for (;;) {
    ssize_t n = ::write(fd_, at, len);
    if (n >= 0) {
      out = buf.size() - offset;
      break;
    }
    if (errno == EINTR) continue;
    out = Fail(OSError("write tun"));
    break;
  }
  Leave();
  return out;
}

void Device::Shutdown() {
  std::lock_guard lk(mu_);
  if (shut_) return;
  shut_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

velto::Status Device::Close() {
  Shutdown();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return active_ == 0; });
  if (closed_) return {};
  closed_ = true;
  ::close(fd_);
  ::close(wake_fd_);
  return {};
}

}  // namespace velto::tun
