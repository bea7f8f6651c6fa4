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

// With a context error: "reset", "router_closed", "timeout" or "canceled"; without one, from the
// exchange's error: "connect", "framing", "eof", "closed", "timeout" or "io".
std::string_view dnsTCPFailureKind(const Error& ctx_err, const Error& err);

}  // namespace velto::dnsrouter
