// The TUN device against the kernel, in a namespace of the test's own: what the kernel routes out
// of the interface is read back behind its virtio-net header, a blocked read wakes on shutdown,
// and the interface goes with the descriptor.
#include "platform/tun/tun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.h"

namespace velto::tun {
namespace {

using velto::testing::NetNamespace;

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and /dev/net/tun";
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
  }
  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(TunDeviceTest, ReadsWhatTheKernelRoutesOutBehindTheHeader) {
  Status ran = velto::testing::RunInNamespace(ns_.get(), [&]() -> Status {
    auto dev = Device::Create({.name = "vt0", .mtu = 1400, .vnet_hdr = true});
    if (!dev) return Fail(dev.error());
    Result<std::string> name = (*dev)->Name();
    EXPECT_TRUE(name && *name == "vt0");
    EXPECT_EQ((*dev)->HeaderLen(), kVirtioNetHdrLen);
    EXPECT_EQ((*dev)->MTU(), 1400);
    EXPECT_TRUE((*dev)->SetOffload(kOffloadCsum | kOffloadTSO4 | kOffloadTSO6));
    EXPECT_TRUE((*dev)->SetOffload(0));
    if (Status st = ns_->Run({"ip", "addr", "add", "10.9.0.1/24", "dev", "vt0"}); !st) return st;

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(9999)};
    ::inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
    const char payload[] = "hello";
    EXPECT_EQ(::sendto(s, payload, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    ::close(s);

    // The kernel may send other packets first (router solicitations are IPv6 only, but be
    // lenient): read until the datagram shows.
    std::vector<uint8_t> buf(kVirtioNetHdrLen + 2000, 0xee);
    for (int i = 0; i < 16; ++i) {
      Result<size_t> n = (*dev)->Read(buf, kVirtioNetHdrLen);
      if (!n) return Fail(n.error());
      const uint8_t* ip = buf.data() + kVirtioNetHdrLen;
      if (*n < 28 || (ip[0] >> 4) != 4 || ip[9] != 17) continue;
      EXPECT_EQ(*n, 33u);
      EXPECT_EQ(buf[0], 0);  // no checksum offload asked for: flags and GSO type 0
      EXPECT_EQ(buf[1], 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + 28), 5), "hello");
      EXPECT_EQ(ip[16], 10);
      EXPECT_EQ(ip[19], 2);
      // Written back with a zero header the kernel takes it as received on vt0 (no error).
      Result<size_t> w =
          (*dev)->Write(std::span(buf).first(kVirtioNetHdrLen + *n), kVirtioNetHdrLen);
      EXPECT_TRUE(w && *w == *n);
      break;
    }

    // A read blocked in poll wakes on Shutdown, and later calls fail the same way.
    Result<size_t> blocked = 0;
    std::thread reader([&] {
      std::vector<uint8_t> b(kVirtioNetHdrLen + 2000);
      for (;;) {
        blocked = (*dev)->Read(b, kVirtioNetHdrLen);
        if (!blocked) break;
      }
    });
    (*dev)->Shutdown();
    reader.join();
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(errors::Is(blocked.error(), ErrClosedConnection));
    Result<size_t> w = (*dev)->Write(buf, kVirtioNetHdrLen);
    EXPECT_TRUE(!w && errors::Is(w.error(), ErrClosedConnection));
    // The link stays until Close, then goes with the descriptor.
    EXPECT_TRUE(ns_->Run({"ip", "link", "show", "vt0"}));
    EXPECT_TRUE((*dev)->Close());
    EXPECT_TRUE((*dev)->Close());
    EXPECT_FALSE(ns_->Run({"ip", "link", "show", "vt0"}));
    return {};
  });
  EXPECT_TRUE(ran) << ran.error().Message();
}

TEST_F(TunDeviceTest, HeldNameIsBusy) {
  Status ran = velto::testing::RunInNamespace(ns_.get(), [&]() -> Status {
    auto first = Device::Create({.name = "vt1", .mtu = 1280});
    if (!first) return Fail(first.error());
    EXPECT_EQ((*first)->HeaderLen(), 0u);
    auto second = Device::Create({.name = "vt1", .mtu = 1280});
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(errors::CodeOf(second.error()), std::errc::device_or_resource_busy)
          << second.error().Message();
      EXPECT_EQ(second.error().Message().rfind("TUNSETIFF vt1: ", 0), 0u)
          << second.error().Message();
    }
    return {};
  });
  EXPECT_TRUE(ran) << ran.error().Message();
}

}  // namespace
}  // namespace velto::tun
