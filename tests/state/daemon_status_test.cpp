#include "state/daemon_status.h"

#include <gtest/gtest.h>

namespace velto::state {
namespace {

TEST(DaemonStatusTest, OnlyFourKeysAreAlwaysWritten) {
  EXPECT_EQ(MarshalDaemonStatus(DaemonStatus{}),
            R"({"daemon_state":"","daemon_version":"","auth_state":"","mode":{}})");
  DaemonStatus st;
  st.DaemonState = "running";
  st.StartedAt = Time::FromUnix(1700000000);
  st.CatalogStale = true;
  st.VPNExitIPs = VPNExitIPStatus{};
  st.LastError = "x";
  EXPECT_EQ(
      MarshalDaemonStatus(st),
      R"({"daemon_state":"running","daemon_version":"","started_at":"2023-11-14T22:13:20Z","auth_state":"","vpn_exit_ips":{"checking":false},"mode":{},"catalog_stale":true,"last_error":"x"})");
  DaemonStatus back;
  ASSERT_TRUE(UnmarshalDaemonStatus(MarshalDaemonStatus(st), back));
  EXPECT_EQ(MarshalDaemonStatus(back), MarshalDaemonStatus(st));
}

}  // namespace
}  // namespace velto::state
