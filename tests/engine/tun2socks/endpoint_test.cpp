// The TUN link endpoint over a SOCK_SEQPACKET socketpair standing in for the device (it keeps
// packet boundaries); the test's end speaks the virtio-net header as the kernel does.
#include "engine/tun2socks/endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/wait.h"

namespace velto::tun2socks {
namespace {

constexpr size_t kHdr = tun::kVirtioNetHdrLen;

struct Delivered {
  uint16_t protocol;
  std::vector<uint8_t> header, packet;
};

class RecordingDispatcher final : public Dispatcher {
 public:
  void DeliverNetworkPacket(uint16_t protocol, std::span<uint8_t> header,
                            std::span<uint8_t> packet) override {
    std::lock_guard lk(mu_);
    got_.push_back({protocol, {header.begin(), header.end()}, {packet.begin(), packet.end()}});
  }
  std::vector<Delivered> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Count() { return Got().size(); }

 private:
  std::mutex mu_;
  std::vector<Delivered> got_;
};

// The endpoint's device: the real tun::Device over one end of the pair; a packet of the bytes
// "FAIL" read through it stands for a device whose read fails.
class PairDevice final : public TunPacketDevice, public WriteInterrupter {
 public:
  explicit PairDevice(std::unique_ptr<tun::Device> dev) : inner_(std::move(dev)) {}
  velto::Status Close() override { return inner_.Close(); }
  Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    Result<size_t> n = inner_.Read(buf, offset);
    if (n && *n == 4 && std::memcmp(buf.data() + offset, "FAIL", 4) == 0) {
      return Fail(Error::New("device gone"));
    }
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> buf, size_t offset) override {
    return inner_.Write(buf, offset);
  }
  void InterruptWrites() override { inner_.InterruptWrites(); }

 private:
  DeviceAdapter inner_;
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    auto dev = tun::Device::Adopt(fds[0], kHdr, kMTU);
    ASSERT_TRUE(dev);
    auto ep = NewTunEndpointWithOptions(
        std::make_shared<PairDevice>(std::move(*dev)), kMTU, static_cast<int>(kHdr),
        [this](std::string_view level, std::string_view msg) {
          std::lock_guard lk(mu_);
          logs_.push_back(std::string(level) + " " + std::string(msg));
        });
    ASSERT_TRUE(ep);
    ep_ = std::move(*ep);
  }
  void TearDown() override {
    ep_.reset();
    if (peer_ >= 0) ::close(peer_);
  }
  // A packet of n bytes whose first byte is `first`, behind a header of GSO type gso.
  void Send(size_t n, uint8_t first = 0x45, uint8_t gso = 0) {
    std::vector<uint8_t> frame(kHdr + n, 0);
    frame[1] = gso;
    frame[kHdr] = first;
    ASSERT_EQ(::send(peer_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> buf(70000);
    ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  static constexpr uint32_t kMTU = 1400;
  int peer_ = -1;
  std::unique_ptr<TunEndpoint> ep_;
  RecordingDispatcher dispatcher_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(EndpointTest, InboundSizesVersionsAndDropLines) {
  ep_->Attach(&dispatcher_);
  Send(kMTU);
  Send(kMTU + 1);
  Send(3000, 0x45, 1);  // a GSO packet is longer than the MTU by design
  Send(20, 0x60);
  Send(20, 0x50);
  for (int i = 0; i < 39; ++i) Send(kMTU + 1);
  Send(20, 0x45);  // the marker: everything before it has been read
  ASSERT_TRUE(velto::testing::Eventually([&] { return dispatcher_.Count() == 4; }));
  std::vector<Delivered> got = dispatcher_.Got();
  EXPECT_EQ(got[0].protocol, 0x0800);
  EXPECT_EQ(got[0].packet.size(), kMTU);
  EXPECT_EQ(got[0].header.size(), kHdr);
  EXPECT_EQ(got[1].packet.size(), 3000u);
  EXPECT_EQ(got[1].header[1], 1);
  EXPECT_EQ(got[2].protocol, 0x86DD);
  EXPECT_EQ(got[3].packet.size(), 20u);
  EXPECT_EQ(ep_->OversizedDrops(), 40u);
  EXPECT_EQ(ep_->UnsupportedProtocolDrops(), 1u);
  std::vector<std::string> want;
  for (int n : {1, 2, 3, 4, 5, 8, 16, 32}) {
    want.push_back("WARN tun inbound packet exceeds mtu bytes=1401 mtu=1400 dropped=" +
                   std::to_string(n));
  }
  want.insert(want.begin() + 1,
              "WARN tun inbound packet has unsupported ip version first_byte=0x50 bytes=20 "
              "dropped=1");
  EXPECT_EQ(Logs(), want);
}

TEST_F(EndpointTest, AReadErrorEndsDelivery) {
  ep_->Attach(&dispatcher_);
  ASSERT_EQ(::send(peer_, "0123456789FAIL", kHdr + 4, 0), static_cast<ssize_t>(kHdr + 4));
  ep_->Wait();  // the reader ended on its own
  Send(20);
  EXPECT_EQ(dispatcher_.Count(), 0u);
  EXPECT_EQ(Logs(), std::vector<std::string>{"WARN tun read failed error=device gone"});
}

TEST_F(EndpointTest, WritesCarryTheirHeaderAndStopAtClose) {
  ep_->Attach(&dispatcher_);
  const uint8_t a[] = {0x45, 1, 2}, b[] = {3, 4};
  OutboundPacket p{.header = {.flags = 1,
                              .gso_type = 1,
                              .hdr_len = 40,
                              .gso_size = 1360,
                              .csum_start = 20,
                              .csum_offset = 16},
                   .parts = {a, b}};
  auto [n, err] = ep_->WritePackets(std::span(&p, 1));
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(err);
  std::vector<uint8_t> frame = Receive();
  ASSERT_EQ(frame.size(), kHdr + 5);
  PacketHeader h = PacketHeader::Parse(frame);
  EXPECT_EQ(h.gso_size, 1360);
  EXPECT_EQ(h.csum_offset, 16);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + kHdr, frame.end()),
            (std::vector<uint8_t>{0x45, 1, 2, 3, 4}));

  // An injected datagram goes behind a zero header.
  const uint8_t payload[] = {'a', 'b', 'c'};
  ASSERT_TRUE(
      ep_->InjectUDP(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 40000), payload));
  frame = Receive();
  ASSERT_EQ(frame.size(), kHdr + 31);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + kHdr),
            std::vector<uint8_t>(kHdr, 0));
  EXPECT_EQ(frame[kHdr], 0x45);
  // A build error comes back as it is.
  velto::Status mixed =
      ep_->InjectUDP(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("fd00::2", 1), payload);
  ASSERT_FALSE(mixed);
  EXPECT_THAT(mixed.error().Message(), ::testing::StartsWith("udp packet address families"));

  ep_->Close();
  ep_->Wait();
  velto::Status injected =
      ep_->InjectUDP(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 40000), payload);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().Message(), "use of closed network connection");
  auto [count, closed] = ep_->WritePackets(std::span(&p, 1));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(closed, ErrClosedForSend);
  EXPECT_TRUE(Logs().empty());  // the close's own read error is not reported
}

TEST(TunEndpointOptions, Refused) {
  EXPECT_EQ(NewTunEndpointWithOptions(nullptr, 1400, 0, nullptr).error().Message(),
            "tun packet device is required");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  auto adopted = tun::Device::Adopt(fds[0], 0, 1400);
  ASSERT_TRUE(adopted);
  auto dev = std::make_shared<DeviceAdapter>(std::move(*adopted));
  EXPECT_EQ(NewTunEndpointWithOptions(dev, 0, 0, nullptr).error().Message(), "tun mtu is required");
  EXPECT_EQ(NewTunEndpointWithOptions(dev, 1400, -1, nullptr).error().Message(),
            "tun packet offset must be non-negative");
}

}  // namespace
}  // namespace velto::tun2socks
