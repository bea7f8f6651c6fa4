// A TCP socket as a stream connection, with its readiness face: the accepted connections of the
// local proxy and the connections the user-space stack hands its transport handler share it.
//
// Threads: reads and writes may run on different tasks at once; Close and CloseWrite may come from
// any thread and end pending operations, which then fail with ErrClosedConnection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "stream/stream.h"

namespace velto::stream {

struct SpliceResult;

class TCPConn : public Conn, public ReadinessConn, public std::enable_shared_from_this<TCPConn> {
 public:
  explicit TCPConn(boost::asio::ip::tcp::socket sock);
  ~TCPConn() override;

  boost::asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(Context ctx, std::span<const uint8_t> data) override;
  boost::asio::awaitable<Result<size_t>> WriteGathered(
      Context ctx, std::span<const std::span<const uint8_t>> parts) override;
  Status CloseWrite() override;
  Status Close() override;
  // Closes with a reset (SO_LINGER 0): the peer sees ECONNRESET, not the end of the stream. The
  // reset leaves when the last reference to the connection goes.
  virtual Status Abort();
  ReadinessConn* Readiness() override { return this; }
  boost::asio::awaitable<Status> WaitReadable(Context ctx) override;
  Result<size_t> ReadNow(std::span<uint8_t> buf) override;
  // Ends when a write would take bytes (or fail); Write's errors otherwise.
  boost::asio::awaitable<Status> WaitWritable(Context ctx);
  // Chooses the socket's congestion control by its kernel name (TCP_CONGESTION): the kernel's
  // error when it has no such algorithm or does not let this process choose it.
  Status SetCongestionControl(std::string_view name);

  // Addresses as they were when the connection was accepted or dialled.
  const std::optional<boost::asio::ip::tcp::endpoint>& LocalEndpoint() const { return local_; }
  const std::optional<boost::asio::ip::tcp::endpoint>& RemoteEndpoint() const { return remote_; }
  boost::asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  friend boost::asio::awaitable<SpliceResult> SpliceCopy(Context ctx, TCPConn& from, TCPConn& to);
  Error MapError(Error err) const;
  boost::asio::awaitable<Status> waitReady(Context ctx, boost::asio::socket_base::wait_type what);

  boost::asio::ip::tcp::socket sock_;
  int fd_;
  std::atomic<bool> closed_{false};
  std::optional<boost::asio::ip::tcp::endpoint> local_, remote_;
};

}  // namespace velto::stream
