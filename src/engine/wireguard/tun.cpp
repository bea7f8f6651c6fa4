#include "engine/wireguard/tun.h"

#include <linux/if.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/wireguard/offload.h"

namespace velto::wireguard {
namespace {

// The engine's TUN side: the device moves one packet per call, so the batching and the offload
// split and coalesce live here.
class DeviceTun final : public Tun {
 public:
  DeviceTun(std::unique_ptr<tun::Device> dev, bool offload)
      : dev_(std::move(dev)), mtu_(dev_->MTU() > 0 ? dev_->MTU() : 1420), offload_(offload) {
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
  ~DeviceTun() override { (void)dev_->Close(); }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    const size_t hdr = dev_->HeaderLen();
    if (bufs.empty() || offset < hdr) return Fail(Error::New("tun: no room for the header"));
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
      if (!offload_) {
        // Without offloads the kernel hands over whole packets: read straight into the caller's
        // buffer, the header (when there is one) into the headroom just before the packet.
        Result<size_t> n = dev_->Read(bufs[0], offset);
        if (!n) return Fail(n.error());
        if (*n == 0) continue;
        if (hdr != 0) {
          VnetHdr h;
          std::memcpy(&h, bufs[0].data() + offset - hdr, sizeof h);
          if (h.gso_type != kGsoNone || (h.flags & kVnetNeedsCsum)) continue;
        }
        sizes[0] = *n;
        return size_t{1};
      }
      Result<size_t> n = dev_->Read(read_buf_, kVnetHdrLen);
      if (!n) return Fail(n.error());
      if (*n == 0) continue;
      VnetHdr h;
      std::memcpy(&h, read_buf_.data(), sizeof h);
      pending_count_ = SplitPacket(h, std::span<const uint8_t>(read_buf_.data() + kVnetHdrLen, *n),
                                   seg_ptrs_, SegmentSize(), seg_sizes_);
      pending_next_ = 0;
    }
  }

  Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    const size_t hdr = dev_->HeaderLen();
    if (offset < hdr) return Fail(Error::New("tun: no room for the header"));
    Error first;
    if (offload_) {
      std::lock_guard lock(write_mu_);
      views_.clear();
      for (auto b : bufs) views_.emplace_back(b.data() + offset, b.size() - offset);
      CoalesceTCP(views_, groups_, 65535 - 40);
      for (const auto& g : groups_) {
        const size_t len = WriteGroup(views_, g, write_buf_.data());
        Result<size_t> w =
            dev_->Write(std::span<const uint8_t>(write_buf_.data(), len), kVnetHdrLen);
        if (!w && !first) first = w.error();
      }
    } else {
      for (auto b : bufs) {
        std::memset(b.data() + offset - hdr, 0, hdr);
        Result<size_t> w = dev_->Write(b, offset);
        if (!w && !first) first = w.error();
      }
    }
    if (first) return Fail(first);
    return {};
  }

  int MTU() override { return mtu_; }
  size_t BatchSize() override { return offload_ ? 64 : 1; }

  // Wakes the reader, waits for the reads and writes under way and releases the descriptor,
  // which takes the interface with it: once the engine's close returns, the name is free for the
  // next tunnel (a descriptor kept until this side is destroyed held the device for as long as
  // anyone held the engine, and a new TUNSETIFF of the name answered EBUSY).
  Status Close() override { return dev_->Close(); }

 private:
  size_t SegmentSize() const { return static_cast<size_t>(std::max(mtu_, 1280)) + 64; }

  std::unique_ptr<tun::Device> dev_;
  const int mtu_;
  const bool offload_;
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

std::unique_ptr<Tun> NewTun(std::unique_ptr<tun::Device> device, bool offload) {
  static_assert(tun::kVirtioNetHdrLen == kVnetHdrLen);
  // As the one who claimed the device, switch on the checksum and segmentation offloads; a
  // kernel that refuses them keeps the one-packet path.
  const bool on = offload && device->HeaderLen() == kVnetHdrLen &&
                  device->SetOffload(tun::kOffloadCsum | tun::kOffloadTSO4 | tun::kOffloadTSO6);
  return std::make_unique<DeviceTun>(std::move(device), on);
}

Result<std::unique_ptr<Tun>> OpenTun(const TunOptions& options) {
  if (options.name.empty() || options.name.size() >= IFNAMSIZ) {
    return Fail(Error::New("tun: interface name must be 1 to 15 bytes"));
  }
  auto dev = tun::Device::Create({.name = options.name, .mtu = options.mtu, .vnet_hdr = true});
  if (!dev) return Fail(dev.error());
  return NewTun(std::move(*dev), options.offload);
}

}  // namespace velto::wireguard
