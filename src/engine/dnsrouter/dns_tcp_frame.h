// DNS over TCP's framing (a 2-byte big-endian length before each message) and the failure words
// of a TCP exchange, shared by the router's TCP leg and the packet runtime's DNS-over-TCP handler.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/dnsrouter/errors.h"

namespace velto::dnsrouter {

// The message with its length in front; below 12 or above 65,535 bytes fails with
// "DNS TCP framing error: invalid query length %d".
Result<std::vector<uint8_t>> dnsTCPFrame(std::span<const uint8_t> message);

// The completion test of a byte stream being received: the whole frame's length once its
// prefix and message are in, 0 while incomplete (fewer than 2 bytes, or fewer than the prefix
// announces). A prefix below 12 fails with "DNS TCP framing error: invalid message length %d".
Result<size_t> dnsTCPMessageLength(std::span<const uint8_t> received);

// The reply message of a received frame (a view into it, without the prefix), checked against the
// query it answers: the frame's length, the query's ID, the QR bit, and the query's first question
// repeated (or, in a bare error reply, no record at all). Each failure wraps errDNSTCPFraming:
// "response length mismatch %d bytes", "response ID mismatch", "response is not a reply",
// "response question mismatch".
Result<std::span<const uint8_t>> dnsTCPResponse(std::span<const uint8_t> frame,
                                                std::span<const uint8_t> query);

// With a context error: "reset", "router_closed", "timeout" or "canceled"; without one, from the
// exchange's error: "connect", "framing", "eof", "closed", "timeout" or "io".
std::string_view dnsTCPFailureKind(const Error& ctx_err, const Error& err);

}  // namespace velto::dnsrouter
