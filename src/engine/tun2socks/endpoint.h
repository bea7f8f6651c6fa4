// The TUN link endpoint: the link layer between the TUN device and the user-space stack. One
// reader thread reads each packet from the device and hands it to the stack's dispatcher; the
// stack's outgoing packets and the runtime's injected UDP datagrams are written straight into the
// device, one write at a time.
//
//   auto ep = NewTunEndpointWithOptions(device, 1420, tun::kVirtioNetHdrLen, log);
//   (*ep)->Attach(&dispatcher);       // the first attach with a dispatcher starts the reader
//   (*ep)->InjectUDP(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 40000), payload);
//   (*ep)->Close(); (*ep)->Wait();
//
// The packet offset is the device's virtio-net header (tun::kVirtioNetHdrLen, or 0 without
// one), in both directions: the dispatcher sees each packet with its header (GSO type and size,
// checksum flags) as a mutable view valid during the call, and the endpoint writes each packet
// behind the header it is given (zeroed for the packets it builds itself). A packet longer than
// the MTU is dropped unless its header names a GSO type; the read buffer holds 64 KiB packets.
//
// Threads: Attach, WritePackets, InjectUDP and Close may be called from any thread. The
// dispatcher is called on the reader thread only and must not block. Close does not wait for the
// reader; Wait (and the destructor) do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log_func.h"
#include "engine/tun2socks/echo.h"
#include "engine/tun2socks/udp_packet.h"
#include "platform/tun/tun.h"

namespace velto::tun2socks {

// The stack's send errors for a closed endpoint and for a device that failed a write.
inline const Error ErrClosedForSend = Error::Sentinel("endpoint is closed for send");
inline const Error ErrInvalidEndpointState = Error::Sentinel("endpoint is in invalid state");

// The device the endpoint reads and writes (tun::Device offers exactly this).
class TunPacketDevice {
 public:
  virtual ~TunPacketDevice() = default;
  virtual velto::Status Close() = 0;
  // One packet into buf from offset on (header before it); its length.
  virtual Result<size_t> Read(std::span<uint8_t> buf, size_t offset) = 0;
  // The packet at buf[offset, end), behind its header.
  virtual Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) = 0;
};

// A device whose blocked calls can be made to return; the endpoint calls it on Close.
class WriteInterrupter {
 public:
  virtual ~WriteInterrupter() = default;
  virtual void InterruptWrites() = 0;
};

// tun::Device as the endpoint's device; InterruptWrites is its Shutdown.
class DeviceAdapter final : public TunPacketDevice, public WriteInterrupter {
 public:
  explicit DeviceAdapter(std::unique_ptr<tun::Device> dev) : dev_(std::move(dev)) {}
  velto::Status Close() override { return dev_->Close(); }
  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    return dev_->Read(buf, offset);
  }
  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    return dev_->Write(buf, offset);
  }
  void InterruptWrites() override { dev_->Shutdown(); }
  tun::Device& device() { return *dev_; }

 private:
  std::unique_ptr<tun::Device> dev_;
};

// The virtio-net header in front of a packet (all zero: no offload).
struct PacketHeader {
  uint8_t flags = 0;     // 1: the checksum at csum_start + csum_offset is to be completed
  uint8_t gso_type = 0;  // 0 none, 1 TCPv4, 3 UDP, 4 TCPv6, 5 UDP_L4
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  // Read from / written to the kVirtioNetHdrLen bytes at p (little-endian, as the kernel's TUN
  // device without TUNSETVNETBE speaks it).
  static PacketHeader Parse(std::span<const uint8_t> p);
  void Put(std::span<uint8_t> p) const;
};

// Where inbound packets go: protocol 0x0800 (IPv4) or 0x86DD (IPv6); header holds the offset's
// bytes (empty without a header) and may be changed, as may the packet, during the call.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void DeliverNetworkPacket(uint16_t protocol, std::span<uint8_t> header,
                                    std::span<uint8_t> packet) = 0;
};

// One outgoing packet of the stack: its header and its bytes in parts, gathered once.
struct OutboundPacket {
  PacketHeader header;
  std::vector<std::span<const uint8_t>> parts;
};

class TunEndpoint {
 public:
  ~TunEndpoint();
  TunEndpoint(const TunEndpoint&) = delete;
  TunEndpoint& operator=(const TunEndpoint&) = delete;

  // Attaches the stack; the first attach with a dispatcher starts the reader. Later attaches
  // only re-attach (none detaches: inbound packets are then dropped).
  void Attach(Dispatcher* dispatcher);
  // Writes the packets in order: (number written, error of the first that failed). After Close
  // ErrClosedForSend; a device error is logged and reported as ErrInvalidEndpointState.
  std::pair<size_t, Error> WritePackets(std::span<const OutboundPacket> packets);
  // Builds a UDP packet (its errors returned as they are) and writes it behind a zero header.
  // After Close ErrClosedConnection; a device error is logged and returned.
  velto::Status InjectUDP(const AddrPort& src, const AddrPort& dst,
                          std::span<const uint8_t> payload);
  // Writes one packet as it stands behind its header (the offset's bytes at the front of frame),
  // without a copy: the stack writes the packets it rewrote in the read buffer back this way.
  // Errors as WritePackets'.
  Error WriteFrame(std::span<const uint8_t> frame);
  // A datagram from src to dst as a stack sends it: one packet, or IP fragments when it is
  // larger than the MTU (InjectUDP refuses those). Errors as InjectUDP's.
  velto::Status WriteUDPDatagram(const AddrPort& src, const AddrPort& dst,
                                 std::span<const uint8_t> payload);
  // The handler of echo requests to destinations that are not local (none: no interception).
  // Set before the reader starts or at any time after.
  void SetEchoHandler(std::shared_ptr<EchoHandler> handler);
  // Writes one echo reply for r; "invalid Echo addresses", "Echo reply exceeds TUN MTU",
  // ErrClosedConnection after Close, or the device's error.
  velto::Status injectEcho(const EchoRequest& r, uint8_t hop_limit);
  // Whether the reader's interception took the packet (handed on or dropped).
  bool interceptEcho(std::span<const uint8_t> packet);
  uint32_t MTU() const { return mtu_; }
  size_t Offset() const { return offset_; }
  TunPacketDevice* device() const { return device_.get(); }
  // Once: later writes do nothing, a write under way is waited for, the reader is stopped and
  // the device closed.
  void Close();
  // Until the reader has ended.
  void Wait();

  uint64_t OversizedDrops() const { return oversized_drops_.load(); }
  uint64_t UnsupportedProtocolDrops() const { return unsupported_drops_.load(); }

 private:
  friend Result<std::unique_ptr<TunEndpoint>> NewTunEndpointWithOptions(
      std::shared_ptr<TunPacketDevice>, uint32_t, int, LogFunc);
  TunEndpoint(std::shared_ptr<TunPacketDevice> device, uint32_t mtu, size_t offset, LogFunc logf)
      : device_(std::move(device)), mtu_(mtu), offset_(offset), logf_(std::move(logf)) {}

  void dispatchLoop();
  // (written, error); not written once closed.
  std::pair<bool, Error> writeDevice(std::span<const uint8_t> frame);
  void warn(const std::string& msg);

  const std::shared_ptr<TunPacketDevice> device_;
  const uint32_t mtu_;
  const size_t offset_;
  const LogFunc logf_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
  std::atomic<Dispatcher*> dispatcher_{nullptr};
  std::atomic<uint64_t> oversized_drops_{0}, unsupported_drops_{0};
  std::atomic<uint32_t> ipv4ID_{0};
  std::shared_ptr<EchoHandler> echoHandler_;  // atomic access
  std::once_flag start_once_, close_once_;
  std::atomic<bool> cancelled_{false};
  std::mutex threadMu_;
  std::thread reader_;
};

// Errors: "tun packet device is required", "tun mtu is required", "tun packet offset must be
// non-negative".
Result<std::unique_ptr<TunEndpoint>> NewTunEndpointWithOptions(
    std::shared_ptr<TunPacketDevice> device, uint32_t mtu, int offset, LogFunc logf);

}  // namespace velto::tun2socks
