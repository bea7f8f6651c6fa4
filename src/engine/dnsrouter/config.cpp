// Construction, the three configuration updates, the snapshot each query takes and the runtime
// diagnostics.
#include <algorithm>

#include "base/format.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/internal.h"
#include "protocol/protocol.h"

namespace velto::dnsrouter {

PacketDNSRouter::PacketDNSRouter(DNSRouterConfig& cfg)
    : dialer_(std::move(cfg.dialer)),
      directStream_(std::move(cfg.directStream)),
      proxyStream_(std::move(cfg.proxyStream)),
      tunnelTarget_(cfg.tunnelTarget),
      proxySupport_(std::move(cfg.proxySupport)),
      fakeIP_(cfg.fakeIP),
      queryTimeout_(cfg.queryTimeout > Duration::zero() ? cfg.queryTimeout : kDefaultQueryTimeout),
      onRouteHint_(std::move(cfg.onRouteHint)),
      clock_(cfg.clock),
      labels_(std::make_shared<std::atomic<std::shared_ptr<const TunnelLabels>>>(
          std::make_shared<const TunnelLabels>())),
      pool_(mu_, *this, dialer_, tunnelTarget_, queryTimeout_, clock_, labels_),
      marks_(mu_, *this),
      tcp_(mu_, *this, marks_, directStream_, proxyStream_, tunnelTarget_, clock_),
      proxyDatagrams_(std::move(cfg.proxyDatagrams)),
      local_(std::make_shared<const std::vector<Endpoint>>(normalizeDNSRouterEndpoints(cfg.local))),
      classifier_(std::move(cfg.classifier)),
      policy_(cfg.policy),
      fakeIPFilter_(std::move(cfg.fakeIPFilter)),
      directQueries_(std::make_shared<dnsDirectGeneration>()) {}

Status checkTunnelUpstreamBackends(const std::vector<Endpoint>& endpoints, bool composer,
                                   bool datagrams) {
  // Only a list with a usable resolver needs a backend.
  const bool any = std::any_of(endpoints.begin(), endpoints.end(), [](const Endpoint& e) {
    return normalizeDNSRouterEndpoint(e).second;
  });
  if (any && composer == datagrams) {
    return Fail(Error::New(
        "DNS tunnel upstream requires exactly one legacy composer or authenticated datagram "
        "backend"));
  }
  return {};
}

Result<std::shared_ptr<PacketDNSRouter>> NewDNSRouter(DNSRouterConfig cfg) {
  if (!cfg.dialer) return Fail(Error::New("dns router requires direct packet dialer"));
  if (cfg.proxyStream || cfg.proxyDatagrams) {
    std::vector<uint8_t> scratch;
    if (Status st = protocol::AppendTargetAddr(scratch, cfg.tunnelTarget); !st) {
      return Fail(
          errors::Errorf("dns router proxy stream requires tunnel DNS target: %w", st.error()));
    }
  }
  if (cfg.tunnelEndpoints) {
    if (Status st = checkTunnelUpstreamBackends(*cfg.tunnelEndpoints, cfg.tunnelComposer != nullptr,
                                                cfg.proxyDatagrams != nullptr);
        !st) {
      return Fail(st.error());
    }
  }
  auto router = std::make_shared<PacketDNSRouter>(cfg);
  if (cfg.tunnelEndpoints) {
    // Cannot fail: the backends are checked above, and a fresh router is not closed.
    (void)router->UpdateTunnelUpstream(*cfg.tunnelEndpoints, std::move(cfg.tunnelComposer),
                                       std::move(cfg.tunnelSelector));
  }
  return router;
}

Status PacketDNSRouter::UpdateTunnelUpstream(const std::vector<Endpoint>& endpoints,
                                             std::shared_ptr<EncryptedDNSComposer> composer,
                                             std::shared_ptr<TunnelUDPSelector> selector) {
  std::shared_ptr<CandidateDialer> datagrams;
  {
    std::lock_guard l(mu_);
    datagrams = proxyDatagrams_;
  }
  return updateTunnelUpstream(endpoints, std::move(composer), std::move(selector), nullptr,
                              std::move(datagrams));
}

Status PacketDNSRouter::updateTunnelUpstream(const std::vector<Endpoint>& endpoints,
                                             std::shared_ptr<EncryptedDNSComposer> composer,
                                             std::shared_ptr<TunnelUDPSelector> selector,
                                             std::function<void()> switchStep,
                                             std::shared_ptr<CandidateDialer> datagrams) {
  dnsRouterTunnelUpstream next;
  auto labels = std::make_shared<TunnelLabels>();
  for (size_t i = 0; i < endpoints.size(); i++) {
    auto [e, ok] = normalizeDNSRouterEndpoint(endpoints[i]);
    if (ok && !labels->contains(e)) {
      labels->emplace(e, int(i));
      next.endpoints.push_back(e);
    } else {
      next.endpoints.push_back(Endpoint{});
    }
  }
  if (Status st = checkTunnelUpstreamBackends(endpoints, composer != nullptr, datagrams != nullptr);
      !st) {
    return st;
  }
  if (labels->empty()) {
    next = dnsRouterTunnelUpstream{};
  } else {
    next.composer = std::move(composer);
    next.selector = std::move(selector);
    next.native = datagrams;
  }
  std::vector<std::shared_ptr<dnsUDPTransport>> retired;
  {
    std::lock_guard l(mu_);
    if (closedLocked() && switchStep) return Fail(ErrClosedConnection);
    nativePreferenceEpoch_++;
    if (switchStep) {
      next.generation = nativePreferenceEpoch_;
      switchStep();
      proxyDatagrams_ = std::move(datagrams);
    } else {
      next.generation = tunnel_.generation;
    }
    nativePreferenceRevision_ = 0;
    nativePreferred_ = Endpoint{};
    const bool changed = tunnel_.endpoints != next.endpoints;
    tunnel_ = std::move(next);
    for (const auto& [e, pos] : *labels_->load()) {
      if (!labels->contains(e)) labels->emplace(e, pos);
    }
    labels_->store(std::shared_ptr<const TunnelLabels>(std::move(labels)));
    const bool all = static_cast<bool>(switchStep);
    // Native transports: of the tunnel resolvers, and all of them at a switch.
    auto leaves = [&](const dnsUDPTransportKey& k) {
      const Endpoint& e = k.endpoint;
      return e.ip && (all || !tunnel_.contains(e));
    };
    retired = pool_.retireLocked(
        [&](const dnsUDPTransportKey& k, const dnsUDPTransport&) { return leaves(k); });
    pool_.failCreatesLocked(leaves, errDNSTransportReset);
    if (switchStep || changed) marks_.endpointsChangedLocked();
    invalidateFakeIPLocked(errDNSTransportReset);
  }
  for (auto& t : retired) t->drain(queryTimeout_);
  return {};
}

void PacketDNSRouter::UpdatePolicyAndLocalDNS(ClassifierRef classifier, split::DNSPolicy policy,
                                              bool localDNSAvailable,
                                              const std::vector<Endpoint>& local) {
  std::vector<Endpoint> normal = normalizeDNSRouterEndpoints(local);
  std::lock_guard l(mu_);
  const bool sameRules = classifierSameRules(classifier_, classifier) && policy_.Policy == policy &&
                         policy_.LocalDNSAvailable == localDNSAvailable;
  classifier_ = std::move(classifier);
  policy_.Policy = std::move(policy);
  policy_.LocalDNSAvailable = localDNSAvailable;
  const bool localChanged = *local_ != normal;
  local_ = std::make_shared<const std::vector<Endpoint>>(std::move(normal));
  if (localChanged) {
    marks_.endpointsChangedLocked();
    invalidateFakeIPLocked(errDNSTransportReset);
  } else if (!sameRules) {
    invalidateFakeIPLocked(errDNSTransportReset);
  }
}

void PacketDNSRouter::UpdateFakeIPFilter(DomainMatcherRef filter) {
  std::lock_guard l(mu_);
  fakeIPFilter_ = std::move(filter);
}

dnsRouterConfigSnapshot PacketDNSRouter::configSnapshot() {
  std::lock_guard l(mu_);
  return configSnapshotLocked();
}

dnsRouterConfigSnapshot PacketDNSRouter::planSnapshotLocked() const {
  dnsRouterConfigSnapshot s;
  s.classifier = classifier_;
  s.policy = policy_;
  if (local_->empty()) s.policy.LocalDNSAvailable = false;
  s.fakeIP = fakeIP_;
  s.fakeIPFilter = fakeIPFilter_;
  return s;
}

dnsRouterConfigSnapshot PacketDNSRouter::configSnapshotLocked() {
  dnsRouterConfigSnapshot s = planSnapshotLocked();
  s.local = local_;
  s.tunnel = tunnel_;
  s.onRouteHint = onRouteHint_;
  s.directSupport = dynamic_cast<const AddrSupporter*>(dialer_.get());
  s.proxySupport = proxySupport_.get();
  s.directQueries = directQueries_;
  s.fakeIPGeneration = fakeIPResolutionGeneration(fakeIP_);
  return s;
}

engine::DNSRouterRuntimeDiagnostics RuntimeDiagnostics(const PacketDNSRouter* router) {
  if (router == nullptr) return {};
  return router->RuntimeDiagnostics();
}

engine::DNSRouterRuntimeDiagnostics PacketDNSRouter::RuntimeDiagnostics() const {
  engine::DNSRouterRuntimeDiagnostics d;
  std::vector<std::shared_ptr<dnsUDPTransport>> all;
  {
    std::lock_guard l(mu_);
    dnsRouterTransportPool::View v = pool_.viewLocked();
    all = std::move(v.pooled);
    d.Transports = int64_t(all.size());
    d.DrainingTransports = int64_t(v.draining.size());
    d.PendingTransports = int64_t(v.creates);
    all.insert(all.end(), v.draining.begin(), v.draining.end());
    d.TCPInflight = int64_t(tcp_.legCountLocked());
    d.UDPUnavailableEndpoints = int64_t(marks_.countLocked());
  }
  d.TCPQueryTotal = tcpQueryTotal.load();
  d.TCPQueryFailedTotal = tcpQueryFailedTotal.load();
  d.TCPTruncatedTotal = tcp_.tcpTruncatedTotal.load();
  d.TCPRaceTotal = tcp_.tcpRaceTotal.load();
  d.TCPWonTotal = tcp_.tcpWonTotal.load();
  d.TCPFailedTotal = tcp_.tcpFailedTotal.load();
  d.TruncatedPassthroughTotal = tcp_.truncatedPassthroughTotal.load();
  d.StubTruncatedTotal = stubTruncatedTotal.load();
  for (const auto& t : all) d.InflightQueries += t->inflightCount();
  return d;
}

void PacketDNSRouter::invalidateFakeIPLocked(const Error& err) {
  fakeIPInvalidateResolutions(fakeIP_);
  for (auto& [key, refresh] : fakeIPRefreshes_) {
    refresh->stop(err);
    refresh->complete(err);
  }
  fakeIPRefreshes_.clear();
}

bool PacketDNSRouter::configuredEndpointLocked(const Endpoint& e) const {
  return std::find(local_->begin(), local_->end(), e) != local_->end() || tunnel_.contains(e);
}

PacketDNSRouter::PoolCounts PacketDNSRouter::poolCounts() const {
  std::lock_guard l(mu_);
  dnsRouterTransportPool::View v = pool_.viewLocked();
  PoolCounts c{v.pooled.size(),
               v.draining.size(),
               v.creates,
               v.generation,
               marks_.revisionLocked(),
               nativePreferenceEpoch_,
               {}};
  c.pooled = std::move(v.pooled);
  return c;
}

}  // namespace velto::dnsrouter
