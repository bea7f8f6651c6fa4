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

// Sends errors, wrapped errors and plain text through networkConfigWarnf, then compares the
// captured lines. Structured errors lose the address and its port, while free text loses only the
// address.
TEST(NetworkConfigWarnings, ErrorsAndTextRedactedOnOneLine) {
  Error refused = Error::New("connection refused");
  Error dial = veltosocks::MakeNetOpError("dial", "tcp", "203.0.113.7:443", refused);
  // The token is computed and not written out, so the expected lines follow the redactor.
  const std::string ip = sensitive::RedactHost("203.0.113.7");
  // If RedactHost gave the address back unchanged, the expected lines would contain it and still
  // match. This stops the test in that case.
  ASSERT_TRUE(ip.starts_with("ip#"));
  testing::CapturedNetworkWarnings w;
  networkConfigWarnf("dial failed: %v", dial);
  // The prefix added by the wrapper stays readable, and the address inside the wrapped error still
  // has to become a token.
  networkConfigWarnf("wrapped: %v", errors::Errorf("connect node: %w", dial));
  networkConfigWarnf("two  spaces and a line feed\n");
  // White space only: the message is dropped, so six calls give five lines.
  networkConfigWarnf(" \t\n ");
  networkConfigWarnf("plain: %v", Error::New("no route to the node"));
  // These addresses are in the format text and in a string argument, not in an error. They are
  // found in the text itself, and ":53" is kept.
  networkConfigWarnf("free text names 198.51.100.9 and %s", "192.0.2.1:53");
  EXPECT_EQ(w.Lines(), (std::vector<std::string>{
                           "WARN dial failed: dial tcp " + ip + ": connection refused",
                           "WARN wrapped: connect node: dial tcp " + ip + ": connection refused",
                           "WARN two spaces and a line feed",
                           "WARN plain: no route to the node",
                           "WARN free text names " + sensitive::RedactHost("198.51.100.9") +
                               " and " + sensitive::RedactHost("192.0.2.1") + ":53",
                       }));
  // Looks for the raw address and port directly, apart from the exact wording compared above.
  for (const std::string& l : w.Lines()) {
    EXPECT_EQ(l.find("203.0.113.7"), std::string::npos) << l;
    EXPECT_EQ(l.find(":443"), std::string::npos) << l;
  }
}

TEST(NetworkConfigWarnings, TheLoggerTakesThemElseStandardError) {
  ::testing::internal::CaptureStderr();
  {
    // The capture lasts as long as this object. The inner block ends it, so the later warning
    // finds no logger and goes to standard error.
    testing::CapturedNetworkWarnings w;
    networkConfigWarnf("to the logger %d", 1);
    EXPECT_EQ(w.Lines(), std::vector<std::string>{"WARN to the logger 1"});
  }
  // Nothing may be written twice: a message taken by the logger leaves standard error empty.
  // Reading the capture also ends it, which must happen before the next one starts.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  // The fallback adds the "netconfig:" prefix and one line feed of its own, after the message's
  // spaces and line feed were tidied.
  networkConfigWarnf("to  stderr\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARN netconfig: to stderr\n");
}

TEST(RedactNetworkWarningError, KnownErrorsRedactedOthersKeepTheirText) {
  // An empty error gives an empty text, not a word for "no error".
  EXPECT_EQ(redactNetworkWarningError(Error()), "");
  EXPECT_EQ(redactNetworkWarningError(Error::New("no such device")), "no such device");
  // With an empty network name the text goes straight from "read" to the address, without a double
  // space. The brackets and the port go with the address.
  Error op = veltosocks::MakeNetOpError("read", "", "[2001:db8::1]:53", Error::New("timeout"));
  EXPECT_EQ(redactNetworkWarningError(op),
            "read " + sensitive::RedactHost("2001:db8::1") + ": timeout");
  // Each joined error is treated on its own and the line feed between them stays. Putting a
  // warning on one line is the work of networkConfigWarnf, not of this function.
  Error joined = errors::Join({op, Error::New("other")});
  EXPECT_EQ(redactNetworkWarningError(joined),
            "read " + sensitive::RedactHost("2001:db8::1") + ": timeout\nother");

  // Lookup errors: the name and the server become tokens, " on " only with a server, and the
  // wrapped cause's text is redacted inside the message.
  const std::string host = sensitive::RedactHost("node.example.com");
  // The token is for the address without its port, and the same token is expected wherever this
  // server appears, in the lookup and in its cause.
  const std::string server = sensitive::RedactHost("192.0.2.53");
  ASSERT_TRUE(host.starts_with("host#"));
  Error timeout = veltosocks::MakeNetOpError("read", "udp", "192.0.2.53:53", Error::New("timeout"));
  Error notFound = Error::New("Host not found (authoritative)");
  struct Row {
    Error err;
    std::string want;
  };
  // The order matters: the checks after the loop use rows 0 and 3 by index.
  const std::vector<Row> rows = {
      {veltosocks::MakeDNSError("node.example.com", "", "no such host"),
       "lookup " + host + ": no such host"},
      {veltosocks::MakeDNSError("node.example.com", "192.0.2.53:53", "server misbehaving"),
       "lookup " + host + " on " + server + ": server misbehaving"},
      {veltosocks::MakeDNSError("node.example.com", "192.0.2.53:53",
                                "query failed: " + timeout.Message(), timeout),
       "lookup " + host + " on " + server + ": query failed: read udp " + server + ": timeout"},
      // As the system dialer fails a lookup: the text it always had, the name shown as a token.
      {veltosocks::MakeNetOpError(
           "dial", "tcp", "node.example.com:443",
           veltosocks::MakeDNSError("node.example.com", "", notFound.Message(), notFound)),
       "dial tcp " + host + ": lookup " + host + ": Host not found (authoritative)"},
  };
  for (const Row& r : rows) {
    const std::string got = redactNetworkWarningError(r.err);
    EXPECT_EQ(got, r.want) << r.err.Message();
    // These two searches catch a raw name or server left anywhere in the text, including the part
    // copied from the cause.
    EXPECT_EQ(got.find("node.example.com"), std::string::npos) << got;
    EXPECT_EQ(got.find("192.0.2.53"), std::string::npos) << got;
  }
  // The lookup error's own message is only its reason, so the "lookup" part with its token is
  // added by the redaction. Row 3 still holds the raw name, so redacting leaves the error itself
  // unchanged.
  EXPECT_EQ(rows[0].err.Message(), "no such host");
  EXPECT_EQ(rows[3].err.Message(), "dial tcp node.example.com:443: Host not found (authoritative)");
}

}  // namespace
}  // namespace velto::packetnet
