// The legacy (ss_version 35) UDP session, which seals each datagram with the legacy UDP packet
// codec on a socket of its own to one candidate, and the session of a per-candidate child client.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "cipher/udp_codec.h"
#include "datagram/datagram.h"
#include "engine/veltosocks/udp_conn.h"
#include "engine/veltosocks/udp_upstream.h"
#include "engine/veltosocks/veltosocks.h"
#include "traffic/traffic.h"

namespace velto::veltosocks {

class udpSession;

// The client as its legacy UDP sessions see it: the clock, the traffic counters, and the UDP
// upstream state the sessions report their picks' fates to. A session holds it for its whole
// life, which keeps the client alive; every call is safe from any task.
class udpSessionParent {
 public:
  virtual ~udpSessionParent() = default;

  virtual Clock& clock() const = 0;
  virtual traffic::Counter& traffic() const = 0;
  // The client runs UDP probes over UDP (a probe that is not limited to TCP switches).
  virtual bool probesOverUDP() const = 0;
  virtual bool retired(const udpUpstreamPick& p) const = 0;
  virtual void received(const udpUpstreamPick& p) const = 0;
  virtual void replied(const udpUpstreamPick& p) const = 0;
  virtual void socketFailed(const udpUpstreamPick& p, const Error& err) const = 0;
  virtual void closedWithoutReply(const udpUpstreamPick& p) const = 0;
  // Arms the silence watch of a session's first send.
  virtual void watchSilence(const udpUpstreamPick& p,
                            const std::shared_ptr<udpSilenceWatch>& w) const = 0;
  // The session closed: the client's Close no longer needs to close it.
  virtual void forget(const udpSession* s) const = 0;
};

// What a candidate session needs of the client that made its child client. It does not keep that
// client alive.
class candidateSessionParent {
 public:
  virtual ~candidateSessionParent() = default;
  // Forgets the child and closes it in the background; when the parent is gone or closing
  // already, the child goes with its last reference.
  virtual void releaseChild(std::shared_ptr<Client> child) const = 0;
};

// Send and Recv may run on different tasks; Close from any task. The session keeps its client
// alive through its parent; the client keeps a weak reference so that its Close can close the
// session.
class udpSession final : public datagram::Session,
                         public datagram::RecvExecutorProvider,
                         public std::enable_shared_from_this<udpSession> {
 public:
  udpSession(std::shared_ptr<const udpSessionParent> parent, udpUpstreamPick pick,
             std::shared_ptr<UDPConn> conn, cipher::UDPPacketCodec codec, Duration timeout);
  ~udpSession() override;

  boost::asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                                      std::span<const uint8_t> payload) override;
  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override;
  Status Close() override;
  // datagram::RecvExecutorProvider: the strand of the session's own socket.
  std::optional<boost::asio::any_io_executor> RecvExecutor() const override {
    return conn_->Executor();
  }

  const udpUpstreamPick& pick() const { return pick_; }

 private:
  Error socketError(std::string op, Error err);

  std::shared_ptr<const udpSessionParent> parent_;
  udpUpstreamPick pick_;
  std::shared_ptr<UDPConn> conn_;
  cipher::UDPPacketCodec codec_;
  Duration timeout_;
  std::atomic<bool> sent_{false};
  std::shared_ptr<udpSilenceWatch> watch_;  // the replied and closed flags live here
};

// The session that OpenDatagramForCandidate returns: the child client's session, and the child,
// which goes with the session's first Close.
class candidateDatagramSession final : public datagram::Session {
 public:
  candidateDatagramSession(std::shared_ptr<datagram::Session> session,
                           std::shared_ptr<Client> child,
                           std::shared_ptr<const candidateSessionParent> parent)
      : session_(std::move(session)), child_(std::move(child)), parent_(std::move(parent)) {}
  ~candidateDatagramSession() override { (void)Close(); }

  boost::asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                                      std::span<const uint8_t> payload) override {
    co_return co_await session_->Send(std::move(ctx), std::move(target), payload);
  }
  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override {
    co_return co_await session_->Recv(std::move(ctx));
  }
  // Closes the session and the child once; every call returns the session's close error.
  Status Close() override;

 private:
  std::shared_ptr<datagram::Session> session_;
  std::shared_ptr<Client> child_;
  std::shared_ptr<const candidateSessionParent> parent_;
  std::once_flag once_;
  Error err_;
};

}  // namespace velto::veltosocks
