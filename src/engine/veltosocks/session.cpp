#include "engine/veltosocks/session.h"

#include <boost/asio/strand.hpp>

#include "base/asio_context.h"
#include "base/async_sync.h"
#include "base/context.h"
#include "base/format.h"
#include "base/task_group.h"
#include "log/diaglog/diaglog.h"
#include "sockets/socketerr/socketerr.h"
#include "stream/pooled_read.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {
// The downstream read, the relay pool's largest buffer: a chunk that the end of a read cuts in
// two is copied aside to be assembled, about half a chunk per read whatever the read's size, so
// that 32 KiB reads copied about a quarter of the bytes they took and 128 KiB reads take four
// times the bytes per copy and per receive call.
constexpr size_t kCopyBuffer = 128 * 1024;
// The upstream read, a whole number of full chunks, so that a full read is sealed as full chunks
// (a 32 KiB buffer made 16383 + 16383 + 2).
constexpr size_t kUploadBuffer = 4 * cipher::kMaxChunkPayload;
// Frames one read usually opens (up to eight full chunks and a few control chunks); more grow the
// list.
constexpr size_t kFramesPerRead = 16;
}  // namespace

Error firstRuntimeError(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (!e) continue;
    if (errors::Is(e, ErrEOF) || errors::Is(e, ErrClosedConnection) || errors::Is(e, ErrCanceled) ||
        errors::Is(e, ErrWriteLeaseExpired)) {
      continue;
    }
    return e;
  }
  return {};
}

bool isLocalStreamClosedError(const Error& err) {
  if (!err) return false;
  return errors::Is(err, ErrEOF) || errors::Is(err, ErrClosedConnection) || socketerr::Reset(err);
}

std::string streamSessionErrorKind(const Error& err) {
  if (!err) return "none";
  if (errors::Is(err, ErrUnexpectedEOF)) return "unexpected_eof";
  if (errors::Is(err, ErrEOF)) return "eof";
  if (errors::Is(err, ErrClosedConnection)) return "net_closed";
  if (errors::Is(err, ErrCanceled)) return "context_canceled";
  return "other";
}

Status closeConnWrite(stream::Conn& conn) {
  // Every stream::Conn offers a write-side close.
  return conn.CloseWrite();
}

// ---- InactivityWatch ----

std::shared_ptr<InactivityWatch> InactivityWatch::Start(Clock& clock, Duration limit,
                                                        std::function<void()> on_expiry) {
  auto w = std::make_shared<InactivityWatch>();
  w->clock_ = &clock;
  w->limit_ = limit;
  w->on_expiry_ = std::move(on_expiry);
  if (limit <= Duration::zero()) {
    w->stopped_.store(true);
    return w;
  }
  w->last_.store(clock.Now().UnixNano());
  std::lock_guard l(w->mu_);
  w->Arm(limit);
  return w;
}

void InactivityWatch::Arm(Duration d) {
  std::weak_ptr<InactivityWatch> weak = weak_from_this();
  timer_ = clock_->AfterFunc(d, [weak] {
    if (auto w = weak.lock()) w->Fire();
  });
}

void InactivityWatch::Touch() {
  if (!stopped_.load(std::memory_order_relaxed)) {
    last_.store(clock_->Now().UnixNano(), std::memory_order_relaxed);
  }
}

void InactivityWatch::Fire() {
  if (stopped_.load()) return;
  Duration elapsed(clock_->Now().UnixNano() - last_.load());
  std::function<void()> expire;
  {
    std::lock_guard l(mu_);
    if (stopped_.load()) return;
    if (elapsed < limit_) {
      Arm(limit_ - elapsed);
      return;
    }
    if (timed_out_.load()) return;
    timed_out_.store(true);
    stopped_.store(true);
    expire = on_expiry_;
  }
  if (expire) expire();
}

void InactivityWatch::Stop() {
  stopped_.store(true);
  std::lock_guard l(mu_);
  if (timer_) timer_.Stop();
}

// ---- StreamSession ----

struct StreamSession::State {
  std::mutex mu;
  bool local_fin_sent = false;
  bool remote_fin = false;
  bool idle_ready = false;
  bool drop_local_writes = false;
  bool allow_reuse = true;

  bool reusable() {
    std::lock_guard l(mu);
    return allow_reuse && idle_ready;
  }
  bool canTreatTunnelCloseAsDone() {
    std::lock_guard l(mu);
    return idle_ready;
  }
  void disallowReuse() {
    std::lock_guard l(mu);
    allow_reuse = false;
  }
};

StreamSession::~StreamSession() {
  // A session dropped without Run or Close must not leak its stream or its record.
  bool released;
  {
    std::lock_guard l(own_mu_);
    released = released_;
  }
  if (!released) (void)stream_->CloseWriteLease(lease_);
  finish();
}

void StreamSession::finish() {
  if (done_.exchange(true)) return;
  if (client_) client_->finishActiveStream(active_id_);
}

void StreamSession::markClosed() {
  if (closed_.exchange(true)) return;
  if (client_) client_->counters().closed_total.fetch_add(1);
}

void StreamSession::setStage(std::string_view stage) {
  if (client_) client_->setActiveStreamStage(active_id_, stage);
}

void StreamSession::logf(std::string_view level, std::string_view message) const {
  if (client_) client_->log(level, message);
}

Status StreamSession::Close() {
  {
    std::lock_guard l(own_mu_);
    if (released_) return {};
    closing_ = true;
  }
  finish();
  markClosed();
  return stream_->CloseWriteLease(lease_);
}

void StreamSession::closeOwnedStream() {
  {
    std::lock_guard l(own_mu_);
    if (released_) return;
    closing_ = true;
  }
  (void)stream_->CloseWriteLease(lease_);
}

asio::awaitable<bool> StreamSession::releaseToPool() {
  std::shared_ptr<StreamPool> pool = stream_->pool();
  if (!pool) co_return false;
  // The transmit lock comes first here (it may be awaited); nobody waits for it under own_mu_.
  AsyncMutex::Guard lock = co_await stream_->tx_lock().Lock();
  bool ok = false;
  {
    std::lock_guard l(own_mu_);
    if (!released_ && !closing_) {
      ok = pool->ReleaseTxLocked(stream_, lease_);
      if (ok) released_ = true;
    }
  }
  co_return ok;
}

std::shared_ptr<InactivityWatch> StreamSession::startInactivityWatch(
    std::function<void()> local_close) {
  if (!client_) return InactivityWatch::Start(client_->clock(), Duration::zero(), nullptr);
  std::weak_ptr<StreamSession> weak = weak_from_this();
  return InactivityWatch::Start(client_->clock(), stream_->cfg().TCPStreamInactiveTimeout,
                                [weak, local_close = std::move(local_close)] {
                                  if (auto s = weak.lock()) {
                                    s->client_->counters().stream_inactive_total.fetch_add(1);
                                    (void)s->stream_->CloseWriteLease(s->lease_);
                                  }
                                  local_close();
                                });
}

asio::awaitable<Status> StreamSession::Run(Context ctx, std::shared_ptr<stream::Conn> local) {
  auto self = shared_from_this();
  struct OnExit {
    StreamSession* s;
    ~OnExit() { s->finish(); }
  } on_exit{this};
  if (client_) {
    client_->setActiveStreamOwner(active_id_, weak_from_this());
    client_->setActiveStreamLocal(active_id_, local);
  }
  auto st = std::make_shared<State>();
  auto local_closed = std::make_shared<std::atomic<bool>>(false);
  auto local_write_closed = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> local_close = [local, local_closed] {
    if (!local_closed->exchange(true)) (void)local->Close();
  };
  std::function<void()> local_write_close = [local, local_write_closed] {
    if (!local_write_closed->exchange(true)) (void)closeConnWrite(*local);
  };

  std::shared_ptr<InactivityWatch> watch = startInactivityWatch(local_close);
  struct StopWatch {
    InactivityWatch* w;
    ~StopWatch() { w->Stop(); }
  } stop_watch{watch.get()};

  // Both directions end before Run does; a direction that throws stops the other one. The
  // download runs on the stream's strand, which owns the connection; the upload on a strand of
  // its own, so that the two directions' crypto runs at the same time. Its writes hop onto the
  // stream's strand (Stream::WriteWireLocked).
  TaskGroup copies(ctx);
  const asio::any_io_executor upload_strand =
      client_ ? MakeStrand(client_->executor()) : stream_->strand();
  const size_t down = copies.Spawn(
      stream_->strand(), copyRemoteToLocal(copies.context(), st, local, local_write_close, watch));
  const size_t up =
      copies.Spawn(upload_strand, copyLocalToRemote(copies.context(), st, local, watch));

  Error r = co_await copies.Wait(down);
  Error e = firstRuntimeError({r});
  bool released = false;
  if (!e && st->reusable()) {
    watch->Stop();
    if (co_await releaseToPool()) {
      if (client_) client_->counters().released_total.fetch_add(1);
      released = true;
    } else {
      markClosed();
      (void)stream_->CloseWriteLease(lease_);
    }
  } else if (e) {
    watch->Stop();
    (void)stream_->CloseWriteLease(lease_);
    local_close();
  }
  Error l = co_await copies.Wait(up);
  local_close();

  // A stream that went back to the pool is another session's now.
  auto closeUnreleased = [&] {
    if (released) return;
    markClosed();
    (void)stream_->CloseWriteLease(lease_);
  };
  if (watch->TimedOut()) {
    closeUnreleased();
    co_return Fail(ErrStreamInactiveTimeout);
  }
  if (e) {
    closeUnreleased();
    co_return Fail(e);
  }
  if (Error first = firstRuntimeError({l, r})) {
    if (!released) watch->Stop();
    closeUnreleased();
    co_return Fail(first);
  }
  if (released) co_return Status{};
  if (st->reusable() && stream_->pool()) {
    watch->Stop();
    if (co_await releaseToPool()) {
      if (client_) client_->counters().released_total.fetch_add(1);
      co_return Status{};
    }
  }
  watch->Stop();
  markClosed();
  co_return stream_->CloseWriteLease(lease_);
}

asio::awaitable<Status> StreamSession::writeSessionData(Context ctx, State& st,
                                                        std::span<const uint8_t> data) {
  co_return co_await stream_->WithWriteLease(lease_, [&]() -> asio::awaitable<Status> {
    {
      std::lock_guard l(st.mu);
      if (st.drop_local_writes) co_return Status{};
    }
    Status w = co_await stream_->WriteDataLocked(ctx, data);
    if (w && client_)
      client_->counters().traffic.Uploaded.fetch_add(data.size(), std::memory_order_relaxed);
    co_return w;
  });
}

asio::awaitable<Status> StreamSession::sendLocalFIN(Context ctx, State& st) {
  co_return co_await stream_->WithWriteLease(lease_, [&]() -> asio::awaitable<Status> {
    {
      std::lock_guard l(st.mu);
      if (st.remote_fin || st.local_fin_sent) co_return Status{};
    }
    Status w = co_await stream_->WriteControlLocked(ctx, kCtrlFIN, kNoPayload);
    if (!w) {
      st.disallowReuse();
      co_return w;
    }
    {
      std::lock_guard l(st.mu);
      st.local_fin_sent = true;
    }
    setStage(kStageLocalFIN);
    co_return Status{};
  });
}

asio::awaitable<Error> StreamSession::copyLocalToRemote(Context ctx, std::shared_ptr<State> st,
                                                        std::shared_ptr<stream::Conn> local,
                                                        std::shared_ptr<InactivityWatch> watch) {
  for (;;) {
    // The buffer is held only while bytes are there: an idle stream holds none.
    Result<bytepool::Buffer> n =
        co_await stream::ReadPooled(ctx, *local, bytepool::RelayPool(), kUploadBuffer);
    if (!n) {
      if (!isLocalStreamClosedError(n.error())) {
        st->disallowReuse();
        co_return n.error();
      }
      break;
    }
    watch->Touch();
    Status w = co_await writeSessionData(ctx, *st, n->span());
    if (!w) {
      if (!errors::Is(w.error(), ErrWriteLeaseExpired)) st->disallowReuse();
      co_return w.error();
    }
  }
  Status fin = co_await sendLocalFIN(ctx, *st);
  co_return fin ? Error() : fin.error();
}

asio::awaitable<Error> StreamSession::copyRemoteToLocal(Context ctx, std::shared_ptr<State> st,
                                                        std::shared_ptr<stream::Conn> local,
                                                        std::function<void()> local_write_close,
                                                        std::shared_ptr<InactivityWatch> watch) {
  std::vector<cipher::AEADFrame> frames;
  frames.reserve(kFramesPerRead);
  for (;;) {
    // The opener keeps (copies) what it needs of the bytes, so the buffer goes back after each
    // read and an idle stream holds none.
    Result<bytepool::Buffer> n =
        co_await stream::ReadPooled(ctx, *stream_->conn(), bytepool::RelayPool(), kCopyBuffer);
    if (n) {
      watch->Touch();
      auto [done, err] =
          co_await processRemoteCiphertext(ctx, *st, n->span(), *local, local_write_close, frames);
      if (err) {
        st->disallowReuse();
        co_return err;
      }
      if (done) co_return Error();
      continue;
    }
    Error e = n.error();
    if (errors::Is(e, ErrEOF) || errors::Is(e, ErrClosedConnection)) {
      size_t buffered = stream_->BufferedCiphertextLen();
      if (buffered == 0) {
        if (st->canTreatTunnelCloseAsDone()) co_return Error();
        st->disallowReuse();
        logf("DEBUG", "veltosocks stream remote closed unexpected err=unexpected_eof");
        co_return errors::Errorf("upstream tunnel closed unexpectedly: %w", ErrUnexpectedEOF);
      }
      st->disallowReuse();
      logf("WARN", Sprintf("veltosocks stream remote truncated buffered=%d", buffered));
      co_return errors::Errorf("truncated downstream ciphertext: %w", ErrUnexpectedEOF);
    }
    st->disallowReuse();
    if (client_ && client_->debugEnabled()) {
      logf("DEBUG",
           Sprintf("veltosocks stream remote read failed err=%s", streamSessionErrorKind(e)));
    }
    co_return e;
  }
}

asio::awaitable<std::pair<bool, Error>> StreamSession::processRemoteCiphertext(
    Context ctx, State& st, std::span<const uint8_t> bytes, stream::Conn& local,
    const std::function<void()>& local_write_close, std::vector<cipher::AEADFrame>& frames) {
  frames.clear();
  Status d = co_await stream_->DecryptFrames(ctx, lease_, bytes, &frames);
  if (!d) {
    ReleaseFrames(frames);
    if (errors::Is(d.error(), cipher::ErrAEADNeedMoreData)) co_return std::pair{false, Error()};
    logf("WARN", Sprintf("veltosocks stream remote decode failed err=%s",
                         streamSessionErrorKind(d.error())));
    co_return std::pair{false, d.error()};
  }
  Flags all;
  Error err;
  for (cipher::AEADFrame& f : frames) {
    if (f.Control) {
      auto [flags, e] = co_await handleControlFrame(ctx, st, f.ControlCode);
      if (e) {
        err = e;
        break;
      }
      all.close_local_write |= flags.close_local_write;
      all.done |= flags.done;
      continue;
    }
    std::span<const uint8_t> p = f.Payload();
    if (p.empty()) continue;
    if (client_)
      client_->counters().traffic.Downloaded.fetch_add(p.size(), std::memory_order_relaxed);
    Result<size_t> w = co_await local.Write(ctx, p);
    if (!w) {
      if (errors::Is(w.error(), ErrClosedConnection)) {
        all.done = true;
        all.close_local_write = false;
        ReleaseFrames(frames);
        co_return std::pair{true, Error()};
      }
      err = w.error();
      break;
    }
  }
  if (!err && all.close_local_write) local_write_close();
  ReleaseFrames(frames);
  if (err) co_return std::pair{false, err};
  co_return std::pair{all.done, Error()};
}

asio::awaitable<std::pair<StreamSession::Flags, Error>> StreamSession::handleControlFrame(
    Context ctx, State& st, uint8_t code) {
  Flags flags;
  switch (code) {
    case kCtrlFIN:
    case kCtrlFINACK: {
      // The reply and the flag change are one step with respect to the other direction's writes.
      Status s = co_await stream_->WithWriteLease(lease_, [&]() -> asio::awaitable<Status> {
        std::string_view stage;
        if (code == kCtrlFIN) {
          bool ack;
          {
            std::lock_guard l(st.mu);
            ack = st.allow_reuse && !st.local_fin_sent;
          }
          if (ack) {
            Status w = co_await stream_->WriteControlLocked(ctx, kCtrlFINACK, kNoPayload);
            if (!w) {
              st.disallowReuse();
              co_return w;
            }
          }
          std::lock_guard l(st.mu);
          st.remote_fin = true;
          if (st.allow_reuse) {
            st.idle_ready = true;
            flags.done = true;
            if (st.local_fin_sent) {
              stage = kStageIdlePending;
            } else {
              st.drop_local_writes = true;
              flags.close_local_write = true;
              stage = kStageRemoteFIN;
            }
          }
        } else {
          std::lock_guard l(st.mu);
          if (st.allow_reuse && st.local_fin_sent) {
            st.idle_ready = true;
            flags.done = true;
            stage = kStageIdlePending;
          }
        }
        if (!stage.empty()) setStage(stage);
        co_return Status{};
      });
      co_return std::pair{flags, s ? Error() : s.error()};
    }
    case kCtrlPing: {
      Status s = co_await stream_->WithWriteLease(lease_, [&]() -> asio::awaitable<Status> {
        co_return co_await stream_->WriteControlLocked(ctx, kCtrlPong, kNoPayload);
      });
      co_return std::pair{flags, s ? Error() : s.error()};
    }
    case 4:
    case 5:
    case kCtrlPong:
      co_return std::pair{flags, Error()};
    case kCtrlEphemeralACK:
      st.disallowReuse();
      co_return std::pair{flags, Error::New("unexpected EPHEMERAL_ACK from server")};
    default:
      st.disallowReuse();
      co_return std::pair{flags, Error::New("unknown control frame from server")};
  }
}

}  // namespace velto::veltosocks
