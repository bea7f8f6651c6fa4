// The runtime's own helpers, shared by its files and its tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/flow.h"
#include "engine/split/classifier.h"
#include "engine/tun2socks/stack.h"
#include "protocol/protocol.h"
#include "stream/stream.h"

namespace velto::veltovpn {

// Operations of the network error counters, in table order.
enum NetworkOperation : int {
  kOpDNSQuery = 0,
  kOpDNSTCPQuery,
  kOpDNSReply,
  kOpUDPFlow,
  kOpUDPSend,
  kOpUDPRecv,
  kOpUDPInject,
  kOpUDPReply,
};
inline constexpr std::string_view kNetworkOperationWords[8] = {
    "dns_query", "dns_tcp_query", "dns_reply",  "udp_flow",
    "udp_send",  "udp_recv",      "udp_inject", "udp_reply"};
enum NetworkReason : int {
  kReasonTimeout = 0,
  kReasonReset,
  kReasonClosed,
  kReasonRefused,
  kReasonUnreachable,
  kReasonPermission,
  kReasonOther,
};
inline constexpr std::string_view kNetworkReasonWords[7] = {
    "timeout", "reset", "closed", "refused", "unreachable", "permission", "other"};

// Marks an error as reported: counted and logged once however far it travels up.
struct runtimeReportedNetworkError {
  velto::Error cause;
  std::string Error() const { return cause.Message(); }
};
bool isReportedNetworkError(const Error& err);

std::string_view runtimeNetworkLogLevel(const Error& err);
int runtimeNetworkErrorReason(const Error& err);
std::string_view runtimeErrorKind(const Error& err);
bool isTimeoutError(const Error& err);

// Targets.
Result<protocol::TargetAddr> targetAddrFromAddrPort(const packet::AddrPort& ap);
Result<packet::AddrPort> addrPortFromTargetAddr(const protocol::TargetAddr& t);
// (network, "host:port")
Result<std::pair<std::string, std::string>> directTCPDialTarget(const packet::AddrPort& target);
bool isDNSFailClosedDestination(const packet::AddrPort& dst);
// "unmapped_fake_ip", "resolution_required" or "policy".
std::string_view fakeIPBlockReason(std::string_view rule);

// The relay's view of its errors.
Error normalizeTCPRelayError(Error err);
Error firstTCPRelayError(const std::vector<Error>& errs);
// Half-closes the writing side (every stream::Conn offers one).
void closeConnWrite(stream::Conn& conn);

// Sniffing.
bool classifierHasDomainRules(const split::Classifier* c);
std::string sniffDomainFromTCPPayload(std::span<const uint8_t> payload);
std::string sniffHTTPHost(std::span<const uint8_t> payload);
std::string sniffTLSClientHelloSNI(std::span<const uint8_t> payload);
std::string sniffTLSServerName(std::span<const uint8_t> data);
std::string normalizeSniffedDomain(std::string_view text);

// A connection whose first reads give bytes already taken from it. Unlike a plain wrapper it
// passes the half-close through, so a sniffed flow keeps its upload open when the remote side
// finishes first.
class prefixTCPConn final : public stream::Conn, public stream::ReadinessConn {
 public:
  prefixTCPConn(std::shared_ptr<stream::Conn> conn, std::vector<uint8_t> prefix)
      : conn_(std::move(conn)), prefix_(std::move(prefix)) {}
  boost::asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(Context ctx, std::span<const uint8_t> data) override;
  Status CloseWrite() override { return conn_->CloseWrite(); }
  Status Close() override { return conn_->Close(); }
  ReadinessConn* Readiness() override { return conn_->Readiness() ? this : nullptr; }
  boost::asio::awaitable<Status> WaitReadable(Context ctx) override;
  Result<size_t> ReadNow(std::span<uint8_t> buf) override;
  const std::shared_ptr<stream::Conn>& inner() const { return conn_; }

 private:
  // Up to buf's size from the prefix; 0 once it is used up.
  size_t takePrefix(std::span<uint8_t> buf);
  std::shared_ptr<stream::Conn> conn_;
  std::mutex mu_;
  std::vector<uint8_t> prefix_;
  size_t pos_ = 0;
};

// One TCP flow from the stack: the held handshake until it is answered, then the accepted
// connection (conn: that connection, or the sniffing wrapper around it).
struct tcpFlow {
  std::shared_ptr<tun2socks::TCPRequest> req;
  std::shared_ptr<tun2socks::TCPConn> accepted;
  std::shared_ptr<stream::Conn> conn;
  bool refused = false;

  // Accepts the handshake once; nothing when it already was.
  boost::asio::awaitable<Status> Accept(Context ctx);
  // Refuses a handshake that was not accepted; nothing otherwise.
  void Refuse();
};

// Writes the whole frame; "short write" when a write makes no progress or reports more than asked.
boost::asio::awaitable<Status> writeDNSTCPFrame(Context ctx, stream::Conn& w,
                                                std::span<const uint8_t> frame);

}  // namespace velto::veltovpn
