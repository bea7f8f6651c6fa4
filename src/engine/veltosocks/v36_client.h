// The v36 side of the tunnel client: tunnels (TCP connections to one server candidate that carry
// one stream at a time and are reused for the next), their opening with the hello, the target and
// some early data in the first flight, their idle keep-alive, the stream session that relays a
// local connection over a tunnel, candidate verification, and the bookkeeping of the client's UDP
// associations.
//
// Ownership: the Client owns its v36Client and the idle tunnels in it; a stream session owns its
// tunnel (and keeps the Client alive) while it runs. A tunnel refers to its client by a plain
// pointer: it only uses it from openings, sessions and idle tasks, and the Client waits for its
// idle tasks before it is destroyed.
//
// Threads: every tunnel reads and writes its connection on its own strand. Exactly one task reads
// a tunnel at a time: the session's download task while a stream runs, the idle task while it
// waits on the idle list; opening a stream on an idle tunnel stops the idle task first. A
// session's upload task runs on a strand of its own, so that its sealing runs beside the
// download's opening; writeLocked seals and writes where it is called, under txMu, when the
// connection's write side is an object of its own (NetConn::WritesFromAnyStrand), and writes on
// the tunnel's strand otherwise, so one socket object is never used from two strands at once.
//
// Locks: a tunnel's txMu orders its records on the wire (it is held across the write of one
// record, or of the records one upload read became); its stateMu guards the lifecycle and
// early-data counters and is never held across I/O, so the download task can check an incoming
// record while the upload task is blocked in a write. A record's effect on the lifecycle is
// therefore recorded before the record is written: the node's answer to it must never find the
// lifecycle behind.
// Order: txMu, then stateMu; txMu (and the client's TCP lock, and the UDP upstream lock) before
// v36Client::mu. idleMu is taken alone or inside txMu and mu.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/shared_slot.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/legacy_stream.h"
#include "engine/veltosocks/net.h"
#include "engine/veltosocks/session.h"
#include "engine/veltosocks/v36_clock.h"
#include "protocol/protocol.h"
#include "stream/stream.h"
#include "udpmtu/udpmtu.h"
#include "v36/frames.h"
#include "v36/record.h"
#include "v36/v36.h"

namespace velto::veltosocks {

inline constexpr size_t kV36EarlyBudget = 16384;        // stream bytes sent before the accept
inline constexpr uint64_t kV36EarlyDataRecords = 1022;  // data records only below this count
inline constexpr uint64_t kV36EarlyFINRecords = 1023;   // a FIN only below this count
inline constexpr uint64_t kV36EarlyRecordLimit = 1024;  // no record at all from this count on
// For records without payload (a braced empty span inside co_await trips g++ 12).
inline constexpr std::span<const uint8_t> kV36NoPayload{};

// One UDP association of the v36 client, made by the association code. What the retention rules
// read of it; openers and members are guarded by v36Client::mu.
class v36ClientAssociation {
 public:
  virtual ~v36ClientAssociation() = default;
  // Marks the association closed and, once, tells the node and tears down its flows and socket.
  // Safe to call more than once, and after markClosed.
  virtual void close() = 0;
  // Sets the closed flag; true for the one caller that set it.
  bool markClosed() {
    bool expected = false;
    return closed.compare_exchange_strong(expected, true);
  }

  int candidate = 0;  // the UDP candidate it was made for
  int openers = 0;    // echo and datagram openings in progress
  int members = 0;    // open flows
  std::atomic<bool> closed{false};
};
using v36AssociationRef = std::shared_ptr<v36ClientAssociation>;

class v36StreamSession;
// The completion signal of an association opening (v36_association.h).
struct v36AssociationOpening;

// The 8-byte big-endian generation that FIN, ACK and close records carry.
std::array<uint8_t, 8> v36GenerationPayload(uint64_t g);
uint64_t v36PayloadGeneration(std::span<const uint8_t> payload);

inline const Error ErrVerifyRequiresV36 =
    Error::Sentinel("upstream verification requires veltosocks v36");

// One TCP connection to one server candidate.
class v36ClientTunnel : public std::enable_shared_from_this<v36ClientTunnel> {
 public:
  v36ClientTunnel(clientImpl& client, std::shared_ptr<NetConn> conn,
                  boost::asio::any_io_executor strand, uint64_t era);
  ~v36ClientTunnel();
  v36ClientTunnel(const v36ClientTunnel&) = delete;
  v36ClientTunnel& operator=(const v36ClientTunnel&) = delete;

  // The first flight: handshake message 1 and one record (the OPEN of generation 1 when it
  // carries one, else an empty data record). Sets the early key and resets the lifecycle.
  struct Flight {
    std::vector<uint8_t> bytes;
    bool carriesOpen = false;
  };
  Result<Flight> prepareInitialFlight(const protocol::TargetAddr& target, uint64_t stamp);

  // Writes one record when lease is the current owner ("stream write lease expired" otherwise);
  // a failed write closes the tunnel.
  boost::asio::awaitable<Status> write(Context ctx, const Lease& lease, uint8_t code,
                                       std::span<const uint8_t> payload);
  // Seals and writes one record (data longer than a record: as many full records as it takes, in
  // one write); the caller holds txMu and may run on any strand. A failure asks the clock to
  // re-check and clears the owner.
  boost::asio::awaitable<Status> writeLocked(Context ctx, uint8_t code,
                                             std::span<const uint8_t> payload);
  // Reads and checks the accept, sends the switch record and moves to the traffic keys.
  boost::asio::awaitable<Status> finishHandshake(Context ctx);
  // The next record (the payload is borrowed until the next read); finishes the handshake first.
  boost::asio::awaitable<Result<v36::Record>> readFrame(Context ctx);
  // The next whole record of what the last read brought, without reading; the payloads of the
  // records taken since readFrame stay valid. ErrIncomplete when no whole record is left. Only
  // after readFrame has returned a record.
  Result<v36::Record> bufferedFrame();

  // Clears the owner; the first call closes the connection and counts the tunnel closed.
  void close();
  // Closes the tunnel when lease is still its owner; nothing for an absent or stale lease.
  void closeLease(const Lease& lease);
  // Asks the clock for an urgent re-probe after a failure that may come from a skewed stamp.
  void refreshClockAfterFailure(const Error& err, const Context& ctx);
  // Waits until the handshake has finished (or the tunnel closed); "context deadline exceeded"
  // after the connect time-out.
  boost::asio::awaitable<Status> waitReady(Context ctx);

  // Keep-alive of an idle tunnel (v36_idle.cpp).
  bool startIdle(const Lease& idleLease);
  boost::asio::awaitable<void> stopIdle();
  MonoTime idleSince();

  bool closed() const { return closed_.load(); }
  Lease owner() const { return owner_.load(); }
  // Replaces `from` by `to` as the owner; the caller holds txMu.
  bool swapOwnerLocked(const Lease& from, Lease to) {
    Lease expected = from;
    return owner_.compare_exchange(expected, std::move(to));
  }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  const std::shared_ptr<NetConn>& conn() const { return conn_; }
  // Lets the accept be read until this instant (none: no limit of the tunnel's own).
  void setDeadline(std::optional<MonoTime> d);

  clientImpl* client;
  std::shared_ptr<const EndpointConfig> cfg;
  Clock* clock;
  uint64_t era = 0;      // the client's tunnel era this tunnel belongs to
  bool noReuse = false;  // never put on the idle list
  v36ClockHint clockHint;
  uint64_t helloStamp = 0;  // the hello's timestamp

  AsyncMutex txMu;
  // Under stateMu.
  std::mutex stateMu;
  v36::Lifecycle state;
  size_t early = 0;
  uint64_t earlyRecords = 0;
  bool final_ = false;
  std::optional<v36::Handshake> hs;

  std::atomic<bool> acceptAuth{false};
  std::optional<v36::RecordCipher> tx;  // under txMu
  std::optional<v36::RecordCipher> rx;  // the reader's

 private:
  // ctx bounded by the tunnel's deadline when one is set.
  std::pair<Context, CancelFunc> ioContext(const Context& ctx);
  boost::asio::awaitable<Status> readFull(Context ctx, std::span<uint8_t> buf);
  boost::asio::awaitable<void> runIdle(Context ctx, std::shared_ptr<ResultSlot<bool>> done,
                                       Lease lease);
  // A Close record met while idle, answered under the transmit lock: none when the tunnel belongs
  // to someone else now (the loop ends and leaves the lease alone), else whether the loop gives up.
  boost::asio::awaitable<std::optional<bool>> idleCloseRecord(Context ctx, Lease lease, uint64_t g);
  bool idleEligible();
  Duration idleInterval();
  void touchIdle();

  std::shared_ptr<NetConn> conn_;
  boost::asio::any_io_executor strand_;
  SharedSlot<WriteLease> owner_;
  std::atomic<bool> closed_{false};
  // Ends when the handshake has finished or the tunnel closed.
  Context ready_;
  CancelFunc readyDone_;
  std::optional<MonoTime> deadline_;  // under stateMu
  v36::WireBuffer writeBuffer_;       // under txMu

  std::mutex idleMu_;
  CancelFunc idleCancel_;
  std::shared_ptr<ResultSlot<bool>> idleDone_;
  MonoTime idleAt_{};
};
using v36TunnelRef = std::shared_ptr<v36ClientTunnel>;

// The v36 state of a Client.
class v36Client {
 public:
  explicit v36Client(clientImpl& client);

  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> openV36Stream(
      Context ctx, protocol::TargetAddr target);
  // The TCP attempt on a dialled connection: makes the tunnel, stamps and prepares its first
  // flight through the clock and writes it; (tunnel, whether the flight carried the OPEN). Runs
  // on the tunnel's strand.
  boost::asio::awaitable<Result<std::pair<v36TunnelRef, bool>>> startV36TCPAttempt(
      Context ctx, std::shared_ptr<NetConn> conn, boost::asio::any_io_executor strand,
      protocol::TargetAddr target, uint64_t era, v36ClockEpoch epoch, MonoTime deadline);
  // Verification inside an opening (v36_verify.cpp).
  boost::asio::awaitable<Status> verify(Context ctx);
  // Hard: also gives up every active stream and closes every association.
  void reset(bool hard);
  // A TCP promotion moved the client to a new pool generation; the idle tunnels to close.
  std::vector<v36TunnelRef> promotedLocked(uint64_t poolGeneration);
  // The client's statistics of idle tunnels.
  void addStats(ClientStats& s, MonoTime now);

  // Association retention. releaseAssociationOpen and retireUnusedAssociation take mu;
  // retireSupersededLocked runs with the UDP upstream lock held by the caller, who passes the
  // preferred UDP candidate and closes what it returns after releasing that lock.
  void releaseAssociationOpen(const v36AssociationRef& a);
  void retireUnusedAssociation(const v36AssociationRef& a);
  std::vector<v36AssociationRef> retireSupersededLocked(int preferredUDPCandidate);
  static void closeAssociations(const std::vector<v36AssociationRef>& list);

  void shareClock(std::shared_ptr<v36Clock> c) {
    clock = std::move(c);
    ownsClock = false;
  }

  clientImpl& client;
  std::unique_ptr<udpmtu::InterfaceMTU> mtu;
  std::shared_ptr<v36Clock> clock;  // none when probes cannot be dialled
  bool ownsClock = false;

  std::mutex mu;  // guards the fields below
  uint64_t generation = 0;
  uint64_t tcpPoolGeneration = 0;
  uint64_t networkGeneration = 0;
  std::vector<v36TunnelRef> idle;  // oldest first
  std::unordered_map<v36StreamSession*, std::weak_ptr<v36StreamSession>> active;
  // The UDP association side (built by the association code).
  v36AssociationRef association;
  std::shared_ptr<v36AssociationOpening> associationOpening;
  CancelFunc echoOpeningCancel;
  std::unordered_set<v36AssociationRef> associations;

 private:
  struct Attempt {
    v36TunnelRef tunnel;
    bool carriesOpen = false;
    Error err;
  };
  struct Dialed {
    v36TunnelRef tunnel;
    bool carriesOpen = false;
    std::optional<uint64_t> era;  // none: the tunnel may not be reused
  };
  boost::asio::awaitable<Result<Dialed>> dialTunnel(Context ctx, protocol::TargetAddr target,
                                                    uint64_t era, uint64_t network,
                                                    v36ClockEpoch epoch);
  boost::asio::awaitable<Attempt> attemptOnStrand(Context ctx, std::string host,
                                                  protocol::TargetAddr target, uint64_t era,
                                                  v36ClockEpoch epoch, MonoTime deadline,
                                                  boost::asio::any_io_executor strand);
  boost::asio::awaitable<Status> sendOpen(Context ctx, v36TunnelRef t, uint64_t generation,
                                          protocol::TargetAddr target);
  std::optional<uint64_t> promotionGeneration(int index, uint64_t poolGeneration, uint64_t network);
  // The stream pool generation, the preferred TCP candidate and the TCP revision, read together.
  struct TCPSnapshot {
    uint64_t poolGeneration = 0;
    int preferred = 0;
    uint64_t revision = 0;
  };
  TCPSnapshot tcpSnapshot();
  boost::asio::awaitable<std::pair<Error, v36ClockHint>> verifyCandidate(
      Context ctx, std::string host, v36ClockEpoch epoch, MonoTime deadline, bool interrupt,
      boost::asio::any_io_executor strand);
  // Drops an association from the set and marks it closed; whether this call closed it.
  bool takeForCloseLocked(const v36AssociationRef& a);

  friend class clientImpl;
};

// One proxied TCP stream on one tunnel.
class v36StreamSession final : public stream::Session,
                               public stream::ReuseReporter,
                               public streamOwner,
                               public std::enable_shared_from_this<v36StreamSession> {
 public:
  v36StreamSession(std::shared_ptr<clientImpl> client, v36TunnelRef tunnel, Lease lease,
                   uint64_t generation, bool reused)
      : client_(std::move(client)),
        tunnel_(std::move(tunnel)),
        lease_(std::move(lease)),
        generation_(generation),
        reused_(reused) {}
  ~v36StreamSession() override;

  boost::asio::awaitable<Status> Run(Context ctx, std::shared_ptr<stream::Conn> local) override;
  Status Close() override;
  stream::BindAddress BindAddr() const override { return {"0.0.0.0", 0}; }
  bool Reused() const override { return reused_; }
  void closeOwnedStream() override;

  void set_active_id(uint64_t id) { activeID_ = id; }
  const Lease& lease() const { return lease_; }
  const v36TunnelRef& tunnel() const { return tunnel_; }

 private:
  // Starts the inactivity watch; it ends the stream and calls onExpiry once data has not moved
  // for the configured time.
  std::shared_ptr<InactivityWatch> watch(std::function<void()> onExpiry);
  boost::asio::awaitable<Error> upload(Context ctx, std::shared_ptr<stream::Conn> local,
                                       std::shared_ptr<InactivityWatch> watch);
  boost::asio::awaitable<Error> download(Context ctx, std::shared_ptr<stream::Conn> local,
                                         std::shared_ptr<InactivityWatch> watch);
  boost::asio::awaitable<Status> sendData(Context ctx, std::span<const uint8_t> data);
  boost::asio::awaitable<Status> sendFIN(Context ctx);
  boost::asio::awaitable<Error> onFIN(Context ctx, std::span<const uint8_t> payload,
                                      stream::Conn& local);
  // Hands the tunnel to the idle list; false when it may not be kept.
  boost::asio::awaitable<bool> releaseToIdle();
  void done();

  std::shared_ptr<clientImpl> client_;
  v36TunnelRef tunnel_;
  Lease lease_;
  uint64_t generation_ = 0;
  uint64_t activeID_ = 0;
  bool reused_ = false;
  std::atomic<bool> finished_{false};
};

}  // namespace velto::veltosocks
