// The runtime object behind SOCKS5Runtime, shared by its session files.
//
// Tasks: the shutdown watcher, the accept loop, the UDP relay loop and one handler per accepted
// connection run in wg_ and Close waits for all of them. mu_ guards closed_ and conns_, assoc_mu_
// guards associations_; the two are never held together.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <set>
#include <vector>

#include "base/asio_context.h"
#include "base/worker_group.h"
#include "datagram/datagram.h"
#include "proxy/conn.h"
#include "proxy/proxy.h"
#include "proxy/stream_open.h"

namespace velto::proxy {

class udpAssociation;

class RuntimeImpl final : public SOCKS5Runtime, public std::enable_shared_from_this<RuntimeImpl> {
 public:
  RuntimeImpl(boost::asio::any_io_executor ex, SOCKS5Config cfg, LogFunc logf, Clock& clock,
              Options opts, std::shared_ptr<loopbackBypassDialer> dialer,
              std::shared_ptr<datagram::Dialer> udp_dialer, Context ctx, CancelFunc cancel,
              boost::asio::ip::tcp::acceptor listener,
              std::optional<boost::asio::ip::udp::socket> udp);
  ~RuntimeImpl() override;

  std::vector<engine::Listener> Listeners() const override;
  Status Close() override;
  boost::asio::awaitable<Status> CloseAsync() override;
  engine::ProxyRuntimeDiagnostics RuntimeDiagnostics() override;

  void StartTasks();
  void log(std::string_view level, std::string_view message) const;

  // Session pieces.
  boost::asio::awaitable<Error> handleConn(std::shared_ptr<stream::TCPConn> conn);
  // hctx bounds the handshake (see HandshakeContext), ctx the rest of the session.
  boost::asio::awaitable<Error> handleSOCKS5Conn(Context ctx, Context hctx,
                                                 std::shared_ptr<stream::TCPConn> conn,
                                                 std::shared_ptr<BufferedReader> reader);
  boost::asio::awaitable<Error> handleHTTPConn(Context ctx, Context hctx,
                                               std::shared_ptr<stream::TCPConn> conn,
                                               std::shared_ptr<BufferedReader> reader);
  boost::asio::awaitable<Error> handleUDPAssociate(Context ctx,
                                                   std::shared_ptr<stream::TCPConn> conn,
                                                   std::shared_ptr<BufferedReader> reader,
                                                   protocol::TargetAddr requested);
  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> openProxyStream(
      Context ctx, const stream::TCPConn& conn, protocol::TargetAddr target, std::string label);
  boost::asio::awaitable<Status> runStreamSession(Context ctx,
                                                  std::shared_ptr<stream::Session> session,
                                                  std::shared_ptr<stream::Conn> conn);
  // The handshake's context: the runtime's, ended after the handshake time-out.
  std::pair<Context, CancelFunc> HandshakeContext() const;

  // UDP relay.
  boost::asio::awaitable<void> serveUDP();
  void addAssociation(std::shared_ptr<udpAssociation> a);
  void removeAssociation(const std::shared_ptr<udpAssociation>& a);
  void closeAssociations();
  std::shared_ptr<udpAssociation> findAssociation(const boost::asio::ip::udp::endpoint& src);
  boost::asio::ip::udp::socket* udpConn() { return udp_ ? &*udp_ : nullptr; }
  std::optional<boost::asio::ip::udp::endpoint> udpBound() const { return udp_bound_; }
  datagram::Dialer* udpDialer() const { return udp_dialer_.get(); }
  // Sends one reply datagram on the relay socket to a client; from any executor.
  boost::asio::awaitable<Result<size_t>> sendUDPReply(std::span<const uint8_t> pkt,
                                                      const boost::asio::ip::udp::endpoint& client);
  const Context& context() const { return ctx_; }
  boost::asio::any_io_executor executor() const { return ex_; }
  Clock& clock() const { return clock_; }

  // Runs a task counted among the runtime's, on the listener's strand.
  template <typename Fn>
  bool SpawnTask(Fn fn) {
    return wg_.Spawn(listener_.get_executor(), std::move(fn));
  }
  // The same on another executor.
  template <typename Fn>
  bool SpawnTaskOn(boost::asio::any_io_executor ex, Fn fn) {
    return wg_.Spawn(std::move(ex), std::move(fn));
  }

  InterfaceAddrsFunc interface_addrs = SystemInterfaceAddrs;

 private:
  boost::asio::awaitable<void> shutdownWatcher();
  boost::asio::awaitable<void> acceptLoop();
  bool track(const std::shared_ptr<stream::TCPConn>& c);
  void untrack(const std::shared_ptr<stream::TCPConn>& c);
  void logSessionEnded(const Error& err) const;
  // After every task has ended.
  void CloseSockets();

  boost::asio::any_io_executor ex_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  SOCKS5Config cfg_;
  LogFunc logf_;
  Clock& clock_;
  Options opts_;
  std::shared_ptr<loopbackBypassDialer> dialer_;
  std::shared_ptr<datagram::Dialer> udp_dialer_;
  Context ctx_;
  CancelFunc cancel_;
  boost::asio::ip::tcp::acceptor listener_;
  std::optional<boost::asio::ip::tcp::endpoint> listener_addr_;
  std::optional<boost::asio::ip::udp::socket> udp_;
  std::optional<boost::asio::ip::udp::endpoint> udp_bound_;
  WorkerGroup wg_;
  std::mutex sockets_mu_;  // two Close calls may reach CloseSockets at once

  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<stream::TCPConn>> conns_;
  mutable std::mutex assoc_mu_;
  std::set<std::shared_ptr<udpAssociation>> associations_;
  // The relay loop's own: its receives' cancellation state and findAssociation's snapshot.
  OperationBinder udp_recv_binder_;
  std::vector<std::shared_ptr<udpAssociation>> udp_snapshot_;
};

// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace velto::proxy
