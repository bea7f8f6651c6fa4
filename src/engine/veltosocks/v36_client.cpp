// v36 tunnels: the first flight, the handshake, records on the wire, opening a stream on an idle
// or a freshly dialled tunnel, resets and the retention of UDP associations.
#include "engine/veltosocks/v36_client.h"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "sockets/socketerr/socketerr.h"
#include "sockets/socketopt/socketopt.h"
#include "stream/pooled_read.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {

// A read takes up to six full records: a busy download then passes several on at once. With the
// tail of one record held (under 17 KiB) it stays under the cipher's limit of buffered input.
constexpr size_t kReadBuffer = 98304;
constexpr size_t kNoPaddingFrom = 512;  // data records this long carry no padding
constexpr uint64_t kMaxRecordPadding = 32;

}  // namespace

std::array<uint8_t, 8> v36GenerationPayload(uint64_t g) {
  std::array<uint8_t, 8> b;
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(g >> (56 - 8 * i));
  return b;
}

uint64_t v36PayloadGeneration(std::span<const uint8_t> p) {
  uint64_t g = 0;
  for (size_t i = 0; i < 8 && i < p.size(); i++) g = g << 8 | p[i];
  return g;
}

// ---- the tunnel ----

v36ClientTunnel::v36ClientTunnel(clientImpl& c, std::shared_ptr<NetConn> conn,
                                 asio::any_io_executor strand, uint64_t era)
    : client(&c),
      cfg(c.cfg_),
      clock(c.clock_),
      era(era),
      conn_(std::move(conn)),
      strand_(std::move(strand)) {
  owner_.store(std::make_shared<WriteLease>());
  std::tie(ready_, readyDone_) = Context::WithCancel(Context::Background());
}

v36ClientTunnel::~v36ClientTunnel() {
  // A tunnel dropped without close still gives its socket back (the handshake wipes itself).
  if (!closed_.exchange(true)) (void)conn_->Close();
  readyDone_();
}

void v36ClientTunnel::setDeadline(std::optional<MonoTime> d) {
  std::lock_guard l(stateMu);
  deadline_ = d;
}

std::pair<Context, CancelFunc> v36ClientTunnel::ioContext(const Context& ctx) {
  std::optional<MonoTime> d;
  {
    std::lock_guard l(stateMu);
    d = deadline_;
  }
  if (!d) return {ctx, CancelFunc()};
  return Context::WithDeadline(ctx, *d, *clock);
}

Result<v36ClientTunnel::Flight> v36ClientTunnel::prepareInitialFlight(
    const protocol::TargetAddr& target, uint64_t stamp) {
  v36::Hello hello;
  hello.UID = cfg->AuthUID;
  hello.Timestamp = stamp;
  std::copy_n(cfg->AuthKey.begin(), std::min(cfg->AuthKey.size(), hello.Credential.size()),
              hello.Credential.begin());
  randombytes_buf(hello.EarlySecret.data(), hello.EarlySecret.size());
  v36::Key server{};
  std::copy_n(cfg->ServerPublicKey.begin(), std::min(cfg->ServerPublicKey.size(), server.size()),
              server.begin());
  Result<v36::Handshake::Started> started =
      v36::Handshake::StartClient(v36::TransportTCP, {}, {}, server, hello);
  v36::Wipe(hello.EarlySecret);
  v36::Wipe(hello.Credential);
  if (!started) return Fail(started.error());

  Flight f;
  f.bytes = std::move(started->message1);
  f.carriesOpen = !cfg->TCPDisableEarlyData && !target.Host.empty();
  std::vector<uint8_t> payload;
  if (f.carriesOpen) {
    Result<std::vector<uint8_t>> p = v36::OpenPayload(1, target, {});
    if (!p) return Fail(p.error());
    payload = std::move(*p);
  }
  std::vector<uint8_t> padding(v36RandomPaddingSize(1, v36::kMaxControlPadding));
  randombytes_buf(padding.data(), padding.size());

  std::lock_guard l(stateMu);
  hs.emplace(std::move(started->handshake));
  v36::Key early = hs->EarlyKey();
  tx.emplace(early);
  v36::Wipe(early);
  state = {};
  this->early = 0;
  helloStamp = stamp;
  if (f.carriesOpen) {
    if (Status st = state.Open(1); !st) return Fail(st.error());
    this->early = payload.size();
  }
  v36::WireBuffer record;
  Status st = tx->SealInto(record, f.carriesOpen ? v36::CodeOpen : v36::CodeData, payload, padding);
  if (!st) return Fail(st.error());
  f.bytes.insert(f.bytes.end(), record.begin(), record.end());
  return f;
}

asio::awaitable<Status> v36ClientTunnel::writeLocked(Context ctx, uint8_t code,
                                                     std::span<const uint8_t> payload) {
  // Data longer than one record goes as several records in one write.
  const uint64_t records =
      code == v36::CodeData && payload.size() > v36::kMaxRecordPayload
          ? (payload.size() + v36::kMaxRecordPayload - 1) / v36::kMaxRecordPayload
          : 1;
  {
    std::lock_guard l(stateMu);
    if (!final_ && earlyRecords + records > kV36EarlyRecordLimit) {
      co_return Fail(v36::ErrInvalidMessage);
    }
  }
  if (!tx) co_return Fail(ErrClosedConnection);
  writeBuffer_.clear();
  for (uint64_t i = 0; i < records; ++i) {
    std::span<const uint8_t> p =
        records == 1 ? payload
                     : payload.subspan(i * v36::kMaxRecordPayload,
                                       std::min(v36::kMaxRecordPayload,
                                                payload.size() - i * v36::kMaxRecordPayload));
    std::array<uint8_t, kMaxRecordPadding> padding;
    size_t pad = 0;
    if (code != v36::CodeData || p.size() < kNoPaddingFrom) {
      pad = v36RandomPaddingSize(1, kMaxRecordPadding);
      randombytes_buf(padding.data(), pad);
    }
    if (Status st = tx->SealInto(writeBuffer_, code, p, std::span(padding).first(pad)); !st) {
      co_return st;
    }
  }
  std::span<const uint8_t> wire(writeBuffer_.data(), writeBuffer_.size());
  auto [wctx, cancel] = ioContext(ctx);
  // A writer on another strand (the upload direction of a session has one of its own) writes
  // from there when the connection's write side is an object of its own; otherwise it goes onto
  // the connection's strand for the write and comes back.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  Result<size_t> n;
  if (here == strand_ || conn_->WritesFromAnyStrand()) {
    n = co_await conn_->Write(wctx, wire);
  } else {
    n = co_await asio::co_spawn(strand_, conn_->Write(wctx, wire), asio::use_awaitable);
  }
  cancel();
  Error err = !n ? n.error() : (*n < wire.size() ? ErrShortWrite : Error());
  if (err) {
    refreshClockAfterFailure(err, ctx);
    owner_.store(nullptr);
    co_return Fail(err);
  }
  std::lock_guard l(stateMu);
  if (!final_) earlyRecords += records;
  co_return Status{};
}

asio::awaitable<Status> v36ClientTunnel::write(Context ctx, const Lease& lease, uint8_t code,
                                               std::span<const uint8_t> payload) {
  AsyncMutex::Guard lock = co_await txMu.Lock();
  Status st;
  bool failed = false;
  if (!lease || owner_.load() != lease) {
    st = Fail(ErrWriteLeaseExpired);
  } else {
    st = co_await writeLocked(ctx, code, payload);
    failed = !st;
  }
  lock.Unlock();
  if (failed) close();
  co_return st;
}

void v36ClientTunnel::close() {
  owner_.store(nullptr);
  if (closed_.exchange(true)) return;
  (void)conn_->Close();
  client->counters().closed_total.fetch_add(1);
  readyDone_();
  std::lock_guard l(stateMu);
  if (hs) hs->Destroy();
}

void v36ClientTunnel::closeLease(const Lease& lease) {
  if (!lease) return;
  Lease expected = lease;
  if (owner_.compare_exchange(expected, nullptr)) close();
}

void v36ClientTunnel::refreshClockAfterFailure(const Error& err, const Context& ctx) {
  // Once the node has authenticated the accept, the stamp was fine; a cancelled caller or a
  // connection this side closed says nothing about the node's clock.
  if (acceptAuth.load() || closed_.load() || errors::Is(err, ErrClosedConnection) ||
      errors::Is(err, ErrCanceled) || errors::Is(ctx.Err(), ErrCanceled)) {
    return;
  }
  clockHint.request(true);
}

asio::awaitable<Status> v36ClientTunnel::readFull(Context ctx, std::span<uint8_t> buf) {
  auto [rctx, cancel] = ioContext(ctx);
  CancelOnExit c{cancel};
  co_return co_await ReadFull(*conn_, rctx, buf);
}

asio::awaitable<Status> v36ClientTunnel::finishHandshake(Context ctx) {
  std::array<uint8_t, v36::kTCPMessage2Len> reply;
  if (Status st = co_await readFull(ctx, reply); !st) {
    refreshClockAfterFailure(st.error(), ctx);
    co_return st;
  }
  Result<v36::AcceptResult> acc = Fail(ErrClosedConnection);
  {
    // close() marks the tunnel closed before it destroys the handshake under stateMu: an accept
    // read just as this side closed the tunnel reports the close, not an invalid accept.
    std::lock_guard l(stateMu);
    if (hs && !closed_.load()) acc = hs->ReadAccept(reply);
  }
  if (!acc) {
    refreshClockAfterFailure(acc.error(), ctx);
    co_return Fail(acc.error());
  }
  acceptAuth.store(true);
  struct Wiper {
    v36::AcceptResult& a;
    ~Wiper() { v36::Wipe(a.accept.TrafficSecret); }
  } wipe{*acc};

  AsyncMutex::Guard lock = co_await txMu.Lock();
  Status st = Fail(ErrClosedConnection);
  if (!closed_.load()) st = co_await writeLocked(ctx, v36::CodeSwitch, kV36NoPayload);
  if (st) {
    v36::TCPTrafficKeys keys =
        v36::DeriveTCPTrafficKeys(acc->accept.TrafficSecret, acc->handshake_hash);
    tx.emplace(keys.ClientToServer);
    rx.emplace(keys.ServerToClient);
    v36::Wipe(keys.ClientToServer);
    v36::Wipe(keys.ServerToClient);
    std::lock_guard l(stateMu);
    st = state.Switch();
    if (st) {
      final_ = true;
      hs.reset();
      deadline_.reset();
    }
  }
  lock.Unlock();
  if (st) readyDone_();
  co_return st;
}

asio::awaitable<Result<v36::Record>> v36ClientTunnel::readFrame(Context ctx) {
  bool final;
  {
    std::lock_guard l(stateMu);
    final = final_;
  }
  if (!final) {
    if (Status st = co_await finishHandshake(ctx); !st) co_return Fail(st.error());
  }
  // The cipher keeps (copies or opens out of) whatever it is fed, so the read buffer goes back to
  // the pool at once and an idle tunnel, whose read waits, holds none.
  bytepool::Buffer input;
  for (;;) {
    Result<v36::Record> r = rx->FeedBorrowed(input.span());
    input.Release();
    if (r) {
      if (Status v = v36::ValidateTCPFrame(r->code, r->payload); !v) co_return Fail(v.error());
      co_return r;
    }
    if (!errors::Is(r.error(), v36::ErrIncomplete)) co_return r;
    Result<bytepool::Buffer> n =
        co_await stream::ReadPooled(ctx, *conn_, bytepool::RelayPool(), kReadBuffer);
    if (!n) co_return Fail(n.error());
    input = std::move(*n);
  }
}

Result<v36::Record> v36ClientTunnel::bufferedFrame() {
  Result<v36::Record> r = rx->NextBuffered();
  if (r) {
    if (Status v = v36::ValidateTCPFrame(r->code, r->payload); !v) return Fail(v.error());
  }
  return r;
}

asio::awaitable<Status> v36ClientTunnel::waitReady(Context ctx) {
  if (ready_.Done()) co_return Status{};
  auto [wait, stop] = Context::WithCancel(ctx);
  CancelRegistration reg = ready_.OnCancel([stop] { stop(); });
  Status slept = co_await SleepFor(wait, *clock, cfg->TCPConnectTimeout);
  reg.Stop();
  stop();
  if (ready_.Done()) co_return Status{};
  if (slept) co_return Fail(ErrDeadlineExceeded);
  co_return Fail(ctx.Err() ? ctx.Err() : slept.error());
}

// ---- the v36 client ----

v36Client::v36Client(clientImpl& c) : client(c), mtu(udpmtu::NewInterfaceMTU()) {
  clock = newV36Clock(c.ex_, *c.clock_, v36ClockConfigFrom(*c.cfg_),
                      [logf = c.logf_](std::string_view level, std::string_view message) {
                        clientImpl::routeLog(logf, level, message);
                      });
  ownsClock = clock != nullptr;
}

asio::awaitable<Result<std::pair<v36TunnelRef, bool>>> v36Client::startV36TCPAttempt(
    Context ctx, std::shared_ptr<NetConn> conn, asio::any_io_executor strand,
    protocol::TargetAddr target, uint64_t era, v36ClockEpoch epoch, MonoTime deadline) {
  clientImpl& c = client;
  const bool tfo = c.tcpFastOpenConnectEnabled();
  if (tfo) c.counters().tfo_connect_attempt_total.fetch_add(1);
  auto t = std::make_shared<v36ClientTunnel>(c, conn, std::move(strand), era);
  t->setDeadline(ctx.Deadline());
  auto budget = [&] { return std::max(Duration::zero(), deadline - c.clock_->Monotonic()); };

  v36ClockFlight flight =
      v36ClockChoose(clock.get(), *c.clock_, ctx, clockRemote(*conn), epoch, budget());
  Result<v36ClientTunnel::Flight> f = t->prepareInitialFlight(target, flight.stamp);
  // The clock judges the stamp once more after the (measurable) preparation; it settles within
  // three preparations.
  for (bool first = true; f && !flight.commit(budget(), first); first = false) {
    f = t->prepareInitialFlight(target, flight.stamp);
  }
  if (!f) {
    t->close();
    co_return Fail(f.error());
  }
  t->clockHint = flight.hint;
  Result<size_t> n = co_await conn->Write(ctx, f->bytes);
  if (!n || *n < f->bytes.size()) {
    Error err = n ? ErrShortWrite : n.error();
    // The write reports no partial count on failure; only a short write says the hello got out.
    if (n && *n >= v36::kTCPMessage1Len) t->refreshClockAfterFailure(err, ctx);
    t->close();
    co_return Fail(err);
  }
  {
    std::lock_guard l(t->stateMu);
    t->earlyRecords = 1;
  }
  t->clockHint.afterWrite();
  if (tfo) {
    Result<socketopt::TCPHandshakeWaitResult> w =
        socketopt::WaitClientTCPEstablishedWithResult(ctx, conn->NativeHandle());
    c.recordTCPFastOpenHandshakeWait(!w || w->Waited, ErrorOf(w));
    if (!w) {
      t->refreshClockAfterFailure(w.error(), ctx);
      t->close();
      co_return Fail(w.error());
    }
  }
  co_return std::pair{t, f->carriesOpen};
}

asio::awaitable<v36Client::Attempt> v36Client::attemptOnStrand(Context ctx, std::string host,
                                                               protocol::TargetAddr target,
                                                               uint64_t era, v36ClockEpoch epoch,
                                                               MonoTime deadline,
                                                               asio::any_io_executor strand) {
  Result<std::shared_ptr<NetConn>> conn =
      co_await client.dialUpstreamServer(ctx, strand, "tcp", host);
  if (!conn) co_return Attempt{nullptr, false, conn.error()};
  Result<std::pair<v36TunnelRef, bool>> r = co_await startV36TCPAttempt(
      ctx, *conn, strand, std::move(target), era, std::move(epoch), deadline);
  if (!r) co_return Attempt{nullptr, false, r.error()};
  co_return Attempt{r->first, r->second, {}};
}

v36Client::TCPSnapshot v36Client::tcpSnapshot() {
  std::lock_guard l(client.tcp_mu_);
  return {client.pool_ ? client.pool_->Generation() : 0, client.tcp_preferred_,
          client.tcp_revision_};
}

std::optional<uint64_t> v36Client::promotionGeneration(int index, uint64_t poolGeneration,
                                                       uint64_t network) {
  std::lock_guard tl(client.tcp_mu_);
  if (client.tcp_preferred_ != index) return std::nullopt;
  if (client.pool_ && client.pool_->Generation() != poolGeneration) return std::nullopt;
  std::lock_guard l(mu);
  if (networkGeneration != network || tcpPoolGeneration != poolGeneration) return std::nullopt;
  return generation;
}

asio::awaitable<Result<v36Client::Dialed>> v36Client::dialTunnel(Context ctx,
                                                                 protocol::TargetAddr target,
                                                                 uint64_t era, uint64_t network,
                                                                 v36ClockEpoch epoch) {
  clientImpl& c = client;
  const Duration timeout = c.cfg_->TCPConnectTimeout;
  const MonoTime deadline = AddSat(c.clock_->Monotonic(), timeout);
  std::optional<MonoTime> caller = ctx.Deadline();
  const bool deadlineGoverns = !caller || *caller >= deadline;
  auto [connect, connectCancel] = Context::WithTimeout(ctx, timeout, *c.clock_);
  CancelOnExit cancelConnect{connectCancel};

  const auto [poolGeneration, preferred, revision] = tcpSnapshot();
  const std::vector<std::string>& candidates = c.cfg_->ServerCandidates;
  const int n = static_cast<int>(candidates.size());
  bool hard = false;
  int attempted = 0, winner = -1;
  Attempt won;
  Error last;
  for (int i = 0; i < n && !connect.Done(); ++i) {
    const int index = (preferred + i) % n;
    auto [attempt, attemptCancel] = c.attemptContext(connect, i, n);
    asio::any_io_executor strand = MakeStrand(c.ex_);
    Attempt a = co_await asio::co_spawn(
        strand, attemptOnStrand(attempt, candidates[index], target, era, epoch, deadline, strand),
        asio::use_awaitable);
    attemptCancel();
    ++attempted;
    if (a.tunnel) {
      won = std::move(a);
      winner = index;
      break;
    }
    if (i == 0) {
      hard = hardTCPOpeningFailure(a.err) || (deadlineGoverns && socketerr::Timeout(a.err));
    }
    last = a.err;
    if (!retryableTCPDialError(a.err)) break;
  }
  if (!won.tunnel) {
    c.counters().opening_failed_total.fetch_add(1);
    co_return Fail(newUpstreamTCPDialError(last ? last : connect.Err(), attempted));
  }
  v36TunnelRef t = won.tunnel;
  if (Error e = connect.Err()) {
    t->close();
    co_return Fail(e);
  }
  Dialed d{t, won.carriesOpen, era};
  if (winner != preferred) {
    clientImpl::Promotion p = c.promoteTCP(winner, revision, poolGeneration, hard);
    d.era = p.accepted ? promotionGeneration(winner, p.generation, network) : std::nullopt;
  }
  if (d.era) {
    t->era = *d.era;
  } else {
    t->noReuse = true;
  }
  // The accept must come within the connect time, whoever reads it.
  t->setDeadline(connect.Deadline());
  if (c.cfg_->TCPDisableEarlyData) {
    Status st =
        co_await asio::co_spawn(t->strand(), t->finishHandshake(connect), asio::use_awaitable);
    if (!st) {
      t->close();
      co_return Fail(st.error());
    }
  }
  c.counters().opened_total.fetch_add(1);
  co_return d;
}

asio::awaitable<Status> v36Client::sendOpen(Context ctx, v36TunnelRef t, uint64_t generation,
                                            protocol::TargetAddr target) {
  Result<std::vector<uint8_t>> payload = v36::OpenPayload(generation, target, {});
  if (!payload) co_return Fail(payload.error());
  AsyncMutex::Guard lock = co_await t->txMu.Lock();
  Status st;
  {
    std::lock_guard l(t->stateMu);
    st = t->state.Open(generation);
  }
  if (st) st = co_await t->writeLocked(ctx, v36::CodeOpen, *payload);
  if (st) {
    std::lock_guard l(t->stateMu);
    if (!t->final_) t->early += payload->size();
  }
  co_return st;
}

asio::awaitable<Result<std::shared_ptr<stream::Session>>> v36Client::openV36Stream(
    Context ctx, protocol::TargetAddr target) {
  std::shared_ptr<clientImpl> self = client.shared_from_this();
  uint64_t era, network;
  v36ClockEpoch epoch;
  v36TunnelRef t;
  {
    std::lock_guard l(mu);
    era = generation;
    network = networkGeneration;
    epoch = v36ClockEgressOf(clock.get()).epoch;
    if (!idle.empty()) {
      t = std::move(idle.back());
      idle.pop_back();
    }
  }
  Lease lease;
  bool reused = false;
  if (t) {
    co_await t->stopIdle();
    // Input left unread on an idle tunnel means the node said something we did not hear out.
    if (!t->closed() && t->rx && t->rx->BufferedLen() == 0) {
      AsyncMutex::Guard lock = co_await t->txMu.Lock();
      Lease idleLease = t->owner();
      auto fresh = std::make_shared<WriteLease>();
      if (idleLease && idleLease->idle && t->swapOwnerLocked(idleLease, fresh)) {
        lease = std::move(fresh);
        reused = true;
      }
    }
    if (!reused) {
      t->close();
      t.reset();
    }
  }
  uint64_t want = era;
  bool carriesOpen = false;
  if (!t) {
    Result<Dialed> d = co_await dialTunnel(ctx, target, era, network, epoch);
    if (!d) co_return Fail(d.error());
    t = d->tunnel;
    carriesOpen = d->carriesOpen;
    want = d->era.value_or(era);
    lease = t->owner();
  }
  uint64_t streamGeneration;
  {
    std::lock_guard l(t->stateMu);
    streamGeneration = t->state.Completed + 1;
  }
  if (!carriesOpen) {
    Status st = co_await asio::co_spawn(t->strand(), sendOpen(ctx, t, streamGeneration, target),
                                        asio::use_awaitable);
    if (!st) {
      t->close();
      co_return Fail(st.error());
    }
  }
  auto s = std::make_shared<v36StreamSession>(self, t, lease, streamGeneration, reused);
  bool current = false;
  {
    std::lock_guard l(mu);
    if (networkGeneration == network && generation == want && generation == t->era) {
      current = true;
      active[s.get()] = s;
      s->set_active_id(client.startActiveStreamForSession(kStageStream, s));
      if (reused) client.counters().reused_total.fetch_add(1);
    }
  }
  if (!current) {
    // Opened across a reset or a promotion: the tunnel belongs to an era that is gone.
    t->close();
    co_return Fail(ErrClosedConnection);
  }
  co_return std::shared_ptr<stream::Session>(std::move(s));
}

std::vector<v36TunnelRef> v36Client::promotedLocked(uint64_t poolGeneration) {
  std::lock_guard l(mu);
  ++generation;
  tcpPoolGeneration = poolGeneration;
  std::vector<v36TunnelRef> out;
  out.swap(idle);
  return out;
}

void v36Client::reset(bool hard) {
  mtu->Refresh();
  std::vector<v36TunnelRef> idleTaken;
  std::vector<std::shared_ptr<v36StreamSession>> sessions;
  std::vector<v36AssociationRef> closing;
  {
    std::lock_guard l(mu);
    if (ownsClock && clock) clock->reviseProbes();
    ++generation;
    ++networkGeneration;
    idleTaken.swap(idle);
    if (hard) {
      for (auto& [raw, weak] : active) {
        if (std::shared_ptr<v36StreamSession> s = weak.lock()) sessions.push_back(std::move(s));
      }
    }
    std::vector<v36AssociationRef> all(associations.begin(), associations.end());
    for (const v36AssociationRef& a : all) {
      if (!hard && a->members != 0) continue;
      if (a == association) association.reset();
      if (takeForCloseLocked(a)) closing.push_back(a);
    }
  }
  if (ownsClock && clock) clock->clearStale();
  for (const v36TunnelRef& t : idleTaken) t->close();
  for (const auto& s : sessions) s->tunnel()->closeLease(s->lease());
  closeAssociations(closing);
}

bool v36Client::takeForCloseLocked(const v36AssociationRef& a) {
  associations.erase(a);
  return a->markClosed();
}

void v36Client::releaseAssociationOpen(const v36AssociationRef& a) {
  bool close = false;
  {
    std::lock_guard l(mu);
    if (a->openers > 0) --a->openers;
    if (a != association && a->openers == 0 && a->members == 0) close = takeForCloseLocked(a);
  }
  if (close) a->close();
}

void v36Client::retireUnusedAssociation(const v36AssociationRef& a) {
  bool close = false;
  {
    std::lock_guard l(mu);
    if (a != association && a->openers == 0 && a->members == 0) close = takeForCloseLocked(a);
  }
  if (close) a->close();
}

std::vector<v36AssociationRef> v36Client::retireSupersededLocked(int preferredUDPCandidate) {
  std::lock_guard l(mu);
  if (association && association->candidate != preferredUDPCandidate) association.reset();
  std::vector<v36AssociationRef> all(associations.begin(), associations.end()), out;
  for (const v36AssociationRef& a : all) {
    if (a != association && a->openers == 0 && a->members == 0 && takeForCloseLocked(a)) {
      out.push_back(a);
    }
  }
  return out;
}

void v36Client::closeAssociations(const std::vector<v36AssociationRef>& list) {
  for (const v36AssociationRef& a : list) a->close();
}

void v36Client::addStats(ClientStats& s, MonoTime now) {
  std::lock_guard l(mu);
  const int n = static_cast<int>(idle.size());
  s.PoolIdle = n;
  s.PoolLimit = client.cfg_->TCPReusePoolSize;
  s.PoolKeepalive = std::min(n, client.cfg_->TCPReuseClientKeepaliveCap);
  s.StreamByStage[std::string(kStageIdle)] += n;
  s.IdleAge = {};
  for (const v36TunnelRef& t : idle) s.IdleAge.Add(now - t->idleSince());
}

}  // namespace velto::veltosocks
