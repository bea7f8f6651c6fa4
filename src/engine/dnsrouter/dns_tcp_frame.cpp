#include "engine/dnsrouter/dns_tcp_frame.h"

#include "base/context.h"
#include "base/format.h"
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
