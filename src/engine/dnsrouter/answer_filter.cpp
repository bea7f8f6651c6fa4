// Fitting a reply's answers to the routes: which address records belong to the question, the
// filter of answers the route cannot carry, and the preference for answers the name's rule route
// agrees with.
#include <algorithm>
#include <functional>
#include <string>

#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/chain.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

using split::RouteAction;

namespace {

std::optional<netaddr::IPText> addrOf(const dnsmsg::RData& d) {
  netaddr::IPText ip;
  if (auto* a = std::get_if<dnsmsg::AData>(&d)) {
    std::copy(a->addr.begin(), a->addr.end(), ip.bytes.begin());
    return ip;
  }
  if (auto* a = std::get_if<dnsmsg::AAAAData>(&d)) {
    ip.bytes = a->addr;
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

// Rebuilds the reply keeping CNAMEs and the owned address answers that pass `keep`; none when
// nothing owned was left out or any step fails.
std::optional<std::vector<uint8_t>> rebuild(
    std::span<const uint8_t> reply, const std::function<bool(const netaddr::IPText&)>& keep) {
  auto msg = dnsmsg::Parse(reply);
  if (!msg || msg->questions.empty()) return std::nullopt;
  dnsRouterChain chain = dnsRouterChainOf(*msg, msg->questions.front().name,
                                          static_cast<uint16_t>(msg->questions.front().cls));
  dnsmsg::Parser p;
  auto h = p.Start(reply);
  if (!h) return std::nullopt;
  auto q = p.NextQuestion();
  if (!q || !p.SkipAllQuestions()) return std::nullopt;
  dnsmsg::Header out = *h;
  out.response = true;
  dnsmsg::Builder b(out, true);
  if (!b.StartQuestions() || !b.AddQuestion(*q) || !b.StartAnswers()) return std::nullopt;
  bool changed = false;
  while (true) {
    auto r = p.Next(dnsmsg::Section::kAnswers);
    if (!r) {
      if (errors::Is(r.error(), dnsmsg::ErrSectionDone)) break;
      return std::nullopt;
    }
    if (r->header.type == dnsmsg::Type::kCNAME) {
      if (!b.AddResource(*r)) return std::nullopt;
      continue;
    }
    std::optional<netaddr::IPText> a = addrOf(r->data);
    if (!a) continue;
    if (!chain.Owns(r->header)) continue;  // another host's record steers nothing
    if (!keep(*a)) {
      changed = true;
      continue;
    }
    if (!b.AddResource(*r)) return std::nullopt;
  }
  if (!changed) return std::nullopt;
  if (auto st = dnsmsg::dnsRouterCopySOAAuthorities(b, p); !st) {
    dnsDebugf("%s", st.error().Message());
  }
  auto done = b.Finish();
  if (!done) return std::nullopt;
  return std::move(*done);
}

}  // namespace

Result<dnsRouterOwnedAnswers> dnsRouterOwnedAnswerRecords(std::span<const uint8_t> reply) {
  auto msg = dnsmsg::Parse(reply);
  if (!msg) return Fail(errors::Errorf("parse DNS response answer: %w", msg.error()));
  dnsRouterOwnedAnswers out;
  if (msg->questions.empty()) return out;
  const dnsmsg::Question& q = msg->questions.front();
  dnsRouterChain chain = dnsRouterChainOf(*msg, q.name, static_cast<uint16_t>(q.cls));
  for (const dnsmsg::Resource& r : msg->answers) {
    if (!chain.Owns(r.header)) continue;
    if (auto* c = std::get_if<dnsmsg::CNAMEData>(&r.data)) {
      out.cnames.push_back({c->target.String(), r.header.ttl});
    } else if (std::optional<netaddr::IPText> a = addrOf(r.data)) {
      out.addrs.push_back({*a, r.header.ttl});
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> dnsRouterFilterUnsupportedRouteAnswers(
    std::span<const uint8_t> reply, const dnsRouterPlan& plan,
    const dnsRouterConfigSnapshot& snap) {
  dnsRouterReplyAnswers r(reply);
  return dnsRouterFilterUnsupportedRouteAnswers(r, plan, snap);
}

std::optional<std::vector<uint8_t>> dnsRouterFilterUnsupportedRouteAnswers(
    dnsRouterReplyAnswers& reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap) {
  if (snap.directSupport == nullptr && snap.proxySupport == nullptr) return std::nullopt;
  // The rebuild changes the reply only when an owned address is left out: without one, the
  // reply's own reading spares it.
  const dnsRouterOwnedAnswers* owned = reply.owned();
  if (owned == nullptr) return std::nullopt;
  auto unsupported = [&](const netaddr::IPText& a) {
    return dnsRouterUnsupportedRouteAnswer(a, plan, snap);
  };
  if (std::none_of(owned->addrs.begin(), owned->addrs.end(),
                   [&](const dnsRouterOwnedAddr& a) { return unsupported(a.addr); })) {
    return std::nullopt;
  }
  auto out = rebuild(reply.reply(), [&](const netaddr::IPText& a) { return !unsupported(a); });
  if (out) {
    dnsDebugf("split dns filtered unsupported route answers qname=%s qtype=%d", plan.Name,
              plan.QType);
  }
  return out;
}

std::optional<std::vector<uint8_t>> dnsRouterPreferRouteAlignedAnswers(
    std::span<const uint8_t> reply, const dnsRouterPlan& plan,
    const dnsRouterConfigSnapshot& snap) {
  dnsRouterReplyAnswers r(reply);
  return dnsRouterPreferRouteAlignedAnswers(r, plan, snap);
}

std::optional<std::vector<uint8_t>> dnsRouterPreferRouteAlignedAnswers(
    dnsRouterReplyAnswers& reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap) {
  if (!plan.Explicit || !snap.classifier) return std::nullopt;
  if (plan.Route != RouteAction::Direct && plan.Route != RouteAction::Proxy) return std::nullopt;
  const dnsRouterOwnedAnswers* owned = reply.owned();
  if (owned == nullptr) return std::nullopt;
  auto aligned = [&](const netaddr::IPText& a) {
    return dnsRouterAnswerAddrRouteAligned(plan.Route, a, snap);
  };
  // Nothing to prefer without an aligned address, and nothing to leave out when all are.
  bool any = false, all = true;
  for (const dnsRouterOwnedAddr& a : owned->addrs) {
    const bool al = aligned(a.addr);
    any = any || al;
    all = all && al;
  }
  if (!any || all) return std::nullopt;
  auto out = rebuild(reply.reply(), aligned);
  if (out) {
    dnsDebugf("split dns preferred route-aligned answers qname=%s qtype=%d route=%s", plan.Name,
              plan.QType, split::String(plan.Route));
  }
  return out;
}

}  // namespace velto::dnsrouter
