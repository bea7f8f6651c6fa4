#include "engine/veltovpn/upstream_pool.h"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "base/asio_context.h"
#include "base/task_group.h"
#include "engine/veltovpn/upstream_sessions.h"

namespace velto::veltovpn {

namespace asio = boost::asio;

// close() runs once; later callers wait for the first one's outcome.
struct veltoVPNUpstreamEntry::closeState {
  std::mutex mu;
  bool started = false;
  Error err;
  Context finished;
  CancelFunc finish;
};

veltoVPNUpstreamEntry::veltoVPNUpstreamEntry(veltoVPNUpstream* owner,
                                             std::shared_ptr<veltosocks::Client> client,
                                             std::shared_ptr<veltosocks::Client> companion)
    : owner_(owner),
      client_(std::move(client)),
      companion_(std::move(companion)),
      close_(std::make_unique<closeState>()) {
  std::tie(done_, closeDone_) = Context::WithCancel(Context::Background());
  std::tie(close_->finished, close_->finish) = Context::WithCancel(Context::Background());
}

veltoVPNUpstreamEntry::~veltoVPNUpstreamEntry() {
  closeDone_();
  close_->finish();
}

asio::awaitable<Status> veltoVPNUpstreamEntry::verify(Context ctx) {
  TaskGroup g(ctx);
  auto one = [](veltosocks::Client* c, TaskGroup* g) -> asio::awaitable<Error> {
    Status st = co_await c->VerifyV36(g->context());
    if (st) co_return Error{};
    // One failed proof is enough to fail the entry: stop the other one.
    g->Cancel();
    co_return st.error();
  };
  auto ex = co_await asio::this_coro::executor;
  size_t a = g.Spawn(MakeStrand(ex), one(client_.get(), &g));
  size_t b = g.Spawn(MakeStrand(ex), one(companion_.get(), &g));
  Error ea = co_await g.Wait(a);
  Error eb = co_await g.Wait(b);
  g.Cancel();
  co_await g.Wait();
  Error joined = errors::Join({ea, eb});
  if (joined) co_return Fail(joined);
  co_return Status{};
}

asio::awaitable<Status> veltoVPNUpstreamEntry::close() {
  bool first = false;
  {
    std::lock_guard l(close_->mu);
    first = !close_->started;
    close_->started = true;
  }
  if (!first) {
    co_await WaitDone(close_->finished);
    if (close_->err) co_return Fail(close_->err);
    co_return Status{};
  }
  Status a = co_await client_->Close();
  Status b = co_await companion_->Close();
  close_->err = errors::Join({a ? Error{} : a.error(), b ? Error{} : b.error()});
  {
    std::lock_guard l(owner_->mu_);
    closed_ = true;
    owner_->finishRetirementLocked(*this);
  }
  Error err = close_->err;
  close_->finish();
  if (err) co_return Fail(err);
  co_return Status{};
}

void veltoVPNUpstreamEntry::release() { owner_->releaseEntry(*this); }

asio::awaitable<Result<std::shared_ptr<datagram::Session>>>
veltoVPNUpstreamEntry::OpenDatagramForCandidate(Context ctx, int index) {
  auto self = shared_from_this();
  auto got = co_await owner_->acquireReady(ctx, self);
  if (!got) co_return Fail(got.error());
  auto opened = co_await client_->OpenDatagramForCandidate(std::move(ctx), index);
  co_return co_await owner_->wrapDatagram(std::move(self), std::move(opened));
}

std::pair<int, uint64_t> veltoVPNUpstreamEntry::UDPUpstream() const {
  return client_->UDPUpstream();
}

bool veltoVPNUpstreamEntry::ConfirmUDPUpstream(int candidate, uint64_t revision) {
  return client_->ConfirmUDPUpstream(candidate, revision);
}

veltoVPNUpstream::veltoVPNUpstream(asio::any_io_executor ex)
    : ex_(std::move(ex)), changes_(std::make_shared<veltosocks::ChangeQueue>()) {
  std::tie(ready_, markReady_) = Context::WithCancel(Context::Background());
  totals_.Available = true;
  totals_.Unit = "payload";
}

veltoVPNUpstream::~veltoVPNUpstream() {
  wg_.Cancel();
  wg_.Wait();
  markReady_();
}

std::shared_ptr<veltoVPNUpstream> newVeltoVPNUpstream(
    asio::any_io_executor ex, std::shared_ptr<veltosocks::Client> client,
    std::shared_ptr<veltosocks::Client> companion) {
  std::shared_ptr<veltoVPNUpstream> pool(new veltoVPNUpstream(std::move(ex)));
  // The first install replaces nothing, so its closer has nothing to close.
  pool->install(pool->newEntry(std::move(client), std::move(companion)), false);
  return pool;
}

std::shared_ptr<veltoVPNUpstreamEntry> veltoVPNUpstream::newEntry(
    std::shared_ptr<veltosocks::Client> client, std::shared_ptr<veltosocks::Client> companion) {
  return std::shared_ptr<veltoVPNUpstreamEntry>(
      new veltoVPNUpstreamEntry(this, std::move(client), std::move(companion)));
}

namespace {
// Closes each entry in turn, whatever the others gave; their errors joined.
asio::awaitable<Status> closeEntries(std::vector<std::shared_ptr<veltoVPNUpstreamEntry>> entries) {
  std::vector<Error> errs;
  for (const auto& e : entries) {
    Status st = co_await e->close();
    if (!st) errs.push_back(st.error());
  }
  Error joined = errors::Join(std::move(errs));
  if (joined) co_return Fail(joined);
  co_return Status{};
}
}  // namespace

UpstreamCloser veltoVPNUpstream::install(entryPtr entry, bool graceful) {
  std::vector<entryPtr> retire;
  bool replaced = false;
  {
    std::lock_guard l(mu_);
    if (current_) {
      rotations_++;
      replaced = true;
    }
    current_ = entry;
    entries_.insert(entry);
    for (const entryPtr& e : entries_) {
      if (e == entry || e->closing_) continue;
      if (graceful && e->refs_ > 0) continue;
      e->closing_ = true;
      e->closeDone_();
      retire.push_back(e);
    }
  }
  if (replaced) changes_->Post();
  Context done = entry->done_;
  wg_.Spawn(MakeStrand(ex_), [this, entry, done](Context ctx) -> asio::awaitable<void> {
    auto [watchCtx, cancel] = Context::WithCancel(ctx);
    CancelRegistration reg = done.OnCancel(cancel);
    co_await watch(entry, watchCtx);
    cancel();
  });
  return [retire = std::move(retire)]() { return closeEntries(retire); };
}

asio::awaitable<void> veltoVPNUpstream::watch(entryPtr e, Context ctx) {
  std::shared_ptr<veltosocks::ChangeQueue> q = e->client_->TCPPreferredChanges();
  if (!q) co_return;
  for (;;) {
    Status got = co_await q->Receive(ctx);
    if (!got) co_return;
    if (isCurrent(*e)) changes_->Post();
  }
}

void veltoVPNUpstream::markReady() { markReady_(); }

Result<std::shared_ptr<veltoVPNUpstreamEntry>> veltoVPNUpstream::acquire(const entryPtr& pin) {
  std::lock_guard l(mu_);
  if (!current_ || (pin && pin != current_)) return Fail(ErrClosedConnection);
  current_->refs_++;
  return current_;
}

asio::awaitable<Result<std::shared_ptr<veltoVPNUpstreamEntry>>> veltoVPNUpstream::acquireReady(
    Context ctx, entryPtr pin) {
  if (!ready_.Done()) {
    if (Error err = ctx.Err()) co_return Fail(err);
    auto [wait, cancel] = Context::WithCancel(ctx);
    CancelRegistration reg = ready_.OnCancel(cancel);
    co_await WaitDone(wait);
    cancel();
    if (!ready_.Done()) co_return Fail(ctx.Err());
  }
  co_return acquire(pin);
}

std::shared_ptr<veltoVPNUpstreamEntry> veltoVPNUpstream::Current() const {
  std::lock_guard l(mu_);
  return current_;
}

void veltoVPNUpstream::releaseEntry(veltoVPNUpstreamEntry& e) {
  entryPtr retire;
  {
    std::lock_guard l(mu_);
    e.refs_--;
    if (!e.closing_ && current_.get() != &e && e.refs_ == 0) {
      e.closing_ = true;
      e.closeDone_();
      retire = e.shared_from_this();
    }
    finishRetirementLocked(e);
  }
  if (!retire) return;
  // Closing a client waits for its openings to end, which a release (called from a session's
  // Close) must not do.
  wg_.Spawn(MakeStrand(ex_),
            [retire](Context) -> asio::awaitable<void> { co_await retire->close(); });
}

void veltoVPNUpstream::finishRetirementLocked(veltoVPNUpstreamEntry& e) {
  if (!e.closed_ || e.refs_ != 0) return;
  auto it = entries_.find(e.shared_from_this());
  if (it == entries_.end()) return;
  entryPtr keep = *it;
  entries_.erase(it);
  for (const auto* c : {e.client_.get(), e.companion_.get()}) {
    traffic::Totals t = c->TrafficTotals();
    totals_.Uploaded += t.Uploaded;
    totals_.Downloaded += t.Downloaded;
  }
  mergeDiagnosticCounters(retiredStats_, e.client_->Stats());
  retiredCompanionTCP_ += e.companion_->TCPFailoverStats().failover_total;
  retiredCompanionUDP_ += e.companion_->UDPFailoverStats().failover_total;
}

bool veltoVPNUpstream::isCurrent(const veltoVPNUpstreamEntry& e) const {
  std::lock_guard l(mu_);
  return current_.get() == &e;
}

bool veltoVPNUpstream::isCurrentOpen(const veltoVPNUpstreamEntry& e) const {
  std::lock_guard l(mu_);
  return current_.get() == &e && !e.closing_;
}

bool veltoVPNUpstream::entryClosing(const veltoVPNUpstreamEntry& e) const {
  std::lock_guard l(mu_);
  return e.closing_;
}

asio::awaitable<Result<std::shared_ptr<stream::Session>>> veltoVPNUpstream::openStreamOn(
    Context ctx, protocol::TargetAddr target, bool companion) {
  auto got = co_await acquireReady(ctx, nullptr);
  if (!got) co_return Fail(got.error());
  entryPtr e = std::move(*got);
  veltosocks::Client& c = companion ? *e->companion_ : *e->client_;
  auto opened = co_await c.OpenStream(std::move(ctx), std::move(target));
  if (!opened) {
    e->release();
    co_return Fail(opened.error());
  }
  co_return std::make_shared<veltoVPNUpstreamStream>(std::move(*opened),
                                                     entryRelease(shared_from_this(), e));
}

asio::awaitable<Result<std::shared_ptr<stream::Session>>> veltoVPNUpstream::OpenStream(
    Context ctx, protocol::TargetAddr target) {
  return openStreamOn(std::move(ctx), std::move(target), false);
}

asio::awaitable<Result<std::shared_ptr<datagram::Session>>> veltoVPNUpstream::wrapDatagram(
    entryPtr e, Result<std::shared_ptr<datagram::Session>> opened) {
  if (!opened) {
    e->release();
    co_return Fail(opened.error());
  }
  co_return std::make_shared<veltoVPNUpstreamDatagram>(std::move(*opened), shared_from_this(),
                                                       std::move(e));
}

asio::awaitable<Result<std::shared_ptr<datagram::Session>>> veltoVPNUpstream::OpenDatagram(
    Context ctx) {
  auto got = co_await acquireReady(ctx, nullptr);
  if (!got) co_return Fail(got.error());
  entryPtr e = std::move(*got);
  auto opened = co_await e->client_->OpenDatagram(std::move(ctx));
  co_return co_await wrapDatagram(std::move(e), std::move(opened));
}

asio::awaitable<Result<std::shared_ptr<echo::Session>>> veltoVPNUpstream::OpenEcho(
    Context ctx, echo::IPAddr target) {
  auto got = co_await acquireReady(ctx, nullptr);
  if (!got) co_return Fail(got.error());
  entryPtr e = std::move(*got);
  auto opened = co_await e->client_->OpenEcho(std::move(ctx), std::move(target));
  if (!opened) {
    e->release();
    co_return Fail(opened.error());
  }
  auto wrapped = std::make_shared<veltoVPNUpstreamEcho>(std::move(*opened), shared_from_this(), e);
  if (!isCurrent(*e)) {
    (void)wrapped->Close();
    co_return Fail(ErrClosedConnection);
  }
  co_return wrapped;
}

asio::awaitable<Status> veltoVPNUpstream::Close() {
  std::vector<entryPtr> all;
  {
    std::lock_guard l(mu_);
    current_.reset();
    for (const entryPtr& e : entries_) {
      if (!e->closing_) {
        e->closing_ = true;
        e->closeDone_();
      }
      all.push_back(e);
    }
  }
  // Opens waiting for readiness wake and find no current entry.
  markReady();
  co_return co_await closeEntries(std::move(all));
}

asio::awaitable<void> veltoVPNUpstream::Join() { co_await wg_.Join(); }

template <typename Op>
void veltoVPNUpstream::forward(Op op) {
  std::vector<std::shared_ptr<veltosocks::Client>> clients;
  {
    std::lock_guard l(mu_);
    for (const entryPtr& e : entries_) {
      if (e->closing_) continue;
      clients.push_back(e->client_);
      clients.push_back(e->companion_);
    }
  }
  for (const auto& c : clients) op(*c);
}

void veltoVPNUpstream::ResetSessions() {
  forward([](veltosocks::Client& c) { c.ResetSessions(); });
}
void veltoVPNUpstream::CloseIdleSessions() {
  forward([](veltosocks::Client& c) { c.CloseIdleSessions(); });
}
void veltoVPNUpstream::StopUDPProbes() {
  forward([](veltosocks::Client& c) { c.StopUDPProbes(); });
}

veltosocks::ClientStats veltoVPNUpstream::Stats() const {
  std::lock_guard l(mu_);
  if (!current_) return {};
  veltosocks::ClientStats s = current_->client_->Stats();
  mergeDiagnosticCounters(s, retiredStats_);
  for (const entryPtr& e : entries_) {
    if (e == current_) continue;
    veltosocks::ClientStats other = e->client_->Stats();
    mergeLiveUpstreamStats(s, other);
    mergeDiagnosticCounters(s, other);
  }
  return s;
}

traffic::Totals veltoVPNUpstream::TrafficTotals() const {
  std::lock_guard l(mu_);
  traffic::Totals t = totals_;
  for (const entryPtr& e : entries_) {
    for (const auto* c : {e->client_.get(), e->companion_.get()}) {
      traffic::Totals ct = c->TrafficTotals();
      t.Uploaded += ct.Uploaded;
      t.Downloaded += ct.Downloaded;
    }
  }
  t.Available = true;
  t.Unit = "payload";
  return t;
}

stream::FailoverStats veltoVPNUpstream::TCPFailoverStats() const {
  std::lock_guard l(mu_);
  stream::FailoverStats out;
  if (current_) {
    stream::FailoverStats cur = current_->client_->TCPFailoverStats();
    out.candidates = cur.candidates;
    out.preferred = cur.preferred;
  }
  out.failover_total = retiredStats_.TCPFailoverTotal;
  for (const entryPtr& e : entries_)
    out.failover_total += e->client_->TCPFailoverStats().failover_total;
  return out;
}

uint64_t veltoVPNUpstream::UpstreamRevision() const {
  std::lock_guard l(mu_);
  uint64_t rev = rotations_ + retiredStats_.TCPFailoverTotal;
  for (const entryPtr& e : entries_) rev += e->client_->TCPFailoverStats().failover_total;
  return rev;
}

asio::awaitable<Result<std::shared_ptr<stream::Session>>> veltoVPNCompanionDialer::OpenStream(
    Context ctx, protocol::TargetAddr target) {
  return upstream_->openStreamOn(std::move(ctx), std::move(target), true);
}

asio::awaitable<Result<std::shared_ptr<datagram::Session>>> veltoVPNCompanionDialer::OpenDatagram(
    Context ctx) {
  auto got = co_await upstream_->acquireReady(ctx, nullptr);
  if (!got) co_return Fail(got.error());
  std::shared_ptr<veltoVPNUpstreamEntry> e = std::move(*got);
  auto opened = co_await e->companion()->OpenDatagram(std::move(ctx));
  co_return co_await upstream_->wrapDatagram(std::move(e), std::move(opened));
}

namespace {
stream::FailoverStats companionStats(
    const std::shared_ptr<veltoVPNUpstreamEntry>& current,
    const std::set<std::shared_ptr<veltoVPNUpstreamEntry>>& entries, uint64_t retired, bool tcp) {
  auto of = [tcp](const veltosocks::Client& c) {
    return tcp ? c.TCPFailoverStats() : c.UDPFailoverStats();
  };
  stream::FailoverStats out;
  if (current) {
    stream::FailoverStats cur = of(*current->companion());
    out.candidates = cur.candidates;
    out.preferred = cur.preferred;
  }
  out.failover_total = retired;
  for (const auto& e : entries) out.failover_total += of(*e->companion()).failover_total;
  return out;
}
}  // namespace

stream::FailoverStats veltoVPNCompanionDialer::TCPFailoverStats() const {
  std::lock_guard l(upstream_->mu_);
  return companionStats(upstream_->current_, upstream_->entries_, upstream_->retiredCompanionTCP_,
                        true);
}

stream::FailoverStats veltoVPNCompanionDialer::UDPFailoverStats() const {
  std::lock_guard l(upstream_->mu_);
  return companionStats(upstream_->current_, upstream_->entries_, upstream_->retiredCompanionUDP_,
                        false);
}

void mergeDiagnosticCounters(veltosocks::ClientStats& into, const veltosocks::ClientStats& from) {
  into.TCPFailoverTotal += from.TCPFailoverTotal;
  into.UDPFailoverTotal += from.UDPFailoverTotal;
  auto& t = into.Timeouts;
  const auto& f = from.Timeouts;
  t.Connect += f.Connect;
  t.StreamInactive += f.StreamInactive;
  t.WaitACK += f.WaitACK;
  t.WaitACKByReason.LocalFIN += f.WaitACKByReason.LocalFIN;
  t.WaitACKByReason.RemoteFIN += f.WaitACKByReason.RemoteFIN;
  t.WaitACKByReason.DrainLocalToRemote += f.WaitACKByReason.DrainLocalToRemote;
  t.WaitACKByReason.DrainRemoteToLocal += f.WaitACKByReason.DrainRemoteToLocal;
  t.WaitACKByReason.IdlePending += f.WaitACKByReason.IdlePending;
  t.WaitACKByReason.ClosePending += f.WaitACKByReason.ClosePending;
  t.Idle += f.Idle;
  into.OpenedTotal += from.OpenedTotal;
  into.ReusedTotal += from.ReusedTotal;
  into.ReuseFailedTotal += from.ReuseFailedTotal;
  into.ReleasedTotal += from.ReleasedTotal;
  into.ClosedTotal += from.ClosedTotal;
  into.EvictedTotal += from.EvictedTotal;
  into.IdleExpiredTotal += from.IdleExpiredTotal;
  auto& o = into.TCPFastOpen;
  const auto& p = from.TCPFastOpen;
  o.ConnectAttemptsTotal += p.ConnectAttemptsTotal;
  o.HandshakeWaitsTotal += p.HandshakeWaitsTotal;
  o.HandshakeWaitSuccessTotal += p.HandshakeWaitSuccessTotal;
  o.HandshakeWaitErrorTotal += p.HandshakeWaitErrorTotal;
  o.HandshakeWaitTimeoutTotal += p.HandshakeWaitTimeoutTotal;
}

void mergeLiveUpstreamStats(veltosocks::ClientStats& into, const veltosocks::ClientStats& from) {
  into.ActiveStreams += from.ActiveStreams;
  into.PoolIdle += from.PoolIdle;
  into.PoolKeepalive += from.PoolKeepalive;
  if (from.OldestActiveAge > into.OldestActiveAge) into.OldestActiveAge = from.OldestActiveAge;
  for (const auto& [stage, n] : from.StreamByStage) into.StreamByStage[stage] += n;
  auto add = [](veltosocks::StreamAgeHistogram& a, const veltosocks::StreamAgeHistogram& b) {
    a.LessThan10s += b.LessThan10s;
    a.LessThan1m += b.LessThan1m;
    a.LessThan10m += b.LessThan10m;
    a.LessThan1h += b.LessThan1h;
    a.AtLeast1h += b.AtLeast1h;
  };
  add(into.ActiveAge, from.ActiveAge);
  add(into.IdleAge, from.IdleAge);
}

}  // namespace velto::veltovpn
