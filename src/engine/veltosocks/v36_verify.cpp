// Candidate verification: bare v36 handshakes against the server candidates, the preferred one
// first, within one connect time limit; the first candidate that completes one becomes the
// preferred TCP upstream. A candidate whose hello stamp the node refused gets one more try with a
// freshly measured clock sample.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "engine/veltosocks/v36_client.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

asio::awaitable<void> v36ClockHint::interruptSkewedVerification(
    Context ctx, uint64_t stamp, std::function<void()> interrupt) const {
  v36ClockSampleRef sample = co_await awaitReplacement(ctx);
  if (!sample) co_return;
  std::shared_ptr<v36Clock> c = clock.lock();
  if (!c) co_return;
  auto [now, ok] = c->readElapsed(epoch.local);
  if (!ok || ctx.Done() || !c->currentStable(epoch)) co_return;
  v36ClockWindow w = window(sample.get(), now, Duration::zero());
  if (w.estimate != 0 && (stamp == 0 || !w.Contains(stamp))) interrupt();
}

asio::awaitable<Status> v36Client::verify(Context ctx) {
  clientImpl& c = client;
  auto [run, cancel] = Context::WithTimeout(ctx, c.cfg_->TCPConnectTimeout, *c.clock_);
  CancelOnExit cancelRun{cancel};
  const v36ClockEpoch epoch = v36ClockEgressOf(clock.get()).epoch;
  const auto [poolGeneration, preferred, revision] = tcpSnapshot();
  const std::vector<std::string>& candidates = c.cfg_->ServerCandidates;
  const int n = static_cast<int>(candidates.size());
  Error last;
  for (int i = 0; i < n; ++i) {
    const int index = (preferred + i) % n;
    auto [candidate, candidateCancel] = c.attemptContext(run, i, n);
    const MonoTime deadline = *candidate.Deadline();
    asio::any_io_executor strand = asio::make_strand(c.ex_);
    auto [err, hint] = co_await asio::co_spawn(
        strand, verifyCandidate(candidate, candidates[index], epoch, deadline, true, strand),
        asio::use_awaitable);
    if (err && hint.clock.lock()) {
      v36ClockSampleRef fresh =
          co_await asio::co_spawn(strand, hint.awaitReplacement(candidate), asio::use_awaitable);
      if (fresh) {
        auto retry = co_await asio::co_spawn(
            strand, verifyCandidate(candidate, candidates[index], epoch, deadline, false, strand),
            asio::use_awaitable);
        err = retry.first;
      }
    }
    candidateCancel();
    if (!err) {
      if (index != preferred) (void)c.promoteTCP(index, revision, poolGeneration, true);
      co_return Status{};
    }
    last = err;
    if (Error e = run.Err()) co_return Fail(e);
  }
  co_return Fail(
      errors::Errorf("veltosocks upstream verification: %w", newUpstreamTCPDialError(last, n)));
}

asio::awaitable<std::pair<Error, v36ClockHint>> v36Client::verifyCandidate(
    Context ctx, std::string host, v36ClockEpoch epoch, MonoTime deadline, bool interrupt,
    asio::any_io_executor strand) {
  clientImpl& c = client;
  Result<std::shared_ptr<NetConn>> conn = co_await c.dialUpstreamServer(ctx, strand, "tcp", host);
  if (!conn) co_return std::pair{conn.error(), v36ClockHint{}};
  struct Closer {
    std::shared_ptr<NetConn> conn;
    v36TunnelRef tunnel;
    ~Closer() {
      if (tunnel) tunnel->close();  // also wipes what is left of the handshake
      (void)conn->Close();
    }
  } closer{*conn, nullptr};
  CancelRegistration closeOnCancel = ctx.OnCancel([conn = *conn] { (void)conn->Close(); });

  // No target: the hello carries no opening, only an empty padded record.
  protocol::TargetAddr none;
  Result<std::pair<v36TunnelRef, bool>> attempt =
      co_await startV36TCPAttempt(ctx, *conn, strand, none, 0, epoch, deadline);
  if (!attempt) co_return std::pair{attempt.error(), v36ClockHint{}};
  v36ClientTunnel& t = *attempt->first;
  closer.tunnel = attempt->first;

  auto [handshake, stopHandshake] = Context::WithCancel(ctx);
  auto [watch, stopWatch] = Context::WithCancel(ctx);
  struct StopOnExit {
    CancelFunc a, b;
    ~StopOnExit() {
      a();
      b();
    }
  } stop{stopHandshake, stopWatch};
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  if (interrupt && t.clockHint.clock.lock()) {
    // Beside the handshake: a fresh sample that shows the stamp was refused ends the wait for
    // the accept at once, instead of at the end of this candidate's share of the time.
    std::function<void()> cut = [interrupted, stop = stopHandshake] {
      interrupted->store(true);
      stop();
    };
    (void)c.workers_->Spawn(asio::make_strand(c.ex_), [hint = t.clockHint, watch = watch,
                                                       stamp = t.helloStamp, cut](Context) {
      return hint.interruptSkewedVerification(watch, stamp, cut);
    });
  }
  Status st = co_await t.finishHandshake(handshake);
  if (st) co_return std::pair{Error(), v36ClockHint{}};
  Error err = st.error();
  if (interrupted->load() && errors::Is(err, ErrCanceled)) err = socketerr::ErrIODeadline;
  // A node that authenticated the accept is never retried for its clock.
  if (t.acceptAuth.load()) co_return std::pair{err, v36ClockHint{}};
  co_return std::pair{err, t.clockHint};
}

}  // namespace velto::veltosocks
