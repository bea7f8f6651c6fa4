// Network configuration warnings: the errors among their arguments redacted piece by piece, the
// message redacted, on one line, and where it goes (the installed logger or standard error).
#include "engine/packetnet/warnings.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "engine/packetnet/logging.h"
#include "engine/veltosocks/net.h"
#include "sensitive/sensitive.h"
#include "support/netconfig_warnings.h"

namespace velto::packetnet {
namespace {

TEST(NetworkConfigWarnings, ErrorsAndTextRedactedOnOneLine) {
  Error refused = Error::New("connection refused");
  Error dial = veltosocks::MakeNetOpError("dial", "tcp", "203.0.113.7:443", refused);
  const std::string ip = sensitive::RedactHost("203.0.113.7");
  ASSERT_TRUE(ip.starts_with("ip#"));
  testing::CapturedNetworkWarnings w;
  networkConfigWarnf("dial failed: %v", dial);
  networkConfigWarnf("wrapped: %v", errors::Errorf("connect node: %w", dial));
  networkConfigWarnf("two  spaces and a line feed\n");
  networkConfigWarnf(" \t\n ");
  networkConfigWarnf("plain: %v", Error::New("no route to the node"));
  networkConfigWarnf("free text names 198.51.100.9 and %s", "192.0.2.1:53");
  EXPECT_EQ(w.Lines(), (std::vector<std::string>{
                           "WARN dial failed: dial tcp " + ip + ": connection refused",
                           "WARN wrapped: connect node: dial tcp " + ip + ": connection refused",
                           "WARN two spaces and a line feed",
                           "WARN plain: no route to the node",
                           "WARN free text names " + sensitive::RedactHost("198.51.100.9") +
                               " and " + sensitive::RedactHost("192.0.2.1") + ":53",
                       }));
  for (const std::string& l : w.Lines()) {
    EXPECT_EQ(l.find("203.0.113.7"), std::string::npos) << l;
    EXPECT_EQ(l.find(":443"), std::string::npos) << l;
  }
}

TEST(NetworkConfigWarnings, TheLoggerTakesThemElseStandardError) {
  ::testing::internal::CaptureStderr();
  {
    testing::CapturedNetworkWarnings w;
    networkConfigWarnf("to the logger %d", 1);
    EXPECT_EQ(w.Lines(), std::vector<std::string>{"WARN to the logger 1"});
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  networkConfigWarnf("to  stderr\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARN netconfig: to stderr\n");
}

TEST(RedactNetworkWarningError, KnownErrorsRedactedOthersKeepTheirText) {
  EXPECT_EQ(redactNetworkWarningError(Error()), "");
  EXPECT_EQ(redactNetworkWarningError(Error::New("no such device")), "no such device");
  Error op = veltosocks::MakeNetOpError("read", "", "[2001:db8::1]:53", Error::New("timeout"));
  EXPECT_EQ(redactNetworkWarningError(op),
            "read " + sensitive::RedactHost("2001:db8::1") + ": timeout");
  Error joined = errors::Join({op, Error::New("other")});
  EXPECT_EQ(redactNetworkWarningError(joined),
            "read " + sensitive::RedactHost("2001:db8::1") + ": timeout\nother");
}

}  // namespace
}  // namespace velto::packetnet
