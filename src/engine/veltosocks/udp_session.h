// The legacy (ss_version 35) UDP session, which seals each datagram with the legacy UDP packet
// codec on a socket of its own to one candidate, and the session of a per-candidate child client.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "cipher/udp_codec.h"
#include "datagram/datagram.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/udp_conn.h"
#include "engine/veltosocks/udp_upstream.h"

namespace velto::veltosocks {

// Send and Recv may run on different tasks; Close from any task. The session keeps its client
// alive; the client keeps a weak reference so that its Close can close the session.
class udpSession final : public datagram::Session, public std::enable_shared_from_this<udpSession> {
 public:
  udpSession(std::shared_ptr<clientImpl> client, udpUpstreamPick pick,
             std::shared_ptr<UDPConn> conn, cipher::UDPPacketCodec codec, Duration timeout);
  ~udpSession() override;

  boost::asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                                      std::span<const uint8_t> payload) override;
  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override;
  Status Close() override;

  const udpUpstreamPick& pick() const { return pick_; }

 private:
  Error socketError(std::string op, Error err);

  std::shared_ptr<clientImpl> client_;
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
                           std::shared_ptr<clientImpl> child, std::weak_ptr<clientImpl> parent)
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
  std::shared_ptr<clientImpl> child_;
  // Weak: a probe of the parent drops these sessions on the parent's own workers, which must not
  // end up destroying the parent.
  std::weak_ptr<clientImpl> parent_;
  std::once_flag once_;
  Error err_;
};

}  // namespace velto::veltosocks
