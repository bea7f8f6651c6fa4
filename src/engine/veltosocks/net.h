// Upstream connections of the tunnel client: the connection interface its streams run over, the
// dialers that make them, and the plain TCP connection of the system dialer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netaddr/text.h"
#include "sockets/socketopt/socketopt.h"
#include "stream/stream.h"

namespace velto::veltosocks {

// A failed network operation: which operation ("dial", "read", "write", ...) on which network and
// address, around the cause. Found with errors::As; class tests see the cause through it.
struct NetOpError {
  std::string Op;
  std::string Net;
  std::string Addr;
  std::string Error() const;
};
velto::Error MakeNetOpError(std::string op, std::string net, std::string addr, velto::Error cause);

// A failed host name lookup: the name, the server asked ("" for the system's resolver) and the
// message. Its text is the message alone, as the dialers' lookup failures always read; the
// record is there for whoever must show the name and server apart from it (the network warnings
// redact both). Found with errors::As.
struct DNSError {
  std::string Name;
  std::string Server;
  std::string Message;
  std::string Error() const { return Message; }
};
// The lookup error of name on server with message, wrapping cause when there is one.
velto::Error MakeDNSError(std::string name, std::string server, std::string message,
                          velto::Error cause = {});

// An upstream connection. The client calls Read and Write from one strand per connection (the
// strand the client gives the dial), or, where WritesFromAnyStrand says so, Write from any
// strand while Read runs on that one (one write at a time, one read at a time); Close and
// CloseWrite may come from any thread and end pending operations, which then fail with
// ErrClosedConnection. The system dialer's TCP connections also have a readiness face
// (stream::ReadinessConn), which belongs to the reader like Read.
class NetConn : public stream::Conn {
 public:
  // Whether Write may run on another strand while Read runs on the connection's: its write side
  // is an object of its own.
  virtual bool WritesFromAnyStrand() const { return false; }
  // Reads whatever has already arrived without waiting: socketerr::ErrIODeadline when nothing
  // has, ErrEOF at the end of the stream.
  virtual velto::Result<size_t> TryRead(std::span<uint8_t> buf) = 0;
  // The socket, for plain TCP connections of the system dialer; -1 otherwise.
  virtual int NativeHandle() const { return -1; }
};

// Dials upstream connections for the client (bound to the physical interface by its owner).
// network is "tcp" or "udp", address host:port (IPv6 hosts in brackets). The dial must end when
// ctx ends; the connection belongs to the client from then on. ex is the strand on which the
// client will use the connection.
class NetworkDialer {
 public:
  virtual ~NetworkDialer() = default;
  virtual boost::asio::awaitable<velto::Result<std::shared_ptr<NetConn>>> DialContext(
      Context ctx, boost::asio::any_io_executor ex, std::string network, std::string address) = 0;
};

// The optional second face of a NetworkDialer (found with dynamic_cast): dials for the probe
// connections of the v36 server clock.
class ProbeNetworkDialer {
 public:
  virtual ~ProbeNetworkDialer() = default;
  virtual boost::asio::awaitable<velto::Result<std::shared_ptr<NetConn>>> DialProbe(
      Context ctx, boost::asio::any_io_executor ex, std::string network, std::string address) = 0;
};

// Reads until buf is full; an end of stream after some bytes is ErrUnexpectedEOF.
boost::asio::awaitable<Status> ReadFull(NetConn& conn, Context ctx, std::span<uint8_t> buf);

using netaddr::JoinHostPort;
// The host (brackets removed) and the port, which must be a number up to 65535.
velto::Result<std::pair<std::string, uint16_t>> SplitHostNumericPort(std::string_view address);

// The system's TCP dialer: resolves the host, makes the socket, runs control on it before it
// connects (its error aborts the dial) and connects under ctx. Errors are NetOpErrors of "dial".
boost::asio::awaitable<velto::Result<std::shared_ptr<NetConn>>> DialTCP(
    Context ctx, boost::asio::any_io_executor ex, std::string address,
    const socketopt::SocketControlFunc& control);

}  // namespace velto::veltosocks
