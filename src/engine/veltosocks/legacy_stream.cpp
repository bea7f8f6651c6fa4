#include "engine/veltosocks/legacy_stream.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "base/format.h"
#include "sockets/socketerr/socketerr.h"
#include "stream/pooled_read.h"

namespace velto::veltosocks {

namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

constexpr size_t kIdleReadBuffer = 32768;
constexpr Duration kIdleWakeFallback = seconds(240);
constexpr Duration kDefaultPingInterval = seconds(120);
constexpr Duration kDefaultPongTimeout = seconds(30);

}  // namespace

// Keep-alive jitter needs no cryptographic strength.
Duration keepaliveJitter(Duration bound) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard l(mu);
  std::uniform_int_distribution<int64_t> d(0, bound.count() - 1);
  return Duration(d(gen));
}

void ReleaseFrames(std::vector<cipher::AEADFrame>& frames) {
  for (cipher::AEADFrame& f : frames) f.ReleasePayload();
  frames.clear();
}

Result<std::vector<uint8_t>> buildAuthHeader(const EndpointConfig& cfg) {
  if (cfg.AuthUID == 0 || cfg.AuthKey.empty()) return std::vector<uint8_t>{};
  Result<std::vector<uint8_t>> h = protocol::PackAuthHeader(cfg.SSVersion, cfg.AuthReserved,
                                                            cfg.authTime, cfg.AuthUID, cfg.AuthKey);
  if (!h) return Fail(errors::Errorf("pack auth header: %w", h.error()));
  return h;
}

Result<std::vector<uint8_t>> buildReuseRequest(const protocol::TargetAddr& target) {
  Result<std::vector<uint8_t>> t = protocol::PackTargetAddr(target);
  if (!t) return Fail(errors::Errorf("pack target address: %w", t.error()));
  return t;
}

Result<std::vector<uint8_t>> buildInitialRequest(const protocol::TargetAddr& target,
                                                 const EndpointConfig& cfg) {
  Result<std::vector<uint8_t>> out = buildAuthHeader(cfg);
  if (!out) return out;
  if (Status st = protocol::AppendTargetAddr(*out, target); !st) {
    return Fail(errors::Errorf("pack target address: %w", st.error()));
  }
  return out;
}

// ---- Stream ----

std::shared_ptr<Stream> Stream::New(std::shared_ptr<NetConn> conn,
                                    std::unique_ptr<cipher::ClientTunnelAEAD> codec,
                                    const std::shared_ptr<StreamPool>& pool,
                                    std::shared_ptr<const StreamEnv> env, std::string server,
                                    asio::any_io_executor strand) {
  std::shared_ptr<Stream> s(new Stream());
  s->env_ = std::move(env);
  s->server_ = std::move(server);
  s->conn_ = std::move(conn);
  s->codec_ = std::move(codec);
  s->strand_ = std::move(strand);
  s->pool_ = pool;
  s->write_owner_.store(std::make_shared<WriteLease>());
  return s;
}

Stream::~Stream() {
  // A stream dropped without Close still gives its socket back.
  if (!closed_.exchange(true) && conn_) (void)conn_->Close();
}

Status Stream::Close() {
  write_owner_.store(nullptr);
  if (std::shared_ptr<StreamPool> p = pool()) p->Remove(this);
  if (closed_.exchange(true)) return {};
  return conn_->Close();
}

Status Stream::CloseWriteLease(const Lease& lease) {
  if (!lease) return {};
  Lease expected = lease;
  if (!write_owner_.compare_exchange_strong(expected, nullptr)) return {};
  return Close();
}

std::shared_ptr<StreamPool> Stream::pool() const {
  std::lock_guard l(pool_mu_);
  return pool_.lock();
}

void Stream::DetachPool() {
  std::lock_guard l(pool_mu_);
  pool_.reset();
}

asio::awaitable<Status> Stream::OpenRequest(Context ctx, const Lease& lease,
                                            const protocol::TargetAddr& target, bool reuse) {
  Result<std::vector<uint8_t>> payload =
      reuse ? buildReuseRequest(target) : buildInitialRequest(target, cfg());
  if (!payload) co_return Fail(payload.error());
  Status st = co_await WithWriteLease(lease, [&]() -> asio::awaitable<Status> {
    co_return co_await WriteDataLocked(ctx, *payload);
  });
  if (!st) {
    co_return Fail(reuse ? errors::Errorf("write reused request: %w", st.error())
                         : errors::Errorf("write initial request: %w", st.error()));
  }
  co_return Status{};
}

asio::awaitable<Status> Stream::WriteDataLocked(Context ctx, std::span<const uint8_t> payload) {
  Result<bytepool::Buffer> b = codec_->Encrypt(payload);
  if (!b) co_return Fail(errors::Errorf("encrypt upstream payload: %w", b.error()));
  co_return co_await WriteWireLocked(ctx, b->span());
}

asio::awaitable<Status> Stream::WriteControlLocked(Context ctx, uint8_t code,
                                                   std::span<const uint8_t> payload) {
  Result<bytepool::Buffer> b = codec_->EncryptControl(code, payload);
  if (!b) co_return Fail(errors::Errorf("encrypt control %d: %w", code, b.error()));
  co_return co_await WriteWireLocked(ctx, b->span());
}

asio::awaitable<Status> Stream::WriteWireLocked(Context ctx, std::span<const uint8_t> bytes) {
  if (bytes.empty()) co_return Status{};
  // A writer on another strand (the upload direction of a session has one of its own) writes
  // from there when the connection's write side is an object of its own; otherwise it goes onto
  // the connection's strand for the write and comes back.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  Result<size_t> n;
  if (here == strand_ || conn_->WritesFromAnyStrand()) {
    n = co_await conn_->Write(ctx, bytes);
  } else {
    n = co_await asio::co_spawn(strand_, conn_->Write(ctx, bytes), asio::use_awaitable);
  }
  if (!n) co_return Fail(errors::Errorf("write upstream frame: %w", n.error()));
  if (*n < bytes.size()) co_return Fail(errors::Errorf("write upstream frame: %w", ErrShortWrite));
  co_return Status{};
}

asio::awaitable<Status> Stream::DecryptFrames(Context ctx, const Lease& lease,
                                              std::span<const uint8_t> ciphertext,
                                              std::vector<cipher::AEADFrame>* frames) {
  size_t before = frames->size();
  std::vector<uint8_t> ack;
  {
    std::lock_guard l(rx_mu_);
    if (Status st = codec_->DecryptFrames(ciphertext, frames); !st) {
      co_return Fail(errors::Errorf("decrypt downstream payload: %w", st.error()));
    }
    ack = codec_->TakeClientEphemeralACKPayload();
  }
  if (ack.empty()) co_return Status{};
  // The acknowledgement is the last chunk under the old key; every later chunk uses the new one.
  Status st = co_await WithWriteLease(lease, [&]() -> asio::awaitable<Status> {
    Result<bytepool::Buffer> b = codec_->EncryptControl(kCtrlEphemeralACK, ack);
    if (!b) co_return Fail(errors::Errorf("encrypt EPHEMERAL_ACK: %w", b.error()));
    if (!codec_->SwitchClientTXToEphemeral()) {
      co_return Fail(Error::New("switch client tx to ephemeral failed"));
    }
    co_return co_await WriteWireLocked(ctx, b->span());
  });
  if (!st) {
    for (size_t i = before; i < frames->size(); ++i) (*frames)[i].ReleasePayload();
    frames->resize(before);
    co_return st;
  }
  co_return Status{};
}

size_t Stream::BufferedCiphertextLen() {
  std::lock_guard l(rx_mu_);
  return codec_ ? codec_->BufferedCiphertextLen() : 0;
}

// ---- idle side ----

void Stream::ScheduleNextPingLocked(MonoTime now) {
  const EndpointConfig& c = cfg();
  if (!idle_keepalive_ || c.TCPReuseClientKeepaliveCap <= 0) {
    idle_next_ping_at_.reset();
    return;
  }
  Duration interval = c.TCPReuseClientKeepaliveIntervalMin > Duration::zero()
                          ? c.TCPReuseClientKeepaliveIntervalMin
                          : kDefaultPingInterval;
  if (c.TCPReuseClientKeepaliveJitter > Duration::zero()) {
    interval += keepaliveJitter(c.TCPReuseClientKeepaliveJitter);
  }
  idle_next_ping_at_ = now + interval;
}

MonoTime Stream::IdleDeadlineLocked(MonoTime now) const {
  Duration t = cfg().TCPReuseIdleTimeout;
  if (t > Duration::zero()) return idle_at_.mono + t;
  return now + kIdleWakeFallback;
}

void Stream::ScheduleIdleWakeLocked(MonoTime now, uint64_t generation) {
  if (idle_done_) return;
  MonoTime wake = IdleDeadlineLocked(now);
  if (idle_next_ping_at_ && *idle_next_ping_at_ < wake) wake = *idle_next_ping_at_;
  Duration d = std::max(Duration::zero(), wake - now);
  std::weak_ptr<Stream> weak = weak_from_this();
  idle_timer_ = clock().AfterFunc(d, [weak, generation, lease = idle_write_lease_] {
    if (std::shared_ptr<Stream> s = weak.lock()) s->HandleIdleWake(generation, lease);
  });
}

void Stream::RescheduleIdleWakeLocked(MonoTime now) {
  if (idle_done_) return;
  if (idle_timer_) {
    idle_timer_.Stop();
    idle_timer_ = {};
  }
  ScheduleIdleWakeLocked(now, idle_generation_);
}

Status Stream::StartIdle(const Lease& idle_lease) {
  std::lock_guard l(idle_mu_);
  if (closed()) return Fail(ErrClosedConnection);
  if (idle_done_ || idle_timer_) return {};
  ++idle_generation_;
  idle_write_lease_ = idle_lease;
  idle_at_ = Stamp::Now(clock());
  idle_awaiting_pong_ = false;
  idle_pong_deadline_.reset();
  ScheduleNextPingLocked(idle_at_.mono);
  ScheduleIdleWakeLocked(idle_at_.mono, idle_generation_);
  return {};
}

asio::awaitable<void> Stream::StopIdle() {
  CancelFunc cancel;
  std::shared_ptr<ResultSlot<bool>> done;
  {
    std::lock_guard l(idle_mu_);
    ++idle_generation_;
    if (idle_timer_) {
      idle_timer_.Stop();
      idle_timer_ = {};
    }
    cancel = idle_cancel_;
    done = idle_done_;
  }
  if (!done) co_return;
  // Cancelling the loop's context ends its blocked read or write at once.
  cancel();
  co_await done->Get();
}

void Stream::SetIdleKeepaliveEnabled(bool on) {
  std::lock_guard l(idle_mu_);
  if (idle_keepalive_ == on) return;
  idle_keepalive_ = on;
  MonoTime now = clock().Monotonic();
  if (on) {
    ScheduleNextPingLocked(now);
  } else {
    idle_awaiting_pong_ = false;
    idle_next_ping_at_.reset();
    idle_pong_deadline_.reset();
  }
  // Only a stream that is idle has a wake timer to move.
  if (idle_timer_) RescheduleIdleWakeLocked(now);
}

void Stream::HandleIdleWake(uint64_t generation, Lease lease) {
  {
    std::unique_lock l(idle_mu_);
    if (generation != idle_generation_ || idle_done_ || closed()) return;
    idle_timer_ = {};
    MonoTime now = clock().Monotonic();
    if (idle_keepalive_ && !idle_awaiting_pong_ && idle_next_ping_at_ &&
        *idle_next_ping_at_ <= now) {
      std::shared_ptr<WorkerGroup> workers = env_->workers.lock();
      if (workers) {
        auto [ctx, cancel] = Context::WithCancel(workers->context());
        auto done = std::make_shared<ResultSlot<bool>>();
        idle_cancel_ = cancel;
        idle_done_ = done;
        bool started =
            workers->Spawn(strand_, [self = shared_from_this(), ctx = ctx, done, lease](Context) {
              return self->IdleLoop(ctx, done, lease);
            });
        if (started) return;
        idle_cancel_ = {};
        idle_done_.reset();
      }
      // The client is closing: nobody will claim this stream again.
    } else if (now < IdleDeadlineLocked(now)) {
      ScheduleIdleWakeLocked(now, idle_generation_);
      return;
    }
  }
  (void)CloseWriteLease(lease);
}

void Stream::TouchIdle(MonoTime) {
  std::lock_guard l(idle_mu_);
  idle_at_ = Stamp::Now(clock());
  if (!idle_awaiting_pong_) ScheduleNextPingLocked(idle_at_.mono);
}

asio::awaitable<bool> Stream::ProcessIdleFrames(Context ctx, const Lease& lease,
                                                std::vector<cipher::AEADFrame>& frames) {
  MonoTime now = clock().Monotonic();
  for (const cipher::AEADFrame& f : frames) {
    if (f.Control) {
      if (f.ControlCode == kCtrlPing) {
        Status st = co_await WithWriteLease(lease, [&]() -> asio::awaitable<Status> {
          co_return co_await WriteControlLocked(ctx, kCtrlPong, kNoPayload);
        });
        if (!st) co_return false;
        TouchIdle(now);
      } else if (f.ControlCode == kCtrlPong) {
        {
          std::lock_guard l(idle_mu_);
          if (idle_awaiting_pong_) {
            idle_awaiting_pong_ = false;
            idle_pong_deadline_.reset();
            ScheduleNextPingLocked(now);
          }
        }
        TouchIdle(now);
      } else {
        co_return false;
      }
    } else if (!f.Payload().empty()) {
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> Stream::HandleIdleTimeout(Context ctx, const Lease& lease) {
  bool ping = false;
  {
    std::lock_guard l(idle_mu_);
    MonoTime now = clock().Monotonic();
    if (idle_awaiting_pong_ && idle_pong_deadline_ && *idle_pong_deadline_ <= now) co_return false;
    Duration t = cfg().TCPReuseIdleTimeout;
    if (t > Duration::zero() && idle_at_.mono + t <= now) co_return false;
    if (idle_keepalive_ && !idle_awaiting_pong_ && idle_next_ping_at_ &&
        *idle_next_ping_at_ <= now) {
      idle_awaiting_pong_ = true;
      Duration pt = cfg().TCPReuseClientPongTimeout > Duration::zero()
                        ? cfg().TCPReuseClientPongTimeout
                        : kDefaultPongTimeout;
      idle_pong_deadline_ = now + pt;
      ping = true;
    }
  }
  if (!ping) co_return true;
  Status st = co_await WithWriteLease(lease, [&]() -> asio::awaitable<Status> {
    co_return co_await WriteControlLocked(ctx, kCtrlPing, kNoPayload);
  });
  co_return st.has_value();
}

asio::awaitable<void> Stream::IdleLoop(Context ctx, std::shared_ptr<ResultSlot<bool>> done,
                                       Lease lease) {
  std::vector<cipher::AEADFrame> frames;
  bool close = false;
  for (;;) {
    MonoTime deadline;
    {
      std::lock_guard l(idle_mu_);
      MonoTime now = clock().Monotonic();
      deadline = IdleDeadlineLocked(now);
      if (!idle_awaiting_pong_ && idle_next_ping_at_)
        deadline = std::min(deadline, *idle_next_ping_at_);
      if (idle_awaiting_pong_ && idle_pong_deadline_)
        deadline = std::min(deadline, *idle_pong_deadline_);
    }
    auto [rctx, rcancel] = Context::WithDeadline(ctx, deadline, clock());
    // An idle stream's read holds no buffer while it waits.
    Result<bytepool::Buffer> n =
        co_await stream::ReadPooled(rctx, *conn_, bytepool::RelayPool(), kIdleReadBuffer);
    rcancel();
    if (n) {
      Status st = co_await DecryptFrames(ctx, lease, n->span(), &frames);
      if (!st) {
        ReleaseFrames(frames);
        if (errors::Is(st.error(), cipher::ErrAEADNeedMoreData)) continue;
        close = true;
        break;
      }
      bool idle_traffic = co_await ProcessIdleFrames(ctx, lease, frames);
      ReleaseFrames(frames);
      if (!idle_traffic) {
        close = true;
        break;
      }
      continue;
    }
    if (ctx.Err()) break;  // stopped by StopIdle or the client's close
    if (socketerr::Timeout(n.error())) {
      if (co_await HandleIdleTimeout(ctx, lease)) continue;
    }
    close = true;
    break;
  }
  {
    std::lock_guard l(idle_mu_);
    if (idle_done_ == done) {
      idle_cancel_ = {};
      idle_done_.reset();
      idle_awaiting_pong_ = false;
      idle_next_ping_at_.reset();
      idle_pong_deadline_.reset();
    }
  }
  if (close) (void)CloseWriteLease(lease);
  done->Set(true);
}

asio::awaitable<Status> Stream::PrepareForReuse(const Lease& lease) {
  std::vector<uint8_t> buf(kIdleReadBuffer);
  Result<size_t> n = conn_->TryRead(buf);
  if (n) {
    std::vector<cipher::AEADFrame> frames;
    Status st =
        co_await DecryptFrames(Context::Background(), lease, std::span(buf).first(*n), &frames);
    if (!st && !errors::Is(st.error(), cipher::ErrAEADNeedMoreData)) {
      ReleaseFrames(frames);
      co_return st;
    }
    bool idle_traffic = co_await ProcessIdleFrames(Context::Background(), lease, frames);
    ReleaseFrames(frames);
    if (!idle_traffic) co_return Fail(ErrIdlePendingState);
  } else if (!socketerr::Timeout(n.error())) {
    co_return Fail(n.error());
  }
  if (BufferedCiphertextLen() > 0) co_return Fail(ErrIdlePendingState);
  co_return Status{};
}

bool Stream::IdleExpired(const Stamp& now, const std::function<Time()>& wall_clock) {
  std::lock_guard l(idle_mu_);
  Duration t = cfg().TCPReuseIdleTimeout;
  if (t <= Duration::zero() || !idle_at_.set) return false;
  return StreamPool::IdleElapsed(idle_at_, now, wall_clock) >= t;
}

Stream::IdleView Stream::ReadIdle() {
  std::lock_guard l(idle_mu_);
  return {idle_keepalive_, idle_at_};
}

// ---- StreamAgeHistogram ----

void StreamAgeHistogram::Add(Duration age) {
  if (age < Duration::zero()) age = Duration::zero();
  if (age < seconds(10)) {
    ++LessThan10s;
  } else if (age < seconds(60)) {
    ++LessThan1m;
  } else if (age < seconds(600)) {
    ++LessThan10m;
  } else if (age < seconds(3600)) {
    ++LessThan1h;
  } else {
    ++AtLeast1h;
  }
}

// ---- StreamPool ----

Duration StreamPool::IdleElapsed(const Stamp& at, const Stamp& now,
                                 const std::function<Time()>& wall) {
  Duration mono = now.mono - at.mono;
  Duration w = (wall ? wall() : now.wall).Sub(at.wall);
  return std::max(mono, w);
}

void StreamPool::UpdateKeepaliveLocked() {
  int n = static_cast<int>(idle_.size());
  for (int i = 0; i < n; ++i) idle_[i]->SetIdleKeepaliveEnabled(cap_ > 0 && i >= n - cap_);
}

std::vector<std::shared_ptr<Stream>> StreamPool::DetachIdleLocked() {
  std::vector<std::shared_ptr<Stream>> out;
  out.swap(idle_);
  return out;
}

bool StreamPool::ReleaseTxLocked(const std::shared_ptr<Stream>& s, const Lease& session_lease) {
  if (s->closed() || !session_lease || session_lease->idle || s->CurrentLease() != session_lease) {
    return false;
  }
  auto idle = std::make_shared<WriteLease>(WriteLease{true});
  if (!s->SwapLeaseLocked(session_lease, idle)) return false;
  if (!s->StartIdle(idle)) {
    (void)s->Close();
    return false;
  }
  std::shared_ptr<Stream> evicted;
  {
    std::unique_lock l(mu_);
    if (s->pool_generation() != generation_ || s->CurrentLease() != idle) {
      l.unlock();
      (void)s->Close();
      return false;
    }
    if (std::find(idle_.begin(), idle_.end(), s) != idle_.end()) return true;
    idle_.push_back(s);
    if (limit_ > 0 && static_cast<int>(idle_.size()) > limit_) {
      evicted = idle_.front();
      idle_.erase(idle_.begin());
    }
    UpdateKeepaliveLocked();
  }
  if (evicted) {
    evicted_.fetch_add(1);
    (void)evicted->Close();
  }
  return true;
}

asio::awaitable<bool> StreamPool::Release(std::shared_ptr<Stream> s, Lease session_lease) {
  AsyncMutex::Guard lock = co_await s->tx_lock().Lock();
  co_return ReleaseTxLocked(s, session_lease);
}

asio::awaitable<std::optional<StreamPool::Claimed>> StreamPool::Claim() {
  for (;;) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard l(mu_);
      if (idle_.empty()) co_return std::nullopt;
      s = idle_.back();
      idle_.pop_back();
      UpdateKeepaliveLocked();
    }
    co_await s->StopIdle();
    if (s->closed()) continue;
    bool current = GenerationCurrent(*s);
    if (current && s->IdleExpired(Stamp::Now(*clock_), wall_clock)) {
      expired_.fetch_add(1);
    } else if (current) {
      Lease idle = s->CurrentLease();
      if (idle && idle->idle) {
        Status st =
            co_await asio::co_spawn(s->strand(), s->PrepareForReuse(idle), asio::use_awaitable);
        if (st && GenerationCurrent(*s)) {
          AsyncMutex::Guard lock = co_await s->tx_lock().Lock();
          auto fresh = std::make_shared<WriteLease>();
          bool swapped = s->SwapLeaseLocked(idle, fresh);
          lock.Unlock();
          if (swapped) co_return Claimed{s, fresh};
        }
      }
    }
    (void)s->Close();
  }
}

void StreamPool::Remove(const Stream* s) {
  std::lock_guard l(mu_);
  auto it = std::find_if(idle_.begin(), idle_.end(), [s](const auto& p) { return p.get() == s; });
  if (it == idle_.end()) return;
  idle_.erase(it);
  UpdateKeepaliveLocked();
}

void StreamPool::Reset() {
  std::vector<std::shared_ptr<Stream>> detached;
  {
    std::lock_guard l(mu_);
    ++generation_;
    if (reset_locked_hook) reset_locked_hook();
    detached = DetachIdleLocked();
  }
  for (auto& s : detached) (void)s->Close();
}

StreamPool::ResetResult StreamPool::ResetIfGeneration(uint64_t g) {
  std::lock_guard l(mu_);
  if (generation_ != g) return {};
  ++generation_;
  if (reset_locked_hook) reset_locked_hook();
  return {generation_, DetachIdleLocked(), true};
}

uint64_t StreamPool::Generation() {
  std::lock_guard l(mu_);
  return generation_;
}

bool StreamPool::GenerationCurrent(const Stream& s) { return s.pool_generation() == Generation(); }

PoolStats StreamPool::Stats() {
  PoolStats st;
  Stamp now = Stamp::Now(*clock_);
  std::lock_guard l(mu_);
  st.limit = limit_;
  st.idle = static_cast<int>(idle_.size());
  for (const auto& s : idle_) {
    Stream::IdleView v = s->ReadIdle();
    if (v.keepalive) ++st.keepalive;
    if (v.idle_at.set)
      st.idle_age.Add(std::max(Duration::zero(), IdleElapsed(v.idle_at, now, wall_clock)));
  }
  st.evicted = evicted_.load();
  st.expired = expired_.load();
  return st;
}

}  // namespace velto::veltosocks
