// The v36 server clock of a tunnel client: which Unix-seconds timestamp each v36 hello carries.
//
// A node accepts a hello only while its timestamp lies inside the node's acceptance window, so
// for every node address it has measured, the clock keeps a time sample from a time probe (the
// node's time, its past and future slack and the probe's round-trip time) and stamps hellos to
// that address from the sample, advanced by the monotonic time since the reply. Without a usable
// sample a hello carries the system time. Samples are taken only on demand: when one has aged
// 600 s, or after a hello to that address failed.
//
// Ownership: the client that creates the clock owns it and calls reset(true) when it closes; child
// and companion clients share it through a shared_ptr without owning it. Hints refer to the clock
// weakly, so a tunnel that outlives its client keeps nothing alive.
//
// Threads: every method may be called from any thread. choose, commit, afterWrite and request never
// wait for the clock's lock (only for the short slot locks of its cache and timeline); probes run
// as coroutines on strands of the executor given at construction, at most two at once, and
// reset(true) waits for them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/shared_slot.h"
#include "base/worker_group.h"
#include "engine/veltosocks/config.h"
#include "engine/veltosocks/net.h"
#include "sockets/socketopt/socketopt.h"
#include "v36/echo.h"

namespace velto::veltosocks {

// (elapsed nanoseconds on the monotonic timeline, ok).
using V36ClockElapsedFunc = std::function<std::pair<int64_t, bool>()>;
using V36ClockLogFunc = std::function<void(std::string_view level, std::string_view message)>;

// A node address as the clock keys it: canonical IP text (IPv4-mapped addresses as IPv4) and port.
struct v36ClockAddress {
  std::string ip;
  uint16_t port = 0;
  std::string Text() const { return JoinHostPort(ip, port); }
  friend bool operator==(const v36ClockAddress&, const v36ClockAddress&) = default;
};

// The address when it can key a sample: a valid IP without zone, not unspecified nor multicast,
// with a non-zero port.
std::optional<v36ClockAddress> usableClockAddress(std::string_view ip, uint16_t port);
// The connection's usable remote address; none for a connection without a socket.
std::optional<v36ClockAddress> clockRemote(const NetConn& conn);

// What the clock needs of the endpoint configuration.
struct v36ClockConfig {
  size_t ServerCandidates = 0;  // bounds the peers and samples
  int ServerPort = 0;
  Duration TCPConnectTimeout{};  // the probe time limit; 10 s when not set
  std::shared_ptr<::velto::veltosocks::NetworkDialer> NetworkDialer;
  socketopt::SocketControlFunc DialControl;
  socketopt::SocketControlFunc ProbeDialControl;
  V36ClockEgressFunc V36ClockEgress;
  uint32_t AuthUID = 0;
  std::vector<uint8_t> AuthKey;
  std::vector<uint8_t> ServerPublicKey;
};
v36ClockConfig v36ClockConfigFrom(const EndpointConfig& cfg);

struct v36ClockTimeline {
  std::atomic<int64_t> elapsed{0};  // high-water mark of readings on this timeline
  Context scope;                    // ends when the timeline is replaced
  CancelFunc cancel;
};

struct v36ClockSample {
  v36::TimeSample sample;
  int64_t received = 0;  // elapsed when the reply was read
  int64_t rtt = 0;       // from the write of the probe to the read of its reply
  std::shared_ptr<v36ClockTimeline> timeline;
  v36ClockAddress address;
};
using v36ClockSampleRef = std::shared_ptr<const v36ClockSample>;

struct v36ClockCache {
  uint64_t revision = 0;
  std::vector<v36ClockSampleRef> samples;  // at most one per address
};

// What a piece of clock state was made under.
struct v36ClockEpoch {
  std::shared_ptr<v36ClockTimeline> local;
  uint64_t network = 0;
  uint64_t egress = 0;
  bool unstable = false;
  friend bool operator==(const v36ClockEpoch&, const v36ClockEpoch&) = default;
};

// The epoch plus the egress scope that probes of this epoch run under.
struct v36ClockEgressState {
  v36ClockEpoch epoch;
  std::optional<Context> scope;
};

// Estimate 0: unusable.
struct v36ClockWindow {
  uint64_t estimate = 0;
  uint64_t pastRoom = 0;
  uint64_t futureRoom = 0;
  bool Contains(uint64_t stamp) const;
};
v36ClockWindow window(const v36ClockSample* sample, int64_t now, Duration budget);

class v36Clock;

// Kept by each tunnel and handshake; inert without a clock.
struct v36ClockHint {
  std::weak_ptr<v36Clock> clock;
  v36ClockAddress address;
  v36ClockEpoch epoch;
  v36ClockSampleRef sample;

  // Once the whole hello has been written: asks for a fresh sample when the one used is old.
  void afterWrite() const;
  // Asks for a probe of the hint's address; never waits for the clock's lock.
  void request(bool force) const;
  // Asks for a probe and waits for it; a newer sample for the address, or none.
  boost::asio::awaitable<v36ClockSampleRef> awaitReplacement(Context ctx) const;
  // Beside a verification handshake whose hello carried `stamp`: waits for a fresh sample of the
  // node and calls `interrupt` when the stamp lies outside that sample's window, so that the
  // handshake gives up at once instead of waiting out its time.
  boost::asio::awaitable<void> interruptSkewedVerification(Context ctx, uint64_t stamp,
                                                           std::function<void()> interrupt) const;
};

// One hello being prepared.
struct v36ClockFlight {
  uint64_t stamp = 0;  // Unix seconds
  v36ClockSampleRef sample;
  v36ClockHint hint;

  // After the hello was prepared with `stamp`: true when it may be sent as prepared; false when
  // the flight now carries another stamp and the hello must be prepared again with it.
  bool commit(Duration budget, bool mayAdopt);
};

// Time until the context's deadline on `clock`; 0 when there is none or it has passed.
Duration v36ClockBudget(const Context& ctx, Clock& clock);

class v36Clock : public std::enable_shared_from_this<v36Clock> {
 public:
  // Probes run on strands of ex; clock gives the wall time, the probe time limits and, unless
  // elapsed is given, the monotonic timeline (in whole milliseconds).
  v36Clock(boost::asio::any_io_executor ex, Clock& clock, v36ClockConfig cfg, V36ClockLogFunc logf,
           V36ClockElapsedFunc elapsed = {});
  ~v36Clock();  // resets finally unless that was done
  v36Clock(const v36Clock&) = delete;
  v36Clock& operator=(const v36Clock&) = delete;

  v36ClockEgressState egress();
  v36ClockFlight choose(const Context& ctx, const std::optional<v36ClockAddress>& remote,
                        const v36ClockEpoch& epoch, Duration budget);
  void reviseProbes();
  void clearStale();
  // Final: closes the clock and waits for its probes (blocking); else revises the probes.
  void reset(bool final);
  // The final reset, waiting for the probes without blocking the calling thread.
  boost::asio::awaitable<void> close();

  uint64_t systemUses() const { return system_uses_.load(); }
  uint64_t sampleUses() const { return sample_uses_.load(); }
  // The cached sample for an address on the current timeline, or none.
  v36ClockSampleRef sampleFor(const v36ClockAddress& address);

  // A peer's back-off, for diagnostics; nullopt when the clock has no peer for the address.
  struct PeerState {
    Duration delay{};
    bool probing = false;
  };
  std::optional<PeerState> peerState(const v36ClockAddress& address);
  int probesInFlight();

 private:
  friend struct v36ClockHint;
  friend struct v36ClockFlight;
  struct Peer;

  void resetState(bool final);
  std::pair<int64_t, bool> readElapsed(const std::shared_ptr<v36ClockTimeline>& timeline);
  std::shared_ptr<v36ClockTimeline> currentTimeline() { return timeline_.load(); }
  void advance();
  bool currentStable(const v36ClockEpoch& epoch);
  v36ClockSampleRef lookup(const v36ClockAddress& address,
                           const std::shared_ptr<v36ClockTimeline>& timeline);
  v36ClockFlight systemFlight(v36ClockHint hint);
  uint64_t wallSeconds();

  std::optional<Context> requestLocked(bool force, const v36ClockHint& hint);
  std::shared_ptr<Peer> peerLocked(const v36ClockAddress& address);
  void useEpoch(Peer& peer, const v36ClockEpoch& epoch);
  void clearStaleLocked();
  void scheduleLocked(const std::shared_ptr<Peer>& peer, const v36ClockEpoch& epoch, int64_t now);
  boost::asio::awaitable<void> probeWorker(std::shared_ptr<Peer> peer, v36ClockEpoch epoch,
                                           int64_t start, Context ctx, CancelFunc cancel,
                                           std::shared_ptr<CancelRegistration> detach);
  boost::asio::awaitable<Result<v36ClockSample>> probe(Context ctx, v36ClockAddress address,
                                                       int64_t start, v36ClockEpoch epoch);
  boost::asio::awaitable<Result<std::shared_ptr<NetConn>>> dialProbe(Context ctx,
                                                                     const std::string& address);
  bool publishSample(const v36ClockAddress& address, v36ClockSample sample,
                     const v36ClockEpoch& epoch);

  boost::asio::any_io_executor ex_;
  Clock* clock_;
  v36ClockConfig cfg_;
  V36ClockLogFunc logf_;
  V36ClockElapsedFunc elapsed_;
  SharedSlot<const v36ClockCache> cache_;
  SharedSlot<v36ClockTimeline> timeline_;
  std::atomic<uint64_t> system_uses_{0};
  std::atomic<uint64_t> sample_uses_{0};

  std::mutex mu_;  // guards peers_, closed_, in_flight_ and every peer's fields
  std::vector<std::shared_ptr<Peer>> peers_;
  bool closed_ = false;
  int in_flight_ = 0;
  WorkerGroup wg_;
};

// A uniform number in [low, high] from the system's secure random source.
uint64_t v36RandomPaddingSize(uint64_t low, uint64_t high);

// The client's clock, or none when probe connections cannot be made: a network dialer without a
// probe dial, or no network dialer and a dial-control hook without a probe-dial-control hook.
std::shared_ptr<v36Clock> newV36Clock(boost::asio::any_io_executor ex, Clock& clock,
                                      v36ClockConfig cfg, V36ClockLogFunc logf);

// The same operations where the client may have no clock: an empty epoch, and system stamps
// without a hint.
v36ClockEgressState v36ClockEgressOf(v36Clock* clock);
v36ClockFlight v36ClockChoose(v36Clock* clock, Clock& system, const Context& ctx,
                              const std::optional<v36ClockAddress>& remote,
                              const v36ClockEpoch& epoch, Duration budget);

}  // namespace velto::veltosocks
