// The upstream pool of the VPN runtime: every tunnel stream, datagram session and echo session
// leaves through the pool's current entry, a pair of tunnel clients for one node (the client for
// the tunnel's own traffic, the companion for the local proxy beside the runtime). The owner can
// install a new entry while the runtime runs; the replaced one retires at once (its clients close
// and its sessions fail) or gracefully (its clients stay open until its last session ends).
//
//   auto pool = newVeltoVPNUpstream(ex, client, companion);
//   ... opens wait until the first verification succeeds ...
//   if (co_await pool->Current()->verify(ctx)) pool->markReady();
//   auto entry = pool->newEntry(client2, companion2);
//   auto closer = pool->install(entry, /*graceful=*/true);
//   co_await closer();            // closes the entries the install retired at once
//   ...
//   co_await pool->Close();       // the owner's closer; then
//   co_await pool->Join();        // waits for the pool's own tasks
//
// Every session opened through the pool holds a lease on the entry it was opened on; the entry
// finishes (leaves the pool, its byte and failover counters folded into the pool's totals) only
// when its clients are closed and no lease is left, so the totals never go back across a switch.
// The pool's one error of its own is ErrClosedConnection ("use of closed network connection"): no
// current entry, a pinned entry that is no longer current, a session whose lease was stopped, an
// echo session whose entry is no longer current. Callers take it as a request to reopen. Client
// errors are returned unchanged.
//
// Ownership and threads: the pool is shared; its owner calls Close and then Join before the last
// reference goes. Sessions keep the pool alive until they are closed. Every method may be called
// from any thread. The pool's mutex guards its fields and each entry's refs, closing and closed;
// a lease's own mutex is never held while the pool's is taken, and clients are opened and closed
// outside the pool's mutex (only their counters are read under it). The pool's tasks (one watcher
// per entry, and the closing of an entry whose last session ended) run on the executor given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "datagram/datagram.h"
#include "echo/echo.h"
#include "engine/veltosocks/veltosocks.h"
#include "engine/veltovpn/veltovpn.h"
#include "stream/failover_stats.h"
#include "stream/stream.h"
#include "stream/upstream_revision.h"
#include "traffic/traffic.h"

namespace velto::veltovpn {

class veltoVPNUpstream;

// Closes the entries an install retired at once; the installer runs it after its own work.
using UpstreamCloser = std::function<boost::asio::awaitable<Status>()>;

// One pair of clients for one node. Made by the pool (newEntry), installed with install.
class veltoVPNUpstreamEntry final : public datagram::CandidateDialer,
                                    public datagram::TunnelUDPSelector,
                                    public std::enable_shared_from_this<veltoVPNUpstreamEntry> {
 public:
  ~veltoVPNUpstreamEntry() override;

  // Proves both clients (VerifyV36 on each at once); a failure cancels the other verification.
  // The result joins both errors.
  boost::asio::awaitable<Status> verify(Context ctx);
  // Closes the client, then the companion, once; every call returns the same joined error.
  boost::asio::awaitable<Status> close();
  // Gives back one reference taken by acquire.
  void release();

  // A session on one candidate of this entry's client; ErrClosedConnection once the entry is no
  // longer current (nothing is opened then).
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagramForCandidate(
      Context ctx, int index) override;
  std::pair<int, uint64_t> UDPUpstream() const override;
  bool ConfirmUDPUpstream(int candidate, uint64_t revision) override;

  const std::shared_ptr<veltosocks::Client>& client() const { return client_; }
  const std::shared_ptr<veltosocks::Client>& companion() const { return companion_; }

 private:
  friend class veltoVPNUpstream;
  struct closeState;
  veltoVPNUpstreamEntry(veltoVPNUpstream* owner, std::shared_ptr<veltosocks::Client> client,
                        std::shared_ptr<veltosocks::Client> companion);

  veltoVPNUpstream* owner_;
  std::shared_ptr<veltosocks::Client> client_;
  std::shared_ptr<veltosocks::Client> companion_;
  Context done_;  // ends when the entry starts to retire
  CancelFunc closeDone_;
  // Under the pool's mutex.
  int64_t refs_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::unique_ptr<closeState> close_;
};

class veltoVPNUpstream final : public StreamDialer,
                               public datagram::Dialer,
                               public echo::Dialer,
                               public SessionResetter,
                               public IdleSessionCloser,
                               public UDPProbeStopper,
                               public ClientStatsReporter,
                               public stream::UpstreamRevisionReporter,
                               public std::enable_shared_from_this<veltoVPNUpstream> {
 public:
  ~veltoVPNUpstream() override;

  // An entry over two clients of one node, not yet installed. Both clients are required.
  std::shared_ptr<veltoVPNUpstreamEntry> newEntry(std::shared_ptr<veltosocks::Client> client,
                                                  std::shared_ptr<veltosocks::Client> companion);
  // Makes entry the current one. The entries it replaced that are not busy (any, when not
  // graceful; those without sessions, when graceful) start to retire; the closer closes them.
  UpstreamCloser install(std::shared_ptr<veltoVPNUpstreamEntry> entry, bool graceful);
  // Releases every open that waits for readiness; acts once.
  void markReady();
  // The current entry with one more reference (release it); ErrClosedConnection without one, or
  // when pin is given and is not the current one.
  Result<std::shared_ptr<veltoVPNUpstreamEntry>> acquire(
      const std::shared_ptr<veltoVPNUpstreamEntry>& pin);
  // acquire, once the pool is ready; the context's error when it ends first.
  boost::asio::awaitable<Result<std::shared_ptr<veltoVPNUpstreamEntry>>> acquireReady(
      Context ctx, std::shared_ptr<veltoVPNUpstreamEntry> pin);
  // The current entry (no reference taken); absent after Close.
  std::shared_ptr<veltoVPNUpstreamEntry> Current() const;
  // Whether e is the current entry and does not retire (the echo sessions' test).
  bool isCurrentOpen(const veltoVPNUpstreamEntry& e) const;
  // Whether e retires (its sessions are no longer worth using).
  bool entryClosing(const veltoVPNUpstreamEntry& e) const;

  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override;
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override;
  boost::asio::awaitable<Result<std::shared_ptr<echo::Session>>> OpenEcho(
      Context ctx, echo::IPAddr target) override;

  // No current entry afterwards: opens fail with ErrClosedConnection. Closes every entry's
  // clients; the result joins their errors.
  boost::asio::awaitable<Status> Close();
  // Waits for the pool's own tasks; after Close.
  boost::asio::awaitable<void> Join();

  void ResetSessions() override;
  void CloseIdleSessions() override;
  void StopUDPProbes() override;

  // All zero after Close. Counters include the retired entries' clients.
  veltosocks::ClientStats Stats() const override;
  // Never goes back: finished entries' bytes stay in.
  traffic::Totals TrafficTotals() const;
  stream::FailoverStats TCPFailoverStats() const;
  // Grows with every install that replaces an entry and every TCP failover of any client.
  uint64_t UpstreamRevision() const override;
  // One signal (capacity 1) for a switch or a new preferred TCP candidate of the current client.
  std::shared_ptr<veltosocks::ChangeQueue> TCPPreferredChanges() const { return changes_; }

 private:
  friend class veltoVPNUpstreamEntry;
  friend class veltoVPNCompanionDialer;
  friend std::shared_ptr<veltoVPNUpstream> newVeltoVPNUpstream(
      boost::asio::any_io_executor ex, std::shared_ptr<veltosocks::Client> client,
      std::shared_ptr<veltosocks::Client> companion);
  using entryPtr = std::shared_ptr<veltoVPNUpstreamEntry>;
  explicit veltoVPNUpstream(boost::asio::any_io_executor ex);

  void releaseEntry(veltoVPNUpstreamEntry& e);
  void finishRetirementLocked(veltoVPNUpstreamEntry& e);
  bool isCurrent(const veltoVPNUpstreamEntry& e) const;
  boost::asio::awaitable<void> watch(entryPtr e, Context ctx);
  template <typename Op>
  void forward(Op op);
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> wrapDatagram(
      entryPtr e, Result<std::shared_ptr<datagram::Session>> opened);
  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> openStreamOn(
      Context ctx, protocol::TargetAddr target, bool companion);

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  entryPtr current_;
  std::set<entryPtr> entries_;
  std::shared_ptr<veltosocks::ChangeQueue> changes_;
  Context ready_;
  CancelFunc markReady_;
  traffic::Totals totals_;
  veltosocks::ClientStats retiredStats_;
  uint64_t retiredCompanionTCP_ = 0;
  uint64_t retiredCompanionUDP_ = 0;
  uint64_t rotations_ = 0;
  WorkerGroup wg_;
};

// Makes the pool with its first entry installed; the pool is not ready.
std::shared_ptr<veltoVPNUpstream> newVeltoVPNUpstream(
    boost::asio::any_io_executor ex, std::shared_ptr<veltosocks::Client> client,
    std::shared_ptr<veltosocks::Client> companion);

// The pool as the local proxy beside the runtime dials it: through the current entry's
// companion, so its traffic follows every switch.
class veltoVPNCompanionDialer final : public StreamDialer,
                                      public datagram::Dialer,
                                      public stream::FailoverStatsReporter {
 public:
  explicit veltoVPNCompanionDialer(std::shared_ptr<veltoVPNUpstream> upstream)
      : upstream_(std::move(upstream)) {}

  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override;
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override;
  stream::FailoverStats TCPFailoverStats() const override;
  stream::FailoverStats UDPFailoverStats() const override;

 private:
  std::shared_ptr<veltoVPNUpstream> upstream_;
};

// The counter fold of the pool's statistics: adds every counter of from into into.
void mergeDiagnosticCounters(veltosocks::ClientStats& into, const veltosocks::ClientStats& from);
// The live fold: streams, idle and keepalive counts, the oldest age, stages and age buckets.
void mergeLiveUpstreamStats(veltosocks::ClientStats& into, const veltosocks::ClientStats& from);

}  // namespace velto::veltovpn
