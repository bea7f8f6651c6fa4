// Node latency probes: ICMP echo requests to every catalog node whose host is an IP address, at
// most 10 addresses at a time, the best round trip of each written into the stored catalog's
// PingMs every 5 s and at the end of a run. A new run replaces a running one; results of a
// replaced or cancelled run are never written.
//
// The probe run belongs to the control service: it owns one NodePing and forwards startNodePing,
// cancelNodePing and nodePingRunning to it. The service hands over at construction what a run
// needs of it: the store, its log, its worker admission, its background context, the kill-switch
// flag of its state and its state publisher.
//
// Sockets are raw ICMP sockets (the daemon runs privileged), opened through the host's network
// dialer (the one of the service's backend environment) so that they leave by the physical
// interface while a tunnel is up. Raw sockets
// let the probe choose its echo identifier and see every reply, which is why replies are matched
// by sender, identifier and sequence; a datagram ICMP socket would rewrite the identifier.
//
// Threads: the methods may be called from any thread. A run's coroutines all run on one strand
// of the executor the service's worker runs on. The object must outlive its runs: its owner
// cancels (cancelNodePing) and waits for its workers before destroying it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "state/persistent_state.h"

namespace velto::state {
class Store;
}
namespace velto::apiutil {
class NetworkDialer;
}

namespace velto::nodeping {

namespace asio = boost::asio;

inline const Error errNodePingUnavailable = Error::Sentinel("node ping unavailable");
inline const Error errNodePingNoChanges = Error::Sentinel("node ping no changes");

inline constexpr size_t kNodePingWorkers = 10;
inline constexpr int kNodePingProbes = 4;
inline constexpr Duration kNodePingProbeTimeout = std::chrono::seconds(1);
inline constexpr Duration kNodePingFlushInterval = std::chrono::seconds(5);
// Random bytes of each echo request, which the reply must carry back: with a random identifier
// they keep a host on the path from faking a node's latency with replies it did not get asked.
inline constexpr size_t kNodePingPayloadSize = 16;
inline constexpr size_t kNodePingReadBuffer = 1500;
inline constexpr Duration kNodePingGateCloseLimit = std::chrono::seconds(5);
inline constexpr size_t kNodePingSamples = 8;

struct nodePingRef {
  std::string nodeID;
  std::string host;  // trimmed
  friend bool operator==(const nodePingRef&, const nodePingRef&) = default;
};
struct nodePingTarget {
  std::optional<asio::ip::address> addr;  // IPv4-mapped held as IPv4; none: invalid
  std::vector<nodePingRef> refs;
};
struct nodePingResult {
  asio::ip::address addr;
  std::vector<nodePingRef> refs;
  int64_t pingMS = 0;
};
struct nodePingOutcome {
  nodePingTarget target;
  nodePingResult result;  // meaningful when ok
  bool ok = false;
  std::string reason;
  Error err;
};

// Targets handed to a worker, and those whose probing ended or was abandoned.
class nodePingProgress {
 public:
  void Start(const nodePingTarget& t);
  void Finish(const nodePingTarget& t);
  // Started and never finished: how many, and the sorted samples of at most `limit` of them.
  std::pair<size_t, std::vector<std::string>> Unfinished(size_t limit);

 private:
  std::mutex mu_;
  std::map<std::string, nodePingTarget> started_;
  std::set<std::string> finished_;
};

struct nodePingStats {
  int succeeded = 0;
  int failed = 0;
  std::map<std::string, int> failures;
  std::map<std::string, std::vector<std::string>> samples;
  void RecordFailure(const nodePingOutcome& o);
};

// A probe socket of one family.
class nodePingSession {
 public:
  virtual ~nodePingSession() = default;
  virtual asio::awaitable<Result<Duration>> Ping(Context ctx, asio::ip::address addr, uint16_t id,
                                                 uint16_t seq) = 0;
  virtual Status Close() = 0;
};

// Lets a platform open its firewall for the probed addresses. Operations in the order Begin,
// Cover, End, Close; this platform needs none of it.
class nodePingTargetGate {
 public:
  virtual ~nodePingTargetGate() = default;
  virtual void Begin(const asio::ip::address& addr) = 0;
  virtual void Close(const Context& ctx) = 0;
  virtual Status Cover(const Context& ctx, const std::vector<asio::ip::address>& addrs) = 0;
  virtual void End(const asio::ip::address& addr) = 0;
};
class noopNodePingTargetGate final : public nodePingTargetGate {
 public:
  void Begin(const asio::ip::address&) override {}
  void Close(const Context&) override {}
  Status Cover(const Context&, const std::vector<asio::ip::address>&) override { return {}; }
  void End(const asio::ip::address&) override {}
};

// Probes one target: the best of kNodePingProbes echo round trips, or why there is none.
using pingNodeFunc = std::function<asio::awaitable<nodePingOutcome>(
    Context ctx, std::optional<asio::ip::address> addr, std::vector<nodePingRef> refs,
    Clock* clock)>;
// The platform's gate for one run, given whether the kill switch is on.
using newNodePingTargetGateFunc =
    std::function<std::shared_ptr<nodePingTargetGate>(bool kill_switch_enabled)>;

// What the control service lends its node ping.
// What a run needs of the service that owns it. Calls come from the run's strand and from the
// caller of startNodePing; none is made under a lock of NodePing's.
class NodePingParent {
 public:
  virtual ~NodePingParent() = default;
  // The service's log ring: level "INFO" or "WARN" and the message.
  virtual void log(std::string_view level, std::string_view message) = 0;
  // Starts a worker counted by the service, keeping the function alive until the coroutine it
  // returns has ended; false once the service closes.
  virtual bool startWorker(std::function<asio::awaitable<void>()> run) = 0;
  // The context runs derive from: cancelled when the service closes.
  virtual Context backgroundContext() = 0;
  virtual bool killSwitchEnabled() = 0;
  // Publishes a state saved by the write-back.
  virtual void setState(const state::PersistentState& st) = 0;
};

struct NodePingHost {
  NodePingParent* parent = nullptr;  // required
  state::Store* store = nullptr;     // required
  Clock* clock = nullptr;            // required
  // The probe sockets' dialer; none: the system's routes.
  std::shared_ptr<apiutil::NetworkDialer> dialer;
  // The probe of one target; none: the ICMP probe through `dialer` (icmpPingNode).
  pingNodeFunc pingNode;
  // The gate of each run; none: newPlatformNodePingTargetGate.
  newNodePingTargetGateFunc newTargetGate;
};

class NodePing {
 public:
  explicit NodePing(NodePingHost host);
  NodePing(const NodePing&) = delete;
  NodePing& operator=(const NodePing&) = delete;

  void startNodePing(const std::vector<state::Node>& nodes, std::string reason);
  void cancelNodePing();
  bool nodePingRunning();
  bool isCurrentNodePingGeneration(uint64_t generation);

  asio::awaitable<void> runNodePing(Context ctx, std::vector<nodePingTarget> targets,
                                    std::string reason, uint64_t generation);
  // The number of nodes changed, or errNodePingNoChanges.
  Result<int> applyNodePingResults(const std::map<std::string, nodePingResult>& results);

 private:
  struct run;
  asio::awaitable<void> coordinate(std::shared_ptr<run> r);
  asio::awaitable<void> feeder(std::shared_ptr<run> r);
  asio::awaitable<void> prober(std::shared_ptr<run> r);
  asio::awaitable<void> ticker(std::shared_ptr<run> r);
  // Hands one event (with the outcome moved out of *outcome, if any) to the coordinator; false
  // once the run has ended.
  asio::awaitable<bool> sendEvent(std::shared_ptr<run> r, int kind, nodePingOutcome* outcome);
  int flush(run& r);
  void log(std::string_view level, std::string_view message);

  NodePingHost host_;
  Clock& clock_;
  std::mutex nodePingMu;
  std::optional<CancelFunc> nodePingCancel;  // guarded by nodePingMu
  uint64_t nodePingGeneration = 0;           // guarded by nodePingMu
};

// ---- the platform's parts ----

// This platform's gate: the no-op one whatever the flag.
std::shared_ptr<nodePingTargetGate> newPlatformNodePingTargetGate(bool kill_switch_enabled);

// ---- the probe ----

// The ICMP probe with its sockets opened through `dialer` (none: the system's routes).
pingNodeFunc icmpPingNode(std::shared_ptr<apiutil::NetworkDialer> dialer);
asio::awaitable<nodePingOutcome> defaultPingNode(Context ctx,
                                                 std::shared_ptr<apiutil::NetworkDialer> dialer,
                                                 std::optional<asio::ip::address> addr,
                                                 std::vector<nodePingRef> refs, Clock& clock);
asio::awaitable<Result<std::unique_ptr<nodePingSession>>> openNodePingSession(
    Context ctx, std::shared_ptr<apiutil::NetworkDialer> dialer,
    std::optional<asio::ip::address> addr, Clock& clock);
asio::awaitable<Result<Duration>> pingOncePacket(Context ctx, asio::ip::icmp::socket& sock,
                                                 int protocol, bool datagram,
                                                 asio::ip::address addr, uint16_t id, uint16_t seq,
                                                 Clock& clock);

// ---- helpers ----

std::vector<nodePingTarget> nodePingCandidates(const std::vector<state::Node>& nodes);
bool nodePingResultIncludesNode(const nodePingResult& result, std::string_view node_id,
                                std::string_view host);
// The earlier of now + 1 s and the context's deadline.
MonoTime nodePingDeadline(const Context& ctx, Clock& clock);
// The run's limit: 4 s per block of 10 targets plus 30 s, within 120 s to 480 s.
Duration nodePingRunDeadline(size_t targets);
// A round trip in whole milliseconds, truncated, at least 1.
int64_t nodePingMS(Duration rtt);
// An echo request (type 8, or 128 for IPv6) carrying payload, with the checksum filled in for
// IPv4 only.
std::vector<uint8_t> nodePingEchoRequest(bool ipv6, uint16_t id, uint16_t seq,
                                         std::span<const uint8_t> payload);
// The ICMP message of a received packet: an IPv4 header stripped for protocol 1.
std::span<const uint8_t> nodePingICMPPayload(int protocol, std::span<const uint8_t> packet);
// An echo reply with the identifier, the sequence and exactly the payload of the request.
bool nodePingReplyMatches(int protocol, std::span<const uint8_t> icmp, uint16_t id, uint16_t seq,
                          std::span<const uint8_t> payload);
// Bytes from the system's cryptographic random source, for identifiers and payloads.
void nodePingRandom(std::span<uint8_t> out);
bool nodePingPeerMatches(const asio::ip::address& from, const asio::ip::address& target);

std::string nodePingOpenFailureReason(const Context& ctx);
std::string nodePingProbeFailureReason(const Context& probe_ctx, const Error& err);
std::string nodePingContextFailureReason(const Context& ctx);
std::string nodePingTargetSample(const nodePingTarget& t);
std::string nodePingFailureSample(const nodePingOutcome& o);
std::string nodePingFailureDetail(const Error& err);
// The "node ping failures" line's text after the reason, or empty when nothing failed.
std::string nodePingFailuresText(const nodePingStats& stats);

}  // namespace velto::nodeping
