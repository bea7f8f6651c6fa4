// The device: static identity, peers by key, allowed IPs, the index table, the packet pool, the
// handshake worker, the crypto workers and the TUN and bind threads. Internal to the engine.
//
// Locks, in order: state_mu (identity, peers, up flag, port), then a peer's locks; pool, queue
// and index-table locks are leaves.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/thread_wait.h"
#include "engine/wireguard/allowed_ips.h"
#include "engine/wireguard/cookie.h"
#include "engine/wireguard/peer.h"
#include "engine/wireguard/ratelimiter.h"
#include "engine/wireguard/wireguard.h"
#include "noise/noise.h"

namespace velto::wireguard {

// What the index table maps a local index to: a handshake in progress (keypair empty) or a
// session.
struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
};

// Tasks for the handshake worker, shared with timers so that an expiry after Close finds a
// closed queue instead of a destroyed device.
class TaskQueue {
 public:
  struct Message {
    std::array<uint8_t, kMessageInitiationSize> bytes;
    size_t len = 0;
    Endpoint ep;
  };
  using Item = std::variant<Message, std::function<void()>>;

  // Messages are dropped when `limit` are waiting; tasks always queue. False once closed.
  bool Push(Item item, size_t limit);
  // Blocks for the next item; nullopt once closed.
  std::optional<Item> Pop();
  size_t Messages();
  void Close();

 private:
  std::mutex mu_;
  ContextCondition cv_;
  std::deque<Item> items_;
  size_t messages_ = 0;
  bool closed_ = false;
};

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, DeviceOptions options);
  ~DeviceImpl() override;

  Status IpcSet(std::string_view text) override;
  Result<std::string> IpcGet() override;
  Status Up() override;
  Status Down() override;
  Status BindUpdate() override;
  Status Close() override;
  DeviceCounters Counters() override;

  void Start();

  Clock& clock;
  ErrorLogger log;
  const size_t under_load_threshold;
  const Duration rekey_after_time;
  std::function<Duration()> jitter;
  Duration Jitter() { return jitter ? jitter() : RekeyTimeoutJitter(); }
  const size_t buffer_size;
  int mtu = 0;

  // Identity, under state_mu.
  std::shared_mutex state_mu;
  std::optional<noise::KeyPair> identity;
  std::vector<std::shared_ptr<Peer>> peers;  // in the order they were added
  bool up = false;
  uint16_t port = 0;
  uint32_t fwmark = 0;

  AllowedIPs allowed_ips;
  IndexTable<IndexEntry> indices;
  CookieChecker cookie_checker;
  Ratelimiter ratelimiter;
  std::shared_ptr<TaskQueue> tasks;
  std::unique_ptr<Bind> bind;
  std::unique_ptr<Tun> tun;

  std::shared_ptr<Peer> LookupPeer(const Key32& key);
  noise::KeyPair Identity();
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);
  void DeleteKeypair(const std::shared_ptr<Keypair>& kp);

  // Packet pool: packets are made on first need and reused; the steady state allocates nothing.
  Packet* GetPacket();
  void PutPacket(Packet* p);
  Batch* GetBatch();
  void PutBatch(Batch* b);

  // Crypto workers.
  void QueueCrypto(Batch* b);
  void Flush(Peer& peer, bool outbound);

  // A peer's timers post their expiries here.
  std::function<void(std::function<void()>)> PosterFor(const std::shared_ptr<Peer>& peer);
  void PostTask(std::function<void()> fn);
  void Logf(std::string_view line);

  // Counters.
  std::atomic<uint64_t> c_mac1_failures{0}, c_handshake_dh{0}, c_cookie_replies{0},
      c_cookies_taken{0}, c_initiations_replayed{0}, c_initiations_ratelimited{0},
      c_decrypt_failures{0}, c_replay_drops{0}, c_unknown_index{0}, c_source_drops{0},
      c_tun_writes{0};

 private:
  void ReadFromTun();
  void ReceiveFrom(ReceiveFunc recv);
  void HandshakeWorker();
  void CryptoWorker();
  void HandleHandshakeMessage(TaskQueue::Message& msg);
  void HandleTransportBatch(std::vector<Packet*>& packets);
  void DeliverInbound(Batch* b);
  void SendOutbound(Batch* b);
  void SendCookieReply(const TaskQueue::Message& msg, uint32_t sender);
  Status OpenBindLocked(uint16_t want);
  void CloseBindLocked();
  bool UnderLoad();
  Status IpcSetLocked(std::string_view text);
  // The steps of a set operation (uapi.cpp): a peer section opened by its public_key line, a
  // device key, a peer key, and the end of a section, which starts or removes its peer.
  struct UAPISection;
  Result<UAPISection> OpenUAPISection(std::string_view value, size_t line_no);
  Status SetUAPIDeviceKey(std::string_view key, std::string_view value, size_t line_no,
                          bool& port_changed);
  Status SetUAPIPeerKey(UAPISection& s, std::string_view key, std::string_view value,
                        size_t line_no);
  void FinishUAPISection(UAPISection s);
  void SetUAPIPrivateKey(const Key32& key);

  std::mutex pool_mu_;
  std::vector<Packet*> free_packets_;
  std::vector<std::unique_ptr<Packet>> all_packets_;
  std::vector<Batch*> free_batches_;
  std::vector<std::unique_ptr<Batch>> all_batches_;

  std::mutex crypto_mu_;
  ContextCondition crypto_cv_;
  Ring<Batch*> crypto_queue_;
  bool crypto_closed_ = false;

  std::mutex ipc_mu_;   // one set or get at a time, before any other lock
  std::mutex bind_mu_;  // serialises Up, Down, BindUpdate and Close
  std::vector<std::thread> receivers_;
  std::thread tun_reader_;
  std::thread handshake_worker_;
  std::vector<std::thread> workers_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  Status close_result_;
  std::optional<MonoTime> last_under_load_;
};

}  // namespace velto::wireguard
