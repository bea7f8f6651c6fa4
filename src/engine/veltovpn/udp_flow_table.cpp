// The UDP flow table: what a conversation from the stack becomes (blocked, answered by the DNS
// router, direct, or through the tunnel) and the flows it shares with the client's other
// conversations of the same route and family.
#include "base/format.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/udp_flow.h"

namespace velto::veltovpn {

std::string udpFlowKey::String() const {
  return route + "|" + std::to_string(upstreamAF) + "|" + source.String();
}

std::shared_ptr<UDPFlowTable> NewUDPFlowTable(Runtime& rt, const UDPConfig& cfg,
                                              std::shared_ptr<datagram::Dialer> dialer) {
  return std::make_shared<udpFlowTable>(rt, NormalizeUDPConfig(cfg), std::move(dialer));
}

void udpFlowTable::udpFlowCreate::finish(std::shared_ptr<udpFlow> f, Error e) {
  {
    std::lock_guard l(mu);
    if (finished) return;
    finished = true;
    flow = std::move(f);
    err = std::move(e);
  }
  done.Post();
}

bool udpFlowTable::udpFlowCreate::isFinished() {
  std::lock_guard l(mu);
  return finished;
}

static int upstreamFamily(const packet::AddrPort& dst) {
  return dst.ip && packet::Unmap(*dst.ip).v6 ? 6 : 4;
}

boost::asio::awaitable<Status> udpFlowTable::Serve(Context,
                                                   std::shared_ptr<tun2socks::UDPConn> conn) {
  co_return co_await handleUDP(std::move(conn));
}

boost::asio::awaitable<Status> udpFlowTable::handleUDP(std::shared_ptr<tun2socks::UDPConn> conn) {
  Runtime& rt = runtime_;
  const uint64_t epoch = rt.DirectEpoch();
  const packet::FlowID id = conn->FlowID();
  auto [dest, release] =
      co_await rt.acquireDestination(rt.context(), id.Destination.ip, id.Destination.port, true);
  struct onExit {
    tun2socks::UDPConn& conn;
    const flowDestination& d;
    std::function<void()>& release;
    ~onExit() {
      if (d.Source == split::kSourceFakeIP) (void)conn.Close();
      release();
    }
  } exit_steps{*conn, dest, release};

  if (dest.Source == split::kSourceFakeIP && dest.Action == split::RouteAction::Block) {
    rt.logf("DEBUG", Sprintf("split udp fake-ip blocked reason=%s", fakeIPBlockReason(dest.Rule)));
    co_return Status{};
  }
  if (rt.dnsRouter() && id.Destination.ip && id.Destination.port == 53) {
    co_return co_await rt.handleDNSUDP(conn);
  }
  rt.logf("DEBUG", Sprintf("split udp flow client=%s destination=%s target=%s route=%s rule=%s "
                           "source=%s",
                           id.Source.String(), id.Destination.String(), dest.Target.String(),
                           split::String(dest.Action), dest.Rule, dest.Source));
  if (dest.Action == split::RouteAction::Direct && isDNSFailClosedDestination(id.Destination)) {
    rt.logf("DEBUG", Sprintf("split udp dns fail-closed destination=%s rule=%s source=%s",
                             id.Destination.String(), dest.Rule, dest.Source));
    dest.Action = split::RouteAction::Proxy;
  }
  if (dest.Action == split::RouteAction::Block) {
    rt.logf("DEBUG", Sprintf("split udp block destination=%s rule=%s source=%s",
                             id.Destination.String(), dest.Rule, dest.Source));
    co_return Status{};
  }
  const std::string route(dest.Action == split::RouteAction::Direct ? kRouteDirect : kRouteProxy);
  packet::AddrPort target = dest.Target;
  if (!target.ip) {
    co_return Fail(errors::Errorf("unsupported UDP target %s", id.Destination.String()));
  }
  target.ip = packet::Unmap(*target.ip);
  if (route == kRouteDirect) {
    rt.logf("DEBUG", Sprintf("split udp direct destination=%s rule=%s source=%s",
                             id.Destination.String(), dest.Rule, dest.Source));
  }
  packet::FlowID upstream = id;
  upstream.Destination = target;
  Result<std::shared_ptr<udpFlow>> made =
      co_await getOrCreateRouteAtEpoch(rt.context(), route, epoch, upstream);
  if (!made) co_return Fail(made.error());
  std::shared_ptr<udpFlow> flow = *made;
  if (!flow->setTarget(target, conn)) co_return Status{};
  struct unregister {
    udpFlow& f;
    const packet::AddrPort& t;
    const tun2socks::UDPConn* c;
    ~unregister() { f.removeTarget(t, c); }
  } unregister_on_exit{*flow, target, conn.get()};

  // The stack hands over whole datagrams (reassembled where they came in fragments), so each is
  // forwarded as it is, whatever its size.
  for (;;) {
    Result<std::vector<uint8_t>> d = co_await conn->ReadFrom(rt.context());
    if (!d) {
      const Error& err = d.error();
      if (rt.context().Done() || errors::Is(err, ErrClosedConnection) || errors::Is(err, ErrEOF)) {
        co_return Status{};
      }
      co_return Fail(err);
    }
    if (d->empty()) continue;
    if (flow->touchTarget(target, rt.clock().Monotonic())) flow->enqueue(target, std::move(*d));
  }
}

bool udpFlowTable::staleLocked(std::string_view route, uint64_t epoch) const {
  return closed_ || (route == kRouteDirect && epoch != runtime_.DirectEpoch());
}

boost::asio::awaitable<Result<std::shared_ptr<udpFlow>>> udpFlowTable::getOrCreateRouteAtEpoch(
    Context ctx, std::string route, uint64_t epoch, packet::FlowID id) {
  if (Error e = ctx.Err()) co_return Fail(e);
  if (route.empty()) route = std::string(kRouteProxy);
  udpFlowKey key{.route = route, .upstreamAF = upstreamFamily(id.Destination), .source = id.Source};
  const std::string k = key.String();
  const MonoTime now = runtime_.clock().Monotonic();
  std::shared_ptr<udpFlowCreate> wait_for;
  std::shared_ptr<udpFlowCreate> mine;
  {
    std::unique_lock l(mu_);
    if (staleLocked(route, epoch)) co_return Fail(ErrCanceled);
    if (auto it = flows_.find(k); it != flows_.end()) {
      std::shared_ptr<udpFlow> f = it->second;
      if (!f->isClosed() && now - f->lastUsedTime() <= cfg_.SessionTTL) {
        f->touch(now);
        co_return f;
      }
      flows_.erase(it);
      f->close();
    }
    if (auto it = makes_.find(k); it != makes_.end()) {
      wait_for = it->second;
    } else {
      mine = std::make_shared<udpFlowCreate>();
      makes_[k] = mine;
    }
  }
  if (wait_for) {
    while (!wait_for->isFinished()) {
      if (Status st = co_await wait_for->done.Receive(ctx); !st) co_return Fail(st.error());
    }
    wait_for->done.Post();  // the signal holds one wake-up: pass it on to the next waiter
    if (route == kRouteDirect && epoch != runtime_.DirectEpoch()) co_return Fail(ErrCanceled);
    std::lock_guard l(wait_for->mu);
    if (wait_for->err) co_return Fail(wait_for->err);
    co_return wait_for->flow;
  }
  Result<std::shared_ptr<datagram::Session>> session =
      co_await openSession(ctx, route, key.upstreamAF);
  if (!session) {
    finishCreate(k, mine, nullptr, session.error());
    co_return Fail(session.error());
  }
  auto flow = std::make_shared<udpFlow>(*this, key, *session, now);
  std::vector<std::shared_ptr<udpFlow>> evicted;
  {
    std::unique_lock l(mu_);
    auto it = makes_.find(k);
    bool stale = staleLocked(route, epoch) || it == makes_.end() || it->second != mine;
    if (stale) {
      l.unlock();
      (void)(*session)->Close();
      co_return Fail(ErrCanceled);
    }
    evictIfNeededLocked(evicted);
    flows_[k] = flow;
    makes_.erase(it);
    mine->finish(flow, {});
  }
  for (auto& e : evicted) e->close();
  auto self = shared_from_this();
  WorkerGroup& wg = runtime_.workers();
  bool started = true;
  started &=
      wg.Spawn(runtime_.executor(), [flow, self](const Context&) { return flow->sendLoop(); });
  started &=
      wg.Spawn(runtime_.executor(), [flow, self](const Context&) { return flow->recvLoop(); });
  started &=
      wg.Spawn(runtime_.executor(), [flow, self](const Context&) { return flow->idleLoop(); });
  if (!started) {
    remove(key, flow.get());
    flow->close();
    co_return Fail(ErrCanceled);
  }
  co_return flow;
}

boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> udpFlowTable::openSession(
    Context ctx, std::string_view route, int family) {
  if (route == kRouteDirect) {
    co_return co_await openDirectDatagramSession(ctx, runtime_.directPacketDialer(), family);
  }
  co_return co_await dialer_->OpenDatagram(ctx);
}

void udpFlowTable::finishCreate(const std::string& key, const std::shared_ptr<udpFlowCreate>& c,
                                std::shared_ptr<udpFlow> flow, Error err) {
  std::lock_guard l(mu_);
  auto it = makes_.find(key);
  if (it == makes_.end() || it->second != c) return;
  makes_.erase(it);
  c->finish(std::move(flow), std::move(err));
}

void udpFlowTable::evictIfNeededLocked(std::vector<std::shared_ptr<udpFlow>>& closing) {
  if (static_cast<int>(flows_.size()) < cfg_.SessionHardCap) return;
  auto oldest = flows_.end();
  MonoTime oldest_time{};
  for (auto it = flows_.begin(); it != flows_.end(); ++it) {
    MonoTime t = it->second->lastUsedTime();
    if (oldest == flows_.end() || t < oldest_time) {
      oldest = it;
      oldest_time = t;
    }
  }
  if (oldest == flows_.end()) return;
  closing.push_back(oldest->second);
  flows_.erase(oldest);
}

void udpFlowTable::remove(const udpFlowKey& key, const udpFlow* flow) {
  std::lock_guard l(mu_);
  auto it = flows_.find(key.String());
  if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
}

bool udpFlowTable::removeIfIdle(const udpFlowKey& key, const udpFlow* flow, Duration ttl) {
  std::lock_guard l(mu_);
  auto it = flows_.find(key.String());
  if (it == flows_.end() || it->second.get() != flow) return false;
  if (runtime_.clock().Monotonic() - it->second->lastUsedTime() < ttl) return false;
  flows_.erase(it);
  return true;
}

std::vector<std::shared_ptr<udpFlow>> udpFlowTable::drainLocked() {
  std::vector<std::shared_ptr<udpFlow>> out;
  for (auto& [k, f] : flows_) out.push_back(f);
  flows_.clear();
  auto makes = std::move(makes_);
  makes_.clear();
  for (auto& [k, c] : makes) c->finish(nullptr, ErrCanceled);
  return out;
}

void udpFlowTable::Reset() {
  std::vector<std::shared_ptr<udpFlow>> drained;
  {
    std::lock_guard l(mu_);
    drained = drainLocked();
  }
  for (auto& f : drained) f->close();
}

void udpFlowTable::Close() {
  std::vector<std::shared_ptr<udpFlow>> drained;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    drained = drainLocked();
  }
  for (auto& f : drained) f->close();
}

void udpFlowTable::ResetDirect() {
  std::vector<std::shared_ptr<udpFlow>> closing;
  {
    std::lock_guard l(mu_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second->key().route == kRouteDirect) {
        closing.push_back(it->second);
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    const std::string prefix = std::string(kRouteDirect) + "|";
    for (auto it = makes_.begin(); it != makes_.end();) {
      if (it->first.starts_with(prefix)) {
        it->second->finish(nullptr, ErrCanceled);
        it = makes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : closing) f->close();
}

void udpFlowTable::CloseByDest(const netaddr::IPText& raw) {
  const netaddr::IPText addr = packet::Unmap(raw);
  std::vector<std::shared_ptr<udpFlow>> closing;
  {
    std::lock_guard l(mu_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second->hasTargetAddr(addr)) {
        closing.push_back(it->second);
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : closing) f->close();
}

engine::UDPFlowDiagnostics udpFlowTable::Diagnostics() {
  engine::UDPFlowDiagnostics d;
  std::vector<std::shared_ptr<udpFlow>> flows;
  {
    std::lock_guard l(mu_);
    for (auto& [k, f] : flows_) flows.push_back(f);
    d.ActiveFlows = static_cast<int>(flows_.size());
    d.PendingCreates = static_cast<int>(makes_.size());
    d.TargetIdleTimeoutSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(cfg_.TargetIdleTimeout).count();
    d.PerFlowTargetHardCap = cfg_.PerFlowTargetHardCap;
    d.TargetIdleClosedTotal = targetIdleClosedTotal.load();
    d.TargetEvictedTotal = targetEvictedTotal.load();
  }
  for (auto& f : flows) {
    auto [targets, queued] = f->diagnostics();
    d.Targets += targets;
    d.MaxTargetsPerFlow = std::max<decltype(d.MaxTargetsPerFlow)>(d.MaxTargetsPerFlow, targets);
    d.QueuedDatagrams += queued;
  }
  return d;
}

}  // namespace velto::veltovpn
