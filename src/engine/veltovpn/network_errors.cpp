// Sorting flow failures into a log level and a reason, counting them, and the summary line of
// the counts written at most every 30 s and once more when the runtime stops.
#include <chrono>

#include "base/asio_context.h"
#include "base/format.h"
#include "datagram/datagram.h"
#include "engine/dnsrouter/errors.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::veltovpn {

// Finds the mark that logNetworkFailure puts around an error, also beneath further wrapping.
bool isReportedNetworkError(const Error& err) {
  return errors::As<runtimeReportedNetworkError>(err) != nullptr;
}

bool isTimeoutError(const Error& err) {
  return socketerr::Timeout(err) || errors::Is(err, ErrDeadlineExceeded);
}

static bool isCancellation(const Error& err) {
  return errors::Is(err, ErrCanceled) || socketerr::Canceled(err);
}

static bool isClosedError(const Error& err) {
  return errors::Is(err, ErrClosedConnection) || errors::Is(err, ErrEOF);
}

// DEBUG stands for ordinary network failures, WARN for denials and whatever is not recognised.
// Wrapped errors are judged by their causes, recursively.
std::string_view runtimeNetworkLogLevel(const Error& err) {
  if (!err) return "DEBUG";
  // Tested before the causes, so a denial is not lowered to DEBUG by what it wraps.
  if (socketerr::Denied(err)) return "WARN";
  const std::vector<Error>& causes = err.Causes();
  if (causes.size() > 1) {
    bool any = false;
    for (const Error& m : causes) {
      // These two and empty entries say nothing about the network, so they do not decide the
      // level. A timeout joined with ErrSessionUnavailable gives DEBUG; the two skipped errors
      // alone give WARN.
      if (!m || m == dnsrouter::errInvalidDNSUDPTransport || m == datagram::ErrSessionUnavailable) {
        continue;
      }
      any = true;
      if (runtimeNetworkLogLevel(m) != "DEBUG") return "WARN";
    }
    return any ? "DEBUG" : "WARN";
  }
  if (causes.size() == 1 && causes[0]) return runtimeNetworkLogLevel(causes[0]);
  if (isCancellation(err) || isClosedError(err) || errors::Is(err, ErrUnexpectedEOF) ||
      socketerr::Timeout(err) || socketerr::Refused(err) || socketerr::Reset(err) ||
      socketerr::Unreachable(err) || socketerr::NetworkDown(err) || isTimeoutError(err)) {
    return "DEBUG";
  }
  return "WARN";
}

// The first match wins, so the order of the tests decides where an error that fits several reasons
// is counted.
int runtimeNetworkErrorReason(const Error& err) {
  if (socketerr::Denied(err)) return kReasonPermission;
  // An unrecognised failure is filed under "other" before the finer tests, even if one of its
  // joined causes is a timeout.
  if (runtimeNetworkLogLevel(err) == "WARN") return kReasonOther;
  if (errors::Is(err, dnsrouter::errDNSTransportReset)) return kReasonReset;
  if (socketerr::Timeout(err)) return kReasonTimeout;
  if (socketerr::Refused(err)) return kReasonRefused;
  if (socketerr::Reset(err)) return kReasonReset;
  if (socketerr::Unreachable(err) || socketerr::NetworkDown(err)) return kReasonUnreachable;
  if (isClosedError(err) || errors::Is(err, ErrUnexpectedEOF)) return kReasonClosed;
  if (isTimeoutError(err)) return kReasonTimeout;
  // Reached by DEBUG errors without a reason of their own, such as a cancellation.
  return kReasonOther;
}

std::string_view runtimeErrorKind(const Error& err) {
  if (!err) return "none";
  if (errors::Is(err, ErrUnexpectedEOF)) return "unexpected_eof";
  if (errors::Is(err, ErrEOF)) return "eof";
  if (errors::Is(err, ErrClosedConnection)) return "net_closed";
  if (isCancellation(err)) return "context_canceled";
  if (isTimeoutError(err)) return "timeout";
  return "other";
}

// op and reason index the count arrays directly, so they must be values of NetworkOperation and
// NetworkReason.
void runtimeNetworkErrors::record(int op, int reason, Time wall, MonoTime) {
  std::lock_guard l(mu_);
  // The first failure after a summary opens the window that the next summary reports.
  if (pending_.total == 0) since_ = wall;
  // totals_ keeps growing for diagnostics, while pending_ is cleared by each summary written.
  for (counts* c : {&totals_, &pending_}) {
    c->total++;
    c->operations[op]++;
    c->reasons[reason]++;
  }
}

// Empty until a failure has been recorded. Taking a snapshot does not clear the pending counts,
// and zero counts are left out.
std::optional<engine::NetworkErrorDiagnostics> runtimeNetworkErrors::snapshot() {
  std::lock_guard l(mu_);
  if (totals_.total == 0) return std::nullopt;
  engine::NetworkErrorDiagnostics d{.Total = totals_.total, .Pending = pending_.total};
  // The bounds here, below and in summary match the word tables in internal.h; a new operation or
  // reason has to extend them together.
  for (int i = 0; i < 8; i++) {
    if (totals_.operations[i])
      d.ByOperation[std::string(kNetworkOperationWords[i])] = totals_.operations[i];
  }
  for (int i = 0; i < 7; i++) {
    if (totals_.reasons[i]) d.ByReason[std::string(kNetworkReasonWords[i])] = totals_.reasons[i];
  }
  return d;
}

// Returns the line to write, or an empty string when none is due. Pending counts are taken and
// cleared under the lock; the text is built after it is released.
std::string runtimeNetworkErrors::summary(Time wall, MonoTime mono, bool final,
                                          int64_t server_port) {
  counts c;
  Time since;
  {
    std::lock_guard l(mu_);
    if (pending_.total == 0) return "";
    // A periodic line needs at least 20 pending failures and 30 s since the last one. With 19 the
    // counts stay for a later call; the final call writes even a single failure.
    if (!final &&
        (pending_.total < 20 || (lastEmit_ && mono - *lastEmit_ < std::chrono::seconds(30)))) {
      return "";
    }
    c = pending_;
    since = since_;
    pending_ = counts{};
    lastEmit_ = mono;
  }
  int64_t window = std::chrono::duration_cast<std::chrono::seconds>(wall.Sub(since)).count();
  // Wall time can be set back between the first failure and now, which would make the window
  // negative.
  if (window < 0) window = 0;
  std::string line = Sprintf("network error summary reason=%s window_s=%d total=%d",
                             final ? "runtime_stop" : "periodic", window, c.total);
  for (int i = 0; i < 8; i++) {
    if (c.operations[i]) line += Sprintf(" %s=%d", kNetworkOperationWords[i], c.operations[i]);
  }
  for (int i = 0; i < 7; i++) {
    if (c.reasons[i]) line += Sprintf(" %s=%d", kNetworkReasonWords[i], c.reasons[i]);
  }
  if (server_port >= 1 && server_port <= 65535) line += Sprintf(" server_port=%d", server_port);
  return line;
}

// Callers pass the returned error up in place of their own: it carries the reported mark, so a
// second call further up neither counts nor logs it again.
Error Runtime::logNetworkFailure(int op, Error err, std::string_view message) {
  if (!err) return {};
  // Once the runtime is stopping, failures are expected and stay out of the log and the counts.
  if (isReportedNetworkError(err) || ctx_.Done()) return err;
  std::string_view level = runtimeNetworkLogLevel(err);
  // A plain cancellation is still logged at DEBUG but not counted as a network error.
  if (!(isCancellation(err) && level == "DEBUG")) {
    networkErrors_.record(op, runtimeNetworkErrorReason(err), clock_->Now(), clock_->Monotonic());
  }
  logf(level, message);
  return Error::Typed(runtimeReportedNetworkError{err}, {err});
}

void Runtime::flushNetworkErrorSummary(bool final) {
  std::string line =
      networkErrors_.summary(clock_->Now(), clock_->Monotonic(), final, upstreamServerPort_.load());
  if (line.empty()) return;
  if (networkSummaryLog_) {
    networkSummaryLog_(line);
  } else {
    logf("INFO", line);
  }
}

boost::asio::awaitable<void> Runtime::reportNetworkErrors() {
  Context ctx = networkLogWG_->context();
  for (;;) {
    Status slept = co_await SleepFor(ctx, *clock_, std::chrono::seconds(30));
    // The sleep fails when the runtime's context is cancelled; the last summary is then written by
    // Wait or Join.
    if (!slept) co_return;
    flushNetworkErrorSummary(false);
  }
}

}  // namespace velto::veltovpn
