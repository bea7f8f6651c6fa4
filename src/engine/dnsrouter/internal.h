// The router record, below the public face: what the router's own files share and what tests and
// benchmarks reach.
//
// The router holds three parts, each with a header of its own: the transport pool
// (transport_pool.h), the UDP marks (udp_marks.h) and the TCP side (tcp_side.h). They keep their
// state under the router's mu and reach the router back only through dnsRouterParent
// (router_parent.h).
//
// Lock order: directCloseMu before mu; mu before the fake-IP store's lock and before a native-use
// scope's lock. A transport's lock is never held together with mu, and none is held across a
// co_await.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "engine/dnsrouter/direct_generation.h"
#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/errors.h"
#include "engine/dnsrouter/router.h"
#include "engine/dnsrouter/router_parent.h"
#include "engine/dnsrouter/split_view.h"
#include "engine/dnsrouter/tcp_leg.h"
#include "engine/dnsrouter/tcp_side.h"
#include "engine/dnsrouter/transport_pool.h"
#include "engine/dnsrouter/tunnel_upstream.h"
#include "engine/dnsrouter/udp_marks.h"
#include "engine/dnsrouter/udp_transport.h"

namespace velto::dnsrouter {

inline constexpr Duration kDefaultQueryTimeout = std::chrono::seconds(5);
inline constexpr Duration kDirectOpenTimeout = std::chrono::seconds(2);
// Direct traffic of one family spreads over this many sockets, each on a port the kernel chose,
// and a socket that has carried its share of queries drains, so that the source ports an
// off-path sender must guess keep moving (RFC 5452).
inline constexpr int kDirectSlots = 16;
inline constexpr uint64_t kDirectSlotShare = 1000;
// A direct slot drawn at random.
int dnsRouterDirectSlot();

// What one UDP attempt reports beside its result, for the retry, the race and the failover.
struct dnsRouterAttemptOutcome {
  bool retryable = false;
  std::string raceReason;         // "udp_timeout", "udp_error" or empty
  std::vector<Endpoint> written;  // in target order
  Error socketErr;                // what kept the query from being sent
};

struct dnsRouterAttempt {
  dnsRouterAttemptOutcome outcome;
  dnsRouterResult result;
  std::optional<dnsRouterTarget> replyTarget;
  Error err;
};

// Carries a query's full-budget flag to nested exchanges of the same query.
inline const ContextKey dnsRouterFullBudgetKey{"dns full budget"};

struct dnsRouterQueryBudget {
  Context ctx;
  CancelFunc cancel;
  bool fullBudget = true;
};
// What a query budget made now would be, before its context is made: the budget's own deadline,
// the earlier of that and the caller's, and whether the query still has the whole budget.
struct dnsRouterBudgetPlan {
  MonoTime own;
  MonoTime deadline;
  bool full = true;
};

// A child whose deadline is 1/n of what is left of ctx's (cause errDNSUDPAttemptTimedOut), when
// n > 1 and ctx has a deadline still ahead; otherwise a plain cancellable child.
std::pair<Context, CancelFunc> dnsRouterUDPAttemptContext(const Context& ctx, int n, Clock& clock);
// The same for a budget that ends at deadline, as a child of ctx itself: a budget's context need
// not exist for its first attempt.
std::pair<Context, CancelFunc> dnsRouterUDPAttemptContextUntil(const Context& ctx,
                                                               MonoTime deadline, int n,
                                                               Clock& clock);
// Whether a reply has the TC bit set.
inline bool dnsRouterTruncatedReply(std::span<const uint8_t> reply) {
  return reply.size() >= 12 && (reply[2] & 0x02) != 0;
}
// "udp_error" for an invalid transport that was not reset; otherwise empty.
std::string dnsRouterUDPErrorRaceReason(const Error& err);
// Whether ctx ended by an attempt's or a query's UDP time-out.
bool dnsRouterUDPTransportTimeout(const Context& ctx);

struct dnsRouterPlan;
struct dnsRouterDualResult;
class dnsRouterReplyAnswers;
struct dnsRouterRaceState;

// One UDP/TCP race of a query: why TCP is tried, the resolver TCP asks (and marks when it wins),
// the query's candidates (cleared when UDP answers), the availability revision the query read,
// the query, and the UDP attempt it races.
struct dnsRouterRaceQuery {
  std::string reason;
  dnsRouterTarget target;
  std::vector<dnsRouterTarget> targets;
  uint64_t revision = 0;
  std::vector<uint8_t> packet;
  std::function<boost::asio::awaitable<dnsRouterAttempt>(Context)> udp;
};
// What the UDP side of a race runs on, its own copy.
struct dnsRouterRaceUDP {
  std::vector<uint8_t> query;
  bool fullBudget = true;
  dnsRouterBaselines baselines;
  packet::FlowID flow;
  dnsRouterUDPPlan plan;
  bool retry = false;  // the retry attempt, else a first attempt and its retry
};

// One running refresh of a question's real answers; waiters share it.
struct dnsRouterFakeIPRefresh {
  Context ctx;
  CancelCauseFunc stopCause;
  CancelFunc stopTimeout;
  uint64_t generation = 0;
  OneShot<Error> done;

  void stop(const Error& err) {
    stopCause(err);
    stopTimeout();
  }
  void complete(const Error& err) { done.Set(err); }
};
struct FakeIPQuestionKeyHash {
  size_t operator()(const split::FakeIPQuestionKey& k) const noexcept;
};

struct dnsRouterConfigSnapshot {
  // Shared with the router until its next update: a query reads the list and copies none of it.
  std::shared_ptr<const std::vector<Endpoint>> local;
  ClassifierRef classifier;
  split::DNSPolicyConfig policy;
  FakeIPStoreView fakeIP;
  DomainMatcherRef fakeIPFilter;
  dnsRouterTunnelUpstream tunnel;
  std::function<void(const netaddr::IPText&)> onRouteHint;
  const AddrSupporter* directSupport = nullptr;
  const AddrSupporter* proxySupport = nullptr;
  std::shared_ptr<dnsDirectGeneration> directQueries;
  uint64_t fakeIPGeneration = 0;

  bool tunnelAvailable() const { return tunnel.valid(); }
  const std::vector<Endpoint>& localEndpoints() const {
    static const std::vector<Endpoint> kNone;
    return local ? *local : kNone;
  }
};

// The one way a tunnel upstream update fails without a switch: usable resolvers with not
// exactly one of a legacy composer and an authenticated datagram backend.
Status checkTunnelUpstreamBackends(const std::vector<Endpoint>& endpoints, bool composer,
                                   bool datagrams);

class PacketDNSRouter : public std::enable_shared_from_this<PacketDNSRouter>,
                        public DNSRouter,
                        public DNSQueryTimeouter,
                        public FakeIPRefresher,
                        public packet::TunnelDNSLookup,
                        public packet::TCPDNSRouter,
                        private dnsRouterParent {
 public:
  explicit PacketDNSRouter(DNSRouterConfig& cfg);

  // ---- configuration (config.cpp) ----
  Status UpdateTunnelUpstream(const std::vector<Endpoint>& endpoints,
                              std::shared_ptr<EncryptedDNSComposer> composer,
                              std::shared_ptr<TunnelUDPSelector> selector);
  // switchStep runs under mu once the epoch has moved and before queries see the new upstream.
  Status updateTunnelUpstream(const std::vector<Endpoint>& endpoints,
                              std::shared_ptr<EncryptedDNSComposer> composer,
                              std::shared_ptr<TunnelUDPSelector> selector,
                              std::function<void()> switchStep,
                              std::shared_ptr<CandidateDialer> datagrams);
  void UpdatePolicyAndLocalDNS(ClassifierRef classifier, split::DNSPolicy policy,
                               bool localDNSAvailable, const std::vector<Endpoint>& local);
  void UpdateFakeIPFilter(DomainMatcherRef filter);
  dnsRouterConfigSnapshot configSnapshot();
  engine::DNSRouterRuntimeDiagnostics RuntimeDiagnostics() const;
  Duration DNSQueryTimeout() const override { return queryTimeout_; }

  // ---- the transport pool (transport_pool.h) and its reset, rotation and close ----
  dnsRouterTransportPool& pool() { return pool_; }
  void ResetSessions();
  std::pair<int, int> resetTransports(Error cause);
  void RotateTransports();
  boost::asio::awaitable<Status> Close();
  boost::asio::awaitable<void> CloseDirectQueries();

  // ---- the UDP marks (udp_marks.h) and the TCP side (tcp_side.h) ----
  dnsRouterUDPMarks& udpMarks() { return marks_; }
  dnsRouterTCPSide& tcp() { return tcp_; }
  // One query that a client sent over TCP (no length prefix), and its reply (none either)
  // (exchange_tcp.cpp).
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ExchangeTCP(
      Context ctx, packet::FlowID flow, std::vector<uint8_t> query) override;

  // ---- resolution (query_path.cpp, dual.cpp, finalize.cpp, ...) ----
  // One UDP query of flow; the reply to send, or the error that leaves the client without one.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> Exchange(
      Context ctx, packet::FlowID flow, std::vector<uint8_t> query) override;
  std::optional<std::vector<uint8_t>> ExchangeAtOnce(const packet::FlowID& flow,
                                                     std::span<const uint8_t> query) override;
  // A name resolved through the tunnel's resolvers only, whatever the rules say: its first public
  // unicast address of the asked family.
  boost::asio::awaitable<Result<netaddr::IPText>> LookupTunnelIP(Context ctx, std::string host,
                                                                 bool ipv6) override;
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangePlan(
      Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
      dnsRouterConfigSnapshot snap, dnsRouterPlan plan,
      std::shared_ptr<dnsRouterTCPLeg> leg = nullptr);
  std::vector<dnsRouterTarget> localQueryTargets(const dnsRouterConfigSnapshot& snap,
                                                 const dnsRouterTCPLeg* leg = nullptr);
  Result<std::vector<uint8_t>> finalizeQueryReply(std::vector<uint8_t> reply, dnsRouterPlan plan,
                                                  const dnsRouterConfigSnapshot& snap,
                                                  const dnsRouterTCPLeg* leg = nullptr);
  // The dual query's legs' replies as one answer (public beside finalizeQueryReply: the
  // finalisation fuzz target drives both).
  Result<std::vector<uint8_t>> finalizeDualQueryReply(std::span<const uint8_t> query,
                                                      std::vector<dnsRouterDualResult> results,
                                                      dnsRouterPlan plan,
                                                      const dnsRouterConfigSnapshot& snap,
                                                      const dnsRouterTCPLeg* leg = nullptr);
  // The same, awaiting the fake-IP projection: the queries' paths use these, so that a query
  // waiting for its leases' commit holds no thread.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> finalizeQueryReplyAsync(
      std::vector<uint8_t> reply, dnsRouterPlan plan, const dnsRouterConfigSnapshot& snap,
      const dnsRouterTCPLeg* leg = nullptr);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> finalizeDualQueryReplyAsync(
      std::span<const uint8_t> query, std::vector<dnsRouterDualResult> results,
      dnsRouterPlan plan, const dnsRouterConfigSnapshot& snap,
      const dnsRouterTCPLeg* leg = nullptr);
  // Never fails; empty when even a SERVFAIL cannot be built.
  std::vector<uint8_t> finalizeReply(std::vector<uint8_t> reply, const dnsRouterPlan& plan,
                                     const dnsRouterConfigSnapshot& snap);
  boost::asio::awaitable<std::vector<uint8_t>> finalizeReplyAsync(
      std::vector<uint8_t> reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap);
  void applyRouteHints(std::span<const uint8_t> reply, const dnsRouterPlan& plan,
                       const dnsRouterConfigSnapshot& snap);
  void applyRouteHints(dnsRouterReplyAnswers& reply, const dnsRouterPlan& plan,
                       const dnsRouterConfigSnapshot& snap);
  // The lease's record with a fresh real address, resolving its question again when it is stale.
  boost::asio::awaitable<Result<split::FakeIPRecord>> RefreshFakeIP(Context ctx,
                                                                    netaddr::IPText fake) override;
  boost::asio::awaitable<Error> runFakeIPRefresh(split::FakeIPQuestionKey key,
                                                 std::shared_ptr<dnsRouterFakeIPRefresh> refresh,
                                                 dnsRouterConfigSnapshot snap);
  Result<std::vector<uint8_t>> limitStubReply(std::span<const uint8_t> query,
                                              std::vector<uint8_t> reply);

  // ---- native retention (native_use.cpp) ----
  // A context carrying a new native-use scope, and the scope's release for this holder.
  std::pair<Context, std::function<void()>> nativeUseContext(const Context& ctx);
  void releaseNativeTransports(std::vector<std::shared_ptr<dnsUDPTransport>> set);

  // ---- target exchange (target_exchange.cpp, native_attempts.cpp) ----
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeTargets(
      Context ctx, std::span<const uint8_t> query, packet::FlowID flow, dnsRouterUDPPlan plan);
  // baselines may be null.
  // targets is read while the attempt runs: every caller awaits the attempt at once, on a list
  // that outlives it, so that the list is not copied for each attempt.
  boost::asio::awaitable<dnsRouterAttempt> exchangeTargetsAttempt(
      Context ctx, std::span<const uint8_t> query, const std::vector<dnsRouterTarget>& targets,
      packet::FlowID flow, dnsRouterBaselines* baselines,
      const dnsDirectGeneration* held = nullptr);

  // For tests and benchmarks.
  Clock& clock() const { return clock_; }
  std::shared_ptr<const TunnelLabels> tunnelLabels() const { return labels_->load(); }
  struct PoolCounts {
    size_t transports = 0, draining = 0, creates = 0;
    uint64_t transportGeneration = 0, udpAvailabilityRevision = 0, nativePreferenceEpoch = 0;
    std::vector<std::shared_ptr<dnsUDPTransport>> pooled;
  };
  PoolCounts poolCounts() const;
  std::shared_ptr<dnsDirectGeneration> directQueries() const {
    std::lock_guard l(mu_);
    return directQueries_;
  }
  dnsRouterTunnelUpstream tunnel() const {
    std::lock_guard l(mu_);
    return tunnel_;
  }

  // Counters reported by diagnostics.
  std::atomic<uint64_t> fakeIPCacheHits{0}, fakeIPProjected{0}, fakeIPCapacityFallback{0},
      fakeIPFilterHits{0}, fakeIPDNSSecSkip{0}, fakeIPMissingPool{0}, fakeIPRefreshTotal{0},
      fakeIPRefreshFailed{0}, stubTruncatedTotal{0}, tcpQueryTotal{0}, tcpQueryFailedTotal{0};

 private:
  // The router's own steps, in the files of the public sections above.
  dnsRouterConfigSnapshot configSnapshotLocked();
  // Only what the plan and the answers without an upstream read: the fake-IP store, classifier,
  // policy and fake-IP filter (under mu_).
  dnsRouterConfigSnapshot planSnapshotLocked() const;
  void settleFakeIPRefresh(const split::FakeIPQuestionKey& key,
                           const std::shared_ptr<dnsRouterFakeIPRefresh>& refresh, Error err);
  // What the marks and the TCP side ask of the router (dnsRouterParent).
  bool closedLocked() const override { return pool_.closedLocked(); }
  bool configuredEndpointLocked(const Endpoint& e) const override;
  bool nativeTargetCurrentLocked(uint64_t generation, const Endpoint& e) const override {
    return generation == tunnel_.generation && tunnel_.contains(e);
  }
  std::shared_ptr<void> retain() override { return shared_from_this(); }
  void invalidateFakeIPLocked(const Error& err);
  // What the plan and answerWithoutUpstream read of the configuration, taken for ExchangeAtOnce
  // without what only an upstream exchange needs (the resolver lists, the hint callback, the
  // store's resolution generation, a lock of the store's own); tunnelAvailable is set.
  dnsRouterConfigSnapshot atOnceSnapshot(bool& tunnelAvailable);
  // The answers that never reach an upstream, as exchangePlan gives them; nothing for the others.
  // It reads of snap only the classifier, policy, fake-IP store and filter (atOnceSnapshot).
  std::optional<Result<std::vector<uint8_t>>> answerWithoutUpstream(
      std::span<const uint8_t> query, const dnsRouterPlan& plan,
      const dnsRouterConfigSnapshot& snap);
  void logQueryStart(const packet::FlowID& flow, const dnsRouterPlan& plan, const char* suffix);
  // leg: the TCP leg of a query that came over TCP, else null.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeQuery(
      Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
      std::shared_ptr<dnsRouterTCPLeg> leg = nullptr);
  std::optional<std::vector<uint8_t>> cachedFakeIPReply(std::span<const uint8_t> query,
                                                        const dnsRouterPlan& plan,
                                                        const dnsRouterConfigSnapshot& snap);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeTunnel(
      Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
      const dnsRouterConfigSnapshot& snap);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeLocalQuery(
      Context ctx, std::span<const uint8_t> query, std::vector<dnsRouterTarget> targets,
      packet::FlowID flow, std::shared_ptr<dnsRouterTCPLeg> leg = nullptr);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeTunnelQuery(
      Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
      const dnsRouterConfigSnapshot& snap, std::shared_ptr<dnsRouterTCPLeg> leg = nullptr);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeDualQuery(
      Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
      dnsRouterConfigSnapshot snap, dnsRouterPlan plan,
      std::shared_ptr<dnsRouterTCPLeg> leg = nullptr);
  bool fakeIPSnapshotCurrent(const dnsRouterConfigSnapshot& snap);
  std::optional<std::vector<uint8_t>> rewriteFakeIP(std::span<const uint8_t> reply,
                                                    const dnsRouterPlan& plan,
                                                    const dnsRouterConfigSnapshot& snap);
  // The pieces of a final reply, shared by the plain and the awaiting forms: the steps before the
  // fake-IP rewrite (the reply to give when they decide it, reply updated otherwise); what the
  // rewrite needs (none: the reply stays; ready: a reply made without the store; else the
  // projections to ask for); the reply once the store answered them.
  struct dnsRouterFakeIPRewrite {
    std::optional<std::vector<uint8_t>> ready;
    std::vector<split::FakeIPProjection> projections;
  };
  std::optional<std::vector<uint8_t>> finalizeBeforeRewrite(std::vector<uint8_t>& reply,
                                                            const dnsRouterPlan& plan,
                                                            const dnsRouterConfigSnapshot& snap);
  std::optional<dnsRouterFakeIPRewrite> fakeIPRewriteFor(std::span<const uint8_t> reply,
                                                         const dnsRouterPlan& plan,
                                                         const dnsRouterConfigSnapshot& snap);
  std::optional<std::vector<uint8_t>> rewriteWithAnswer(std::span<const uint8_t> reply,
                                                        const dnsRouterPlan& plan,
                                                        const dnsRouterConfigSnapshot& snap,
                                                        Result<split::FakeIPAnswer> answer,
                                                        size_t projections);
  Error prepareFinalize(dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap,
                        const dnsRouterTCPLeg* leg);
  Result<std::vector<uint8_t>> dualChoice(std::span<const uint8_t> query,
                                          std::vector<dnsRouterDualResult>& results,
                                          dnsRouterPlan& plan,
                                          const dnsRouterConfigSnapshot& snap);
  Result<std::shared_ptr<dnsRouterFakeIPRefresh>> startFakeIPRefresh(
      const split::FakeIPQuestionKey& key, const netaddr::IPText& fake,
      const boost::asio::any_io_executor& ex);
  // The query budget (cause errDNSUDPQueryTimedOut) and whether the query still has it whole.
  dnsRouterQueryBudget queryContext(const Context& ctx);
  dnsRouterBudgetPlan queryBudgetPlan(const Context& ctx);
  dnsRouterQueryBudget queryContextFor(const Context& ctx, const dnsRouterBudgetPlan& plan);
  boost::asio::awaitable<dnsRouterAttempt> exchangeUDP(Context ctx, std::span<const uint8_t> query,
                                                       bool fullBudget,
                                                       dnsRouterBaselines& baselines,
                                                       packet::FlowID flow, dnsRouterUDPPlan& plan);
  boost::asio::awaitable<dnsRouterAttempt> exchangeRetryAttempt(Context ctx,
                                                                std::span<const uint8_t> query,
                                                                dnsRouterBaselines& baselines,
                                                                packet::FlowID flow,
                                                                dnsRouterUDPPlan& plan);
  boost::asio::awaitable<dnsRouterAttempt> exchangeNativeTargetsAttempt(
      Context ctx, std::span<const uint8_t> query, std::vector<dnsRouterTarget> targets,
      packet::FlowID flow, dnsRouterBaselines* baselines);
  // Plans again from a fresh snapshot when the plan is native and the tunnel generation moved.
  bool replanRotatedNativeDNS(dnsRouterUDPPlan& plan);
  // The attempt's reply; a truncated one from a known target goes through the TCP fallback.
  boost::asio::awaitable<std::vector<uint8_t>> udpReply(const Context& ctx,
                                                        const std::vector<dnsRouterTarget>& targets,
                                                        std::span<const uint8_t> query,
                                                        dnsRouterAttempt& attempt);
  // The UDP side of a race (target_exchange.cpp).
  boost::asio::awaitable<dnsRouterAttempt> raceUDPSide(Context ctx,
                                                       std::shared_ptr<dnsRouterRaceUDP> own);
  boost::asio::awaitable<dnsRouterAttempt> awaitUDPAfterRace(Context ctx,
                                                             std::shared_ptr<dnsRouterQuery> q,
                                                             std::vector<Endpoint> written);
  struct Taken {
    std::vector<std::shared_ptr<dnsUDPTransport>> transports;
    std::vector<std::shared_ptr<dnsUDPTransportCreate>> creates;
    std::vector<std::shared_ptr<dnsRouterTCPLeg>> legs;
  };
  Taken takeTransports(bool closing);
  std::vector<std::shared_ptr<dnsUDPTransportCreate>> advanceTransportGenerationLocked();
  boost::asio::awaitable<void> nativeTargetTask(Context ctx, std::span<const uint8_t> query,
                                                dnsRouterTarget target, packet::FlowID flow,
                                                dnsRouterBaselines* baselines,
                                                dnsRouterAttempt* out);
  boost::asio::awaitable<Error> dualLeg(Context ctx, std::span<const uint8_t> query,
                                        packet::FlowID flow, const dnsRouterConfigSnapshot& snap,
                                        std::vector<dnsRouterTarget> local,
                                        dnsRouterDualResult* out,
                                        std::shared_ptr<dnsRouterTCPLeg> leg);

  // Fixed after construction.
  const std::shared_ptr<DirectPacketDialer> dialer_;
  const std::shared_ptr<DirectDialer> directStream_;
  const std::shared_ptr<StreamDialer> proxyStream_;
  const protocol::TargetAddr tunnelTarget_;
  const std::shared_ptr<const AddrSupporter> proxySupport_;
  const FakeIPStoreView fakeIP_;
  const Duration queryTimeout_;
  const std::function<void(const netaddr::IPText&)> onRouteHint_;
  Clock& clock_;
  const std::shared_ptr<std::atomic<std::shared_ptr<const TunnelLabels>>> labels_;

  AsyncMutex directCloseMu_;
  mutable std::mutex mu_;
  dnsRouterTransportPool pool_;
  dnsRouterUDPMarks marks_;
  dnsRouterTCPSide tcp_;
  std::shared_ptr<CandidateDialer> proxyDatagrams_;
  std::shared_ptr<const std::vector<Endpoint>> local_;  // never null
  ClassifierRef classifier_;
  split::DNSPolicyConfig policy_;
  DomainMatcherRef fakeIPFilter_;
  dnsRouterTunnelUpstream tunnel_;
  std::shared_ptr<dnsDirectGeneration> directQueries_;
  uint64_t nativePreferenceEpoch_ = 0;
  uint64_t nativePreferenceRevision_ = 0;
  Endpoint nativePreferred_;

  std::unordered_map<split::FakeIPQuestionKey, std::shared_ptr<dnsRouterFakeIPRefresh>,
                     FakeIPQuestionKeyHash>
      fakeIPRefreshes_;  // (mu)
  AsyncWaitGroup fakeIPRefreshWG_;
};

}  // namespace velto::dnsrouter
