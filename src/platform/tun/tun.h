// The kernel's TUN device (/dev/net/tun): a layer-3 interface whose packets this process reads and
// writes, optionally each behind a virtio-net header so that the kernel can hand over and accept
// segmentation and checksum offloads.
//
//   auto dev = tun::Device::Create({.name = "Velto", .mtu = 1420, .vnet_hdr = true});
//   std::vector<uint8_t> buf(tun::kVirtioNetHdrLen + 65535);
//   Result<size_t> n = (*dev)->Read(buf, tun::kVirtioNetHdrLen);  // header in buf[0, 10)
//   (*dev)->Write(std::span(buf).first(tun::kVirtioNetHdrLen + *n), tun::kVirtioNetHdrLen);
//
// The interface is not persistent: it goes with the last descriptor, so a killed process leaves no
// link behind. Offloads are off until the device's user asks for them with SetOffload.
//
// Threads: Read, Write, Shutdown and Close may be called from any thread at once. Read waits (in
// poll) for a packet or for Shutdown/Close, which wake it; writes never block (the kernel drops
// what it cannot queue). Close waits for calls under way to return before it releases the
// descriptor, so a descriptor number is never reused under a running call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"

namespace velto::tun {

// The size of struct virtio_net_hdr that the device puts before every packet when vnet_hdr is on.
inline constexpr size_t kVirtioNetHdrLen = 10;

// Flags of SetOffload (the kernel's TUN_F_*).
inline constexpr unsigned kOffloadCsum = 0x01;
inline constexpr unsigned kOffloadTSO4 = 0x02;
inline constexpr unsigned kOffloadTSO6 = 0x04;
inline constexpr unsigned kOffloadTSOECN = 0x08;
inline constexpr unsigned kOffloadUSO4 = 0x20;
inline constexpr unsigned kOffloadUSO6 = 0x40;

struct Options {
  std::string name;  // the interface name asked for; the kernel may pick one when empty
  int mtu = 0;       // set when above 0
  bool vnet_hdr = false;
  bool up = true;  // bring the link up once made
};

class Device {
 public:
  // Opens /dev/net/tun and creates the interface (IFF_TUN | IFF_NO_PI, plus IFF_VNET_HDR with a
  // header of kVirtioNetHdrLen bytes), sets its MTU and brings it up. Errors carry the errno as a
  // std::error_code (errors::CodeOf) and name the step ("open /dev/net/tun", "TUNSETIFF Velto").
  static Result<std::unique_ptr<Device>> Create(const Options& opts);
  // A device over a descriptor made elsewhere that keeps packet boundaries (a TUN descriptor
  // handed over, or a SOCK_SEQPACKET socket standing in for one in tests); it is made
  // non-blocking and owned from now on.
  static Result<std::unique_ptr<Device>> Adopt(int fd, size_t header_len, int mtu);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The interface's name as the kernel reports it (TUNGETIFF).
  Result<std::string> Name() const;
  int MTU() const { return mtu_; }
  // kVirtioNetHdrLen with a vnet header, else 0.
  size_t HeaderLen() const { return hdr_len_; }
  // TUNSETOFFLOAD with the given flags (0 turns every offload off).
  velto::Status SetOffload(unsigned flags);
  // The descriptor, for a user that polls it itself (it stays owned by the device).
  int fd() const { return fd_; }

  // Reads one packet. With a vnet header the header lands in buf[offset - HeaderLen(), offset),
  // so offset must be at least HeaderLen(); the packet starts at buf[offset]. Returns the packet's
  // length without the header. After Shutdown or Close: ErrClosedConnection.
  Result<size_t> Read(std::span<uint8_t> buf, size_t offset);
  // Writes the packet at buf[offset, end), behind the header at buf[offset - HeaderLen(), offset)
  // when the device has one. Returns the packet's length. After Shutdown or Close:
  // ErrClosedConnection.
  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset);

  // Wakes every blocked Read and makes every later Read and Write fail with ErrClosedConnection;
  // the interface stays until Close.
  void Shutdown();
  // Shutdown, then waits for calls under way and releases the descriptor (the interface goes
  // with it unless another descriptor holds it). Once only; later calls return no error.
  velto::Status Close();

 private:
  Device(int fd, int wake_fd, int mtu, size_t hdr_len)
      : fd_(fd), wake_fd_(wake_fd), mtu_(mtu), hdr_len_(hdr_len) {}
  bool Enter();
  void Leave();

  const int fd_;
  const int wake_fd_;  // an eventfd, readable once shut down
  const int mtu_;
  const size_t hdr_len_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // Read and Write calls under way
  bool shut_ = false, closed_ = false;
};

}  // namespace velto::tun
