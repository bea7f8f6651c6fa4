// Connected UDP sockets of the tunnel client: the datagram face of an upstream connection, with
// read and write deadlines on an injectable clock, and the system's UDP dialer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/veltosocks/net.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::veltosocks {

// A UDP socket connected to one peer. Read and Write move one datagram each. One reader and one
// writer may run at once, on any tasks; Close and the deadline setters may come from any thread.
// A deadline that passes fails the pending and every later operation of its direction with a
// timeout (socketerr::ErrIODeadline inside a NetOpError) until it is moved or cleared; moving it
// wakes a pending operation, which then waits for the new one. After Close every operation fails
// with ErrClosedConnection.
class UDPConn : public NetConn {
 public:
  struct Message {
    size_t size = 0;         // bytes placed in the buffer
    bool truncated = false;  // the datagram was larger than the buffer
  };
  virtual boost::asio::awaitable<Result<Message>> ReadMsg(Context ctx, std::span<uint8_t> buf) = 0;

  // Deadlines on `clock`'s monotonic timeline.
  virtual void SetReadDeadline(Clock& clock, MonoTime at) = 0;
  virtual void SetWriteDeadline(Clock& clock, MonoTime at) = 0;
  virtual void ClearDeadlines() = 0;

  // The executor the socket's operations run on, when it has one: an operation awaited from a
  // coroutine of that executor runs without a hand-off to another thread.
  virtual std::optional<boost::asio::any_io_executor> Executor() const { return std::nullopt; }

  // Address literals of the two ends ("" when unknown).
  virtual std::string LocalIP() const = 0;
  virtual std::string RemoteIP() const = 0;

  Status CloseWrite() override {
    return Fail(Error::New("udp sockets have no write side to close"));
  }
};

// Sets the deadline of one direction to now + timeout on clock, or to the context's deadline when
// that comes first.
void setUDPDeadlineFromContext(UDPConn& conn, const Context& ctx, Clock& clock, Duration timeout,
                               bool write);

// The system's UDP dialer: resolves the host, makes the socket, runs control on it before it
// connects (its error aborts the dial) and connects it. The socket's operations run on a strand
// of ex. Errors are NetOpErrors of "dial".
boost::asio::awaitable<Result<std::shared_ptr<NetConn>>> DialUDP(
    Context ctx, boost::asio::any_io_executor ex, std::string address,
    const socketopt::SocketControlFunc& control);

}  // namespace velto::veltosocks
