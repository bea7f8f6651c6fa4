// The stack's inside, shared by its files: the packet path on the reader thread (stack.cpp), the
// TCP forwarder with the listeners and requests (tcp_forwarder.cpp) and the UDP conversations
// (udp_forwarder.cpp). One lock, mu_, guards the NAT table, the conversations, the reassembly
// and the pending count; it is never held while calling the handler, writing to the device or
// closing a connection.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/async_sync.h"
#include "base/worker_group.h"
#include "engine/tun2socks/fragments.h"
#include "engine/tun2socks/nat_table.h"
#include "engine/tun2socks/stack.h"

namespace velto::tun2socks {

struct FlowSlot {
  enum class State { kHeld, kLetThrough, kAccepted, kDone };
  State state = State::kHeld;
  packet::FlowID flow;
  std::vector<uint8_t> syn;  // the held SYN: its header bytes, then the packet
  TimerHandle timer;
  std::shared_ptr<ResultSlot<Result<std::shared_ptr<TCPConn>>>> accepted =
      std::make_shared<ResultSlot<Result<std::shared_ptr<TCPConn>>>>();
  std::weak_ptr<TCPConn> conn;
};

class udpConversation;

class StackCore final : public Dispatcher, public std::enable_shared_from_this<StackCore> {
 public:
  StackCore(std::shared_ptr<TransportHandler> handler, TunEndpoint* ep, StackOptions opts);
  ~StackCore() override;

  velto::Status Start();
  void Close();
  void Wait();

  void DeliverNetworkPacket(uint16_t protocol, std::span<uint8_t> header,
                            std::span<uint8_t> packet) override;

  // TCP requests (tcp_forwarder.cpp).
  velto::Status LetThrough(const FlowKey& key, const std::shared_ptr<FlowSlot>& slot);
  void Refuse(const FlowKey& key, const std::shared_ptr<FlowSlot>& slot);
  void GiveUp(const FlowKey& key, const std::shared_ptr<FlowSlot>& slot);
  void ForgetAccepted(const std::shared_ptr<FlowSlot>& slot);
  // UDP (udp_forwarder.cpp).
  void ConversationClosed(const FlowKey& key, udpConversation* conv);
  void closeConversations();
  velto::Status WriteUDP(const packet::FlowID& flow, std::span<const uint8_t> payload);

  TunEndpoint* endpoint() { return ep_; }
  engine::Tun2SocksRuntimeDiagnostics RuntimeDiagnostics();
  StackDiagnostics Diagnostics();
  size_t NATEntries();

  const StackOptions opts_;

 private:
  friend class udpConversation;
  enum Drop {
    kDropReserved,
    kDropPendingCap,
    kDropStale,
    kDropChecksum,
    kDropFragment,
    kDropFragmentExpired,
    kDropNAT,
    kDropICMP,
    kDropExtension,
    kDropMalformed,
    kDropUnmatched,
    kDropUDPQueue,
    kDropKinds
  };
  void drop(Drop why, uint64_t n = 1);

  void handleTCP(std::span<uint8_t> header, std::span<uint8_t> packet, const PacketInfo& info);
  void handleUDP(std::span<const uint8_t> packet, const PacketInfo& info, bool needs_csum);
  void handleFragment(std::span<const uint8_t> packet, const PacketInfo& info);
  void newSYN(std::span<uint8_t> header, std::span<uint8_t> packet, const PacketInfo& info,
              const FlowKey& key, std::unique_lock<std::mutex>& lk);
  void expire(const FlowKey& key, const std::shared_ptr<FlowSlot>& slot);
  void flowClosed(const RawEndpoint& fake);
  void armSweepLocked(MonoTime at);
  void armFragmentsLocked();
  void writeBuilt(std::span<const uint8_t> pkt);
  void writeBack(std::span<uint8_t> header, std::span<uint8_t> packet, const PacketInfo& info);
  boost::asio::awaitable<void> acceptLoop(Context ctx, boost::asio::ip::tcp::acceptor* acc);
  void accepted(boost::asio::ip::tcp::socket sock);
  const RawEndpoint& listenerOf(bool v6) const { return v6 ? listener6_ : listener4_; }

  std::shared_ptr<TransportHandler> handler_;
  TunEndpoint* ep_;
  Clock& clock_;
  std::mutex mu_;
  NatTable nat_;
  Reassembler frags_;
  size_t pending_ = 0;
  bool closed_ = false;
  std::optional<MonoTime> sweep_at_, frag_at_;
  TimerHandle sweep_timer_, frag_timer_;
  std::unordered_map<FlowKey, std::shared_ptr<udpConversation>, FlowKeyHash> udp_;
  RawEndpoint listener4_, listener6_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acc4_, acc6_;
  WorkerGroup workers_;
  bool added4_ = false, added6_ = false;

  std::atomic<int64_t> tcp_active_{0}, udp_active_{0}, dns_active_{0};
  std::atomic<uint64_t> tcp_opened_{0}, tcp_closed_{0}, udp_opened_{0}, udp_closed_{0},
      dns_opened_{0}, dns_closed_{0};
  std::atomic<uint64_t> drops_[kDropKinds] = {};
};

}  // namespace velto::tun2socks
