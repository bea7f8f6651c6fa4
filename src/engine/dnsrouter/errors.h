// The router's error values. Each is one value for the whole program; callers decide by testing
// whether an error is or wraps one of them (errors::Is), never by its text.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velto::dnsrouter {

// A transport or its socket is unusable; every invalidation of a transport wraps it, and an
// attempt whose error wraps it may retry on a fresh transport.
inline const Error errInvalidDNSUDPTransport = Error::Sentinel("invalid DNS UDP transport state");
// The cause of the end of one UDP attempt's deadline.
inline const Error errDNSUDPAttemptTimedOut = Error::Sentinel("DNS UDP attempt timed out");
// The cause of the end of a query's budget.
inline const Error errDNSUDPQueryTimedOut = Error::Sentinel("DNS UDP query timed out");
inline const Error errFakeIPNoUsableAddress =
    Error::Sentinel("fake-IP DNS returned no usable address");
inline const Error errFakeIPIncompleteResponse =
    Error::Sentinel("fake-IP DNS response is incomplete or invalid");
inline const Error errDNSTCPUnavailable = Error::Sentinel("DNS TCP exchange unavailable");
inline const Error errDNSTCPConnectFailed = Error::Sentinel("DNS TCP connect failed");
inline const Error errDNSTCPFraming = Error::Sentinel("DNS TCP framing error");
// A transport, a creation, a TCP leg or a refresh was retired by rotation, reset, draining or a
// change of generation or configuration: both an invalid-transport and a closed-connection error.
inline const Error errDNSTransportReset = Error::Wrap(
    errInvalidDNSUDPTransport.Message() + ": transport reset: " + ErrClosedConnection.Message(),
    {errInvalidDNSUDPTransport, ErrClosedConnection});
// The router is closed, as the DNS over TCP paths report it.
inline const Error errDNSRouterClosed =
    Error::Wrap("DNS router closed: " + ErrClosedConnection.Message(), {ErrClosedConnection});
// The cause with which the losing leg of a UDP/TCP race is cancelled.
inline const Error errDNSRaceDecided =
    Error::Wrap("DNS UDP/TCP race decided: " + ErrCanceled.Message(), {ErrCanceled});

// A tunnel datagram session that cannot carry the query: its text never shows the cause, and it
// wraps both errInvalidDNSUDPTransport and the cause, so a test for either finds it.
struct dnsDatagramError {
  velto::Error cause;
  std::string Error() const { return "authenticated DNS UDP session unavailable"; }
};
velto::Error NewDNSDatagramError(velto::Error cause);

}  // namespace velto::dnsrouter
