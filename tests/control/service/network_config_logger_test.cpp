// The control service installs the network configuration's logger when it is made and takes it
// away when it closes.
#include <gtest/gtest.h>

#include "engine/packetnet/logging.h"
#include "sensitive/sensitive.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

TEST(ServiceNetworkConfigLogger, InstalledAtConstructionRestoredAtClose) {
  velto::testing::ServiceFixture f;
  ASSERT_TRUE(f.Start());
  packetnet::networkConfigWarnf("skip wireguard allowed ip %s: interface has no matching address",
                                "::/0");
  packetnet::networkConfigInfof("  network config apply ok interface=%s  ", "tun0");
  std::vector<state::LogEntry> ring = f.svc->logs().Logs();
  ASSERT_GE(ring.size(), 2u);
  EXPECT_EQ(ring[ring.size() - 2].Level, "WARN");
  EXPECT_EQ(ring[ring.size() - 2].Message,
            sensitive::RedactNetworkText(
                "skip wireguard allowed ip ::/0: interface has no matching address"));
  EXPECT_EQ(ring.back().Level, "INFO");
  EXPECT_EQ(ring.back().Message, "network config apply ok interface=tun0");

  ASSERT_TRUE(f.Close());
  EXPECT_FALSE(packetnet::logNetworkConfigMessage("INFO", "after close"));
}

}  // namespace
}  // namespace velto::control
