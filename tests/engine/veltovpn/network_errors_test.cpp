/*
 * Pins two halves of the network error reporting: how an error is sorted into a log level, a
 * reason word and a kind, and how recorded failures become a summary line. The sorting is checked
 * from a table in which one error goes through three separate functions. The counting is driven by
 * a fake clock, because record and summary take the time from their caller.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "datagram/datagram.h"
#include "engine/dnsrouter/errors.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"

namespace velto::veltovpn {
namespace {

Error Errno(int e) { return Error::FromCode(std::error_code(e, std::generic_category()), "op"); }

TEST(NetworkErrorsTest, LevelAndReason) {
  // Neither member of this join is recognised, so it ends at WARN and other. With ECONNREFUSED as
  // the second member the result is DEBUG and refused, so one recognised member is enough to
  // decide.
  Error skipped =
      errors::Join({dnsrouter::errInvalidDNSUDPTransport, datagram::ErrSessionUnavailable});
  Error joined_debug = errors::Join({dnsrouter::errInvalidDNSUDPTransport, Errno(ECONNREFUSED)});
  struct Case {
    std::string where;
    Error err;
    std::string level, reason, kind;
  } cases[] = {
      {"permission", Errno(EACCES), "WARN", "permission", "other"},
      {"reset", errors::Errorf("read: %w", Errno(ECONNRESET)), "DEBUG", "reset", "other"},
      {"transport reset", dnsrouter::errDNSTransportReset, "DEBUG", "reset", "net_closed"},
      {"refused", Errno(ECONNREFUSED), "DEBUG", "refused", "other"},
      {"unreachable", Errno(ENETUNREACH), "DEBUG", "unreachable", "other"},
      {"time-out", ErrDeadlineExceeded, "DEBUG", "timeout", "timeout"},
      {"closed", ErrClosedConnection, "DEBUG", "closed", "net_closed"},
      {"end of stream", ErrEOF, "DEBUG", "closed", "eof"},
      {"unexpected end of stream", errors::Errorf("x: %w", ErrUnexpectedEOF), "DEBUG", "closed",
       "unexpected_eof"},
      {"joined, every member skipped", skipped, "WARN", "other", "other"},
      {"joined, a debug member", joined_debug, "DEBUG", "refused", "other"},
      {"unknown", Error::New("boom"), "WARN", "other", "other"},
      {"cancellation", ErrCanceled, "DEBUG", "other", "context_canceled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtimeNetworkLogLevel(c.err), c.level) << c.where;
    // The reason is an index into the word table, so this also fails if the reasons and their
    // words get out of step.
    EXPECT_EQ(kNetworkReasonWords[runtimeNetworkErrorReason(c.err)], c.reason) << c.where;
    EXPECT_EQ(runtimeErrorKind(c.err), c.kind) << c.where;
  }
  EXPECT_EQ(runtimeErrorKind(Error()), "none");
}

TEST(NetworkErrorsTest, SummaryLine) {
  FakeClock clock;
  runtimeNetworkErrors e;
  for (int i = 0; i < 20; i++) {
    e.record(kOpDNSTCPQuery, kReasonTimeout, clock.Now(), clock.Monotonic());
    // Time moves once, after the first record, so window_s=7 shows that the window opens at the
    // first failure; counted from the last one it would be 0.
    if (i == 0) clock.Advance(std::chrono::seconds(7));
  }
  EXPECT_EQ(e.summary(clock.Now(), clock.Monotonic(), false, 443),
            "network error summary reason=periodic window_s=7 total=20 dns_tcp_query=20 "
            "timeout=20 server_port=443");
  // Less than 30 s after the last summary: nothing, even with 20 more.
  for (int i = 0; i < 20; i++) e.record(kOpUDPSend, kReasonReset, clock.Now(), clock.Monotonic());
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(e.summary(clock.Now(), clock.Monotonic(), false, 443), "");
  clock.Advance(std::chrono::seconds(1));
  // Port 0 leaves server_port out of the line.
  EXPECT_EQ(e.summary(clock.Now(), clock.Monotonic(), false, 0),
            "network error summary reason=periodic window_s=30 total=20 udp_send=20 reset=20");
  auto snap = e.snapshot();
  ASSERT_TRUE(snap);
  // Total runs on across summaries, 20 + 20 = 40, while a written summary sets Pending back to 0.
  EXPECT_EQ(snap->Total, 40u);
  EXPECT_EQ(snap->Pending, 0u);
  EXPECT_EQ(snap->ByOperation.at("dns_tcp_query"), 20u);
  EXPECT_EQ(snap->ByReason.at("reset"), 20u);
}

}  // namespace
}  // namespace velto::veltovpn
