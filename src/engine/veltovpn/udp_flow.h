// The UDP flow table and its flows. A flow carries the datagrams of one client socket on one route
// ("direct" or "proxy") and upstream family over one datagram session, fanned out to every target
// the client talks to; replies come back through the target's conversation, or are injected into
// the TUN when no conversation of the client names their source.
//
// Locks: the table's mu_ comes before a flow's mu_; a flow's queueMu_ is never held with mu_.
// Conversations are closed only after the locks are released. Every task of a flow runs in the
// runtime's worker group and ends once the flow is closed or the runtime stops.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/veltosocks/veltosocks.h"
#include "engine/veltovpn/veltovpn.h"

namespace velto::veltovpn {

inline const Error errClosedPipe = Error::Sentinel("io: read/write on closed pipe");

inline constexpr std::string_view kRouteDirect = "direct";
inline constexpr std::string_view kRouteProxy = "proxy";

struct udpFlowKey {
  std::string route;
  int upstreamAF = 4;
  packet::AddrPort source;
  std::string String() const;  // a map key: route, family and source
};

class udpFlowTable;

class udpFlow : public std::enable_shared_from_this<udpFlow> {
 public:
  udpFlow(udpFlowTable& table, udpFlowKey key, std::shared_ptr<datagram::Session> session,
          MonoTime now);

  void enqueue(const packet::AddrPort& target, std::vector<uint8_t> payload);
  bool setTarget(const packet::AddrPort& target, std::shared_ptr<tun2socks::UDPConn> conn);
  void removeTarget(const packet::AddrPort& target, const tun2socks::UDPConn* conn);
  std::shared_ptr<tun2socks::UDPConn> target(const packet::AddrPort& t);
  bool hasTargetAddr(const netaddr::IPText& addr);
  void touch(MonoTime now);
  bool touchTarget(const packet::AddrPort& t, MonoTime now);
  void closeIdleTargets(MonoTime now, Duration timeout);
  MonoTime lastUsedTime();
  bool isClosed();
  void close();
  std::pair<int, int> diagnostics();
  const udpFlowKey& key() const { return key_; }

  boost::asio::awaitable<void> sendLoop();
  boost::asio::awaitable<void> recvLoop();
  boost::asio::awaitable<void> idleLoop();

 private:
  struct udpTarget {
    std::shared_ptr<tun2socks::UDPConn> conn;
    MonoTime lastUsed;
  };
  struct udpOutboundDatagram {
    packet::AddrPort target;
    std::vector<uint8_t> payload;
  };

  udpFlowTable& table_;
  const udpFlowKey key_;
  const std::shared_ptr<datagram::Session> session_;
  // Ends the flow's own waits when it closes; a child of the runtime's context.
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> done_{false};
  std::once_flag closeOnce_;

  std::mutex queueMu_;
  std::deque<udpOutboundDatagram> queue_;
  veltosocks::ChangeQueue queued_;

  std::mutex mu_;
  MonoTime lastUsed_;
  std::map<std::string, std::pair<packet::AddrPort, udpTarget>> targets_;
};

class udpFlowTable final : public UDPFlowTable, public std::enable_shared_from_this<udpFlowTable> {
 public:
  udpFlowTable(Runtime& rt, const UDPConfig& cfg, std::shared_ptr<datagram::Dialer> dialer)
      : runtime_(rt), cfg_(cfg), dialer_(std::move(dialer)) {}

  boost::asio::awaitable<Status> Serve(Context ctx,
                                       std::shared_ptr<tun2socks::UDPConn> conn) override;
  void Reset() override;
  void ResetDirect() override;
  void Close() override;
  void CloseByDest(const netaddr::IPText& addr) override;
  engine::UDPFlowDiagnostics Diagnostics() override;

  boost::asio::awaitable<Result<std::shared_ptr<udpFlow>>> getOrCreateRouteAtEpoch(
      Context ctx, std::string route, uint64_t epoch, packet::FlowID id);
  void remove(const udpFlowKey& key, const udpFlow* flow);
  bool removeIfIdle(const udpFlowKey& key, const udpFlow* flow, Duration ttl);

  Runtime& runtime() { return runtime_; }
  const UDPConfig& cfg() const { return cfg_; }
  std::atomic<uint64_t> targetIdleClosedTotal{0}, targetEvictedTotal{0};

 private:
  struct udpFlowCreate {
    std::mutex mu;
    bool finished = false;
    std::shared_ptr<udpFlow> flow;
    Error err;
    veltosocks::ChangeQueue done;  // posted once the creation is finished
    void finish(std::shared_ptr<udpFlow> f, Error e);
    bool isFinished();
  };

  boost::asio::awaitable<Status> handleUDP(std::shared_ptr<tun2socks::UDPConn> conn);
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> openSession(
      Context ctx, std::string_view route, int family);
  bool staleLocked(std::string_view route, uint64_t epoch) const;
  void finishCreate(const std::string& key, const std::shared_ptr<udpFlowCreate>& c,
                    std::shared_ptr<udpFlow> flow, Error err);
  void evictIfNeededLocked(std::vector<std::shared_ptr<udpFlow>>& closing);
  std::vector<std::shared_ptr<udpFlow>> drainLocked();

  Runtime& runtime_;
  const UDPConfig cfg_;
  const std::shared_ptr<datagram::Dialer> dialer_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<udpFlow>> flows_;
  std::map<std::string, std::shared_ptr<udpFlowCreate>> makes_;
  bool closed_ = false;
};

// The sweep interval of targets idle for T: none (zero) for T <= 0, else T/2 within [1 ms, 30 s].
Duration udpTargetSweepInterval(Duration t);
bool datagramSessionClosed(const Error& err);
Result<std::shared_ptr<datagram::Session>> newDirectDatagramSession(
    std::shared_ptr<dnsrouter::PacketConn> conn);
boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> openDirectDatagramSession(
    Context ctx, dnsrouter::DirectPacketDialer* dialer, int family);
Result<packet::AddrPort> addrPortFromPacketAddr(const dnsrouter::SocketAddr& a);

// The question part of the DNS reply log lines; a query without an identifier has id -1.
std::string dnsRuntimeQuestionLogFields(std::span<const uint8_t> query);
inline constexpr size_t kDNSUDPMaxQuery = 4096;

}  // namespace velto::veltovpn
