// The runtime record: construction, UDP hand-off, the session and egress operations the veltovpn
// process calls, diagnostics and closing.
#include <chrono>

#include "base/format.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"

namespace velto::veltovpn {

// Zero and negative values both select the default: a SendQueueDepth of -1 becomes 64 and a
// SessionTTL of zero becomes 60 s. Positive values pass unchanged.
UDPConfig NormalizeUDPConfig(UDPConfig c) {
  if (c.SendQueueDepth <= 0) c.SendQueueDepth = 64;
  if (c.SessionTTL <= Duration::zero()) c.SessionTTL = std::chrono::seconds(60);
  if (c.SessionHardCap <= 0) c.SessionHardCap = 4096;
  if (c.TargetIdleTimeout <= Duration::zero()) c.TargetIdleTimeout = std::chrono::seconds(60);
  if (c.PerFlowTargetHardCap <= 0) c.PerFlowTargetHardCap = 128;
  return c;
}

// The configuration is checked before anything is built, so a failure leaves no task running. The
// fields are then filled before the tasks that read them start.
Result<std::shared_ptr<Runtime>> NewRuntime(RuntimeConfig cfg) {
  if (!cfg.Dialer) return Fail(Error::New("veltovpn runtime requires stream dialer"));
  // A split runtime can send flows past the tunnel, so it needs direct dialers for both streams
  // and packets.
  if (cfg.Split) {
    if (!cfg.DirectDialer) return Fail(Error::New("veltovpn split runtime requires direct dialer"));
    if (!cfg.DirectPacketDialer) {
      return Fail(Error::New("veltovpn split runtime requires direct packet dialer"));
    }
  }
  std::shared_ptr<datagram::Dialer> datagrams = cfg.DatagramDialer;
  // Without a separate datagram dialer, the stream dialer serves if it implements that interface
  // too.
  if (!datagrams) datagrams = std::dynamic_pointer_cast<datagram::Dialer>(cfg.Dialer);
  if (!datagrams) return Fail(Error::New("veltovpn runtime requires datagram dialer"));

  std::shared_ptr<Runtime> rt(new Runtime());
  rt->clock_ = &RequiredClock(cfg.clock);
  rt->ex_ = cfg.executor;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  rt->ctx_ = ctx;
  rt->cancel_ = cancel;
  // A child of the runtime's context: direct dials can be cancelled on their own while the runtime
  // goes on, and they end with it in any case.
  auto [gctx, gcancel] = Context::WithCancel(ctx);
  rt->directDials_ = {gctx, gcancel, std::make_shared<pendingDials>()};
  rt->dialer_ = cfg.Dialer;
  rt->directDialer_ = cfg.DirectDialer;
  rt->directPacketDialer_ = cfg.DirectPacketDialer;
  rt->dnsRouter_ = cfg.DNSRouter;
  rt->fakeIP_ = cfg.FakeIP;
  rt->logf_ = cfg.Logf;
  rt->dnsDebugOn_ = cfg.DNSDebugOn;
  rt->networkSummaryLog_ = cfg.NetworkSummaryLog;
  rt->upstreamServerPort_.store(cfg.UpstreamServerPort);
  rt->SetUDPInjector(cfg.UDPInjector);
  std::atomic_store(&rt->split_, cfg.Split);
  rt->echoLocal_ = cfg.EchoLocal;
  // Two groups, so that Wait can let the flow tasks finish first and end the periodic log task
  // after them.
  rt->wg_ = std::make_unique<WorkerGroup>(ctx);
  rt->networkLogWG_ = std::make_unique<WorkerGroup>(ctx);
  UDPConfig udp = NormalizeUDPConfig(cfg.UDP);
  // The table receives the runtime itself, so it is made after the fields above are set. Without a
  // factory udp_ stays null and HandleUDP just closes its conversations.
  if (cfg.NewUDPTable) rt->udp_ = cfg.NewUDPTable(*rt, udp, datagrams);
  // Needs wg_, the executor, the clock and the dialer, and may start the relay task at once.
  rt->initEcho();
  // A raw pointer, because a shared one held by the runtime's own task would keep the runtime
  // alive. The destructor waits for the task, so the pointer stays valid.
  Runtime* raw = rt.get();
  rt->networkLogWG_->Spawn(rt->ex_, [raw](const Context&) -> boost::asio::awaitable<void> {
    co_await raw->reportNetworkErrors();
  });
  return rt;
}

// The tasks hold plain pointers to the runtime, so they have to end before its members are
// destroyed.
Runtime::~Runtime() {
  Close();
  Wait();
}

void Runtime::logf(std::string_view level, std::string_view message) const {
  if (logf_) logf_(level, message);
}

// Serves the conversation in a task of its own and closes it on each path: after serving, when
// there is no UDP table, and when the group refuses the task.
void Runtime::HandleUDP(std::shared_ptr<tun2socks::UDPConn> conn) {
  Runtime* self = this;
  bool started = wg_->Spawn(ex_, [self, conn](const Context&) -> boost::asio::awaitable<void> {
    if (self->udp_) {
      Status st = co_await self->udp_->Serve(self->ctx_, conn);
      if (!st) {
        const packet::FlowID& id = conn->FlowID();
        // A failure already reported deeper down carries the mark and is not logged twice.
        self->logNetworkFailure(kOpUDPFlow, st.error(),
                                Sprintf("udp flow failed source=%s destination=%s error=%v",
                                        id.Source.String(), id.Destination.String(), st.error()));
      }
    }
    (void)conn->Close();
  });
  if (!started) (void)conn->Close();
}

// The injector sits in a record that is swapped atomically, so it can be replaced while flows are
// injecting.
void Runtime::SetUDPInjector(std::shared_ptr<UDPInjector> injector) {
  std::atomic_store(&udpInjector_,
                    std::shared_ptr<const injectorRecord>(
                        std::make_shared<injectorRecord>(injectorRecord{std::move(injector)})));
}

Status Runtime::injectUDP(const packet::AddrPort& src, const packet::AddrPort& dst,
                          std::span<const uint8_t> payload) {
  // The local reference keeps this record alive for the call even if SetUDPInjector replaces it
  // meanwhile.
  std::shared_ptr<const injectorRecord> r = std::atomic_load(&udpInjector_);
  // With no injector set the payload is dropped and success is returned.
  if (!r || !r->injector) return {};
  return r->injector->InjectUDP(src, dst, payload);
}

void Runtime::SetUpstreamServerPort(int port) { upstreamServerPort_.store(port); }

void Runtime::ResetSessions() {
  // Makes queued pings and open echo pipes stale. The pipes are not closed here: they belong to
  // the relay task, which stops them when it next checks them.
  echoEpoch_.fetch_add(1);
  // dialerAs and routerAs give null when the object lacks the capability, and that step is then
  // skipped.
  if (auto* d = dialerAs<SessionResetter>()) d->ResetSessions();
  if (auto* r = routerAs<SessionResetter>()) r->ResetSessions();
  closeDirectTCPConns();
  if (udp_) udp_->Reset();
}

// An empty address does nothing. The UDP table gets the unmapped form; invalidateEchoDestination
// unmaps the address itself.
void Runtime::CloseUDPByDest(const std::optional<netaddr::IPText>& addr) {
  if (!addr) return;
  if (udp_) udp_->CloseByDest(packet::Unmap(*addr));
  invalidateEchoDestination(*addr);
}

void Runtime::RotateDNSRouter() {
  if (auto* r = routerAs<TransportRotator>()) r->RotateTransports();
}

void Runtime::RefreshIdleEgressAfterNetworkChange() {
  if (auto* d = dialerAs<IdleSessionCloser>()) d->CloseIdleSessions();
}

// Milder than ResetSessions: the echo epoch, the direct TCP connections and the UDP table are left
// as they are.
void Runtime::RefreshEgressAfterNetworkChange() {
  if (auto* d = dialerAs<IdleSessionCloser>()) d->CloseIdleSessions();
  if (auto* r = routerAs<SessionResetter>()) r->ResetSessions();
}

static engine::StreamAgeHistogramDiagnostics ageHistogram(const veltosocks::StreamAgeHistogram& h) {
  return {.LT10s = h.LessThan10s,
          .LT1m = h.LessThan1m,
          .LT10m = h.LessThan10m,
          .LT1h = h.LessThan1h,
          .GTE1h = h.AtLeast1h};
}

// Each source is read on its own, one after another, so the sections need not describe the same
// instant. Sections whose source is absent keep their defaults.
engine::VeltoVPNRuntimeDiagnostics Runtime::RuntimeDiagnostics() {
  engine::VeltoVPNRuntimeDiagnostics d;
  {
    // Held for the count alone, not while the other components are asked for theirs.
    std::lock_guard l(directMu_);
    d.DirectTCP = static_cast<int64_t>(directConns_.size());
  }
  d.NetworkErrors = networkErrors_.snapshot();
  d.EchoQueueFullDrops = echoQueueFullDrops_.load();
  if (udp_) d.UDP = udp_->Diagnostics();
  if (dnsrouter::ClassifierRef c = split()) d.Split = c->Stats();
  if (auto* r = routerAs<DNSDiagnosticsReporter>()) d.DNS = r->RuntimeDiagnostics();
  if (auto* s = dialerAs<ClientStatsReporter>()) {
    veltosocks::ClientStats st = s->Stats();
    engine::VeltosocksClientDiagnostics v;
    v.TCPCandidates = st.TCPCandidates;
    v.TCPPreferredCandidate = st.TCPPreferred;
    v.TCPFailoverTotal = st.TCPFailoverTotal;
    v.UDPCandidates = st.UDPCandidates;
    v.UDPPreferredCandidate = st.UDPPreferred;
    v.UDPFailoverTotal = st.UDPFailoverTotal;
    v.PoolEnabled = st.PoolEnabled;
    v.PoolLimit = st.PoolLimit;
    v.PoolIdle = st.PoolIdle;
    v.PoolKeepalive = st.PoolKeepalive;
    v.ActiveStreams = st.ActiveStreams;
    v.ByStage = st.StreamByStage;
    v.OldestActiveAgeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(st.OldestActiveAge).count();
    v.ActiveAgeSeconds = ageHistogram(st.ActiveAge);
    v.IdleAgeSeconds = ageHistogram(st.IdleAge);
    const veltosocks::StreamTimeoutDiagnostics& to = st.Timeouts;
    v.TimeoutsTotal = {
        .Connect = to.Connect,
        .StreamInactive = to.StreamInactive,
        .WaitACK = to.WaitACK,
        .WaitACKByReason = {.LocalFin = to.WaitACKByReason.LocalFIN,
                            .RemoteFin = to.WaitACKByReason.RemoteFIN,
                            .DrainLocalToRemote = to.WaitACKByReason.DrainLocalToRemote,
                            .DrainRemoteToLocal = to.WaitACKByReason.DrainRemoteToLocal,
                            .IdlePending = to.WaitACKByReason.IdlePending,
                            .ClosePending = to.WaitACKByReason.ClosePending},
        .Idle = to.Idle};
    v.OpenedTotal = st.OpenedTotal;
    v.ReusedTotal = st.ReusedTotal;
    v.ReuseFailedTotal = st.ReuseFailedTotal;
    v.ReleasedTotal = st.ReleasedTotal;
    v.ClosedTotal = st.ClosedTotal;
    v.EvictedTotal = st.EvictedTotal;
    v.IdleExpiredTotal = st.IdleExpiredTotal;
    const veltosocks::TCPFastOpenDiagnostics& fo = st.TCPFastOpen;
    v.TCPFastOpen = {.Mode = fo.Mode,
                     .ConnectEnabled = fo.ConnectEnabled,
                     .ConnectAttemptsTotal = fo.ConnectAttemptsTotal,
                     .HandshakeWaitsTotal = fo.HandshakeWaitsTotal,
                     .HandshakeWaitSuccessTotal = fo.HandshakeWaitSuccessTotal,
                     .HandshakeWaitErrorTotal = fo.HandshakeWaitErrorTotal,
                     .HandshakeWaitTimeoutTotal = fo.HandshakeWaitTimeoutTotal};
    d.Stream = v;
  }
  return d;
}

// Starts the shutdown without waiting for the tasks; that is left to Wait or Join. Calls after the
// first return at once.
void Runtime::Close() {
  if (closed_.exchange(true)) return;
  // Cancelled before the connections are closed, so the failures this causes find ctx_ done and
  // logNetworkFailure leaves them out.
  cancel_();
  if (auto* d = dialerAs<UDPProbeStopper>()) d->StopUDPProbes();
  closeDirectTCPConns();
  if (auto* r = routerAs<RouterCloser>()) r->Close();
  if (udp_) udp_->Close();
}

void Runtime::Wait() {
  wg_->Wait();
  // The flow tasks can run out while the runtime is still open. The log task runs until
  // cancellation, so waiting for it then would block until someone calls Close.
  if (!ctx_.Done()) return;
  networkLogWG_->Wait();
  // Written after the log task has ended, so no periodic line can follow it. The once flag is
  // shared with Join, so calling both still gives one final summary.
  std::call_once(networkFinalLog_, [this] { flushNetworkErrorSummary(true); });
}

// The same order as Wait, but it suspends the calling coroutine instead of blocking its thread.
boost::asio::awaitable<void> Runtime::Join() {
  co_await wg_->Join();
  if (!ctx_.Done()) co_return;
  co_await networkLogWG_->Join();
  std::call_once(networkFinalLog_, [this] { flushNetworkErrorSummary(true); });
}

}  // namespace velto::veltovpn
