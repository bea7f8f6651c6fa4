// The pool of UDP transports: one creation per key however many queries ask at once, upstream
// IDs, invalidation of broken or silent transports, rotation, reset and close.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/format.h"
#include "engine/dnsrouter/datagram_conn.h"
#include "engine/dnsrouter/internal.h"
#include "engine/dnsrouter/native_use.h"
#include "log/diaglog/diaglog.h"

namespace velto::dnsrouter {

namespace {

// Random draws before the transport is asked for any free ID at all.
constexpr int kIDDraws = 64;

}  // namespace

dnsRouterTransportPool::dnsRouterTransportPool(
    std::mutex& mu, dnsRouterParent& parent, std::shared_ptr<DirectPacketDialer> dialer,
    protocol::TargetAddr tunnelTarget, Duration queryTimeout, Clock& clock,
    std::shared_ptr<std::atomic<std::shared_ptr<const TunnelLabels>>> labels)
    : mu_(mu),
      parent_(parent),
      dialer_(std::move(dialer)),
      tunnelTarget_(std::move(tunnelTarget)),
      queryTimeout_(queryTimeout),
      clock_(clock),
      labels_(std::move(labels)),
      idSource_(dnsmsg::RandomMessageID) {}

void dnsRouterTransportPool::spawnRead(const boost::asio::any_io_executor& ex,
                                       std::shared_ptr<dnsUDPTransport> t) {
  reads_.Add();
  boost::asio::co_spawn(
      ex, [t]() -> boost::asio::awaitable<void> { co_await t->readLoop(); },
      [router = parent_.retain(), this](std::exception_ptr) { reads_.Done(); });
}

Error dnsRouterTransportPool::failTransportCreate(
    const dnsUDPTransportKey& key, const std::shared_ptr<dnsUDPTransportCreate>& create,
    Error err) {
  std::lock_guard l(mu_);
  if (auto it = creates_.find(key); it != creates_.end() && it->second == create) {
    creates_.erase(it);
  }
  if (closed_) {
    err = ErrClosedConnection;
  } else if (transportGeneration_ != create->generation) {
    err = errDNSTransportReset;
  }
  create->complete(nullptr, err);
  return create->done.Peek()->second;
}

std::shared_ptr<dnsUDPTransport> dnsRouterTransportPool::newTransport(
    std::shared_ptr<PacketConn> conn, uint64_t id, int family, const std::string& network,
    const dnsUDPTransportKey& key, const std::shared_ptr<dnsUDPTransportCreate>& create) {
  // Weak as the router is: a transport that outlives its router closes on its own.
  std::weak_ptr<dnsRouterTransportPool> weak =
      std::shared_ptr<dnsRouterTransportPool>(parent_.retain(), this);
  auto t = std::make_shared<dnsUDPTransport>(std::move(conn), id, family, network, clock_,
                                             [weak](dnsUDPTransport* t, Error err) {
                                               if (auto r = weak.lock()) {
                                                 r->invalidateTransport(t, std::move(err));
                                               } else {
                                                 t->closeWithErrorAndQueries(std::move(err));
                                               }
                                             });
  t->onClosed = [weak](dnsUDPTransport* t) {
    if (auto r = weak.lock()) r->forgetDrainingTransport(t);
  };
  t->tunnelLabels = labels_;
  t->key = key;
  t->nativeCreate = create;
  return t;
}

std::pair<std::shared_ptr<dnsUDPTransport>, Error> dnsRouterTransportPool::installTransport(
    const Context& ctx, const dnsUDPTransportKey& key,
    const std::shared_ptr<dnsUDPTransportCreate>& create, const std::shared_ptr<dnsUDPTransport>& t,
    bool native) {
  std::lock_guard l(mu_);
  bool mine = false;
  if (auto it = creates_.find(key); it != creates_.end() && it->second == create) {
    creates_.erase(it);
    mine = true;
  }
  if (closed_) {
    create->complete(nullptr, ErrClosedConnection);
  } else if (transportGeneration_ != create->generation || !mine) {
    create->complete(nullptr, errDNSTransportReset);
  } else if (auto it = transports_.find(key); it != transports_.end()) {
    create->complete(it->second, Error());
  } else {
    transports_.emplace(key, t);
    create->complete(t, Error());
  }
  std::pair<std::shared_ptr<dnsUDPTransport>, Error> result = *create->done.Peek();
  if (result.first) {
    result.first->uses++;
    if (native) pinDNSNativeTransport(ctx, result.first);
  }
  return result;
}

boost::asio::awaitable<Result<std::shared_ptr<dnsUDPTransport>>>
dnsRouterTransportPool::transportForTarget(Context ctx, Endpoint endpoint,
                                           std::shared_ptr<CandidateDialer> datagrams,
                                           int candidate, uint64_t generation, int slot) {
  const bool v6 = endpoint.ip && endpoint.ip->v6;
  const int family = v6 ? 6 : 4;
  const std::string network = v6 ? "udp6" : "udp4";
  dnsUDPTransportKey key{.family = family};
  if (datagrams) {
    key.endpoint = endpoint;
  } else {
    key.slot = slot >= 0 ? slot % kDirectSlots : dnsRouterDirectSlot();
  }

  std::shared_ptr<dnsUDPTransportCreate> create;
  std::shared_ptr<dnsUDPTransport> spent;
  uint64_t id = 0;
  {
    std::unique_lock l(mu_);
    if (closed_) co_return Fail(ErrClosedConnection);
    if (datagrams && !parent_.nativeTargetCurrentLocked(generation, endpoint)) {
      co_return Fail(errDNSTransportReset);
    }
    if (auto it = transports_.find(key); it != transports_.end()) {
      if (datagrams || it->second->uses < kDirectSlotShare) {
        it->second->uses++;
        if (datagrams) pinDNSNativeTransport(ctx, it->second);
        co_return it->second;
      }
      // This socket has carried its share: it drains, and the slot gets a fresh port.
      spent = it->second;
      draining_.emplace(spent.get(), spent);
      transports_.erase(it);
    }
    if (auto it = creates_.find(key); it != creates_.end()) {
      create = it->second;
      create->waiters++;
      l.unlock();
      auto [t, err] = co_await create->wait(ctx);
      l.lock();
      create->waiters--;
      if (err) co_return Fail(err);
      t->uses++;
      if (datagrams) pinDNSNativeTransport(ctx, t);
      co_return t;
    }
    create = std::make_shared<dnsUDPTransportCreate>();
    create->generation = transportGeneration_;
    id = ++nextTransportID_;
    creates_.emplace(key, create);
  }
  if (spent) spent->drain(queryTimeout_);

  Result<std::shared_ptr<PacketConn>> conn;
  if (datagrams) {
    conn = co_await openDNSDatagramConn(ctx, datagrams, candidate, endpoint, tunnelTarget_);
  } else {
    auto [octx, cancel] = Context::WithTimeout(ctx, kDirectOpenTimeout, clock_);
    CancelOnExit end(cancel);
    conn = co_await dialer_->ListenPacket(octx, network, ":0");
  }
  if (!conn) co_return Fail(failTransportCreate(key, create, conn.error()));
  std::shared_ptr<dnsUDPTransport> t =
      newTransport(std::move(*conn), id, family, network, key, create);
  std::pair<std::shared_ptr<dnsUDPTransport>, Error> result =
      installTransport(ctx, key, create, t, datagrams != nullptr);
  if (result.first != t) (void)t->conn()->Close();
  if (result.second) co_return Fail(result.second);
  if (result.first != t) co_return result.first;
  dnsDebugf(
      "split dns transport created transport_id=%d family=ipv%d network=%s local=%s "
      "conn_type=%s",
      t->id(), family, network, t->localAddr(), t->connType());
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  if (auto* p = dynamic_cast<datagram::RecvExecutorProvider*>(t->conn().get())) {
    if (auto own = p->RecvExecutor()) ex = *own;
  }
  spawnRead(ex, t);
  co_return t;
}

int dnsRouterDirectSlot() {
  // Drawn as IDs are (one per query, without a system call each); the slot count divides their
  // range, so every slot is as likely.
  static_assert(65536 % kDirectSlots == 0);
  return int(dnsmsg::RandomMessageID() % kDirectSlots);
}

std::shared_ptr<dnsUDPTransport> dnsRouterTransportPool::pooledDirectTransport(
    const Endpoint& endpoint, int slot) {
  const dnsUDPTransportKey key{.family = endpoint.ip && endpoint.ip->v6 ? 6 : 4,
                               .slot = slot % kDirectSlots};
  std::lock_guard l(mu_);
  if (closed_) return nullptr;
  auto it = transports_.find(key);
  if (it == transports_.end() || it->second->uses >= kDirectSlotShare) return nullptr;
  it->second->uses++;
  return it->second;
}

Result<uint16_t> dnsRouterTransportPool::allocateUpstreamID() {
  // Read without the router's lock, which every query would otherwise take once per ID drawn.
  if (closedFlag_.load(std::memory_order_acquire)) return Fail(ErrClosedConnection);
  while (true) {
    if (uint16_t id = idSource_(); id != 0) return id;
  }
}

Result<uint16_t> dnsRouterTransportPool::registerUpstream(
    const std::shared_ptr<dnsUDPTransport>& t, const Endpoint& ep,
    const std::shared_ptr<dnsRouterQuery>& q, std::shared_ptr<EncryptedDNSComposer> codec) {
  uint16_t last = 0;
  for (int draw = 0;; draw++) {
    uint16_t id;
    if (draw < kIDDraws) {
      Result<uint16_t> r = allocateUpstreamID();
      if (!r) return Fail(r.error());
      id = *r;
    } else {
      // The source keeps naming IDs in flight: walk on from the last one to a free one.
      id = uint16_t(last + 1);
      if (id == 0) id = 1;
      if (draw >= kIDDraws + 65535) return Fail(errNoFreeDNSMessageID);
    }
    last = id;
    Status st = t->register_(ep, id, q, codec);
    if (st) {
      std::lock_guard l(q->mu);
      q->keys.push_back({t, {ep, id}});
      return id;
    }
    if (!errors::Is(st.error(), errDNSMessageIDInUse)) return Fail(st.error());
  }
}

void dnsRouterTransportPool::invalidateUnresponsiveTransports(
    dnsRouterQuery* q, const dnsRouterBaselineCounts& baselines, const Error& cause) {
  if (q == nullptr) return;
  std::vector<std::shared_ptr<dnsUDPTransport>> silent;
  dnsRouterQuery::Keys keys;
  dnsRouterQuery::Sent sent;
  {
    std::lock_guard l(q->mu);
    keys = q->keys;
    sent = q->sent;
  }
  for (const auto& k : keys) {
    if (!k.transport) continue;
    const dnsRouterTransportEndpoint te{k.transport.get(), k.key.endpoint};
    if (std::find(sent.begin(), sent.end(), te) == sent.end()) continue;
    auto it = baselines.find(te);
    const uint64_t base = it == baselines.end() ? 0 : it->second;
    if (k.transport->receiveSequence(k.key.endpoint) == base &&
        std::find(silent.begin(), silent.end(), k.transport) == silent.end()) {
      silent.push_back(k.transport);
    }
  }
  for (const auto& t : silent) {
    invalidateTransport(t.get(),
                        errors::Errorf("%w: no response before query timeout transport_id=%d: %v",
                                       errInvalidDNSUDPTransport, t->id(), cause));
  }
}

bool dnsRouterTransportPool::invalidateTransport(dnsUDPTransport* t, Error err) {
  if (t == nullptr) return false;
  bool pooled = false;
  std::shared_ptr<dnsUDPTransport> keep;
  {
    std::lock_guard l(mu_);
    if (auto it = transports_.find(t->key); it != transports_.end() && it->second.get() == t) {
      keep = it->second;
      transports_.erase(it);
      pooled = true;
      if (t->onClosed) draining_.emplace(t, keep);
    }
  }
  if (pooled) {
    dnsDebugf(
        "split dns transport invalidated transport_id=%d family=ipv%d network=%s local=%s "
        "conn_type=%s action=rebuild error=%v",
        t->id(), t->family(), t->network(), t->localAddr(), t->connType(), err);
  } else {
    dnsDebugf(
        "split dns stale transport closed transport_id=%d family=ipv%d network=%s local=%s "
        "conn_type=%s error=%v",
        t->id(), t->family(), t->network(), t->localAddr(), t->connType(), err);
  }
  t->closeWithErrorAndQueries(std::move(err));
  return pooled;
}

void dnsRouterTransportPool::closeLocked() {
  closed_ = true;
  closedFlag_.store(true, std::memory_order_release);
}

std::vector<std::shared_ptr<dnsUDPTransportCreate>>
dnsRouterTransportPool::advanceGenerationLocked() {
  transportGeneration_++;
  std::vector<std::shared_ptr<dnsUDPTransportCreate>> out;
  for (auto& [k, c] : creates_) out.push_back(c);
  creates_.clear();
  return out;
}

std::vector<std::shared_ptr<dnsUDPTransport>> dnsRouterTransportPool::takeAllLocked() {
  std::vector<std::shared_ptr<dnsUDPTransport>> out;
  for (auto& [k, t] : transports_) out.push_back(t);
  transports_.clear();
  for (auto& [p, t] : draining_) out.push_back(t);
  draining_.clear();
  return out;
}

dnsRouterTransportPool::View dnsRouterTransportPool::viewLocked() const {
  View v;
  for (const auto& [k, t] : transports_) v.pooled.push_back(t);
  for (const auto& [p, t] : draining_) v.draining.push_back(t);
  v.creates = creates_.size();
  v.generation = transportGeneration_;
  return v;
}

void dnsRouterTransportPool::forgetDrainingTransport(dnsUDPTransport* t) {
  std::shared_ptr<dnsUDPTransport> last;  // released after the lock
  std::lock_guard l(mu_);
  if (auto it = draining_.find(t); it != draining_.end()) {
    last = std::move(it->second);
    draining_.erase(it);
  }
}

boost::asio::awaitable<void> dnsRouterTransportPool::wait() { co_await reads_.Wait(); }

std::vector<std::shared_ptr<dnsUDPTransportCreate>>
PacketDNSRouter::advanceTransportGenerationLocked() {
  std::vector<std::shared_ptr<dnsUDPTransportCreate>> out = pool_.advanceGenerationLocked();
  invalidateFakeIPLocked(closedLocked() ? ErrClosedConnection : errDNSTransportReset);
  marks_.resetLocked();
  return out;
}

PacketDNSRouter::Taken PacketDNSRouter::takeTransports(bool closing) {
  Taken out;
  std::lock_guard l(mu_);
  if (closing) pool_.closeLocked();
  out.creates = advanceTransportGenerationLocked();
  out.transports = pool_.takeAllLocked();
  out.legs = tcp_.legsLocked();
  return out;
}

std::pair<int, int> PacketDNSRouter::resetTransports(Error cause) {
  Taken taken = takeTransports(false);
  for (auto& c : taken.creates) c->complete(nullptr, cause);
  dnsRouterTCPSide::cancelTCPLegs(taken.legs, cause);
  int closed = 0;
  std::vector<dnsRouterQuery*> queries;
  for (auto& t : taken.transports) {
    auto [now, qs] = t->closeWithErrorAndQueries(cause);
    if (now) closed++;
    for (auto& q : qs) {
      if (std::find(queries.begin(), queries.end(), q.get()) == queries.end()) {
        queries.push_back(q.get());
      }
    }
  }
  return {closed, int(queries.size())};
}

void PacketDNSRouter::ResetSessions() { (void)resetTransports(errDNSTransportReset); }

void PacketDNSRouter::RotateTransports() {
  std::vector<std::shared_ptr<dnsUDPTransport>> moved;
  std::vector<std::shared_ptr<dnsUDPTransportCreate>> creates;
  {
    std::lock_guard l(mu_);
    if (closedLocked()) return;
    creates = advanceTransportGenerationLocked();
    moved =
        pool_.retireLocked([](const dnsUDPTransportKey&, const dnsUDPTransport&) { return true; });
  }
  for (auto& t : moved) t->drain(queryTimeout_);
  for (auto& c : creates) c->complete(nullptr, errDNSTransportReset);
}

boost::asio::awaitable<void> PacketDNSRouter::CloseDirectQueries() {
  AsyncMutex::Guard g = co_await directCloseMu_.Lock();
  std::shared_ptr<dnsDirectGeneration> old;
  {
    std::lock_guard l(mu_);
    old = std::move(directQueries_);
    if (!closedLocked()) directQueries_ = std::make_shared<dnsDirectGeneration>();
  }
  co_await dnsDirectGeneration::retire(std::move(old));
}

boost::asio::awaitable<Status> PacketDNSRouter::Close() {
  Taken taken = takeTransports(true);
  {
    std::lock_guard l(mu_);
    invalidateFakeIPLocked(ErrClosedConnection);
  }
  for (auto& c : taken.creates) c->complete(nullptr, ErrClosedConnection);
  dnsRouterTCPSide::cancelTCPLegs(taken.legs, ErrClosedConnection);
  for (auto& t : taken.transports) t->closeWithErrorAndQueries(ErrClosedConnection);
  co_await CloseDirectQueries();
  co_await fakeIPRefreshWG_.Wait();
  fakeIPDetachRuntime(fakeIP_);
  co_await pool_.wait();
  co_await tcp_.wait();  // the aborted legs' closers have ended their sessions
  co_return Status{};
}

}  // namespace velto::dnsrouter
