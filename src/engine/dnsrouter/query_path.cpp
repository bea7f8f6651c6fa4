// The road of one query: its plan, the answers that never leave the router (blocked names and
// reverse lookups of fake addresses), the fake-IP answer cache, and the dispatch on the plan's
// DNS action.
#include <algorithm>
#include <cctype>

#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Empty labels are kept, so "1..2" gives three parts and an empty string gives one; the label
// counts and length checks of dnsRouterReversePTRAddr rely on this. The parts are views into s and
// must not outlive its storage.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Accepts lower case only, because the caller has already lowered the whole name.
int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Reads the address back out of a reverse-lookup name, giving nullopt when the suffix, the number
// of labels or a single label does not fit. Upper case, surrounding space and stray dots at either
// end of the label part are tolerated.
std::optional<netaddr::IPText> dnsRouterReversePTRAddr(std::string_view name) {
  std::string n(trimSpace(name));
  std::transform(n.begin(), n.end(), n.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!n.empty() && n.back() == '.') n.pop_back();
  std::string_view s = n;
  constexpr std::string_view kV4 = ".in-addr.arpa", kV6 = ".ip6.arpa";
  if (s.size() >= 13 && s.ends_with(kV4)) {
    auto labels = splitDots(trimDots(s.substr(0, s.size() - kV4.size())));
    if (labels.size() != 4) return std::nullopt;
    netaddr::IPText ip;
    for (size_t i = 0; i < 4; i++) {
      std::string_view l = labels[i];
      // The limit of three characters keeps v at 999 or less, so it cannot overflow before the
      // range check. Leading zeros, as in "007", are accepted.
      if (l.empty() || l.size() > 3) return std::nullopt;
      int v = 0;
      for (char c : l) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      if (v > 255) return std::nullopt;
      // The name lists the octets last to first: for the labels 4, 3, 2, 1 the 4 lands in bytes[3]
      // and the 1 in bytes[0].
      ip.bytes[3 - i] = static_cast<uint8_t>(v);
    }
    return ip;
  }
  if (s.size() >= 9 && s.ends_with(kV6)) {
    auto labels = splitDots(trimDots(s.substr(0, s.size() - kV6.size())));
    if (labels.size() != 32) return std::nullopt;
    netaddr::IPText ip;
    ip.v6 = true;
    int nib[32];
    for (size_t i = 0; i < 32; i++) {
      if (labels[i].size() != 1 || (nib[i] = hexNibble(labels[i][0])) < 0) return std::nullopt;
    }
    for (int i = 0; i < 16; i++) {
      // Nibbles are reversed as well, the low one before the high one. With nib[31] = 2 and
      // nib[30] = 0 the first byte becomes 2 << 4 | 0 = 0x20.
      ip.bytes[i] = static_cast<uint8_t>(nib[31 - 2 * i] << 4 | nib[30 - 2 * i]);
    }
    return ip;
  }
  return std::nullopt;
}

bool dnsRouterIsFakeIPPTR(const split::FakeIPStore& store, const dnsRouterPlan& plan) {
  if (!store.Exists() || plan.QType != 12 || plan.Name.empty()) return false;
  std::optional<netaddr::IPText> a = dnsRouterReversePTRAddr(plan.Name);
  return a && store.ContainsPool(*a);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::Exchange(
    Context ctx, packet::FlowID flow, std::vector<uint8_t> query) {
  // query is a by-value parameter held in this coroutine's frame, so the view passed on stays
  // valid until the exchange has ended.
  co_return co_await exchangeQuery(std::move(ctx), query, flow);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeQuery(
    Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
    std::shared_ptr<dnsRouterTCPLeg> leg) {
  if (query.size() < 2) {
    co_return Fail(errors::Errorf("dns router query too short: %d", query.size()));
  }
  // The plan and the exchange both work from this one snapshot, so they see the same settings even
  // if the configuration changes while the query waits.
  dnsRouterConfigSnapshot snap = configSnapshot();
  // Over TCP the tunnel is reached through its streams, not its UDP upstream.
  const bool tunnelAvailable = leg ? proxyStream_ != nullptr : snap.tunnelAvailable();
  auto plan = dnsRouterPlanForAvailableUpstream(query, tunnelAvailable, snap);
  if (!plan) co_return Fail(plan.error());
  const MonoTime start = clock_.Monotonic();
  const char* suffix = leg ? " protocol=tcp" : "";
  // The lines' fields (addresses as text, copies of the plan's names) cost more than a cached
  // answer: made only when the lines are written.
  const bool debug = dnsDebugOn();
  if (debug) logQueryStart(flow, *plan, suffix);
  // Copied before the plan is moved into exchangePlan, since the closing debug lines need the name
  // after that.
  const std::string name = debug ? plan->Name : std::string();
  const uint16_t qtype = plan->QType;
  const std::string action(debug ? std::string(plan->Action) : std::string());
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start)
        .count();
  };
  auto reply = co_await exchangePlan(ctx, query, flow, std::move(snap), std::move(*plan), leg);
  if (reply && !leg) reply = limitStubReply(query, std::move(*reply));
  // A TCP reply of unusable length becomes a failure here and so takes the failure branch below:
  // 11 or 65536 bytes fail, 12 and 65535 pass.
  if (reply && leg && (reply->size() < 12 || reply->size() > 65535)) {
    reply = Fail(errors::Errorf("%w: invalid response length %d", errDNSTCPFraming, reply->size()));
  }
  if (!reply && leg) {
    Error cause = Cause(ctx);
    // A plain cancellation of the context is dropped as the cause when the reply failed with some
    // other error, so that the logged kind can follow the reply's own error.
    if (cause == ErrCanceled && !(reply.error() == ErrCanceled)) cause = Error();
    dnsDebugf("split dns done%s qname=%s qtype=%d elapsed_ms=%d kind=%s", suffix, name, qtype,
              elapsed(), dnsTCPFailureKind(cause, reply.error()));
    co_return reply;
  }
  if (!reply) {
    dnsDebugf("split dns done qname=%s qtype=%d action=%s elapsed_ms=%d error=%v", name, qtype,
              action, elapsed(), reply.error());
    co_return reply;
  }
  dnsDebugf("split dns done%s qname=%s qtype=%d action=%s reply_bytes=%d elapsed_ms=%d", suffix,
            name, qtype, action, reply->size(), elapsed());
  co_return reply;
}

std::optional<std::vector<uint8_t>> PacketDNSRouter::cachedFakeIPReply(
    std::span<const uint8_t> query, const dnsRouterPlan& plan,
    const dnsRouterConfigSnapshot& snap) {
  // Cached fake answers serve only names that an explicit decision sends to Proxy or Direct. A
  // default decision, or a query with DNSSECOK set, goes past the cache.
  if (!snap.fakeIP.Exists() || !plan.Explicit || plan.Name.empty() || plan.DNSSECOK) {
    return std::nullopt;
  }
  if (plan.Route != split::RouteAction::Proxy && plan.Route != split::RouteAction::Direct) {
    return std::nullopt;
  }
  if (plan.QType != 1 && plan.QType != 28) return std::nullopt;
  // The filter is asked before the lookup, so a name it matches gets no cached fake answer even if
  // the store holds one.
  if (snap.fakeIPFilter && snap.fakeIPFilter->Match(plan.Name)) return std::nullopt;
  auto [answer, ok] = snap.fakeIP.LookupAnswer(plan.Name, plan.QType, plan.QClass);
  if (!ok) return std::nullopt;
  auto r = dnsRouterFakeIPCachedResponse(query, answer, snap.fakeIP.clock());
  if (!r) return std::nullopt;
  fakeIPCacheHits.fetch_add(1);
  return std::move(*r);
}

void PacketDNSRouter::logQueryStart(const packet::FlowID& flow, const dnsRouterPlan& plan,
                                    const char* suffix) {
  dnsDebugf(
      "split dns query%s src=%s dst=%s qname=%s qtype=%d action=%s route=%s rule=%s source=%s",
      suffix, flow.Source.String(), flow.Destination.String(), plan.Name, plan.QType, plan.Action,
      split::String(plan.Route), plan.Rule, plan.Source);
}

// The outer optional tells whether the query is settled here, the inner Result whether that
// worked. nullopt means going on to a resolver. A failed Result is final for exchangePlan, but
// makes ExchangeAtOnce decline.
std::optional<Result<std::vector<uint8_t>>> PacketDNSRouter::answerWithoutUpstream(
    std::span<const uint8_t> query, const dnsRouterPlan& plan,
    const dnsRouterConfigSnapshot& snap) {
  // The reverse lookup is tested without regard to the action, so one for an address in the fake
  // pool is answered here even when its plan says direct, proxy or dual.
  if (dnsRouterIsFakeIPPTR(snap.fakeIP, plan) || plan.Action == split::kDNSBlock) {
    return dnsmsg::dnsRouterErrorResponse(query, 3);
  }
  // A plan marked Refresh passes over the cache, so unless it was answered above it goes on to a
  // resolver.
  if (!plan.Refresh) {
    if (auto hit = cachedFakeIPReply(query, plan, snap)) {
      dnsDebugf("split dns fake-ip cache hit qname=%s qtype=%d", plan.Name, plan.QType);
      return std::move(*hit);
    }
  }
  return std::nullopt;
}

dnsRouterConfigSnapshot PacketDNSRouter::atOnceSnapshot(bool& tunnelAvailable) {
  std::lock_guard l(mu_);
  // Read under the same lock as the snapshot, so that both describe one state of the router.
  tunnelAvailable = tunnel_.valid();
  return planSnapshotLocked();
}

// Answers without suspending when no resolver is needed, through the same planning and
// answerWithoutUpstream steps as the coroutine path. nullopt is not a failure: it tells the caller
// to run Exchange, which starts over from the query.
std::optional<std::vector<uint8_t>> PacketDNSRouter::ExchangeAtOnce(
    const packet::FlowID& /*flow*/, std::span<const uint8_t> query) {
  // With debug lines on, Exchange answers every query, so that each writes its lines once.
  if (dnsDebugOn()) return std::nullopt;
  // Whatever fails here fails again in Exchange, which reports it.
  if (query.size() < 2) return std::nullopt;
  bool tunnelAvailable = false;
  dnsRouterConfigSnapshot snap = atOnceSnapshot(tunnelAvailable);
  auto plan = dnsRouterPlanForAvailableUpstream(query, tunnelAvailable, snap);
  if (!plan) return std::nullopt;
  std::optional<Result<std::vector<uint8_t>>> reply = answerWithoutUpstream(query, *plan, snap);
  if (!reply || !*reply) return std::nullopt;
  Result<std::vector<uint8_t>> limited = limitStubReply(query, std::move(**reply));
  if (!limited) return std::nullopt;
  return std::move(*limited);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangePlan(
    Context ctx, std::span<const uint8_t> query, packet::FlowID flow, dnsRouterConfigSnapshot snap,
    dnsRouterPlan plan, std::shared_ptr<dnsRouterTCPLeg> leg) {
  if (auto r = answerWithoutUpstream(query, plan, snap)) co_return std::move(*r);
  if (plan.Action == split::kDNSProxy) {
    // A TCP leg reaches the tunnel through its streams, so the UDP upstream is required only
    // without one.
    if (!leg && !snap.tunnelAvailable())
      co_return Fail(Error::New("dns-proxy requires tunnel DNS upstream"));
    // exchangeTunnelQuery borrows snap by reference and query as a view. Awaiting it here keeps
    // this frame, which owns snap, alive for the whole exchange.
    auto r = co_await exchangeTunnelQuery(ctx, query, flow, snap, leg);
    if (!r) co_return r;
    // Stamped once the reply is in, so the time spent waiting for the resolver does not make the
    // observation look older.
    plan.ObservedAt = snap.fakeIP.clock();
    // Without a lease cache the projection never waits, and runs in place as it always has.
    if (!snap.fakeIP.WritesLeases()) {
      co_return finalizeQueryReply(std::move(*r), std::move(plan), snap, leg.get());
    }
    co_return co_await finalizeQueryReplyAsync(std::move(*r), std::move(plan), snap, leg.get());
  }
  if (plan.Action == split::kDNSDirect) {
    std::vector<dnsRouterTarget> targets = localQueryTargets(snap, leg.get());
    // The policy may allow local DNS while every endpoint is filtered out as unsupported, so the
    // list itself is checked before the exchange.
    if (targets.empty()) co_return Fail(Error::New("dns-direct requires local DNS endpoints"));
    auto r = co_await exchangeLocalQuery(ctx, query, std::move(targets), flow, leg);
    if (!r) co_return r;
    plan.ObservedAt = snap.fakeIP.clock();
    // Without a lease cache the projection never waits, and runs in place as it always has.
    if (!snap.fakeIP.WritesLeases()) {
      co_return finalizeQueryReply(std::move(*r), std::move(plan), snap, leg.get());
    }
    co_return co_await finalizeQueryReplyAsync(std::move(*r), std::move(plan), snap, leg.get());
  }
  if (plan.Action == split::kDNSDual) {
    // Unlike the two branches above, this one hands over snap and plan for good and returns the
    // reply without a finalizing step here.
    co_return co_await exchangeDualQuery(ctx, query, flow, std::move(snap), std::move(plan), leg);
  }
  co_return Fail(errors::Errorf("unsupported DNS action %q", plan.Action));
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeTunnel(
    Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
    const dnsRouterConfigSnapshot& snap) {
  // Repeats the check made in exchangePlan, so the function does not depend on its caller for it;
  // snap.tunnel is used only past this point.
  if (!snap.tunnelAvailable()) co_return Fail(Error::New("dns-proxy requires tunnel DNS upstream"));
  co_return co_await exchangeTargets(ctx, query, flow, snap.tunnel.plan(snap.directSupport));
}

}  // namespace velto::dnsrouter
