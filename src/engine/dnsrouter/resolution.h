// How the router resolves one query: its DNS plan, the fitting of answers to the routes, route
// hints, dual scores and selection, the fake-IP answers, the client's UDP size limit and the
// real answers of a question. Pure functions of the reply, the plan and the configuration
// snapshot; the router's methods that use them are declared in internal.h.
//
// Only the address records owned by the question's name, or by a name its CNAME chain reaches,
// steer a decision: a record for another host in the same reply says nothing about where this
// name's traffic goes, and must not move that host's traffic either.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/internal.h"
#include "engine/split/dns_action.h"
#include "engine/split/fakeip_instant.h"
#include "engine/split/fakeip_store.h"
#include "engine/split/route_action.h"
#include "netaddr/text.h"

namespace velto::dnsrouter {

// The DNS plan of one query, passed by value through planning, exchange, selection and
// finalising.
struct dnsRouterPlan {
  split::DNSAction Action;
  std::string Name;  // normal form; empty without a classifier
  uint16_t QType = 0;
  uint16_t QClass = 0;
  bool DNSSECOK = false;
  split::RouteAction Route = split::RouteAction::Unknown;
  split::DecisionSource Source;
  std::string Rule;
  bool Explicit = false;
  bool Refresh = false;  // a fake-IP refresh: no hints, no fake addresses, no cache
  split::FakeIPInstant ObservedAt;
  split::FakeIPInstant* ObservedAtOut = nullptr;  // set only by the refresh
};

// One leg's outcome in dual resolution.
struct dnsRouterDualResult {
  split::RouteAction side = split::RouteAction::Unknown;  // proxy: tunnel leg; direct: local leg
  std::vector<uint8_t> packet;
  Error err;
  split::FakeIPInstant observedAt;
};

inline constexpr int64_t kDNSRouterDualExplicitScore = 3000;
inline constexpr Duration kDNSRouterMaxHintLifetime = std::chrono::seconds(600);

// ---- plan.cpp ----
Result<dnsRouterPlan> dnsRouterPlanForAvailableUpstream(std::span<const uint8_t> query,
                                                        bool tunnelAvailable,
                                                        const dnsRouterConfigSnapshot& snap);
int dnsRouterSourcePriority(split::DecisionSource s);
bool dnsRouterRouteAddrSupported(split::RouteAction route, const netaddr::IPText& addr,
                                 const dnsRouterConfigSnapshot& snap);
split::RouteAction dnsRouterAnswerRoute(const netaddr::IPText& addr, const dnsRouterPlan& plan,
                                        const dnsRouterConfigSnapshot& snap);
bool dnsRouterUnsupportedRouteAnswer(const netaddr::IPText& addr, const dnsRouterPlan& plan,
                                     const dnsRouterConfigSnapshot& snap);
// The address's decision by the classifier's rules without its route hints (an empty
// classifier's without a classifier).
split::Decision dnsRouterRulesOnlyDecision(const netaddr::IPText& addr,
                                           const dnsRouterConfigSnapshot& snap);
bool dnsRouterAnswerAddrRouteAligned(split::RouteAction route, const netaddr::IPText& addr,
                                     const dnsRouterConfigSnapshot& snap);
std::optional<split::Decision> dnsRouterSupportedAnswerDecision(
    std::span<const uint8_t> reply, const dnsRouterConfigSnapshot& snap);
int64_t dnsRouterDualScore(const dnsRouterDualResult& r, const dnsRouterConfigSnapshot& snap);
// The index of the chosen result; none for an empty list or when every result is blocked.
std::optional<size_t> dnsRouterSelectDualResult(const std::vector<dnsRouterDualResult>& results,
                                                const dnsRouterConfigSnapshot& snap);

// ---- answer ownership (answer_filter.cpp) ----
struct dnsRouterOwnedAddr {
  netaddr::IPText addr;  // AAAA as written: a mapped address stays IPv6
  uint32_t ttl = 0;
};
struct dnsRouterOwnedAnswers {
  std::vector<dnsRouterOwnedAddr> addrs;             // owned by a chain name, in message order
  std::vector<dnsmsg::dnsRouterCNAMERecord> cnames;  // edges leaving a chain name, in message order
};
// The answer records that belong to the reply's first question through its CNAME chain.
Result<dnsRouterOwnedAnswers> dnsRouterOwnedAnswerRecords(std::span<const uint8_t> reply);

// A reply with its owned answers, read on first need: the steps of one reply's finalisation
// share one reading, and a step that rebuilds the reply points it at the new bytes.
class dnsRouterReplyAnswers {
 public:
  explicit dnsRouterReplyAnswers(std::span<const uint8_t> reply) : reply_(reply) {}
  std::span<const uint8_t> reply() const { return reply_; }
  // None when the reply does not parse.
  const dnsRouterOwnedAnswers* owned() {
    if (!owned_) owned_.emplace(dnsRouterOwnedAnswerRecords(reply_));
    return *owned_ ? &**owned_ : nullptr;
  }
  void reset(std::span<const uint8_t> reply) {
    reply_ = reply;
    owned_.reset();
  }

 private:
  std::span<const uint8_t> reply_;
  std::optional<Result<dnsRouterOwnedAnswers>> owned_;
};

// The rebuilt reply when the filter left out an owned address answer; none when unchanged.
std::optional<std::vector<uint8_t>> dnsRouterFilterUnsupportedRouteAnswers(
    std::span<const uint8_t> reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap);
std::optional<std::vector<uint8_t>> dnsRouterFilterUnsupportedRouteAnswers(
    dnsRouterReplyAnswers& reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap);
std::optional<std::vector<uint8_t>> dnsRouterPreferRouteAlignedAnswers(
    std::span<const uint8_t> reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap);
std::optional<std::vector<uint8_t>> dnsRouterPreferRouteAlignedAnswers(
    dnsRouterReplyAnswers& reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap);

// ---- fakeip_reply.cpp ----
Result<std::vector<uint8_t>> dnsRouterRewriteFakeIPResponse(std::span<const uint8_t> reply,
                                                            const split::FakeIPAnswer& answer,
                                                            const split::FakeIPInstant& now);
Result<std::vector<uint8_t>> dnsRouterFakeIPCachedResponse(std::span<const uint8_t> query,
                                                           const split::FakeIPAnswer& answer,
                                                           const split::FakeIPInstant& now);
Result<std::vector<uint8_t>> dnsRouterEmptyAnswerResponse(std::span<const uint8_t> reply);
uint32_t dnsRouterFakeIPClientTTL(const split::FakeIPAnswer& answer,
                                  const split::FakeIPInstant& now);

// ---- fakeip_refresh.cpp ----
// The real addresses of a question in a reply, following its CNAME chain; a mapped AAAA address
// is no real answer (the store keys an AAAA question by IPv6 addresses only).
Result<std::vector<split::FakeIPRealAnswer>> dnsRouterFakeIPRealAnswers(
    std::span<const uint8_t> reply, std::string_view name, uint16_t qtype, uint16_t qclass);

// ---- query_path.cpp ----
std::optional<netaddr::IPText> dnsRouterReversePTRAddr(std::string_view name);
bool dnsRouterIsFakeIPPTR(const split::FakeIPStore& store, const dnsRouterPlan& plan);

// ---- stub_limit.cpp ----
int dnsRouterStubUDPLimit(std::span<const uint8_t> query);
// "tunnel" for a target reached through the tunnel, else "local".
std::string_view dnsRouterTargetSide(const dnsRouterTarget& t);
Result<std::vector<uint8_t>> dnsRouterMinimalTruncatedReply(std::span<const uint8_t> query,
                                                            std::span<const uint8_t> reply,
                                                            int limit);
Result<std::vector<uint8_t>> dnsRouterBuildTruncatedReply(
    const std::vector<dnsmsg::Question>& questions,
    const std::optional<dnsmsg::ResourceHeader>& opt, const dnsmsg::Header& header);
std::optional<dnsmsg::ResourceHeader> dnsRouterReplyOPTHeader(dnsmsg::Parser& p);

}  // namespace velto::dnsrouter
