// SOCKS5 UDP associations: each lives as long as its control connection, learns its client's UDP
// address once, and relays that client's datagrams through a datagram session of the tunnel,
// opened at the first outbound datagram and reopened after a failure.
//
// Threads: the relay loop runs on the relay socket's strand (of the runtime's datagram executor),
// which owns the socket's asynchronous operations; a session's receive task runs where the session
// receives (its socket's strand) or on the runtime's strand, and writes its answers straight to the
// relay socket. mu_ guards the learned client and the session, and is never held across a network
// operation or while the runtime's association lock is held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "datagram/datagram.h"
#include "protocol/protocol.h"

namespace velto::proxy {

class RuntimeImpl;

class udpAssociation : public std::enable_shared_from_this<udpAssociation> {
 public:
  udpAssociation(RuntimeImpl& rt, Context ctx, CancelFunc cancel, std::string peer_ip,
                 protocol::TargetAddr requested);

  bool matchesClient(const boost::asio::ip::udp::endpoint& src) const;
  bool canLearnClient(const boost::asio::ip::udp::endpoint& src) const;
  void bindClient(const boost::asio::ip::udp::endpoint& src);
  std::optional<boost::asio::ip::udp::endpoint> clientAddress() const;
  // payload stays valid until the send ends (the relay loop's own buffer).
  boost::asio::awaitable<Status> send(protocol::TargetAddr target,
                                      std::span<const uint8_t> payload);
  // Cancels the association and closes its session; the session's receive task ends on its own
  // (the runtime waits for it).
  void Close();

 private:
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> ensureSession();
  boost::asio::awaitable<void> recvLoop(std::shared_ptr<datagram::Session> s);
  void resetSession(const std::shared_ptr<datagram::Session>& s);

  RuntimeImpl& rt_;
  Context ctx_;
  CancelFunc cancel_;
  std::string peer_ip_;
  protocol::TargetAddr requested_;
  mutable std::mutex mu_;
  std::optional<boost::asio::ip::udp::endpoint> client_;
  std::shared_ptr<datagram::Session> session_;
};

}  // namespace velto::proxy
