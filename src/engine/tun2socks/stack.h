// The user-space stack on the kernel path: every TCP flow an application sends into the TUN is
// rewritten (addresses, ports, checksums) toward a listener of the stack on the TUN side, so that
// the kernel's own TCP terminates it; the listener's replies come back through the TUN and are
// rewritten to what the application addressed. UDP is read and answered here.
//
//   auto stack = NewStack(handler, endpoint.get(), {.executor = ex, .clock = &clock,
//                                                   .interface_name = "Velto"});
//   ...
//   (*stack)->Close(); (*stack)->Wait();
//
// The forwarder contract, which the VPN runtime is written against:
// - Dial first: a SYN of no known flow is held, not answered, and handed to HandleTCP at once as
//   a TCPRequest. The handler decides and either Accepts it (the SYN goes through to the
//   listener, and Accept returns the connection once the listener has it) or Refuses it (the
//   application gets RST|ACK: "connection refused"). A request dropped unanswered is refused; one
//   held past StackOptions::pending_timeout is refused and counted. Held and let-through but not
//   yet accepted requests together are capped (pending_cap); SYNs beyond it are not answered.
// - TCPConn is the kernel socket of the flow with its FlowID; its local address is what the
//   application connected to, its remote address the application's. Its first Close lowers
//   tcpActive; the flow's NAT port is held for StackOptions::nat_hold after it.
// - UDPConn is one conversation (application source, destination): whole datagrams in (fragments
//   reassembled), datagrams out as IP fragments when larger than the MTU. After Close the next
//   datagram of the pair opens a new conversation.
// - HandleTCP and HandleUDP are called on the TUN reader's thread and must return at once (the
//   handler starts its own task).
//
// Threads: listeners, accepted sockets and conversations are objects on StackOptions::executor;
// packets are read, rewritten and written back on the endpoint's reader thread. Every method may
// be called from any thread. Close ends every flow and the listeners; Wait waits for the
// listeners' tasks and the reader.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "engine/interfaces/flow.h"
#include "engine/interfaces/records.h"
#include "engine/tun2socks/endpoint.h"
#include "stream/tcp_conn.h"

namespace velto::tun2socks {

inline const Error ErrStackClosed = Error::Sentinel("tun2socks stack closed");
inline const Error ErrRequestNotPending = Error::Sentinel("tcp request is no longer pending");

// A flow's kernel socket, as the handler relays it.
class TCPConn final : public stream::TCPConn {
 public:
  TCPConn(boost::asio::ip::tcp::socket sock, packet::FlowID flow, std::function<void()> on_close);
  ~TCPConn() override;
  const packet::FlowID& FlowID() const { return flow_; }
  // What the application connected to, and the application's own address.
  const packet::AddrPort& LocalAddr() const { return flow_.Destination; }
  const packet::AddrPort& RemoteAddr() const { return flow_.Source; }
  Status Close() override;
  Status Abort() override;

 private:
  packet::FlowID flow_;
  std::function<void()> on_close_;
  std::once_flag closed_once_;
};

// A held SYN. Accept or Refuse, one of them, at most once.
class TCPRequest {
 public:
  virtual ~TCPRequest() = default;
  virtual const packet::FlowID& FlowID() const = 0;
  // Lets the SYN through and waits until the listener has accepted the flow. Fails with ctx's
  // error, ErrRequestNotPending (timed out, refused, answered before) or ErrStackClosed.
  virtual boost::asio::awaitable<Result<std::shared_ptr<TCPConn>>> Accept(Context ctx) = 0;
  // Answers the SYN with RST|ACK and frees the slot.
  virtual void Refuse() = 0;
};

// One UDP conversation. One task reads at a time.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  virtual const packet::FlowID& FlowID() const = 0;
  // The next whole datagram the application sent; ErrClosedConnection once closed.
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> ReadFrom(Context ctx) = 0;
  // A datagram to the application from the conversation's destination.
  virtual boost::asio::awaitable<Status> WriteTo(Context ctx, std::span<const uint8_t> payload) = 0;
  virtual Status Close() = 0;
};

class TransportHandler {
 public:
  virtual ~TransportHandler() = default;
  virtual void HandleTCP(std::shared_ptr<TCPRequest> request) = 0;
  virtual void HandleUDP(std::shared_ptr<UDPConn> conn) = 0;
};

struct StackOptions {
  boost::asio::any_io_executor executor;  // required with a link endpoint
  Clock* clock = nullptr;                 // required
  // The TUN's interface, where the stack puts its reserved addresses; empty: the caller did.
  std::string interface_name;
  bool ipv6 = false;    // an IPv6 listener and fake sources as well
  bool offload = true;  // TUNSETOFFLOAD (checksum, TSO4, TSO6) on a device with a vnet header
  Duration pending_timeout = std::chrono::seconds(30);
  Duration nat_hold = std::chrono::seconds(120);
  Duration reassembly_timeout = std::chrono::seconds(30);
  size_t pending_cap = 2048;
  size_t udp_queue = 64;  // datagrams held per conversation
  LogFunc logf;           // DEBUG drop lines
};

// The stack's drops by reason.
struct StackDiagnostics {
  uint64_t ReservedDestination = 0, PendingCap = 0, StaleRequest = 0, BadChecksum = 0, Fragment = 0,
           FragmentExpired = 0, NATExhausted = 0, UnknownICMP = 0, ExtensionHeader = 0,
           Malformed = 0, UnmatchedAccept = 0, UDPQueueFull = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual void Close() = 0;
  virtual void Wait() = 0;
  // Forwarded to the link endpoint (which refuses datagrams larger than the MTU).
  virtual velto::Status InjectUDP(const packet::AddrPort& src, const packet::AddrPort& dst,
                                  std::span<const uint8_t> payload) = 0;
  virtual engine::Tun2SocksRuntimeDiagnostics RuntimeDiagnostics() = 0;
  virtual StackDiagnostics Diagnostics() = 0;
  // NAT entries, live and held (tests and benchmarks).
  virtual size_t NATEntries() = 0;
};

// Errors: "tun2socks transport handler is required", and those of setting the stack up on the
// link (offloads, reserved addresses, listeners).
Result<std::unique_ptr<Stack>> NewStack(std::shared_ptr<TransportHandler> handler,
                                        TunEndpoint* endpoint, StackOptions opts);

}  // namespace velto::tun2socks
