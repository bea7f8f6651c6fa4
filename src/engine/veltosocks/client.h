// Inside the tunnel client (veltosocks.h is its public face): the implementation of Client, the
// counters its streams and sessions report through, and the helpers its parts share. Nothing
// outside this folder includes this header.
//
// Ownership: sessions, tunnels and associations keep the client alive while they run (a
// shared_ptr); the client's idle tasks and UDP control loops are counted by its worker group, and
// Close waits for them.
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

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "datagram/datagram.h"
#include "echo/echo.h"
#include "engine/veltosocks/config.h"
#include "engine/veltosocks/legacy_stream.h"
#include "engine/veltosocks/net.h"
#include "engine/veltosocks/udp_upstream.h"
#include "engine/veltosocks/veltosocks.h"
#include "protocol/protocol.h"
#include "stream/stream.h"
#include "traffic/traffic.h"

namespace velto::veltosocks {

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
struct udpSilenceWatch;
class v36UDPHost;

// What the client's streams, tunnels and sessions count for its statistics. It lives in the client,
// which outlives every one of them; each field is an independent counter.
struct clientCounters {
  traffic::Counter traffic;
  std::atomic<uint64_t> opened_total{0}, reused_total{0}, reuse_failed_total{0},
      opening_failed_total{0}, stream_inactive_total{0}, wait_ack_timeout_total{0},
      wait_ack_local_fin{0}, wait_ack_remote_fin{0}, wait_ack_drain_local{0},
      wait_ack_drain_remote{0}, wait_ack_idle_pending{0}, wait_ack_close_pending{0},
      released_total{0}, closed_total{0}, tfo_connect_attempt_total{0}, tfo_handshake_wait_total{0},
      tfo_handshake_wait_success_total{0}, tfo_handshake_wait_error_total{0},
      tfo_handshake_wait_timeout_total{0};
};

class clientImpl final : public Client, public std::enable_shared_from_this<clientImpl> {
 public:
  // Normalises the configuration (its error is returned as is) and builds a client.
  static Result<std::shared_ptr<clientImpl>> New(
      boost::asio::any_io_executor ex, LogFunc logf, EndpointConfig cfg, Clock& clock,
      std::optional<boost::asio::any_io_executor> datagram_ex = std::nullopt);
  ~clientImpl() override;

  Result<std::shared_ptr<Client>> NewV36ProxyCompanion(LogFunc logf) override;

  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override;
  // Refuses new openings, interrupts pending ones and waits for them, then resets every session.
  // Always succeeds; later calls do nothing.
  boost::asio::awaitable<Status> Close() override;

  // Proves that a v36 handshake with one of the candidates (the preferred first) completes, and
  // makes that candidate the preferred one.
  boost::asio::awaitable<Status> VerifyV36(Context ctx) override;

  // Hard reset: idle streams and active streams are closed.
  void ResetSessions() override;
  // Soft reset after a network path change: idle streams go, active ones continue.
  void CloseIdleSessions() override;

  // ---- UDP (udp_upstream.cpp, udp_session.cpp, udp_probe.cpp) ----
  // A session on the preferred UDP candidate; over the UDP association when the client speaks v36.
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override;
  // A session bound to one candidate, through a child client that has only that candidate.
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagramForCandidate(
      Context ctx, int index) override;
  // The preferred UDP candidate (0-based) and the current revision.
  std::pair<int, uint64_t> UDPUpstream() const override;
  // A DNS answer came through candidate under revision: whether that made it the preferred one.
  bool ConfirmUDPUpstream(int candidate, uint64_t revision) override;
  FailoverStats UDPFailoverStats() const override;
  // Stops the UDP probes for good: the run in progress is cancelled and no later one starts.
  void StopUDPProbes() override;

  // ---- echo (v36_echo.cpp) ----
  // An echo session for target over the v36 UDP association; "datagram session unavailable" on
  // a client without v36 or with echo off.
  boost::asio::awaitable<Result<std::shared_ptr<echo::Session>>> OpenEcho(
      Context ctx, echo::IPAddr target) override;

  FailoverStats TCPFailoverStats() const override;
  std::shared_ptr<ChangeQueue> TCPPreferredChanges() const override { return tcp_changes_; }
  traffic::Totals TrafficTotals() const override;
  ClientStats Stats() const override;
  Error UpstreamDialError() const override;
  const EndpointConfig& config() const override { return *cfg_; }

  // ---- for the client's streams, tunnels and sessions ----
  clientCounters& counters() { return counters_; }
  Clock& clock() const { return *clock_; }
  // The executor the client was made on; sessions make the strands of their upload tasks on it.
  const boost::asio::any_io_executor& executor() const { return ex_; }
  // Present exactly for ss_version 36.
  v36Client& v36() const { return *v36_; }
  void log(std::string_view level, std::string_view message) const;
  bool debugEnabled() const;
  // Active-stream diagnostics: each session has one record from its opening to its end.
  uint64_t startActiveStreamForSession(std::string_view stage, std::weak_ptr<streamOwner> owner);
  void setActiveStreamOwner(uint64_t id, std::weak_ptr<streamOwner> owner);
  void setActiveStreamLocal(uint64_t id, std::weak_ptr<stream::Conn> local);
  void setActiveStreamStage(uint64_t id, std::string_view stage);
  void finishActiveStream(uint64_t id);

 private:
  friend class v36Client;
  friend class v36ClientTunnel;
  friend struct udpTestAccess;  // lets tests run the probes in their datagram form
  class udpHost;                // the client as its v36 UDP associations see it (v36_udp_host.cpp)
  class legacyUDPParent;        // as its legacy UDP sessions see it (udp_upstream.cpp)
  class candidateParent;        // as its candidate sessions see it (udp_upstream.cpp)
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

  clientImpl(boost::asio::any_io_executor ex, boost::asio::any_io_executor datagram_ex,
             LogFunc logf, EndpointConfig cfg, Clock& clock);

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
  // Keeps the opening's dial failure as UpstreamDialError, or clears it on success.
  void noteUpstreamDial(const Context& ctx, const Result<std::shared_ptr<stream::Session>>& s);
  boost::asio::awaitable<Result<std::shared_ptr<NetConn>>> dialUpstreamServer(
      Context ctx, boost::asio::any_io_executor ex, std::string network, std::string host);
  bool tcpFastOpenConnectEnabled() const;
  void recordTCPFastOpenHandshakeWait(bool waited, const Error& err);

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

  // "DEBUG" to the diagnostic log, every other level to logf.
  static void routeLog(const LogFunc& logf, std::string_view level, std::string_view message);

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
  void forgetChild(const clientImpl* child);
  void forgetDatagram(const udpSession* s);
  // A probe exists and it is not limited to TCP switches.
  bool udpProbesOverUDP() const;
  void udpDebug(const std::string& message) const;
  std::string udpCandidateText(int candidate) const;  // "n/count", counted from 1
  void initUDP();                                     // at construction
  // Closes the child clients and the legacy UDP sessions (the client's Close).
  boost::asio::awaitable<void> closeUDPSessions();
  void startUDPProbe(int candidate, uint64_t revision, uint64_t generation, std::string trigger);
  void stopUDPProbe();

  mutable udpUpstreamState udp_;
  std::unique_ptr<udpProbe> udp_probe_;
  bool udp_datagram_probes_ = false;  // probes go through datagram sessions (v36)
  // Under lifecycle_mu_.
  std::map<const clientImpl*, std::shared_ptr<clientImpl>> children_;
  std::map<const udpSession*, std::weak_ptr<udpSession>> datagrams_;

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor datagram_ex_;  // where the UDP sockets run (ex_ unless given)
  Clock* clock_;
  clientCounters counters_;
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

  mutable std::mutex dial_mu_;
  Error upstream_dial_err_;  // guarded by dial_mu_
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
};

}  // namespace velto::veltosocks
