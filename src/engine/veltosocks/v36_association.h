// The v36 client's UDP association: one authenticated session with one server candidate, set up
// by a Noise handshake over UDP, that carries any number of flows. Each flow is a datagram
// session (or an echo session) with a UDP socket of its own; the association owns one more
// socket, the control socket, and keeps its own liveness on flow 0 (probes, probe replies, path
// challenges, the association close) from one control loop.
//
// Ownership: the v36 client's state keeps every association that is not closed (and the current
// one); each flow holds its association, and each session the client, so nothing outlives what
// it needs. The control loop holds its association and is one of the client's workers, which the
// client's Close (and its destructor) waits for.
//
// Threads: opens, sends and receives run on the callers' tasks, one reader per socket (the
// control loop for the control socket, the session's receiver for a flow socket). Every lock
// here is a std::mutex held for short sections, never across I/O; a socket's writes are
// serialised by an AsyncMutex of its own.
//
// Lock order: the UDP upstream state's lock before the v36 client's lock (opening); a flow's send
// lock before the association's mu (renewal) and before timerMu (flow close); controlTX before
// probeMu; timerMu before probeMu. mu and probeMu are never held together.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bytepool/bytepool.h"
#include "datagram/datagram.h"
#include "echo/echo.h"
#include "engine/veltosocks/config.h"
#include "engine/veltosocks/udp_conn.h"
#include "engine/veltosocks/udp_upstream.h"
#include "engine/veltosocks/v36_client.h"
#include "engine/veltosocks/v36_clock.h"
#include "protocol/protocol.h"
#include "traffic/traffic.h"
#include "udpmtu/udpmtu.h"
#include "v36/echo.h"
#include "v36/integrity.h"
#include "v36/packet.h"
#include "v36/v36.h"

namespace velto::veltosocks {

// Flow identifiers: 0 is the control flow, ordinary flows count up from 1, echo flows live in a
// range of their own at the top.
inline constexpr uint32_t kV36FirstEchoFlow = 0xff000000;
inline constexpr uint32_t kV36LastEchoFlow = 0xfffffffe;
inline constexpr size_t kV36PacketOverhead = 33;  // header 16, type 1, tag 16
inline constexpr size_t kV36OutboundQueue = 128;
inline constexpr Duration kV36ControlWriteTimeout = std::chrono::seconds(1);
inline constexpr Duration kV36QuietBeforeProbe = std::chrono::milliseconds(1500);
inline constexpr Duration kV36MinProbeTimeout = std::chrono::milliseconds(500);
inline constexpr Duration kV36ControlIdleWake = std::chrono::hours(1);
// A time that never was (times are monotonic nanoseconds, which may start at 0).
inline constexpr int64_t kV36Never = INT64_MIN;

using echo::ErrEchoFlowIdle;

bool v36EchoFlow(uint32_t flow);

// A datagram's receive flags say it was cut short (the platform's truncated or partial flags).
inline bool v36Truncated(const UDPConn::Message& m) { return m.truncated; }

// One inbound control packet, decoded in place.
struct v36ControlPacket {
  uint8_t type = 0;
  std::span<uint8_t> payload;
  uint64_t number = 0;
};

// A probe reply's fields: the probe's packet number and, for a flow query, the flow and whether
// the node has it.
struct v36ProbeReply {
  uint64_t number = 0;
  std::optional<uint32_t> flow;
  bool present = false;
};
// Part of the control decoding that needs no association: a type-17 payload of 8 or 13 bytes.
std::optional<v36ProbeReply> parseV36ProbeReply(std::span<const uint8_t> payload);

// The round interval of the handshake: d ± d/5, uniform.
Duration v36RetryInterval(Duration d);
// A single non-blocking send on the socket's own handle; the outcome is ignored.
void v36BestEffortUDP(const NetConn& conn, std::span<const uint8_t> packet);

struct v36UDPProbe {
  uint64_t socket = 0;  // 0: the control socket
  uint32_t flow = 0;    // 0: an association probe
  int64_t sent = 0;     // monotonic nanoseconds
  int64_t deadline = 0;
};

// What an association and its datagram and echo sessions need of the client that made them: its
// configuration, time and executor, its workers and traffic counters, the v36 state's bookkeeping
// and the UDP upstream state.
//
// Ownership: the client makes one for each association (v36UDPHostFor) and the association and
// its sessions share it. The client outlives every association it made (its close waits for their
// control loops), and a session keeps the client alive through keepAlive() while it runs, so the
// host's methods may use the client directly. Every method may be called from any thread.
class v36UDPHost {
 public:
  virtual ~v36UDPHost() = default;

  // The client's normalised configuration and clock; both live as long as the client.
  virtual const EndpointConfig& cfg() const = 0;
  virtual Clock& clock() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
  // The client's v36 part; none only where no client stands behind the host (benchmarks, fuzzing).
  virtual v36Client* v36() const = 0;
  virtual traffic::Counter& traffic() const = 0;
  // Starts a background coroutine counted by the client's workers; false once they stopped.
  virtual bool spawn(std::function<boost::asio::awaitable<void>(Context)> fn) const = 0;
  // The client's owner for sessions to keep alive.
  virtual std::shared_ptr<void> keepAlive() const = 0;

  // ---- the UDP upstream state ----
  virtual udpUpstreamPick pick() const = 0;
  // Runs fn under the UDP upstream state's lock with its current choice.
  virtual void withUDPLocked(const std::function<void(const udpUpstreamPick&)>& fn) const = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<UDPConn>>> dialCandidate(
      Context ctx, std::string host) const = 0;
  virtual void socketFailed(const udpUpstreamPick& p, const Error& err) const = 0;
  virtual void replied(const udpUpstreamPick& p) const = 0;
  virtual void closedWithoutReply(const udpUpstreamPick& p) const = 0;
  virtual void received(const udpUpstreamPick& p) const = 0;
  virtual bool retired(const udpUpstreamPick& p) const = 0;
  // The client runs UDP probes over UDP (a probe that is not limited to TCP switches).
  virtual bool probesOverUDP() const = 0;
  // Arms the silence watch of a session's first send.
  virtual void watchSilence(const udpUpstreamPick& p,
                            const std::shared_ptr<udpSilenceWatch>& w) const = 0;

  int64_t nowNs() const { return clock().Monotonic().time_since_epoch().count(); }
};

// The completion signal of an association opening: fired once by its opener, seen by every task
// that waits for it. Held under the v36 client's lock as its associationOpening.
struct v36AssociationOpening {
  v36AssociationOpening();
  // Until the signal fires (no error) or ctx ends (its error).
  boost::asio::awaitable<Status> wait(Context ctx);
  void fire() { fire_(); }

  bool echo = false;  // the opening runs in echo mode, and an ordinary open may cancel it

 private:
  Context done_;
  CancelFunc fire_;
};

class v36Datagram;

class v36Association final : public v36ClientAssociation,
                             public std::enable_shared_from_this<v36Association> {
 public:
  v36Association(std::shared_ptr<const v36UDPHost> host, v36::HeaderCipher rx,
                 v36::HeaderCipher tx);
  ~v36Association() override;

  // ---- opening, start and close (v36_association.cpp) ----

  // Sends the first association probe and starts the control loop.
  void start();
  void close() override;

  // ---- control flow (v36_control.cpp) ----

  // Seals and writes one control message from `conn`; the packet number.
  boost::asio::awaitable<Result<uint64_t>> sendControl(std::shared_ptr<UDPConn> conn,
                                                       AsyncMutex& writeMu, uint64_t socket,
                                                       uint32_t flow, uint8_t type,
                                                       std::span<const uint8_t> payload);
  boost::asio::awaitable<Status> sendPathResponse(std::shared_ptr<UDPConn> conn,
                                                  AsyncMutex& writeMu,
                                                  std::span<const uint8_t> payload);
  // Checks and opens a flow-0 packet in place; none when it is not to be used.
  std::optional<v36ControlPacket> decodeZero(std::span<uint8_t> datagram);
  boost::asio::awaitable<void> handleZero(std::shared_ptr<UDPConn> conn, AsyncMutex& writeMu,
                                          uint64_t socket, uint8_t type,
                                          std::span<const uint8_t> payload);
  // Moves the control loop's wake-up earlier (none: only as far as probes and the queue need).
  void wakeControlAt(std::optional<int64_t> at);
  void noteSent();
  int64_t keepaliveAt(int64_t lastSentNs);
  void observeRTTLocked(int64_t sample);
  int64_t probeTimeoutLocked() const;

  struct FlowQueryExpiry {
    bool probePending = false;
    int64_t earliest = 0;
    bool lost = false;
    int expired = 0;
  };
  FlowQueryExpiry expireFlowQueries(int64_t now);

  // A new flow on conn (an echo flow when echoTarget is set), entered in the flow table and
  // counted as a member; none when the association is closed or has no identifier left.
  std::shared_ptr<v36Datagram> addFlow(const udpUpstreamPick& pick, std::shared_ptr<UDPConn> conn,
                                       std::optional<v36::IPAddr> echoTarget);
  // Closes the association after its integrity budget ran out, on a worker of its own.
  void closeAfterIntegrity();
  // Packet counters for tests and benchmarks.
  uint64_t controlPacketsSent() const { return controlSent_.load(); }

  // ---- fields ----

  std::shared_ptr<const v36UDPHost> host;
  std::atomic<bool> ordinaryExhausted{false};
  uint32_t caps = 0;
  udpUpstreamPick pick;
  uint32_t id = 0;
  std::shared_ptr<UDPConn> control;
  AsyncMutex controlWriteMu;  // the control socket's writes
  v36::HeaderCipher rxHeader, txHeader;
  v36::Key rxRoot{}, txRoot{};
  uint16_t budget = 0;
  uint16_t recvBudget = 0;
  Duration idle{};
  Duration flowIdle{};
  std::atomic<bool> cleanupOnce{false};
  std::atomic<int64_t> lastDown{0}, lastSent{0};
  int64_t created = 0;

  std::mutex mu;  // nextFlow, nextSocket, flows, window, nextEchoFlow
  uint32_t nextFlow = 1;
  uint64_t nextSocket = 0;
  uint32_t nextEchoFlow = kV36FirstEchoFlow;
  std::unordered_map<uint32_t, std::shared_ptr<v36Datagram>> flows;
  v36::Window window{v36::Window::kClientWords};

  std::mutex controlTX;  // counter and every control message sealed
  v36::Counter counter;

  std::mutex probeMu;  // probes and srtt
  std::map<uint64_t, v36UDPProbe> probes;
  int64_t srtt = 0;

  v36::IntegrityBudget integrity;

  std::mutex timerMu;  // controlDeadline, keepAt, keepSent and read-deadline moves by others
  std::optional<int64_t> controlDeadline;  // none while the loop is not waiting
  int64_t keepAt = 0;
  int64_t keepSent = 0;
  bool keepSet = false;

  std::atomic<bool> watch{false};

  // Ready flow-close packets that the control loop writes on the control socket.
  bool offerOutbound(std::vector<uint8_t> packet);

 private:
  boost::asio::awaitable<void> controlLoop(Context ctx);
  boost::asio::awaitable<void> runControlLoop(Context ctx);
  boost::asio::awaitable<Status> writeControlPacket(UDPConn& conn, AsyncMutex& writeMu,
                                                    std::span<const uint8_t> packet);
  void setControlReadDeadlineLocked(int64_t at);

  std::mutex outboundMu_;
  std::deque<std::vector<uint8_t>> outbound_;
  std::atomic<uint64_t> controlSent_{0};
};
using v36AssociationPtr = std::shared_ptr<v36Association>;

// ---- getting an association (v36_association.cpp) ----

struct v36AssociationOpen {
  v36AssociationPtr association;
  udpUpstreamPick pick;
};
// Gives an opener's hold on its association back when the opening returns.
struct v36OpenerRelease {
  v36Client* v36;
  v36AssociationRef association;
  ~v36OpenerRelease() { v36->releaseAssociationOpen(association); }
};

// The current association, or a new one; the caller holds it as an opener until it calls the
// v36 client's releaseAssociationOpen.
boost::asio::awaitable<Result<v36AssociationOpen>> ensureV36AssociationMode(
    std::shared_ptr<const v36UDPHost> host, Context ctx, bool echo);

// A datagram session (or, with an echo target, an echo session) on one flow of an association.
class v36Datagram final : public datagram::Session,
                          public datagram::RecvExecutorProvider,
                          public echo::Session,
                          public std::enable_shared_from_this<v36Datagram> {
 public:
  v36Datagram(v36AssociationPtr association, udpUpstreamPick pick, std::shared_ptr<UDPConn> conn,
              uint64_t socket, uint32_t id, std::optional<v36::IPAddr> echoTarget);
  ~v36Datagram() override;

  // datagram::Session
  boost::asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                                      std::span<const uint8_t> payload) override;
  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override;
  Status Close() override;
  // datagram::RecvExecutorProvider: the strand of the session's own socket.
  std::optional<boost::asio::any_io_executor> RecvExecutor() const override {
    return conn_->Executor();
  }

  // echo::Session
  boost::asio::awaitable<Status> SendEcho(Context ctx, uint16_t sequence,
                                          std::span<const uint8_t> payload) override;
  boost::asio::awaitable<Result<v36::Echo>> ReceiveEcho(Context ctx) override;

  // Renews the flow when it still has the expected identifier (the node forgot it).
  void renew(uint32_t expected);
  // Drops the session when the node said the flow is gone and nothing came since the query.
  void closeAbsent(int64_t querySent);

  bool isEcho() const { return echoTarget_.has_value(); }
  uint64_t socketNumber() const { return socket_; }
  uint32_t flowID();
  bool closed() const { return closed_.load(); }
  const v36AssociationPtr& association() const { return association_; }

  // Run by the association's flow-query expiry: the query sent at `sent` is over; true when it
  // was lost (nothing accepted since).
  bool queryExpired(uint32_t flow, int64_t sent);

 private:
  friend class v36Association;
  struct Sealed {
    std::vector<uint8_t> packet;
  };
  // Under mu: checks, numbers and seals one flow packet, into a pooled buffer.
  Result<bytepool::Buffer> sealLocked(const Context* ctx, uint8_t type,
                                      std::span<const uint8_t> payload);
  // Reads datagrams until a packet of this association's other flows comes (its header and the
  // datagram inside buf); control packets that arrive meanwhile are handled on the way, and with
  // stopWhenClosed a control packet that closed the session ends the read with "datagram
  // session unavailable". Read errors come back as they are.
  struct FlowPacket {
    v36::PacketHeader header;
    std::span<uint8_t> datagram;
  };
  boost::asio::awaitable<Result<FlowPacket>> readFlowPacket(Context ctx, std::span<uint8_t> buf,
                                                            bool stopWhenClosed);
  // Pre-checks the replay window, takes a unit of the integrity budget and opens a packet of the
  // flow in place; none when it is to be skipped. budgetClosed tells that the association's
  // integrity budget ran out. The caller owns rx and the window (the send lock, or the receive
  // lock of an echo flow).
  std::optional<v36::OpenedPacket> openFlowPacket(const v36::PacketHeader& h,
                                                  std::span<uint8_t> datagram, bool& budgetClosed);
  // Asks the node whether it still has the flow; the answer comes to this session's socket.
  boost::asio::awaitable<void> sendFlowQuery(uint32_t flow);
  // Writes a sealed packet with the deadline its type gets.
  boost::asio::awaitable<Status> writePacket(Context ctx, uint8_t type,
                                             std::span<const uint8_t> packet);
  boost::asio::awaitable<Status> sendPacket(Context ctx, uint8_t type,
                                            std::span<const uint8_t> payload);
  bool renewLocked(uint32_t expected);
  bool idleFlowExpiredLocked(int64_t now);
  void deriveKeysLocked(uint32_t flow);
  // The largest datagram towards the node, and the room the interface leaves for padding.
  size_t largestDatagram() const;
  int paddingFor(uint8_t type, size_t payload) const;
  void closeFromNode();

  std::optional<v36::IPAddr> echoTarget_;
  v36AssociationPtr association_;
  udpUpstreamPick pick_;
  std::shared_ptr<UDPConn> conn_;
  // The socket's ends never change: read once rather than copied and parsed per datagram.
  std::string localIP_;
  bool ipv6Peer_ = false;
  uint64_t socket_ = 0;
  std::shared_ptr<void> client_;  // keeps the client alive
  AsyncMutex writeMu_;            // the socket's writes
  AsyncMutex recvMu_;             // one receiver at a time

  std::mutex mu;  // the send lock
  uint32_t id_ = 0;
  std::optional<v36::PacketCipher> rx_, tx_;
  v36::Window window_{v36::Window::kClientWords};
  v36::Counter counter_;
  int64_t lastQuery_ = kV36Never;
  int64_t lastDown_ = kV36Never;
  int64_t lastSent_ = kV36Never;
  bool queryChecked_ = false;
  bool sent_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<bool> probeSent_{false};
  // The replied flag and the silence timer of the UDP probes.
  std::shared_ptr<udpSilenceWatch> silence_ = std::make_shared<udpSilenceWatch>();
};

// Opens an ordinary flow on the current association (v36_datagram.cpp).
boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> openV36Datagram(
    std::shared_ptr<const v36UDPHost> host, Context ctx);
// Opens an echo flow for target (v36_echo.cpp). The caller runs it inside an opening of the
// client.
boost::asio::awaitable<Result<std::shared_ptr<echo::Session>>> openV36Echo(
    std::shared_ptr<const v36UDPHost> host, Context ctx, v36::IPAddr target);

}  // namespace velto::veltosocks
