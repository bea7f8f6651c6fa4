// The stream session of a legacy stream: relays one TCP exchange between a local connection and
// the tunnel stream, completes the closing handshake, and hands the stream back to the idle pool
// when the exchange ended cleanly. Also the inactivity watch and the error helpers that the v36
// sessions share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/legacy_stream.h"
#include "stream/stream.h"

namespace velto::veltosocks {

inline const Error ErrStreamInactiveTimeout = Error::Sentinel("stream inactive timeout");

// The first error that matters: not end of stream, a closed connection, a cancelled context or
// an expired write lease. Empty when there is none.
Error firstRuntimeError(std::initializer_list<Error> errs);
// End of stream, the closed-connection error, or a reset-class system error.
bool isLocalStreamClosedError(const Error& err);
// none, unexpected_eof, eof, net_closed, context_canceled or other.
std::string streamSessionErrorKind(const Error& err);
// Closes the write side (CloseWrite) of the connection, or the whole connection when it has none.
Status closeConnWrite(stream::Conn& conn);

// Ends a relayed stream after a period in which no data moved. Touch is one atomic store; the
// timer re-arms only when it fires. A limit of 0 or less watches nothing.
class InactivityWatch : public std::enable_shared_from_this<InactivityWatch> {
 public:
  static std::shared_ptr<InactivityWatch> Start(Clock& clock, Duration limit,
                                                std::function<void()> on_expiry);
  void Touch();
  void Stop();
  bool TimedOut() const { return timed_out_.load(); }

 private:
  void Arm(Duration d);
  void Fire();

  Clock* clock_ = nullptr;
  Duration limit_{};
  std::function<void()> on_expiry_;
  std::atomic<int64_t> last_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> timed_out_{false};
  std::mutex mu_;
  TimerHandle timer_;
};

class StreamSession final : public stream::Session,
                            public stream::ReuseReporter,
                            public streamOwner,
                            public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(std::shared_ptr<Stream> stream, Lease lease, std::shared_ptr<clientImpl> client,
                bool reused)
      : stream_(std::move(stream)),
        lease_(std::move(lease)),
        client_(std::move(client)),
        reused_(reused) {}
  ~StreamSession() override;

  boost::asio::awaitable<Status> Run(Context ctx, std::shared_ptr<stream::Conn> local) override;
  Status Close() override;
  stream::BindAddress BindAddr() const override { return {"0.0.0.0", 0}; }
  bool Reused() const override { return reused_; }
  void closeOwnedStream() override;

  void set_active_id(uint64_t id) { active_id_ = id; }

 private:
  struct State;
  struct Flags {
    bool close_local_write = false;
    bool done = false;
  };
  boost::asio::awaitable<Error> copyLocalToRemote(Context ctx, std::shared_ptr<State> st,
                                                  std::shared_ptr<stream::Conn> local,
                                                  std::shared_ptr<InactivityWatch> watch);
  boost::asio::awaitable<Error> copyRemoteToLocal(Context ctx, std::shared_ptr<State> st,
                                                  std::shared_ptr<stream::Conn> local,
                                                  std::function<void()> local_write_close,
                                                  std::shared_ptr<InactivityWatch> watch);
  boost::asio::awaitable<Status> writeSessionData(Context ctx, State& st,
                                                  std::span<const uint8_t> data);
  boost::asio::awaitable<Status> sendLocalFIN(Context ctx, State& st);
  // done flag and error
  boost::asio::awaitable<std::pair<bool, Error>> processRemoteCiphertext(
      Context ctx, State& st, std::span<const uint8_t> bytes, stream::Conn& local,
      const std::function<void()>& local_write_close, std::vector<cipher::AEADFrame>& frames);
  boost::asio::awaitable<std::pair<Flags, Error>> handleControlFrame(Context ctx, State& st,
                                                                     uint8_t code);
  boost::asio::awaitable<bool> releaseToPool();
  // The watch that ends an inactive session: the stream's write side and the local connection
  // closed once the inactivity time-out passes (never without a client).
  std::shared_ptr<InactivityWatch> startInactivityWatch(std::function<void()> local_close);
  void finish();
  void markClosed();
  void setStage(std::string_view stage);
  void logf(std::string_view level, std::string_view message) const;

  std::shared_ptr<Stream> stream_;
  Lease lease_;
  std::shared_ptr<clientImpl> client_;
  uint64_t active_id_ = 0;
  bool reused_ = false;
  std::atomic<bool> done_{false};
  std::atomic<bool> closed_{false};
  std::mutex own_mu_;
  bool released_ = false;
  bool closing_ = false;
};

}  // namespace velto::veltosocks
