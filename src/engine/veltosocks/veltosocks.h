// The veltosocks tunnel client of one node, as the rest of the program sees it: the factory, the
// configuration (config.h), the statistics and the client's interface. Everything else in this
// folder is internal to it.
//
//   Result<std::shared_ptr<Client>> c = NewClient(ex, logf, cfg, clock);
//   Result<std::shared_ptr<stream::Session>> s = co_await (*c)->OpenStream(ctx, target);
//   Status relayed = co_await (*s)->Run(ctx, local);
//   ...
//   co_await (*c)->Close();
//
// Ownership: NewClient's caller owns the client through its shared_ptr and must Close it; every
// session it returns keeps it alive until the session ends. The clock must outlive the client and
// every session it returned. A companion (NewV36ProxyCompanion) is a client of its own, closed by
// whoever made it.
//
// Threads: every operation may be called from any thread. Coroutines run on the executor given to
// NewClient (each stream and each UDP socket on a strand of its own); the UDP sockets, and the
// receiving of the datagram sessions on them, run on the datagram executor when one is given.
// The log function is called from any of them, and must not call back into the client.
//
// Errors: configuration errors come from NewClient as NormalizeEndpointConfig gives them; every
// opening after Close has begun fails with ErrClosedConnection; the statistics and accessors keep
// answering after Close.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "datagram/datagram.h"
#include "echo/echo.h"
#include "engine/veltosocks/config.h"
#include "protocol/protocol.h"
#include "sockets/socketopt/socketopt.h"
#include "stream/failover_stats.h"
#include "stream/stream.h"
#include "traffic/traffic.h"

namespace velto::veltosocks {

struct StreamAgeHistogram {
  int64_t LessThan10s = 0;
  int64_t LessThan1m = 0;
  int64_t LessThan10m = 0;
  int64_t LessThan1h = 0;
  int64_t AtLeast1h = 0;
  void Add(Duration age);
  friend bool operator==(const StreamAgeHistogram&, const StreamAgeHistogram&) = default;
};

struct StreamWaitACKReasonDiagnostics {
  uint64_t LocalFIN = 0;
  uint64_t RemoteFIN = 0;
  uint64_t DrainLocalToRemote = 0;
  uint64_t DrainRemoteToLocal = 0;
  uint64_t IdlePending = 0;
  uint64_t ClosePending = 0;
};

struct StreamTimeoutDiagnostics {
  uint64_t Connect = 0;
  uint64_t StreamInactive = 0;
  uint64_t WaitACK = 0;
  StreamWaitACKReasonDiagnostics WaitACKByReason;
  uint64_t Idle = 0;
};

struct TCPFastOpenDiagnostics {
  socketopt::TCPFastOpenMode Mode;
  bool ConnectEnabled = false;
  uint64_t ConnectAttemptsTotal = 0;
  uint64_t HandshakeWaitsTotal = 0;
  uint64_t HandshakeWaitSuccessTotal = 0;
  uint64_t HandshakeWaitErrorTotal = 0;
  uint64_t HandshakeWaitTimeoutTotal = 0;
};

struct ClientStats {
  int TCPCandidates = 0;
  int TCPPreferred = 0;
  uint64_t TCPFailoverTotal = 0;
  int UDPCandidates = 0;
  int UDPPreferred = 0;
  uint64_t UDPFailoverTotal = 0;
  bool PoolEnabled = false;
  int PoolLimit = 0;
  int PoolIdle = 0;
  int PoolKeepalive = 0;
  int64_t ActiveStreams = 0;
  std::map<std::string, int64_t> StreamByStage;
  Duration OldestActiveAge{};
  StreamAgeHistogram ActiveAge;
  StreamAgeHistogram IdleAge;
  StreamTimeoutDiagnostics Timeouts;
  uint64_t OpenedTotal = 0;
  uint64_t ReusedTotal = 0;
  uint64_t ReuseFailedTotal = 0;
  uint64_t ReleasedTotal = 0;
  uint64_t ClosedTotal = 0;
  uint64_t EvictedTotal = 0;
  uint64_t IdleExpiredTotal = 0;
  TCPFastOpenDiagnostics TCPFastOpen;
};

using FailoverStats = stream::FailoverStats;

// A notification queue of capacity 1: a post while one is pending is dropped.
class ChangeQueue {
 public:
  ChangeQueue();
  ~ChangeQueue();
  void Post();
  bool TryReceive();
  boost::asio::awaitable<Status> Receive(Context ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The tunnel client: it opens TCP streams to the node's server candidates with failover between
// them, keeps finished streams in an idle pool for reuse, relays each stream session, carries
// datagram and echo sessions, and reports statistics (its failover counters through the stream
// layer's capability, so that callers above the engine read them without knowing this class).
class Client : public stream::Dialer,
               public stream::FailoverStatsReporter,
               public datagram::Dialer,
               public datagram::CandidateDialer,
               public datagram::TunnelUDPSelector,
               public echo::Dialer {
 public:
  ~Client() override = default;

  // A second client for the local proxy beside a VPN runtime (v36 only); it shares this client's
  // server clock.
  virtual Result<std::shared_ptr<Client>> NewV36ProxyCompanion(LogFunc logf) = 0;

  // Refuses new openings, interrupts pending ones and waits for them, then resets every session.
  // Always succeeds; later calls do nothing.
  virtual boost::asio::awaitable<Status> Close() = 0;

  // Proves that a v36 handshake with one of the candidates (the preferred first) completes, and
  // makes that candidate the preferred one.
  virtual boost::asio::awaitable<Status> VerifyV36(Context ctx) = 0;

  // Hard reset: idle streams and active streams are closed.
  virtual void ResetSessions() = 0;
  // Soft reset after a network path change: idle streams go, active ones continue.
  virtual void CloseIdleSessions() = 0;

  // The preferred UDP candidate (0-based) and the current revision.
  std::pair<int, uint64_t> UDPUpstream() const override = 0;
  // A DNS answer came through candidate under revision: whether that made it the preferred one.
  bool ConfirmUDPUpstream(int candidate, uint64_t revision) override = 0;
  // Stops the UDP probes for good: the run in progress is cancelled and no later one starts.
  virtual void StopUDPProbes() = 0;

  // Posted at every switch of the preferred TCP candidate.
  virtual std::shared_ptr<ChangeQueue> TCPPreferredChanges() const = 0;
  virtual traffic::Totals TrafficTotals() const = 0;
  virtual ClientStats Stats() const = 0;
  // The last stream opening that failed because no server candidate could be dialled, kept until
  // an opening succeeds (none: the node answered last, or nothing was opened yet).
  virtual Error UpstreamDialError() const { return Error(); }
  // The normalised configuration.
  virtual const EndpointConfig& config() const = 0;
};

// Normalises the configuration (its error is returned as is) and builds a client that runs its
// coroutines on ex and takes its time from clock. A datagram executor of one thread, shared with
// the local side of the datagrams (the proxy's UDP relay), lets a datagram and its answer cross
// the client without waking another thread. logf receives the client's log lines of every
// level but "DEBUG" (those go to the diagnostic log).
Result<std::shared_ptr<Client>> NewClient(
    boost::asio::any_io_executor ex, LogFunc logf, EndpointConfig cfg, Clock& clock,
    std::optional<boost::asio::any_io_executor> datagram_ex = std::nullopt);

}  // namespace velto::veltosocks
