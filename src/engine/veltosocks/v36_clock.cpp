#include "engine/veltosocks/v36_clock.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

#include "base/asio_context.h"
#include "base/async_sync.h"
#include "base/format.h"
#include "v36/record.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
// A sample this old (or older) is refreshed after the next hello that used it.
constexpr int64_t kSampleMaxAge = 599'999'999'999;
constexpr int64_t kMaxBackoff = 60 * kSecond;
constexpr int kMaxProbes = 2;

uint64_t ceilSeconds(int64_t ns) {
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(ns / kSecond + (ns % kSecond != 0 ? 1 : 0));
}

Duration probeTimeLimit(const v36ClockConfig& cfg) {
  return cfg.TCPConnectTimeout > Duration::zero() ? cfg.TCPConnectTimeout
                                                  : std::chrono::seconds(10);
}

std::shared_ptr<v36ClockTimeline> freshTimeline() {
  auto t = std::make_shared<v36ClockTimeline>();
  std::tie(t->scope, t->cancel) = Context::WithCancel(Context::Background());
  return t;
}

std::string_view resultWord(const Error& err) {
  if (!err) return "sample";
  if (errors::Is(err, ErrDeadlineExceeded)) return "timeout";
  if (errors::Is(err, v36::ErrAuthFailed) || errors::Is(err, v36::ErrInvalidMessage)) {
    return "invalid";
  }
  return "failed";
}

}  // namespace

uint64_t v36RandomPaddingSize(uint64_t low, uint64_t high) {
  // Every datagram draws one, so the system's source is read a block at a time per thread rather
  // than with one system call per datagram; the bytes are the same source's, each used once.
  struct Block {
    uint64_t words[32];
    size_t next = std::size(words);
  };
  thread_local Block b;
  if (b.next == std::size(b.words)) {
    randombytes_buf(b.words, sizeof b.words);  // libsodium's source does not fail
    b.next = 0;
  }
  const uint64_t r = std::exchange(b.words[b.next++], 0);
  return low + r % (high - low + 1);
}

std::optional<v36ClockAddress> usableClockAddress(std::string_view ip, uint16_t port) {
  if (port == 0 || ip.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_unspecified() || a.is_multicast()) return std::nullopt;
  return v36ClockAddress{a.to_string(), port};
}

std::optional<v36ClockAddress> clockRemote(const NetConn& conn) {
  int fd = conn.NativeHandle();
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    return usableClockAddress(a.to_string(), ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    asio::ip::address_v6::bytes_type b;
    std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
    // A scoped (link-local) peer carries a zone and cannot key a sample.
    if (sin6->sin6_scope_id != 0) return std::nullopt;
    return usableClockAddress(asio::ip::address_v6(b).to_string(), ntohs(sin6->sin6_port));
  }
  return std::nullopt;
}

v36ClockConfig v36ClockConfigFrom(const EndpointConfig& cfg) {
  v36ClockConfig c;
  c.ServerCandidates = cfg.ServerCandidates.size();
  c.ServerPort = cfg.ServerPort;
  c.TCPConnectTimeout = cfg.TCPConnectTimeout;
  c.NetworkDialer = cfg.NetworkDialer;
  c.DialControl = cfg.DialControl;
  c.ProbeDialControl = cfg.ProbeDialControl;
  c.V36ClockEgress = cfg.V36ClockEgress;
  c.AuthUID = cfg.AuthUID;
  c.AuthKey = cfg.AuthKey;
  c.ServerPublicKey = cfg.ServerPublicKey;
  return c;
}

bool v36ClockWindow::Contains(uint64_t stamp) const {
  if (stamp <= estimate) return estimate - stamp <= pastRoom;
  return stamp - estimate <= futureRoom;
}

v36ClockWindow window(const v36ClockSample* s, int64_t now, Duration budget) {
  if (s == nullptr || now < s->received) return {};
  const uint64_t age = static_cast<uint64_t>((now - s->received) / kSecond);
  const uint64_t t = s->sample.Time;
  if (t == 0 || t > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - age) return {};
  const uint64_t r = ceilSeconds(s->rtt);
  const uint64_t sl = ceilSeconds(s->rtt / 1000);
  const uint64_t b = ceilSeconds(budget.count());
  if (!(s->sample.Future >= sl + 2 && s->sample.Past > b + r + sl + 2)) return {};
  return {t + age, s->sample.Past - (b + r + sl) - 3, s->sample.Future - sl - 2};
}

Duration v36ClockBudget(const Context& ctx, Clock& clock) {
  std::optional<MonoTime> d = ctx.Deadline();
  if (!d) return Duration::zero();
  Duration left = *d - clock.Monotonic();
  return left > Duration::zero() ? left : Duration::zero();
}

// ---- the clock ----

struct v36Clock::Peer {
  v36ClockAddress address;
  std::optional<CancelFunc> cancel;  // of the running probe
  std::optional<std::pair<Context, CancelFunc>> probeDone;
  int64_t lastFailure = 0;
  int64_t delay = 0;
  v36ClockEpoch epoch;
};

v36Clock::v36Clock(asio::any_io_executor ex, Clock& clock, v36ClockConfig cfg, LogFunc logf,
                   V36ClockElapsedFunc elapsed)
    : ex_(std::move(ex)),
      clock_(&clock),
      cfg_(std::move(cfg)),
      logf_(std::move(logf)),
      elapsed_(std::move(elapsed)) {
  if (!elapsed_) {
    // The monotonic timeline in whole milliseconds, as a tick count since boot would give it.
    elapsed_ = [c = clock_]() -> std::pair<int64_t, bool> {
      int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(c->Monotonic().time_since_epoch())
              .count();
      return {ms * 1'000'000, ms >= 0};
    };
  }
  cache_.store(std::make_shared<const v36ClockCache>());
  timeline_.store(freshTimeline());
}

v36Clock::~v36Clock() {
  bool closed;
  {
    std::lock_guard l(mu_);
    closed = closed_;
  }
  if (!closed) reset(true);
  wg_.Wait();
}

std::shared_ptr<v36Clock> newV36Clock(asio::any_io_executor ex, Clock& clock, v36ClockConfig cfg,
                                      LogFunc logf) {
  if (cfg.NetworkDialer) {
    if (dynamic_cast<ProbeNetworkDialer*>(cfg.NetworkDialer.get()) == nullptr) return nullptr;
  } else if (cfg.DialControl && !cfg.ProbeDialControl) {
    return nullptr;
  }
  return std::make_shared<v36Clock>(std::move(ex), clock, std::move(cfg), std::move(logf));
}

void v36Clock::advance() {
  std::shared_ptr<v36ClockTimeline> old = timeline_.exchange(freshTimeline());
  if (old) old->cancel();
}

std::pair<int64_t, bool> v36Clock::readElapsed(const std::shared_ptr<v36ClockTimeline>& t) {
  if (!t || t != timeline_.load()) return {0, false};
  // The mark is read before the clock, so that a concurrent reader raising it in between cannot
  // make a good reading look like one that went backwards.
  const int64_t mark = t->elapsed.load();
  auto [e, ok] = elapsed_();
  if (ok && e >= 0 && e >= mark) {
    int64_t cur = t->elapsed.load();
    while (cur < e && !t->elapsed.compare_exchange_weak(cur, e)) {
    }
    return {e, t == timeline_.load()};
  }
  std::shared_ptr<v36ClockTimeline> fresh = freshTimeline();
  std::shared_ptr<v36ClockTimeline> expected = t;
  if (timeline_.compare_exchange(expected, fresh)) {
    t->cancel();
  } else {
    fresh->cancel();
  }
  return {0, false};
}

v36ClockEgressState v36Clock::egress() {
  v36ClockEgressState s;
  s.epoch.local = timeline_.load();
  s.epoch.network = cache_.load()->revision;
  if (!cfg_.V36ClockEgress) {
    s.scope = Context::Background();
    return s;
  }
  auto [n, scope] = cfg_.V36ClockEgress();
  s.epoch.egress = n;
  s.epoch.unstable = !scope.has_value();
  s.scope = std::move(scope);
  return s;
}

bool v36Clock::currentStable(const v36ClockEpoch& epoch) {
  if (epoch.unstable) return false;
  v36ClockEgressState now = egress();
  return !now.epoch.unstable && now.epoch == epoch;
}

v36ClockSampleRef v36Clock::lookup(const v36ClockAddress& address,
                                   const std::shared_ptr<v36ClockTimeline>& timeline) {
  std::shared_ptr<const v36ClockCache> cache = cache_.load();
  for (const v36ClockSampleRef& s : cache->samples) {
    if (s->address == address) return s->timeline == timeline ? s : nullptr;
  }
  return nullptr;
}

v36ClockSampleRef v36Clock::sampleFor(const v36ClockAddress& address) {
  return lookup(address, timeline_.load());
}

uint64_t v36Clock::wallSeconds() { return static_cast<uint64_t>(clock_->Now().Unix()); }

v36ClockFlight v36Clock::systemFlight(v36ClockHint hint) {
  system_uses_.fetch_add(1);
  return {wallSeconds(), nullptr, std::move(hint)};
}

v36ClockFlight v36Clock::choose(const Context& ctx, const std::optional<v36ClockAddress>& remote,
                                const v36ClockEpoch& epoch, Duration budget) {
  if (!remote || remote->port != cfg_.ServerPort || ctx.Done() || budget <= Duration::zero()) {
    return systemFlight({});
  }
  auto [now, ok] = readElapsed(epoch.local);
  if (!ok) {
    std::unique_lock l(mu_, std::try_to_lock);
    if (l.owns_lock()) clearStaleLocked();
    return systemFlight({});
  }
  v36ClockSampleRef sample = lookup(*remote, epoch.local);
  v36ClockHint hint{weak_from_this(), *remote, epoch, sample};
  if (sample) {
    const int64_t at = std::max(now, epoch.local->elapsed.load());
    v36ClockWindow w = window(sample.get(), at, budget);
    if (w.estimate != 0 && epoch.local == timeline_.load()) {
      sample_uses_.fetch_add(1);
      return {w.estimate, sample, std::move(hint)};
    }
  }
  return systemFlight(std::move(hint));
}

bool v36ClockFlight::commit(Duration budget, bool mayAdopt) {
  if (!sample) return true;
  std::shared_ptr<v36Clock> c = hint.clock.lock();
  if (!c) {
    // The clock went with its client; the stamp is sent as it is.
    return true;
  }
  const std::shared_ptr<v36ClockTimeline>& tl = hint.epoch.local;
  auto [read, ok] = c->readElapsed(tl);
  if (ok) {
    const int64_t now = std::max(read, tl->elapsed.load());
    v36ClockWindow w = window(sample.get(), now, budget);
    if (w.estimate != 0 && stamp != 0 && w.Contains(stamp) && tl == c->timeline_.load()) {
      return true;
    }
    // Only the first confirmation may move to a fresher estimate; the second falls back to the
    // system time, so a hello is prepared at most three times.
    uint64_t estimate = w.estimate;
    v36ClockSampleRef adopted;
    if (mayAdopt) {
      v36ClockSampleRef cur = c->lookup(hint.address, tl);
      if (cur && cur != sample) {
        v36ClockWindow cw = window(cur.get(), now, budget);
        if (cw.estimate != 0) {
          adopted = cur;
          estimate = cw.estimate;
        }
      }
    }
    if (mayAdopt && estimate != 0 && tl == c->timeline_.load()) {
      if (adopted) {
        sample = adopted;
        hint.sample = adopted;
      }
      stamp = estimate;
      return false;
    }
  } else {
    hint = {};
  }
  if (hint.clock.lock()) {
    v36ClockEgressState e = c->egress();
    if (hint.epoch.unstable || hint.epoch != e.epoch) hint = {};
  }
  v36ClockHint keep = std::move(hint);
  *this = c->systemFlight(std::move(keep));
  return false;
}

void v36ClockHint::afterWrite() const {
  if (!sample) return;
  std::shared_ptr<v36Clock> c = clock.lock();
  if (!c || !epoch.local) return;
  if (epoch.local->elapsed.load() - sample->received > kSampleMaxAge) request(false);
}

void v36ClockHint::request(bool force) const {
  std::shared_ptr<v36Clock> c = clock.lock();
  if (!c) return;
  std::unique_lock l(c->mu_, std::try_to_lock);
  if (!l.owns_lock()) return;
  (void)c->requestLocked(force, *this);
}

asio::awaitable<v36ClockSampleRef> v36ClockHint::awaitReplacement(Context ctx) const {
  std::shared_ptr<v36Clock> c = clock.lock();
  if (!c) co_return nullptr;
  std::optional<Context> done;
  {
    std::lock_guard l(c->mu_);
    done = c->requestLocked(true, *this);
  }
  if (done) {
    auto [wait, stop] = Context::WithCancel(ctx);
    CancelRegistration reg = done->OnCancel(stop);
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    (void)co_await Bind(wait, never.async_wait(asio::deferred));
    reg.Stop();
    stop();
  }
  v36ClockSampleRef now = c->lookup(address, epoch.local);
  co_return now != sample ? now : nullptr;
}

std::optional<Context> v36Clock::requestLocked(bool force, const v36ClockHint& hint) {
  if (closed_ || !currentStable(hint.epoch)) return std::nullopt;
  auto [now, ok] = readElapsed(hint.epoch.local);
  if (!ok) {
    clearStaleLocked();
    return std::nullopt;
  }
  v36ClockSampleRef current = lookup(hint.address, hint.epoch.local);
  if (current != hint.sample) return std::nullopt;
  if (!force && (!current || now - current->received <= kSampleMaxAge)) return std::nullopt;
  std::shared_ptr<Peer> peer = peerLocked(hint.address);
  if (!peer) return std::nullopt;
  useEpoch(*peer, hint.epoch);
  scheduleLocked(peer, hint.epoch, now);
  if (!peer->probeDone) return std::nullopt;
  return peer->probeDone->first;
}

std::shared_ptr<v36Clock::Peer> v36Clock::peerLocked(const v36ClockAddress& address) {
  for (const auto& p : peers_) {
    if (p->address == address) return p;
  }
  if (peers_.size() >= cfg_.ServerCandidates) {
    std::shared_ptr<v36ClockTimeline> tl = timeline_.load();
    const int64_t mark = tl->elapsed.load();
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const std::shared_ptr<Peer>& p) {
      return !p->cancel &&
             (p->delay == 0 || p->epoch.local != tl || mark - p->lastFailure >= p->delay);
    });
    if (it == peers_.end()) return nullptr;
    peers_.erase(it);
  }
  auto p = std::make_shared<Peer>();
  p->address = address;
  p->epoch = egress().epoch;
  peers_.push_back(p);
  return p;
}

void v36Clock::useEpoch(Peer& peer, const v36ClockEpoch& epoch) {
  if (peer.epoch == epoch) return;
  if (peer.epoch.local != epoch.local) peer.delay = 0;
  peer.epoch = epoch;
  if (peer.cancel) (*peer.cancel)();
}

void v36Clock::clearStaleLocked() {
  v36ClockEpoch e = egress().epoch;
  for (const auto& p : peers_) useEpoch(*p, e);
}

void v36Clock::clearStale() {
  std::lock_guard l(mu_);
  clearStaleLocked();
}

void v36Clock::scheduleLocked(const std::shared_ptr<Peer>& peer, const v36ClockEpoch& epoch,
                              int64_t now) {
  if (peer->cancel || in_flight_ >= kMaxProbes || epoch.unstable) return;
  v36ClockEgressState e = egress();
  if (e.epoch.unstable || e.epoch != epoch || !e.scope) return;
  if (peer->delay != 0 && now - peer->lastFailure < peer->delay) return;
  auto [ctx, cancel] = Context::WithTimeout(*e.scope, probeTimeLimit(cfg_), *clock_);
  auto detach =
      std::make_shared<CancelRegistration>(epoch.local->scope.OnCancel([cancel] { cancel(); }));
  peer->cancel = cancel;
  peer->probeDone = Context::WithCancel(Context::Background());
  in_flight_++;
  bool started =
      wg_.Spawn(asio::make_strand(ex_),
                [this, peer, epoch, now, ctx, cancel, detach](Context) -> asio::awaitable<void> {
                  return probeWorker(peer, epoch, now, ctx, cancel, detach);
                });
  if (!started) {
    detach->Stop();
    cancel();
    peer->cancel.reset();
    peer->probeDone->second();
    peer->probeDone.reset();
    in_flight_--;
  }
}

asio::awaitable<void> v36Clock::probeWorker(std::shared_ptr<Peer> peer, v36ClockEpoch epoch,
                                            int64_t start, Context ctx, CancelFunc cancel,
                                            std::shared_ptr<CancelRegistration> detach) {
  // Started under the clock's lock, possibly on the caller's thread: go through the executor's
  // queue first, so that a probe failing at once does not take the lock on that same thread.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  Result<v36ClockSample> result = co_await probe(ctx, peer->address, start, epoch);
  bool counted = false, published = false;
  Error err;
  std::optional<std::pair<Context, CancelFunc>> done;
  {
    std::lock_guard l(mu_);
    auto [now, ok] = readElapsed(epoch.local);
    if (!ok) clearStaleLocked();
    // Past its time limit a probe counts as timed out, whatever its reads reported as the
    // limit tore the connection down.
    if ((result && now - start >= probeTimeLimit(cfg_).count()) || ctx.Done()) {
      result = Fail(ErrDeadlineExceeded);
    }
    detach->Stop();
    cancel();
    peer->cancel.reset();
    done = std::move(peer->probeDone);
    peer->probeDone.reset();
    in_flight_--;
    if (ok && !closed_ && currentStable(epoch)) {
      if (result) {
        result->timeline = epoch.local;
        if (publishSample(peer->address, std::move(*result), epoch)) {
          peer->delay = 0;
          counted = published = true;
        }
      } else {
        err = result.error();
        peer->lastFailure = now;
        peer->delay = peer->delay == 0 ? kSecond : std::min(peer->delay * 2, kMaxBackoff);
        counted = true;
      }
    }
  }
  if (counted && logf_) {
    logf_("DEBUG",
          Sprintf("v36 clock probe result=%s system_hellos=%d sample_hellos=%d",
                  resultWord(published ? Error() : err), system_uses_.load(), sample_uses_.load()));
  }
  // Raised after the log line, so that whoever waited for the probe also sees its outcome.
  if (done) done->second();
}

asio::awaitable<Result<std::shared_ptr<NetConn>>> v36Clock::dialProbe(Context ctx,
                                                                      const std::string& address) {
  auto ex = co_await asio::this_coro::executor;
  if (cfg_.NetworkDialer) {
    auto* pd = dynamic_cast<ProbeNetworkDialer*>(cfg_.NetworkDialer.get());
    if (pd == nullptr) co_return Fail(ErrClosedConnection);  // newV36Clock refuses this case
    co_return co_await pd->DialProbe(ctx, ex, "tcp", address);
  }
  co_return co_await DialTCP(ctx, ex, address, cfg_.ProbeDialControl);
}

asio::awaitable<Result<v36ClockSample>> v36Clock::probe(Context ctx, v36ClockAddress address,
                                                        int64_t start, v36ClockEpoch epoch) {
  if (!currentStable(epoch)) co_return Fail(ErrCanceled);
  const int64_t limit = probeTimeLimit(cfg_).count();
  Result<std::shared_ptr<NetConn>> dialed = co_await dialProbe(ctx, address.Text());
  if (!dialed) co_return Fail(dialed.error());
  std::shared_ptr<NetConn> conn = *dialed;
  CancelRegistration closeOnCancel = ctx.OnCancel([conn] { (void)conn->Close(); });
  struct Closer {
    std::shared_ptr<NetConn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  std::optional<v36ClockAddress> remote = clockRemote(*conn);
  if (!remote || *remote != address) co_return Fail(v36::ErrInvalidMessage);

  v36::Hello hello;
  hello.UID = cfg_.AuthUID;
  std::copy_n(cfg_.AuthKey.begin(), std::min(cfg_.AuthKey.size(), hello.Credential.size()),
              hello.Credential.begin());
  std::vector<uint8_t> padding(v36RandomPaddingSize(1, 255));
  randombytes_buf(padding.data(), padding.size());
  v36::Key server{};
  if (cfg_.ServerPublicKey.size() < server.size()) co_return Fail(v36::ErrInvalidMessage);
  std::copy_n(cfg_.ServerPublicKey.begin(), server.size(), server.begin());
  Result<v36::TimeProbe::Started> started = v36::StartTimeProbe(padding, {}, server, hello);
  v36::Wipe(hello.Credential);
  if (!started) co_return Fail(started.error());
  struct Wiper {
    v36::TimeProbe* p;
    ~Wiper() { p->Destroy(); }
  } wiper{&started->probe};

  auto epochHolds = [&] { return !ctx.Done() && currentStable(epoch); };
  auto [f, fok] = readElapsed(epoch.local);
  if (!fok || f < start || f - start >= limit || !epochHolds()) {
    co_return Fail(ErrDeadlineExceeded);
  }
  Result<size_t> n = co_await conn->Write(ctx, started->flight);
  if (!n) co_return Fail(n.error());
  if (*n != started->flight.size()) co_return Fail(ErrShortWrite);

  std::vector<uint8_t> buf(v36::kTCPMessage2Len);
  if (Status s = co_await ReadFull(*conn, ctx, buf); !s) co_return Fail(s.error());
  if (Status s = started->probe.ReadReplyHandshake(buf); !s) co_return Fail(s.error());
  buf.resize(v36::kRecordHeaderLen);
  if (Status s = co_await ReadFull(*conn, ctx, buf); !s) co_return Fail(s.error());
  Result<size_t> len = started->probe.ReplyRecordLen(buf);
  if (!len) co_return Fail(len.error());
  buf.resize(*len);
  if (Status s = co_await ReadFull(*conn, ctx, std::span(buf).subspan(v36::kRecordHeaderLen)); !s) {
    co_return Fail(s.error());
  }
  Result<v36::TimeSample> reply = started->probe.FinishReply(buf);
  if (!reply) co_return Fail(reply.error());

  auto [m, mok] = readElapsed(epoch.local);
  if (!mok || m < f || m - start >= limit || ctx.Done()) co_return Fail(ErrDeadlineExceeded);
  v36ClockSample s{*reply, m, m - f, nullptr, address};
  if (window(&s, m, Duration::zero()).estimate == 0) co_return Fail(v36::ErrInvalidMessage);
  co_return s;
}

bool v36Clock::publishSample(const v36ClockAddress& address, v36ClockSample sample,
                             const v36ClockEpoch& epoch) {
  sample.address = address;
  std::shared_ptr<const v36ClockCache> cache = cache_.load();
  auto next = std::make_shared<v36ClockCache>();
  next->revision = cache->revision;
  for (const v36ClockSampleRef& s : cache->samples) {
    if (s->address != address && s->timeline == sample.timeline) next->samples.push_back(s);
  }
  if (cfg_.ServerCandidates != 0 && next->samples.size() >= cfg_.ServerCandidates) {
    next->samples.erase(next->samples.begin());
  }
  next->samples.push_back(std::make_shared<const v36ClockSample>(std::move(sample)));
  if (epoch.network != cache->revision || !currentStable(epoch)) return false;
  std::shared_ptr<const v36ClockCache> expected = cache;
  return cache_.compare_exchange(expected, std::move(next));
}

void v36Clock::reviseProbes() {
  std::shared_ptr<const v36ClockCache> cur = cache_.load();
  for (;;) {
    auto next =
        std::make_shared<const v36ClockCache>(v36ClockCache{cur->revision + 1, cur->samples});
    if (cache_.compare_exchange(cur, next)) return;
  }
}

void v36Clock::resetState(bool final) {
  std::lock_guard l(mu_);
  if (final) {
    closed_ = true;
    advance();
    cache_.store(std::make_shared<const v36ClockCache>());
  } else {
    reviseProbes();
  }
  clearStaleLocked();
}

void v36Clock::reset(bool final) {
  resetState(final);
  if (final) wg_.Wait();
}

asio::awaitable<void> v36Clock::close() {
  resetState(true);
  co_await wg_.Join();
}

std::optional<v36Clock::PeerState> v36Clock::peerState(const v36ClockAddress& address) {
  std::lock_guard l(mu_);
  for (const auto& p : peers_) {
    if (p->address == address) return PeerState{Duration(p->delay), p->cancel.has_value()};
  }
  return std::nullopt;
}

int v36Clock::probesInFlight() {
  std::lock_guard l(mu_);
  return in_flight_;
}

v36ClockEgressState v36ClockEgressOf(v36Clock* clock) {
  return clock ? clock->egress() : v36ClockEgressState{};
}

v36ClockFlight v36ClockChoose(v36Clock* clock, Clock& system, const Context& ctx,
                              const std::optional<v36ClockAddress>& remote,
                              const v36ClockEpoch& epoch, Duration budget) {
  if (!clock) return {static_cast<uint64_t>(system.Now().Unix()), nullptr, {}};
  return clock->choose(ctx, remote, epoch, budget);
}

}  // namespace velto::veltosocks
