// The veltosocks tunnel client of one node: it opens TCP streams to the node's server candidates
// with failover between them, keeps finished streams in an idle pool for reuse, relays each
// stream session, and reports statistics.
//
// Ownership and threads: NewClient's caller owns the client (a shared_ptr; sessions keep it alive)
// and must Close it; all public operations may be called from any thread. Coroutines run on the
// executor given at construction (each stream on a strand of its own). The clock must outlive the
// client and every session it returned.
//
// Lock order inside the client: the TCP lock before the pool's lock; a stream's transmit lock
// before the pool's lock and that before a stream's idle lock. The lifecycle, TCP and
// active-stream locks are never held across network input or output.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "datagram/datagram.h"
#include "echo/echo.h"
#include "base/async_sync.h"
#include "engine/veltosocks/config.h"
#include "engine/veltosocks/legacy_stream.h"
#include "engine/veltosocks/net.h"
#include "engine/veltosocks/udp_upstream.h"
#include "protocol/protocol.h"
#include "stream/stream.h"
#include "traffic/traffic.h"

namespace velto::veltosocks {

// Receives the client's log lines of every level but "DEBUG" (those go to the diagnostic log).
using LogFunc = std::function<void(std::string_view level, std::string_view message)>;

using StreamStage = std::string;
inline constexpr std::string_view kStageOpening = "opening";
inline constexpr std::string_view kStageStream = "stream";
inline constexpr std::string_view kStageLocalFIN = "local_fin";
inline constexpr std::string_view kStageDrainLocalToRemote = "drain_local_to_remote";
inline constexpr std::string_view kStageRemoteFIN = "remote_fin";
inline constexpr std::string_view kStageDrainRemoteToLocal = "drain_remote_to_local";
inline constexpr std::string_view kStageIdlePending = "idle_pending";
inline constexpr std::string_view kStageIdle = "idle";
inline constexpr std::string_view kStageClosePending = "close_pending";
inline constexpr std::string_view kStageUnknown = "unknown";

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

struct FailoverStats {
  int candidates = 0;
  int preferred = 0;  // counted from 1
  uint64_t failover_total = 0;
};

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

// The failure of a fresh opening at the TCP level; unwraps to its cause.
struct upstreamTCPDialError {
  velto::Error cause;
  int attempted = 0;
  std::string Error() const;
};
Error newUpstreamTCPDialError(Error cause, int attempted);

// Socket error kind words for logs: canceled, timeout, refused, unreachable, reset, denied, socket.
std::string socketErrorKind(const Error& err);
bool hardTCPOpeningFailure(const Error& err);
bool retryableTCPDialError(const Error& err);
bool tcpNetworkError(const Error& err);

// Something that owns an active stream and can abort it (a stream session).
class streamOwner {
 public:
  virtual ~streamOwner() = default;
  virtual void closeOwnedStream() = 0;
};

class StreamSession;
class v36Client;
class v36ClientTunnel;
class v36StreamSession;
class UDPConn;
class udpSession;
class candidateDatagramSession;
struct udpSilenceWatch;
struct v36UDPHost;

class Client : public stream::Dialer,
               public datagram::Dialer,
               public datagram::CandidateDialer,
               public echo::Dialer,
               public std::enable_shared_from_this<Client> {
 public:
  // Normalises the configuration (its error is returned as is) and builds a client.
  static Result<std::shared_ptr<Client>> New(boost::asio::any_io_executor ex, LogFunc logf,
                                             EndpointConfig cfg,
                                             Clock& clock = SystemClock::Default());
  ~Client() override;

  // A second client for the local proxy beside a VPN runtime (v36 only).
  Result<std::shared_ptr<Client>> NewV36ProxyCompanion(LogFunc logf);

  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override;
  // Refuses new openings, interrupts pending ones and waits for them, then resets every session.
  // Always succeeds; later calls do nothing.
  boost::asio::awaitable<Status> Close();

  // Proves that a v36 handshake with one of the candidates (the preferred first) completes, and
  // makes that candidate the preferred one.
  boost::asio::awaitable<Status> VerifyV36(Context ctx);

  // Hard reset: idle streams and active streams are closed.
  void ResetSessions();
  // Soft reset after a network path change: idle streams go, active ones continue.
  void CloseIdleSessions();

  // ---- UDP (udp_upstream.cpp, udp_session.cpp, udp_probe.cpp) ----
  // A session on the preferred UDP candidate; over the UDP association when the client speaks v36.
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override;
  // A session bound to one candidate, through a child client that has only that candidate.
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagramForCandidate(
      Context ctx, int index) override;
  // The preferred UDP candidate (0-based) and the current revision.
  std::pair<int, uint64_t> UDPUpstream() const;
  // A DNS answer came through candidate under revision: whether that made it the preferred one.
  bool ConfirmUDPUpstream(int candidate, uint64_t revision);
  FailoverStats UDPFailoverStats() const;
  // Stops the UDP probes for good: the run in progress is cancelled and no later one starts.
  void StopUDPProbes();

  // ---- echo (v36_echo.cpp) ----
  // An echo session for target over the v36 UDP association; "datagram session unavailable" on
  // a client without v36 or with echo off.
  boost::asio::awaitable<Result<std::shared_ptr<echo::Session>>> OpenEcho(
      Context ctx, echo::IPAddr target) override;

  FailoverStats TCPFailoverStats() const;
  std::shared_ptr<ChangeQueue> TCPPreferredChanges() const { return tcp_changes_; }
  traffic::Totals TrafficTotals() const;
  ClientStats Stats() const;
  const EndpointConfig& config() const { return *cfg_; }

 private:
  friend class StreamSession;
  friend class v36Client;
  friend class v36ClientTunnel;
  friend class v36StreamSession;
  friend class udpSession;
  friend class candidateDatagramSession;
  friend struct udpTestAccess;  // lets tests run the probes in their datagram form
  struct Opening;
  struct ActiveRecord {
    std::string stage;
    MonoTime started_at{};
    MonoTime stage_since{};
    uint64_t stage_seq = 0;
    bool wait_ack_reported = false;
    std::weak_ptr<streamOwner> owner;
    std::weak_ptr<stream::Conn> local;
  };
  struct AttemptResult {
    std::shared_ptr<Stream> stream;
    bool retryable = false;
    Error err;
  };
  struct Promotion {
    uint64_t generation = 0;
    bool accepted = false;
  };

  Client(boost::asio::any_io_executor ex, LogFunc logf, EndpointConfig cfg, Clock& clock);

  Result<std::shared_ptr<Opening>> beginOpening(const Context& ctx);
  Error finish(Opening& op);
  static const Context& openingContext(const Opening& op);

  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> openStream(
      Context ctx, protocol::TargetAddr target);
  // The share of what is left of budget that attempt i of n gets (the last one gets all of it).
  std::pair<Context, CancelFunc> attemptContext(const Context& budget, int i, int n);
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> openFreshStream(
      Context ctx, const protocol::TargetAddr& target);
  boost::asio::awaitable<AttemptResult> openFreshStreamAt(Context ctx, protocol::TargetAddr target,
                                                          std::string host, uint64_t generation);
  boost::asio::awaitable<AttemptResult> attemptOnStrand(Context ctx, protocol::TargetAddr target,
                                                        std::string host, uint64_t generation,
                                                        boost::asio::any_io_executor strand);
  Promotion promoteTCP(int index, uint64_t revision, uint64_t generation, bool hard);
  Error tcpOpenContextError(const Context& caller, const Error& err, int attempted);
  boost::asio::awaitable<Result<std::shared_ptr<NetConn>>> dialUpstreamServer(
      Context ctx, boost::asio::any_io_executor ex, std::string network, std::string host);
  bool tcpFastOpenConnectEnabled() const;
  void recordTCPFastOpenHandshakeWait(bool waited, const Error& err);

  // Active-stream diagnostics.
  uint64_t startActiveStreamForSession(std::string_view stage, std::weak_ptr<streamOwner> owner);
  void setActiveStreamOwner(uint64_t id, std::weak_ptr<streamOwner> owner);
  void setActiveStreamLocal(uint64_t id, std::weak_ptr<stream::Conn> local);
  void setActiveStreamStage(uint64_t id, std::string_view stage);
  void finishActiveStream(uint64_t id);
  void closeActiveStreams();
  void scheduleWaitACKTimeout(uint64_t id, std::string_view stage, uint64_t seq);
  void recordWaitACKTimeoutIfCurrent(uint64_t id, const std::string& stage, uint64_t seq);
  void recordWaitACKTimeout(std::string_view stage);
  struct ActiveFigures {
    int64_t count = 0;
    std::map<std::string, int64_t> by_stage;
    Duration oldest{};
    StreamAgeHistogram ages;
  };
  ActiveFigures activeDiagnostics(MonoTime now) const;

  void log(std::string_view level, std::string_view message) const;
  // "DEBUG" to the diagnostic log, every other level to logf.
  static void routeLog(const LogFunc& logf, std::string_view level, std::string_view message);
  bool debugEnabled() const;

  // ---- UDP internals ----
  struct udpProbeRun;  // the probes' coordinators and readers (udp_probe.cpp)
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> openDatagram(Context ctx);
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> openV36Datagram(Context ctx);
  // What the v36 UDP association needs of this client (v36_udp_host.cpp).
  std::shared_ptr<const v36UDPHost> v36UDPHostFor();
  boost::asio::awaitable<Result<std::shared_ptr<UDPConn>>> dialUDPCandidate(Context ctx,
                                                                            std::string host);
  void udpSocketFailed(const udpUpstreamPick& p, const Error& err);
  void udpReplied(const udpUpstreamPick& p);
  void udpClosedWithoutReply(const udpUpstreamPick& p);
  void retireSupersededV36Associations();
  // After a switch of the preferred UDP candidate: retires what the switch left behind and logs.
  void udpSwitched(int candidate, std::string_view reason);
  void watchUDPSilence(const udpUpstreamPick& p, const std::shared_ptr<udpSilenceWatch>& w);
  void udpTCPSwitched(int candidate, uint64_t tcpRevision);
  void forgetChild(const Client* child);
  void forgetDatagram(const udpSession* s);
  // A probe exists and it is not limited to TCP switches.
  bool udpProbesOverUDP() const;
  void udpDebug(const std::string& message) const;
  std::string udpCandidateText(int candidate) const;  // "n/count", counted from 1
  void initUDP();  // at construction
  // Closes the child clients and the legacy UDP sessions (the client's Close).
  boost::asio::awaitable<void> closeUDPSessions();
  void startUDPProbe(int candidate, uint64_t revision, uint64_t generation, std::string trigger);
  void stopUDPProbe();

  mutable udpUpstreamState udp_;
  std::unique_ptr<udpProbe> udp_probe_;
  bool udp_datagram_probes_ = false;  // probes go through datagram sessions (v36)
  // Under lifecycle_mu_.
  std::map<const Client*, std::shared_ptr<Client>> children_;
  std::map<const udpSession*, std::weak_ptr<udpSession>> datagrams_;

  boost::asio::any_io_executor ex_;
  Clock* clock_;
  traffic::Counter traffic_;
  std::shared_ptr<const EndpointConfig> cfg_;
  std::shared_ptr<const StreamEnv> env_;
  LogFunc logf_;
  std::shared_ptr<StreamPool> pool_;
  std::shared_ptr<WorkerGroup> workers_;
  std::unique_ptr<v36Client> v36_;  // present exactly for ss_version 36

  std::mutex lifecycle_mu_;
  bool closed_ = false;
  std::set<Opening*> openings_;
  AsyncWaitGroup opening_wg_;
  std::atomic<bool> close_once_{false};

  mutable std::mutex tcp_mu_;
  int tcp_preferred_ = 0;
  uint64_t tcp_revision_ = 0;
  uint64_t tcp_failover_total_ = 0;
  struct Transition {
    uint64_t from = 0, to = 0;
    int candidate = 0;
    bool valid = false;
  } tcp_transition_;
  std::shared_ptr<ChangeQueue> tcp_changes_;

  mutable std::mutex active_mu_;
  std::atomic<uint64_t> active_next_id_{0};
  std::atomic<uint64_t> active_stage_next_seq_{0};
  std::unordered_map<uint64_t, ActiveRecord> active_streams_by_id_;

  std::atomic<uint64_t> opened_total_{0}, reused_total_{0}, reuse_failed_total_{0},
      opening_failed_total_{0}, stream_inactive_total_{0}, wait_ack_timeout_total_{0},
      wait_ack_local_fin_{0}, wait_ack_remote_fin_{0}, wait_ack_drain_local_{0},
      wait_ack_drain_remote_{0}, wait_ack_idle_pending_{0}, wait_ack_close_pending_{0},
      released_total_{0}, closed_total_{0}, tfo_connect_attempt_total_{0},
      tfo_handshake_wait_total_{0}, tfo_handshake_wait_success_total_{0},
      tfo_handshake_wait_error_total_{0}, tfo_handshake_wait_timeout_total_{0};
};

// The public constructor's name in the rest of the program.
inline Result<std::shared_ptr<Client>> NewClient(boost::asio::any_io_executor ex, LogFunc logf,
                                                 EndpointConfig cfg,
                                                 Clock& clock = SystemClock::Default()) {
  return Client::New(std::move(ex), std::move(logf), std::move(cfg), clock);
}

}  // namespace velto::veltosocks
