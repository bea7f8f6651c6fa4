// One legacy (ss_version 35) TCP stream to a server candidate with its chunk codec, its write
// lease, and the idle pool that keeps finished streams for the next request.
//
// Executors: every read of a stream's connection runs on the stream's strand (the client
// co_spawns its work there). A session's upload direction runs on a strand of its own, so that
// its sealing runs beside the download's opening. Writes run under the transmit lock wherever the
// writer is when the connection's write side is an object of its own (NetConn::
// WritesFromAnyStrand), and go onto the stream's strand otherwise (WriteWireLocked), so that no
// two strands ever use one socket object at once. The codec's
// transmit half is used under the transmit lock, its receive half by the stream's reader under
// rx_mu_. Close, CloseWriteLease and the pool operations may be called from any thread. Lock
// order: the transmit lock, then the pool's lock, then a stream's idle lock.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "cipher/chunk.h"
#include "cipher/tunnel_aead.h"
#include "engine/veltosocks/config.h"
#include "engine/veltosocks/net.h"
#include "engine/veltosocks/veltosocks.h"
#include "protocol/protocol.h"

namespace velto::veltosocks {

inline const Error ErrWriteLeaseExpired = Error::Sentinel("stream write lease expired");
inline const Error ErrIdlePendingState =
    Error::Sentinel("idle tunnel has pending or invalid state");

// Control codes of legacy streams.
enum : uint8_t {
  kCtrlFIN = 1,
  kCtrlFINACK = 3,
  kCtrlPing = 6,
  kCtrlPong = 7,
  kCtrlEphemeralACK = 8,
};
// The payload of a control frame that carries none (a named value, not a braced `{}` inside the
// write's co_await, which g++ 12 can miscompile).
inline constexpr std::span<const uint8_t> kNoPayload{};

// The token of the one holder that may write on a stream; compared by identity. A new one is
// made at every hand-over between a session and the pool.
struct WriteLease {
  bool idle = false;
};
using Lease = std::shared_ptr<WriteLease>;

class StreamPool;

// What streams share with their client. Streams may outlive the client; the clock must outlive
// both.
struct StreamEnv {
  Clock* clock = nullptr;
  std::shared_ptr<const EndpointConfig> cfg;
  std::weak_ptr<WorkerGroup> workers;  // where idle loops run
};

// A clock reading on both timelines, so that idle ages survive a suspended machine.
struct Stamp {
  Time wall;
  MonoTime mono{};
  bool set = false;
  static Stamp Now(Clock& c) { return {c.Now(), c.Monotonic(), true}; }
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  static std::shared_ptr<Stream> New(std::shared_ptr<NetConn> conn,
                                     std::unique_ptr<cipher::ClientTunnelAEAD> codec,
                                     const std::shared_ptr<StreamPool>& pool,
                                     std::shared_ptr<const StreamEnv> env, std::string server,
                                     boost::asio::any_io_executor strand);
  ~Stream();

  // The connection's close error on the first call, none afterwards.
  Status Close();
  bool closed() const { return closed_.load(); }
  const std::string& server() const { return server_; }
  const EndpointConfig& cfg() const { return *env_->cfg; }
  const std::shared_ptr<NetConn>& conn() const { return conn_; }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  Clock& clock() const { return *env_->clock; }

  Lease CurrentLease() const { return write_owner_.load(); }

  // Runs action (a callable returning awaitable<Status>) under the transmit lock when lease is
  // the current one; a failed action poisons the stream (its error is kept for later writers)
  // and closes it.
  template <typename F>
  boost::asio::awaitable<Status> WithWriteLease(const Lease& lease, F action);
  // Gives the stream up when lease is still its current one: clears it and closes the stream.
  Status CloseWriteLease(const Lease& lease);
  // Swaps the lease under the transmit lock, which the caller holds.
  bool SwapLeaseLocked(const Lease& from, Lease to) {
    Lease expected = from;
    return write_owner_.compare_exchange_strong(expected, std::move(to));
  }
  AsyncMutex& tx_lock() { return tx_; }

  // The first data of an exchange: the reuse request (target only) or the initial request (auth
  // header and target).
  boost::asio::awaitable<Status> OpenRequest(Context ctx, const Lease& lease,
                                             const protocol::TargetAddr& target, bool reuse);
  // Write paths; the caller holds the transmit lock (inside WithWriteLease) and may run on any
  // strand: the bytes are written on the stream's.
  boost::asio::awaitable<Status> WriteDataLocked(Context ctx, std::span<const uint8_t> payload);
  boost::asio::awaitable<Status> WriteControlLocked(Context ctx, uint8_t code,
                                                    std::span<const uint8_t> payload);
  boost::asio::awaitable<Status> WriteWireLocked(Context ctx, std::span<const uint8_t> bytes);
  // Decrypts downstream bytes into *frames (appended) and answers the server's ephemeral-key
  // switch under lease. ErrAEADNeedMoreData stays recognisable through the wrapping.
  boost::asio::awaitable<Status> DecryptFrames(Context ctx, const Lease& lease,
                                               std::span<const uint8_t> ciphertext,
                                               std::vector<cipher::AEADFrame>* frames);
  size_t BufferedCiphertextLen();

  // Pool membership.
  std::shared_ptr<StreamPool> pool() const;
  void DetachPool();
  uint64_t pool_generation() const { return pool_generation_.load(); }
  void set_pool_generation(uint64_t g) { pool_generation_.store(g); }

  // ---- idle side (used by StreamPool) ----
  Status StartIdle(const Lease& idle_lease);
  boost::asio::awaitable<void> StopIdle();
  void SetIdleKeepaliveEnabled(bool on);
  boost::asio::awaitable<Status> PrepareForReuse(const Lease& lease);
  bool IdleExpired(const Stamp& now, const std::function<Time()>& wall_clock);
  // Idle flags for statistics.
  struct IdleView {
    bool keepalive = false;
    Stamp idle_at;
  };
  IdleView ReadIdle();

 private:
  Stream() = default;
  void ScheduleNextPingLocked(MonoTime now);
  MonoTime IdleDeadlineLocked(MonoTime now) const;
  void ScheduleIdleWakeLocked(MonoTime now, uint64_t generation);
  void RescheduleIdleWakeLocked(MonoTime now);
  void HandleIdleWake(uint64_t generation, Lease lease);
  boost::asio::awaitable<void> IdleLoop(Context ctx, std::shared_ptr<ResultSlot<bool>> done,
                                        Lease lease);
  // false: close the stream.
  boost::asio::awaitable<bool> HandleIdleTimeout(Context ctx, const Lease& lease);
  // Whether every frame was keep-alive traffic (pings are answered).
  boost::asio::awaitable<bool> ProcessIdleFrames(Context ctx, const Lease& lease,
                                                 std::vector<cipher::AEADFrame>& frames);
  void TouchIdle(MonoTime now);

  std::shared_ptr<const StreamEnv> env_;
  std::string server_;
  std::shared_ptr<NetConn> conn_;
  std::unique_ptr<cipher::ClientTunnelAEAD> codec_;
  boost::asio::any_io_executor strand_;

  mutable std::mutex pool_mu_;
  std::weak_ptr<StreamPool> pool_;
  std::atomic<uint64_t> pool_generation_{0};

  std::mutex rx_mu_;
  AsyncMutex tx_;
  std::atomic<Lease> write_owner_;
  Error tx_err_;  // under tx_
  std::atomic<bool> closed_{false};

  // Idle state, under idle_mu_.
  std::mutex idle_mu_;
  TimerHandle idle_timer_;
  uint64_t idle_generation_ = 0;
  Lease idle_write_lease_;
  CancelFunc idle_cancel_;
  std::shared_ptr<ResultSlot<bool>> idle_done_;
  Stamp idle_at_;
  bool idle_keepalive_ = false;
  bool idle_awaiting_pong_ = false;
  std::optional<MonoTime> idle_next_ping_at_;
  std::optional<MonoTime> idle_pong_deadline_;
};

void ReleaseFrames(std::vector<cipher::AEADFrame>& frames);
// A pseudo-random duration in [0, bound) for spreading keep-alive pings; bound must be positive.
Duration keepaliveJitter(Duration bound);

// The first plaintext of legacy streams.
Result<std::vector<uint8_t>> buildAuthHeader(const EndpointConfig& cfg);
Result<std::vector<uint8_t>> buildReuseRequest(const protocol::TargetAddr& target);
Result<std::vector<uint8_t>> buildInitialRequest(const protocol::TargetAddr& target,
                                                 const EndpointConfig& cfg);

struct PoolStats {
  int limit = 0;
  int idle = 0;
  int keepalive = 0;
  StreamAgeHistogram idle_age;
  uint64_t evicted = 0;
  uint64_t expired = 0;
};

// The idle streams of one client, newest last.
class StreamPool : public std::enable_shared_from_this<StreamPool> {
 public:
  StreamPool(int limit, int keepalive_cap, Clock& clock)
      : limit_(limit), cap_(keepalive_cap), clock_(&clock) {}

  struct Claimed {
    std::shared_ptr<Stream> stream;
    Lease lease;
  };
  // The newest usable idle stream with a fresh session lease, or none.
  boost::asio::awaitable<std::optional<Claimed>> Claim();
  // Takes a finished stream; false when it is not pooled (it may already have been closed).
  boost::asio::awaitable<bool> Release(std::shared_ptr<Stream> s, Lease session_lease);
  // The same with the stream's transmit lock already held by the caller.
  bool ReleaseTxLocked(const std::shared_ptr<Stream>& s, const Lease& session_lease);
  void Remove(const Stream* s);
  void Reset();
  struct ResetResult {
    uint64_t generation = 0;
    std::vector<std::shared_ptr<Stream>> detached;
    bool done = false;
  };
  ResetResult ResetIfGeneration(uint64_t g);
  uint64_t Generation();
  bool GenerationCurrent(const Stream& s);
  PoolStats Stats();

  // Optional wall clock of the expiry test (default: the clock's wall time).
  std::function<Time()> wall_clock;
  // Optional action run under the pool's lock at every reset.
  std::function<void()> reset_locked_hook;

  static Duration IdleElapsed(const Stamp& at, const Stamp& now, const std::function<Time()>& wall);

 private:
  std::vector<std::shared_ptr<Stream>> DetachIdleLocked();
  void UpdateKeepaliveLocked();

  std::mutex mu_;
  int limit_;
  int cap_;
  Clock* clock_;
  std::vector<std::shared_ptr<Stream>> idle_;
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> expired_{0};
  uint64_t generation_ = 0;
};

// ---- template implementation ----

template <typename F>
boost::asio::awaitable<Status> Stream::WithWriteLease(const Lease& lease, F action) {
  AsyncMutex::Guard lock = co_await tx_.Lock();
  Status st;
  bool failed = false;
  Lease owner = write_owner_.load();
  if (!owner) {
    st = Fail(tx_err_ ? tx_err_ : ErrClosedConnection);
  } else if (owner != lease) {
    st = Fail(ErrWriteLeaseExpired);
  } else {
    st = co_await action();
    if (!st) {
      failed = true;
      tx_err_ = st.error();
      write_owner_.store(nullptr);
    }
  }
  lock.Unlock();
  if (failed) (void)Close();
  co_return st;
}

}  // namespace velto::veltosocks
