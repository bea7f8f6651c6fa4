#include "engine/dnsrouter/dns_tcp_frame.h"

#include "base/context.h"
#include "base/format.h"
#include "dnsmsg/router_helpers.h"
#include "sockets/socketerr/socketerr.h"
#include "stream/stream.h"

namespace velto::dnsrouter {

Result<std::vector<uint8_t>> dnsTCPFrame(std::span<const uint8_t> message) {
  if (message.size() < 12 || message.size() > 65535) {
    return Fail(errors::Errorf("%w: invalid query length %d", errDNSTCPFraming, message.size()));
  }
  std::vector<uint8_t> out;
  out.reserve(message.size() + 2);
  out.push_back(static_cast<uint8_t>(message.size() >> 8));
  out.push_back(static_cast<uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Result<size_t> dnsTCPMessageLength(std::span<const uint8_t> received) {
  if (received.size() < 2) return size_t(0);
  const size_t n = size_t(received[0]) << 8 | received[1];
  if (n < 12) return Fail(errors::Errorf("%w: invalid message length %d", errDNSTCPFraming, n));
  return received.size() >= n + 2 ? n + 2 : 0;
}

Result<std::span<const uint8_t>> dnsTCPResponse(std::span<const uint8_t> frame,
                                                std::span<const uint8_t> query) {
  Result<size_t> n = dnsTCPMessageLength(frame);
  if (!n) return Fail(n.error());
  if (*n == 0 || *n != frame.size()) {
    return Fail(
        errors::Errorf("%w: response length mismatch %d bytes", errDNSTCPFraming, frame.size()));
  }
  std::span<const uint8_t> reply = frame.subspan(2);
  if (query.size() < 2 || reply[0] != query[0] || reply[1] != query[1]) {
    return Fail(errors::Errorf("%w: response ID mismatch", errDNSTCPFraming));
  }
  if ((reply[2] & 0x80) == 0) {
    return Fail(errors::Errorf("%w: response is not a reply", errDNSTCPFraming));
  }
  // An answer that an upstream gave to another question must not reach the client under this
  // one's ID, over TCP no more than over UDP.
  auto q = dnsmsg::dnsFirstQuestion(query);
  if (!q || !dnsmsg::dnsReplyMatchesQuestion(*q, reply)) {
    return Fail(errors::Errorf("%w: response question mismatch", errDNSTCPFraming));
  }
  return reply;
}

std::string_view dnsTCPFailureKind(const Error& ctx_err, const Error& err) {
  if (ctx_err) {
    if (errors::Is(ctx_err, errDNSTransportReset)) return "reset";
    if (errors::Is(ctx_err, ErrClosedConnection)) return "router_closed";
    if (errors::Is(ctx_err, errDNSUDPQueryTimedOut) || errors::Is(ctx_err, ErrDeadlineExceeded)) {
      return "timeout";
    }
    return "canceled";
  }
  if (errors::Is(err, errDNSTCPConnectFailed)) return "connect";
  if (errors::Is(err, errDNSTCPFraming) ||
      errors::Is(err, stream::ErrExchangeResponseHasTrailingData)) {
    return "framing";
  }
  if (errors::Is(err, ErrEOF) || errors::Is(err, ErrUnexpectedEOF)) return "eof";
  if (errors::Is(err, ErrClosedConnection)) return "closed";
  if (socketerr::Timeout(err) || errors::Is(err, ErrDeadlineExceeded)) return "timeout";
  return "io";
}

}  // namespace velto::dnsrouter
