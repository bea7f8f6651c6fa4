// The real answers of a question, as the fake-IP store keeps them behind its leases, and their
// refresh: one exchange per question at a time, however many connections wait for it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/task_group.h"
#include "engine/dnsrouter/chain.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

Result<std::vector<split::FakeIPRealAnswer>> dnsRouterFakeIPRealAnswers(
    std::span<const uint8_t> reply, std::string_view name, uint16_t qtype, uint16_t qclass) {
  auto m = dnsmsg::Parse(reply);
  if (!m) return Fail(errFakeIPIncompleteResponse);
  const dnsmsg::Header& h = m->header;
  if (!h.response || h.truncated ||
      (h.rcode != dnsmsg::RCode::kSuccess && h.rcode != dnsmsg::RCode::kNameError) ||
      m->questions.empty()) {
    return Fail(errFakeIPIncompleteResponse);
  }
  const dnsmsg::Question& q = m->questions.front();
  if (!q.name.IsNormalText(name) || static_cast<uint16_t>(q.type) != qtype ||
      static_cast<uint16_t>(q.cls) != qclass) {
    return Fail(errFakeIPIncompleteResponse);
  }
  std::vector<split::FakeIPRealAnswer> out;
  if (h.rcode == dnsmsg::RCode::kNameError) return out;
  const dnsRouterChain chain = dnsRouterChainOf(*m, q.name, qclass);
  for (const dnsmsg::Resource& r : m->answers) {
    if (!chain.Owns(r.header)) continue;
    netaddr::IPText ip;
    if (auto* a = std::get_if<dnsmsg::AData>(&r.data); a && qtype == 1) {
      std::copy(a->addr.begin(), a->addr.end(), ip.bytes.begin());
    } else if (auto* a6 = std::get_if<dnsmsg::AAAAData>(&r.data); a6 && qtype == 28) {
      ip.bytes = a6->addr;
      ip.v6 = true;
      // The store keys an AAAA question by IPv6 addresses: a mapped one is no real answer.
      if (ip.Mapped()) continue;
    } else {
      continue;
    }
    if (ip.Unspecified()) continue;
    const Duration ttl = std::chrono::seconds(std::min(r.header.ttl, chain.ttl));
    auto same = std::find_if(out.begin(), out.end(), [&](const split::FakeIPRealAnswer& x) {
      return x.Real.bytes == ip.bytes && x.Real.v6 == ip.v6;
    });
    if (same != out.end()) {
      same->TTL = std::min(same->TTL, ttl);
      continue;
    }
    out.push_back({.Real = ip, .TTL = ttl});
  }
  return out;
}

}  // namespace velto::dnsrouter

namespace velto::dnsrouter {

size_t FakeIPQuestionKeyHash::operator()(const split::FakeIPQuestionKey& k) const noexcept {
  return std::hash<std::string>{}(k.Name) * 31 + (size_t(k.Type) << 16 | k.Class);
}

boost::asio::awaitable<Result<split::FakeIPRecord>> PacketDNSRouter::RefreshFakeIP(
    Context ctx, netaddr::IPText fake) {
  if (Error e = ctx.Err()) co_return Fail(e);
  split::FakeIPAcquired acq = fakeIP_.AcquireForRefresh(fake);
  struct Release {
    std::function<void()> f;
    ~Release() {
      if (f) f();
    }
  } release{acq.Release};
  if (!acq.Record.Real) co_return Fail(errFakeIPNoUsableAddress);
  if (acq.Fresh) co_return acq.Record;
  dnsRouterQueryBudget budget = queryContext(ctx);
  struct Cancel {
    dnsRouterQueryBudget& b;
    ~Cancel() { b.cancel(); }
  } cancel{budget};
  auto ex = co_await boost::asio::this_coro::executor;
  for (int attempt = 0; attempt < 2; attempt++) {
    auto r = startFakeIPRefresh(acq.Question, fake, ex);
    if (!r) co_return Fail(r.error());
    std::optional<Error> done = co_await (*r)->done.Wait(budget.ctx);
    if (Error e = budget.ctx.Err()) co_return Fail(e);
    if (!done) co_return Fail(ErrCanceled);
    if (errors::Is(*done, errDNSTransportReset)) continue;
    if (*done) co_return Fail(*done);
    auto [rec, ok] = fakeIP_.RecordAfterRefresh(fake, (*r)->generation);
    if (!ok) co_return Fail(errFakeIPNoUsableAddress);
    co_return rec;
  }
  co_return Fail(errDNSTransportReset);
}

Result<std::shared_ptr<dnsRouterFakeIPRefresh>> PacketDNSRouter::startFakeIPRefresh(
    const split::FakeIPQuestionKey& key, const netaddr::IPText& fake,
    const boost::asio::any_io_executor& ex) {
  std::shared_ptr<dnsRouterFakeIPRefresh> refresh;
  dnsRouterConfigSnapshot snap;
  {
    std::lock_guard l(mu_);
    if (closedLocked()) return Fail(ErrClosedConnection);
    if (auto it = fakeIPRefreshes_.find(key); it != fakeIPRefreshes_.end()) return it->second;
    split::FakeIPAcquired again = fakeIP_.AcquireForRefresh(fake);
    if (again.Release) again.Release();
    refresh = std::make_shared<dnsRouterFakeIPRefresh>();
    refresh->generation = fakeIP_.ResolutionGeneration();
    if (again.Fresh) {
      refresh->complete({});
      return refresh;
    }
    // The query timeout bounds the refresh; a caller that gives up does not end it.
    dnsRouterQueryBudget budget = queryContext(Context::Background());
    auto [c, stop] = Context::WithCancelCause(budget.ctx);
    refresh->ctx = c;
    refresh->stopCause = stop;
    refresh->stopTimeout = budget.cancel;
    fakeIPRefreshes_[key] = refresh;
    snap = configSnapshotLocked();
    fakeIPRefreshTotal.fetch_add(1);
    fakeIPRefreshWG_.Add();
  }
  boost::asio::co_spawn(
      ex,
      [self = shared_from_this(), key, refresh, snap]() -> boost::asio::awaitable<void> {
        Error err = co_await self->runFakeIPRefresh(key, refresh, snap);
        self->settleFakeIPRefresh(key, refresh, err);
      },
      [self = shared_from_this(), key, refresh](std::exception_ptr e) {
        if (e) self->settleFakeIPRefresh(key, refresh, ErrTaskException);
        refresh->stop(ErrCanceled);
        self->fakeIPRefreshWG_.Done();
      });
  return refresh;
}

void PacketDNSRouter::settleFakeIPRefresh(const split::FakeIPQuestionKey& key,
                                          const std::shared_ptr<dnsRouterFakeIPRefresh>& refresh,
                                          Error err) {
  std::lock_guard l(mu_);
  auto it = fakeIPRefreshes_.find(key);
  Error final;
  if (closedLocked()) {
    final = ErrClosedConnection;
  } else if (it != fakeIPRefreshes_.end() && it->second == refresh) {
    fakeIPRefreshes_.erase(it);
    final = err;
  } else {
    final = errDNSTransportReset;
  }
  if (final && !errors::Is(final, errDNSTransportReset) && !errors::Is(final, ErrCanceled) &&
      !errors::Is(final, ErrClosedConnection)) {
    fakeIPRefreshFailed.fetch_add(1);
  }
  refresh->complete(final);
}

boost::asio::awaitable<Error> PacketDNSRouter::runFakeIPRefresh(
    split::FakeIPQuestionKey key, std::shared_ptr<dnsRouterFakeIPRefresh> refresh,
    dnsRouterConfigSnapshot snap) {
  if (key.Name.size() + 1 > 255) co_return errFakeIPIncompleteResponse;
  auto qname = dnsmsg::Name::Parse(key.Name + ".");
  if (!qname) co_return errFakeIPIncompleteResponse;
  dnsmsg::Builder b(dnsmsg::Header{.recursion_desired = true});
  if (!b.StartQuestions() || !b.AddQuestion({*qname, static_cast<dnsmsg::Type>(key.Type),
                                             static_cast<dnsmsg::Class>(key.Class)})) {
    co_return errFakeIPIncompleteResponse;
  }
  auto query = b.Finish();
  if (!query) co_return errFakeIPIncompleteResponse;
  auto plan = dnsRouterPlanForAvailableUpstream(*query, snap.tunnelAvailable(), snap);
  if (!plan) co_return plan.error();
  split::FakeIPInstant observed;
  plan->Name = key.Name;
  plan->QType = key.Type;
  plan->QClass = key.Class;
  plan->Refresh = true;
  plan->ObservedAtOut = &observed;
  const packet::FlowID no_flow;  // named: g++ 12 frees a braced temporary in a co_await twice
  auto reply = co_await exchangePlan(refresh->ctx, *query, no_flow, snap, std::move(*plan));
  if (!reply) co_return reply.error();
  auto answers = dnsRouterFakeIPRealAnswers(*reply, key.Name, key.Type, key.Class);
  if (!answers) co_return answers.error();
  for (split::FakeIPRealAnswer& a : *answers) a.ObservedAt = observed;

  std::lock_guard l(mu_);
  auto it = fakeIPRefreshes_.find(key);
  if (closedLocked() || it == fakeIPRefreshes_.end() || it->second != refresh) {
    co_return errDNSTransportReset;
  }
  if (Error e = refresh->ctx.Err()) {
    Error cause = Cause(refresh->ctx);
    co_return Error::Wrap(e.Message() + "\n" + cause.Message(), {e, cause});
  }
  const split::FakeIPInstant now = fakeIP_.clock();
  std::erase_if(*answers, [&](const split::FakeIPRealAnswer& a) {
    return split::FakeIPRealAnswerExpired(a, now);
  });
  const bool stored =
      fakeIP_.UpdateResolution(key.Name, key.Type, key.Class, *answers, refresh->generation);
  if (stored) co_return answers->empty() ? errFakeIPNoUsableAddress : Error{};
  if (fakeIP_.ResolutionGeneration() != refresh->generation) co_return errDNSTransportReset;
  co_return answers->empty() ? errFakeIPNoUsableAddress : errFakeIPIncompleteResponse;
}

}  // namespace velto::dnsrouter
