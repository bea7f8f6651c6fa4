// The v36 stream session: relays one local connection over one tunnel in both directions, does
// the stream's FIN and ACK exchange, and hands the tunnel back to the idle list when the exchange
// completed cleanly.
#include <algorithm>
#include <array>
#include <boost/asio/strand.hpp>

#include "base/asio_context.h"
#include "base/task_group.h"
#include "engine/veltosocks/v36_client.h"
#include "stream/pooled_read.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

v36StreamSession::~v36StreamSession() {
  // A session dropped without Run or Close must not keep its tunnel or its record.
  tunnel_->closeLease(lease_);
  done();
}

void v36StreamSession::done() {
  if (finished_.exchange(true)) return;
  client_->finishActiveStream(activeID_);
  v36Client& v = client_->v36();
  std::lock_guard l(v.mu);
  v.active.erase(this);
}

Status v36StreamSession::Close() {
  tunnel_->closeLease(lease_);
  done();
  return {};
}

void v36StreamSession::closeOwnedStream() { tunnel_->closeLease(lease_); }

std::shared_ptr<InactivityWatch> v36StreamSession::watch(std::function<void()> onExpiry) {
  std::weak_ptr<v36StreamSession> weak = weak_from_this();
  return InactivityWatch::Start(client_->clock(), tunnel_->cfg->TCPStreamInactiveTimeout,
                                [weak, onExpiry = std::move(onExpiry)] {
                                  if (auto s = weak.lock()) {
                                    s->client_->counters().stream_inactive_total.fetch_add(1);
                                    s->tunnel_->closeLease(s->lease_);
                                  }
                                  onExpiry();
                                });
}

asio::awaitable<Status> v36StreamSession::Run(Context ctx, std::shared_ptr<stream::Conn> local) {
  auto self = shared_from_this();
  auto localClosed = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> closeLocal = [local, localClosed] {
    if (!localClosed->exchange(true)) (void)local->Close();
  };
  struct OnExit {
    v36StreamSession* s;
    const std::function<void()>& closeLocal;
    ~OnExit() {
      closeLocal();
      s->done();
    }
  } onExit{this, closeLocal};
  client_->setActiveStreamLocal(activeID_, local);
  std::shared_ptr<InactivityWatch> w = watch(closeLocal);

  // Upload is task 0, download task 1. Both end before Run does; one that throws stops the other.
  // The download runs on the tunnel's strand, which owns the connection; the upload on a strand
  // of its own, so that the two directions' crypto runs at the same time. Its writes hop onto the
  // tunnel's strand (v36ClientTunnel::writeLocked).
  TaskGroup copies(ctx);
  copies.Spawn(MakeStrand(client_->executor()), upload(copies.context(), local, w));
  copies.Spawn(tunnel_->strand(), download(copies.context(), local, w));
  Result<TaskGroup::Ended> first = co_await copies.Next(Context::Background());
  const size_t i = first->index;
  Error a = first->err;
  if (a) {
    tunnel_->close();
    closeLocal();
  }
  Error b = co_await copies.Wait(1 - i);
  if (Error err = i == 0 ? firstRuntimeError({a, b}) : firstRuntimeError({b, a})) {
    tunnel_->close();
    w->Stop();
    co_return Fail(err);
  }
  w->Stop();
  const bool retired = co_await releaseToIdle();
  if (!retired) co_return Fail(ErrUnexpectedEOF);
  co_return Status{};
}

asio::awaitable<bool> v36StreamSession::releaseToIdle() {
  v36ClientTunnel& t = *tunnel_;
  v36Client& v = client_->v36();
  const int poolSize = t.cfg->TCPReusePoolSize;
  AsyncMutex::Guard lock = co_await t.txMu.Lock();
  Status retired = Fail(ErrUnexpectedEOF);
  {
    std::lock_guard l(t.stateMu);
    if (t.state.Ready()) retired = t.state.Retire();
  }
  if (!retired) {
    // Both directions ended without the FIN and ACK exchange completing.
    lock.Unlock();
    t.close();
    co_return false;
  }
  bool idle = false;
  v36TunnelRef evicted;
  {
    std::lock_guard l(v.mu);
    if (!t.noReuse && poolSize != -1 && t.era == v.generation && t.owner() == lease_ &&
        !t.closed()) {
      auto idleLease = std::make_shared<WriteLease>(WriteLease{true});
      if (t.swapOwnerLocked(lease_, idleLease) && t.startIdle(idleLease)) {
        idle = true;
        v.idle.push_back(tunnel_);
        if (poolSize > 0 && static_cast<int>(v.idle.size()) > poolSize) {
          evicted = std::move(v.idle.front());
          v.idle.erase(v.idle.begin());
        }
      }
    }
  }
  lock.Unlock();
  if (evicted) evicted->close();
  if (idle) {
    client_->counters().released_total.fetch_add(1);
  } else {
    t.close();
  }
  co_return true;
}

asio::awaitable<Error> v36StreamSession::upload(Context ctx, std::shared_ptr<stream::Conn> local,
                                                std::shared_ptr<InactivityWatch> w) {
  // One read of up to four full records goes out in one write; records of 512 bytes or more go
  // without padding. The read buffer is held only while bytes are there: an idle stream holds
  // none.
  for (;;) {
    Result<bytepool::Buffer> n =
        co_await stream::ReadPooled(ctx, *local, bytepool::RelayPool(), 4 * v36::kMaxRecordPayload);
    if (!n) {
      if (isLocalStreamClosedError(n.error())) break;
      co_return n.error();
    }
    w->Touch();
    Status st = co_await sendData(ctx, n->span());
    if (!st) co_return st.error();
  }
  Status fin = co_await sendFIN(ctx);
  co_return ErrorOf(fin);
}

asio::awaitable<Status> v36StreamSession::sendData(Context ctx, std::span<const uint8_t> data) {
  v36ClientTunnel& t = *tunnel_;
  while (!data.empty()) {
    AsyncMutex::Guard lock = co_await t.txMu.Lock();
    if (t.owner() != lease_) co_return Fail(ErrClosedConnection);
    size_t chunk = data.size();
    bool final;
    Status st;
    {
      std::lock_guard l(t.stateMu);
      final = t.final_;
      if (!final) {
        // Before the accept only the early budget may go out, one record at a time.
        const size_t room = t.early >= kV36EarlyBudget ? 0 : kV36EarlyBudget - t.early;
        chunk = t.earlyRecords >= kV36EarlyDataRecords
                    ? 0
                    : std::min({chunk, room, v36::kMaxRecordPayload});
      }
      if (chunk != 0) st = t.state.SendData();
    }
    if (chunk == 0) {
      lock.Unlock();
      if (Status r = co_await t.waitReady(ctx); !r) co_return r;
      continue;
    }
    if (st) st = co_await t.writeLocked(ctx, v36::CodeData, data.first(chunk));
    if (st && !final) {
      std::lock_guard l(t.stateMu);
      t.early += chunk;
    }
    lock.Unlock();
    if (!st) co_return st;
    client_->counters().traffic.Uploaded.fetch_add(chunk, std::memory_order_relaxed);
    data = data.subspan(chunk);
  }
  co_return Status{};
}

asio::awaitable<Status> v36StreamSession::sendFIN(Context ctx) {
  v36ClientTunnel& t = *tunnel_;
  const std::array<uint8_t, 8> payload = v36GenerationPayload(generation_);
  for (;;) {
    AsyncMutex::Guard lock = co_await t.txMu.Lock();
    if (t.owner() != lease_) co_return Fail(ErrClosedConnection);
    bool final, wait;
    {
      std::lock_guard l(t.stateMu);
      final = t.final_;
      wait = !final &&
             (t.early + payload.size() > kV36EarlyBudget || t.earlyRecords >= kV36EarlyFINRecords);
    }
    if (wait) {
      lock.Unlock();
      if (Status r = co_await t.waitReady(ctx); !r) co_return r;
      continue;
    }
    // Recorded before the write: the node's ACK may come back before the write returns, and the
    // download checks it against the lifecycle without waiting for txMu.
    Status st;
    {
      std::lock_guard l(t.stateMu);
      st = t.state.SentFIN(generation_);
    }
    if (st) st = co_await t.writeLocked(ctx, v36::CodeFIN, payload);
    if (st && !final) {
      std::lock_guard l(t.stateMu);
      t.early += payload.size();
    }
    lock.Unlock();
    if (st) client_->setActiveStreamStage(activeID_, kStageLocalFIN);
    co_return st;
  }
}

asio::awaitable<Error> v36StreamSession::onFIN(Context ctx, std::span<const uint8_t> payload,
                                               stream::Conn& local) {
  v36ClientTunnel& t = *tunnel_;
  const uint64_t g = v36PayloadGeneration(payload);
  Result<bool> fresh;
  {
    std::lock_guard l(t.stateMu);
    fresh = t.state.ReceivedFIN(g);
  }
  if (!fresh) co_return fresh.error();
  if (!*fresh) co_return Error();
  if (Status st = closeConnWrite(local); !st) co_return st.error();
  const std::array<uint8_t, 8> ack = v36GenerationPayload(g);
  AsyncMutex::Guard lock = co_await t.txMu.Lock();
  Status st;
  {
    std::lock_guard l(t.stateMu);
    st = t.state.SentACK(g);
  }
  if (st) st = co_await t.writeLocked(ctx, v36::CodeACK, ack);
  co_return ErrorOf(st);
}

namespace {

// Passes the gathered payloads on to the local connection in one write.
asio::awaitable<Error> passOn(Context ctx, stream::Conn& local,
                              std::span<const std::span<const uint8_t>> parts, size_t bytes,
                              InactivityWatch& w) {
  Result<size_t> n = co_await local.WriteGathered(ctx, parts);
  if (!n) co_return n.error();
  if (*n < bytes) co_return ErrShortWrite;
  w.Touch();
  co_return Error();
}

}  // namespace

asio::awaitable<Error> v36StreamSession::download(Context ctx, std::shared_ptr<stream::Conn> local,
                                                  std::shared_ptr<InactivityWatch> w) {
  v36ClientTunnel& t = *tunnel_;
  // The data of the records one read brought goes to the local connection in one write: a busy
  // download then wakes the local reader once per read, not once per record. Data is passed on
  // before any other record is acted on, and before an error ends the download.
  std::array<std::span<const uint8_t>, 16> gathered;
  size_t parts = 0, bytes = 0;
  auto flush = [&]() -> asio::awaitable<Error> {
    Error e = co_await passOn(ctx, *local, std::span(gathered).first(parts), bytes, *w);
    parts = bytes = 0;
    co_return e;
  };
  for (;;) {
    // (Not a conditional expression: g++ 12 destroys the result of a co_await inside one twice.)
    Result<v36::Record> r = Fail(v36::ErrIncomplete);
    if (parts == 0) {
      r = co_await t.readFrame(ctx);
    } else {
      r = t.bufferedFrame();
    }
    if (!r && parts > 0) {
      if (Error e = co_await flush()) co_return e;
      if (errors::Is(r.error(), v36::ErrIncomplete)) continue;
    }
    if (!r) co_return r.error();
    const std::span<const uint8_t> p = r->payload;
    if (r->code == v36::CodeData) {
      if (p.empty()) continue;  // padding only
      Status st;
      {
        std::lock_guard l(t.stateMu);
        st = t.state.ReceiveData();
      }
      if (!st) {
        if (parts > 0) (void)co_await flush();
        co_return st.error();
      }
      client_->counters().traffic.Downloaded.fetch_add(p.size(), std::memory_order_relaxed);
      gathered[parts++] = p;
      bytes += p.size();
      if (parts == gathered.size()) {
        if (Error e = co_await flush()) co_return e;
      }
    } else if (parts > 0) {
      if (Error e = co_await flush()) co_return e;
    }
    switch (r->code) {
      case v36::CodeData:
        break;
      case v36::CodeFIN: {
        Error e = co_await onFIN(ctx, p, *local);
        if (e) co_return e;
        break;
      }
      case v36::CodeACK: {
        Status st;
        {
          std::lock_guard l(t.stateMu);
          st = t.state.ReceivedACK(v36PayloadGeneration(p));
        }
        if (!st) co_return st.error();
        client_->setActiveStreamStage(activeID_, kStageStream);
        break;
      }
      case v36::CodeClose:
      case v36::CodeCloseACK:
        // Only a late request about an earlier stream may cross a running one.
        if (v36PayloadGeneration(p) >= generation_) co_return v36::ErrInvalidMessage;
        break;
      case v36::CodePing: {
        Status st = co_await t.write(ctx, lease_, v36::CodePong, kV36NoPayload);
        if (!st) co_return st.error();
        break;
      }
      case v36::CodePong:
        break;
      default:
        co_return v36::ErrInvalidMessage;
    }
    bool ready;
    {
      std::lock_guard l(t.stateMu);
      ready = t.state.Ready();
    }
    if (ready) {
      if (parts > 0) {
        if (Error e = co_await flush()) co_return e;
      }
      co_return Error();
    }
  }
}

}  // namespace velto::veltosocks
