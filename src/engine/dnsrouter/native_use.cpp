/*
 * Counts which native transports the running query exchanges still use and retires idle ones when
 * a scope ends. nativeUseContext puts a scope into the context, where later calls find it to add
 * holders or pin transports. When the last holder lets go, the scope hands its pinned set to the
 * router, which lowers the user counts and drains the native transports that are unused, not
 * awaited and not preferred.
 */
#include "engine/dnsrouter/native_use.h"

#include <atomic>

#include "engine/dnsrouter/internal.h"

namespace velto::dnsrouter {

namespace {

std::shared_ptr<dnsNativeUse> ScopeOf(const Context& ctx) {
  const std::any* v = ctx.Value(dnsNativeUseKey);
  if (v == nullptr) return nullptr;
  const auto* s = std::any_cast<std::shared_ptr<dnsNativeUse>>(v);
  return s == nullptr ? nullptr : *s;
}

std::function<void()> ReleaseOnce(std::shared_ptr<dnsNativeUse> scope) {
  // The flag is shared by all copies of the returned function, so calling two copies still drops
  // one reference.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [scope = std::move(scope), done] {
    if (!done->exchange(true)) scope->release();
  };
}

}  // namespace

std::pair<Context, std::function<void()>> PacketDNSRouter::nativeUseContext(const Context& ctx) {
  auto scope = std::make_shared<dnsNativeUse>();
  scope->router = weak_from_this();
  Context c = Context::WithValue(ctx, dnsNativeUseKey, scope);
  return {c, ReleaseOnce(scope)};
}

std::function<void()> holdDNSNativeUse(const Context& ctx) {
  auto scope = ScopeOf(ctx);
  if (!scope) return [] {};
  {
    std::lock_guard l(scope->mu);
    scope->refs++;
  }
  return ReleaseOnce(std::move(scope));
}

void pinDNSNativeTransport(const Context& ctx, const std::shared_ptr<dnsUDPTransport>& t) {
  if (!t || !t->endpoint().ip) return;
  auto scope = ScopeOf(ctx);
  if (!scope) return;
  std::lock_guard l(scope->mu);
  for (const auto& x : scope->transports) {
    if (x == t) return;
  }
  scope->transports.push_back(t);
  t->nativeUsers++;
}

void dnsNativeUse::release() {
  std::vector<std::shared_ptr<dnsUDPTransport>> set;
  {
    std::lock_guard l(mu);
    if (--refs > 0) return;
    // The set is taken out under mu but handed over after unlocking: the router's lock comes
    // before mu and must not be taken while mu is held.
    set.swap(transports);
  }
  if (auto r = router.lock()) r->releaseNativeTransports(std::move(set));
}

void PacketDNSRouter::releaseNativeTransports(std::vector<std::shared_ptr<dnsUDPTransport>> set) {
  std::vector<std::shared_ptr<dnsUDPTransport>> retired;
  while (true) {
    dnsRouterTunnelUpstream upstream;
    uint64_t epoch;
    {
      std::lock_guard l(mu_);
      if (closedLocked()) {
        for (auto& t : set) t->nativeUsers--;
        return;
      }
      upstream = tunnel_;
      epoch = nativePreferenceEpoch_;
    }
    // The selector takes its own lock: asked with none of ours held.
    auto [preferred, revision] =
        dnsNativePreferred(dynamic_cast<const AddrSupporter*>(dialer_.get()), upstream);
    std::lock_guard l(mu_);
    // If the epoch moved while no lock was held, the answer may be stale and is asked for again.
    // The counts are lowered below this check, so a retry cannot lower them twice.
    if (closedLocked() || nativePreferenceEpoch_ != epoch) continue;
    for (auto& t : set) t->nativeUsers--;
    // Concurrent releases can finish out of order: an answer of revision 4 that arrives after
    // revision 5 leaves the stored preference alone.
    if (revision >= nativePreferenceRevision_) {
      nativePreferred_ = preferred;
      nativePreferenceRevision_ = revision;
    }
    retired = pool_.retireLocked([&](const dnsUDPTransportKey&, const dnsUDPTransport& t) {
      auto create = t.nativeCreate.lock();
      return t.endpoint().ip && t.nativeUsers == 0 && !(create && create->waiters > 0) &&
             !(t.endpoint() == nativePreferred_);
    });
    break;
  }
  for (auto& t : retired) t->drain(queryTimeout_);
}

std::pair<Endpoint, uint64_t> dnsNativePreferred(const AddrSupporter* supporter,
                                                 const dnsRouterTunnelUpstream& upstream) {
  if (!upstream.valid()) return {Endpoint{}, 0};
  auto p = upstream.primary(supporter);
  return {upstream.endpoints[p.index], p.revision};
}

}  // namespace velto::dnsrouter
