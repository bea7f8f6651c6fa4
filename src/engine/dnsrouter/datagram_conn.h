// The tunnel DNS datagram connection: an authenticated datagram session pinned to one server
// candidate, shaped as a datagram socket to one endpoint, so that a native transport owns it like
// any socket. It lives on after the query that opened it, until its transport closes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "datagram/datagram.h"
#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/router.h"
#include "protocol/protocol.h"

namespace velto::dnsrouter {

class dnsDatagramConn final : public PacketConn,
                              public ContextPacketWriter,
                              public datagram::RecvExecutorProvider {
 public:
  dnsDatagramConn(std::shared_ptr<datagram::Session> session, Endpoint endpoint,
                  protocol::TargetAddr target);
  ~dnsDatagramConn() override;

  // Datagrams from another target are dropped and receive time-outs waited through; a payload
  // larger than buf fails with "short buffer".
  boost::asio::awaitable<Result<std::pair<size_t, SocketAddr>>> ReadFrom(
      std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                                 SocketAddr to) override;
  boost::asio::awaitable<Result<size_t>> WriteToContext(Context ctx, std::span<const uint8_t> bytes,
                                                        SocketAddr to) override;
  // The first call closes the session; every call returns the session's close error.
  Status Close() override;
  // Always 0.0.0.0:0.
  SocketAddr LocalAddr() const override;
  std::string ConnType() const override { return "dns-datagram"; }
  // The session's own receive executor, when it has one.
  std::optional<boost::asio::any_io_executor> RecvExecutor() const override;

 private:
  const std::shared_ptr<datagram::Session> session_;
  const Endpoint endpoint_;
  const protocol::TargetAddr target_;
  Context ctx_;
  CancelFunc cancel_;
  std::once_flag once_;
  Error err_;
};

inline const Error ErrShortBuffer = Error::Sentinel("short buffer");

// Opens a session on the candidate; a failure is a dnsDatagramError with its cause, and a caller
// whose context ended meanwhile gets that context's cause (the new session closed).
boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> openDNSDatagramConn(
    Context ctx, std::shared_ptr<CandidateDialer> dialer, int candidate, Endpoint endpoint,
    protocol::TargetAddr target);

}  // namespace velto::dnsrouter
