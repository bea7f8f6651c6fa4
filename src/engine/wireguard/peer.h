// One peer: its keys, handshake, keypairs, endpoint, staged packets, ordered send and receive
// queues, counters and timers. Internal to the engine; the device owns its peers through
// shared_ptr, and every task that runs later holds a weak or shared reference.
//
// Locks, in order: handshake_mu, then keypairs.mu; endpoint_mu, staged_mu and the queues' locks
// are leaves.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/wireguard/cookie.h"
#include "engine/wireguard/handshake.h"
#include "engine/wireguard/keypair.h"
#include "engine/wireguard/ring.h"
#include "engine/wireguard/timers.h"
#include "engine/wireguard/wireguard.h"

namespace velto::wireguard {

class DeviceImpl;

// One packet in flight: its buffer with headroom for the transport header in front.
struct Packet {
  static constexpr size_t kHeadroom = kMessageTransportHeaderSize;
  std::vector<uint8_t> storage;  // sized once, when the pool makes the packet
  size_t len = 0;                // outbound: plaintext at kHeadroom; after sealing: the message
  uint64_t counter = 0;
  bool ok = false;
  Endpoint ep;  // inbound: the sender
  uint8_t* data() { return storage.data(); }
};

// Packets of one peer under one keypair, sealed or opened by a worker as a unit and then sent or
// delivered in the order the batches were queued.
struct Batch {
  std::vector<Packet*> packets;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;
  bool outbound = true;
  std::atomic<bool> done{false};
  // Reused with the batch, so sending or delivering it allocates nothing once warm.
  std::vector<std::span<const uint8_t>> spans;
  std::vector<std::span<uint8_t>> writes;
};

// A FIFO of batches in the order they must leave, with one flusher at a time.
struct OrderedQueue {
  std::mutex mu;
  Ring<Batch*> batches;
  std::atomic<bool> flushing{false};
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // The timers' expiries reach the peer only through a weak reference, so they are made here.
  static std::shared_ptr<Peer> Create(DeviceImpl& device, const Key32& public_key);
  Peer(DeviceImpl& device, const Key32& public_key);
  ~Peer();
  // Arms nothing until the device is up; Start and Stop follow the device.
  void Start();
  void Stop();

  DeviceImpl& device;
  const Key32 public_key;

  // Handshake state.
  std::mutex handshake_mu;
  Key32 preshared_key{};
  std::optional<PendingHandshake> pending;  // our initiation or the response we sent
  bool pending_is_ours = false;
  Tai64n last_timestamp{};
  std::optional<MonoTime> last_initiation_consumed;
  std::optional<MonoTime> last_sent_handshake;
  CookieGenerator cookie_gen;

  Keypairs keypairs;

  std::mutex endpoint_mu;
  Endpoint endpoint;

  std::mutex staged_mu;
  Ring<Packet*> staged;

  OrderedQueue outbound;
  OrderedQueue inbound;

  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<int64_t> last_handshake_nano{0};  // wall clock, 0 for none
  std::atomic<uint32_t> persistent_keepalive_interval{0};
  std::atomic<bool> running{false};

  // Timer state.
  std::atomic<int> handshake_attempts{0};
  std::atomic<bool> need_another_keepalive{false};
  std::atomic<bool> sent_last_minute_handshake{false};
  std::unique_ptr<Timer> retransmit_handshake;
  std::unique_ptr<Timer> send_keepalive;
  std::unique_ptr<Timer> new_handshake;
  std::unique_ptr<Timer> zero_key_material;
  std::unique_ptr<Timer> persistent_keepalive;

  Endpoint GetEndpoint() {
    std::lock_guard lock(endpoint_mu);
    return endpoint;
  }
  void SetEndpoint(const Endpoint& ep) {
    std::lock_guard lock(endpoint_mu);
    endpoint = ep;
  }

  // The send side (send.cpp).
  void SendHandshakeInitiation(bool is_retry);
  void SendHandshakeResponse();
  void SendKeepalive();
  void StagePackets(std::vector<Packet*>& packets);
  void SendStagedPackets();
  void FlushStagedPackets();
  void SendBuffers(std::span<const std::span<const uint8_t>> bufs);

  // Sessions (peer.cpp).
  void BeginSymmetricSession(bool initiator);
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  void ZeroAndFlushAll();
  void ExpireCurrentKeypairs();

  // Timer events (peer.cpp).
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersAnyAuthenticatedPacketTraversal();
  void TimersStop();

 private:
  void OnRetransmitHandshake();
  void OnSendKeepalive();
  void OnNewHandshake();
  void OnZeroKeyMaterial();
  void OnPersistentKeepalive();
};

}  // namespace velto::wireguard
