// The DNS messages of the control-plane transports: the query they send and the checks a reply
// must pass before its addresses count.
//
// Query identifiers come from a cryptographic random source, and a reply counts only when it
// repeats the query's question (name, type and class): a predictable identifier or an unchecked
// question would let an off-path sender choose which host the daemon talks to.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velto::controldns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;

// Replies to another query, recognised by plain DNS, which reads on past them.
inline const Error errDNSResponseIDMismatch = Error::Sentinel("DNS response ID mismatch");
inline const Error errDNSResponseQuestionMismatch =
    Error::Sentinel("DNS response question mismatch");

struct dnsQuery {
  std::vector<uint8_t> bytes;
  uint16_t id = 0;
};

// A recursive query for host (normalised: lower case, no trailing dot) and qtype (A or AAAA),
// class IN, no EDNS, a random identifier.
Result<dnsQuery> buildDNSQuery(std::string_view host, uint16_t qtype);

struct dnsAnswer {
  std::vector<boost::asio::ip::address> addrs;
  Duration ttl{};
};
// The addresses of qtype in the answer section of a reply to the query (id, host, qtype), with
// the smallest TTL among them (a zero TTL stands only when it comes last).
Result<dnsAnswer> parseDNSAnswerAddrs(std::span<const uint8_t> msg, uint16_t qtype,
                                      uint16_t expected_id, std::string_view host);

}  // namespace velto::controldns
