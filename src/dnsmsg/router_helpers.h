// The small stateless message operations that the split DNS router and the packet runtime share:
// reading a query's question and DNSSEC OK flag, building an error reply, listing the address
// and CNAME answers of a reply, and carrying SOA authority records into a rebuilt reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dnsmsg/dnsmsg.h"

namespace velto::dnsmsg {

struct dnsRouterQuestionResult {
  std::string name;  // in normal form (NormalName): no trailing dot, lower case; root is ""
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  bool dnssec_ok = false;
};

// One address answer. An A record gives 4 bytes; an AAAA record gives its 16 bytes as written
// (an IPv4-mapped address stays IPv6).
struct dnsRouterAnswerRecord {
  std::vector<uint8_t> addr;
  uint32_t ttl = 0;
};

// One CNAME answer: the target as written in the message (presentation form with its trailing
// dot, letter case unchanged). The owner name is not kept.
struct dnsRouterCNAMERecord {
  std::string domain;
  uint32_t ttl = 0;
};

// The first question of a query in normal form, and whether an EDNS version 0 OPT record with
// the DO bit set is present. Later questions and every answer and authority record are skipped.
Result<dnsRouterQuestionResult> dnsRouterQuestion(std::span<const uint8_t> query);

// Reads the additional records from where `p` stands (the start of the additional section), each
// fully parsed, until the first OPT record of EDNS version 0 with DO set (true) or the end of
// the section (false).
Result<bool> dnsRouterQueryDNSSECOK(Parser& p);

// A reply to `query` carrying only its first question (as written) and the given RCODE: ID,
// opcode and RD from the query, QR and RA set, everything else clear, no OPT record.
Result<std::vector<uint8_t>> dnsRouterErrorResponse(std::span<const uint8_t> query, uint16_t rcode);

// The A and AAAA answers of a reply, in message order. Header flags, questions, owner names and
// classes are not examined.
Result<std::vector<dnsRouterAnswerRecord>> dnsRouterAnswerRecords(std::span<const uint8_t> reply);
// The CNAME answers of a reply, in message order, walked the same way.
Result<std::vector<dnsRouterCNAMERecord>> dnsRouterCNAMEResourceRecords(
    std::span<const uint8_t> reply);

// Switches `b` to its authority section and copies into it every SOA record of the authority
// section that `p` stands at the start of; other authority records are dropped. A failure never
// spoils the reply: records written before it stay, and the caller finishes the message either
// way. The error's text is the line to log ("split dns SOA preservation skipped: ...",
// "... write failed: ..." or "... aborted: ..."); the log itself is the caller's.
Status dnsRouterCopySOAAuthorities(Builder& b, Parser& p);

// The first question of a message, its name in normal form: what a reply must repeat.
struct dnsQuestionKey {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  friend bool operator==(const dnsQuestionKey&, const dnsQuestionKey&) = default;
};
Result<dnsQuestionKey> dnsFirstQuestion(std::span<const uint8_t> msg);

// Whether a reply answers the query whose first question is q: it repeats that question (name
// without regard to letter case, type, class), or it carries no question and is a bare error (an
// RCODE other than 0 and 3 and no record at all), as resolvers answer FORMERR or REFUSED. Nothing
// without a question can carry an answer; a reply that does not parse answers nothing.
bool dnsReplyMatchesQuestion(const dnsQuestionKey& q, std::span<const uint8_t> reply);

// An unpredictable message ID from the system's cryptographic random source: with a counter an
// off-path sender would know the next one.
uint16_t RandomMessageID();

}  // namespace velto::dnsmsg
