/*
 * Runs the device's threads and moves packets between the TUN side, the crypto workers and the
 * network bind. The TUN reader groups packets by peer and hands them to the peer to stage and
 * send; crypto workers then seal or open whole batches in parallel, and Flush restores each peer's
 * queue order before anything is sent or delivered. Handshake messages and posted functions share
 * one task queue, served by a single worker. Packets and batches are recycled through pools. Up,
 * Down, BindUpdate and Close take bind_mu_ first and state_mu inside it, and Close stops the
 * threads in a fixed order.
 */
#include "engine/wireguard/device.h"

#include <sched.h>

#include <algorithm>

namespace velto::wireguard {

// Defined beside the send and receive paths.
void SealPacket(Packet* p, const Keypair& kp, int mtu);
bool OpenPacket(Packet* p, const Keypair& kp);

// The limit applies to handshake messages alone; posted functions are refused only after Close, so
// their callers pass 0. False means the item was dropped.
bool TaskQueue::Push(Item item, size_t limit) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const bool message = std::holds_alternative<Message>(item);
    if (message) {
      if (messages_ >= limit) return false;
      ++messages_;
    }
    items_.push_back(std::move(item));
  }
  cv_.NotifyOne();
  return true;
}

std::optional<TaskQueue::Item> TaskQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.Wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  // The count covers waiting messages only, so the one being handled is no longer in it.
  if (std::holds_alternative<Message>(item)) --messages_;
  return item;
}

size_t TaskQueue::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

void TaskQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }
  cv_.NotifyAll();
}

namespace {

size_t WorkerCount(size_t asked) {
  if (asked > 0) return asked;
  // The processors this process may run on (a CPU set or cgroup limits them), not the machine's:
  // workers beyond them only take turns, and a worker waiting for its turn holds up its peer's
  // packets behind it in queue order.
  size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  // Twelve usable processors give 8 workers and a count of 0 gives 1; a number set in the options
  // is not capped.
  return std::clamp<size_t>(cpus, 1, 8);
}

}  // namespace

// Members are initialised in the order the class declares them, so mtu and buffer_size, which read
// `t`, must be declared before tun, which takes it over. The usual load threshold is 1024 / 8 =
// 128 messages. An MTU of 1420 gives 1484 with the extra 64, raised to 2048 before the headroom is
// added.
DeviceImpl::DeviceImpl(std::unique_ptr<Tun> t, std::unique_ptr<Bind> b, DeviceOptions options)
    : clock(RequiredClock(options.clock)),
      log(std::move(options.log)),
      under_load_threshold(options.under_load_threshold > 0 ? options.under_load_threshold
                                                            : kQueueHandshakeSize / 8),
      rekey_after_time(options.rekey_after_time > Duration::zero() ? options.rekey_after_time
                                                                   : Duration(kRekeyAfterTime)),
      jitter(std::move(options.jitter)),
      buffer_size(Packet::kHeadroom +
                  std::clamp<size_t>(static_cast<size_t>(std::max(t->MTU(), 0)) + 64, 2048,
                                     kMaxSegmentSize + kMessageTransportSize)),
      mtu(t->MTU()),
      cookie_checker(clock),
      ratelimiter(clock),
      tasks(std::make_shared<TaskQueue>()),
      bind(std::move(b)),
      tun(std::move(t)) {
  workers_.resize(WorkerCount(options.workers));
}

DeviceImpl::~DeviceImpl() {
  (void)Close();
  std::lock_guard lock(state_mu);
  for (auto& peer : peers) peer->TimersStop();
  peers.clear();
}

// Call once, after construction: the threads use the whole object, and assigning to a std::thread
// that is still running ends the process.
void DeviceImpl::Start() {
  for (auto& w : workers_) w = std::thread([this] { CryptoWorker(); });
  handshake_worker_ = std::thread([this] { HandshakeWorker(); });
  tun_reader_ = std::thread([this] { ReadFromTun(); });
}

void DeviceImpl::Logf(std::string_view line) {
  if (log) log(line);
}

noise::KeyPair DeviceImpl::Identity() {
  std::shared_lock lock(state_mu);
  return identity ? *identity : noise::KeyPair{};
}

// The returned pointer keeps the peer alive after the lock is released, even if it is removed
// meanwhile.
std::shared_ptr<Peer> DeviceImpl::LookupPeer(const Key32& key) {
  std::shared_lock lock(state_mu);
  for (const auto& p : peers) {
    if (p->public_key == key) return p;
  }
  return nullptr;
}

// The caller holds state_mu exclusively. Routes go first, so that the TUN reader finds no new
// packets for a peer that is being stopped.
void DeviceImpl::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  allowed_ips.RemoveByPeer(peer.get());
  peer->Stop();
  peer->ZeroAndFlushAll();
  std::erase(peers, peer);
}

void DeviceImpl::DeleteKeypair(const std::shared_ptr<Keypair>& kp) {
  if (kp) indices.Delete(kp->local_index);
}

// The pool owns every packet through all_packets_; the free list holds plain pointers. A new
// packet is allocated outside the lock to keep other threads from waiting on it.
Packet* DeviceImpl::GetPacket() {
  {
    std::lock_guard lock(pool_mu_);
    if (!free_packets_.empty()) {
      Packet* p = free_packets_.back();
      free_packets_.pop_back();
      return p;
    }
  }
  auto p = std::make_unique<Packet>();
  p->storage.resize(buffer_size);
  Packet* raw = p.get();
  std::lock_guard lock(pool_mu_);
  all_packets_.push_back(std::move(p));
  // Room for every packet in existence, so the push_back in PutPacket never has to allocate.
  free_packets_.reserve(all_packets_.size());
  return raw;
}

void DeviceImpl::PutPacket(Packet* p) {
  p->len = 0;
  p->ok = false;
  std::lock_guard lock(pool_mu_);
  free_packets_.push_back(p);
}

Batch* DeviceImpl::GetBatch() {
  {
    std::lock_guard lock(pool_mu_);
    if (!free_batches_.empty()) {
      Batch* b = free_batches_.back();
      free_batches_.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<Batch>();
  Batch* raw = b.get();
  std::lock_guard lock(pool_mu_);
  all_batches_.push_back(std::move(b));
  free_batches_.reserve(all_batches_.size());
  return raw;
}

// The batch must already be out of its peer's queue. Dropping the keypair and peer references here
// keeps an idle batch in the pool from holding a removed peer alive.
void DeviceImpl::PutBatch(Batch* b) {
  for (Packet* p : b->packets) PutPacket(p);
  b->packets.clear();
  b->keypair.reset();
  b->peer.reset();
  b->done = false;
  std::lock_guard lock(pool_mu_);
  free_batches_.push_back(b);
}

// The batch must also stand in its peer's inbound or outbound queue, because Flush looks only
// there for finished work.
void DeviceImpl::QueueCrypto(Batch* b) {
  {
    std::lock_guard lock(crypto_mu_);
    crypto_queue_.push_back(b);
  }
  crypto_cv_.NotifyOne();
}

void DeviceImpl::CryptoWorker() {
  for (;;) {
    Batch* b;
    {
      std::unique_lock lock(crypto_mu_);
      crypto_cv_.Wait(lock, [&] { return crypto_closed_ || !crypto_queue_.empty(); });
      if (crypto_closed_) return;
      b = crypto_queue_.front();
      crypto_queue_.pop_front();
    }
    if (b->outbound) {
      for (Packet* p : b->packets) SealPacket(p, *b->keypair, mtu);
    } else {
      for (Packet* p : b->packets) OpenPacket(p, *b->keypair);
    }
    std::shared_ptr<Peer> peer = b->peer;  // the batch may be recycled once marked done
    const bool outbound = b->outbound;
    // Set only after the last packet is processed: from here on another worker's Flush may send
    // the batch and recycle it.
    b->done = true;
    Flush(*peer, outbound);
  }
}

// Sends or delivers the peer's finished batches in queue order. One thread flushes a queue at a
// time; a worker that finds it taken leaves its batch to the flusher, which looks again before it
// lets go.
void DeviceImpl::Flush(Peer& peer, bool outbound) {
  OrderedQueue& q = outbound ? peer.outbound : peer.inbound;
  for (;;) {
    if (q.flushing.exchange(true)) return;
    for (;;) {
      Batch* b = nullptr;
      {
        std::lock_guard lock(q.mu);
        // An unfinished batch at the front holds back finished ones behind it, which is what keeps
        // the order.
        if (q.batches.empty() || !q.batches.front()->done) break;
        b = q.batches.front();
        q.batches.pop_front();
      }
      // While closing, finished batches are recycled without being sent or delivered.
      if (!closed_) {
        if (outbound) {
          SendOutbound(b);
        } else {
          DeliverInbound(b);
        }
      }
      PutBatch(b);
    }
    // The flag is cleared before the second look. A worker may have finished the front batch just
    // after the inner loop gave up, and returned because the flag was still set; without this look
    // that batch would wait for the next one to finish.
    q.flushing = false;
    std::lock_guard lock(q.mu);
    if (q.batches.empty() || !q.batches.front()->done) return;
  }
}

// The returned function holds the task queue but neither the device nor a strong reference to the
// peer, so it can outlive both: a task for a destroyed peer does nothing, and one posted after
// Close is dropped.
std::function<void(std::function<void()>)> DeviceImpl::PosterFor(
    const std::shared_ptr<Peer>& peer) {
  return [queue = tasks, weak = std::weak_ptr<Peer>(peer)](std::function<void()> fn) {
    queue->Push(std::function<void()>([weak, fn = std::move(fn)] {
                  if (auto p = weak.lock()) fn();
                }),
                0);
  };
}

void DeviceImpl::PostTask(std::function<void()> fn) { tasks->Push(std::move(fn), 0); }

bool DeviceImpl::UnderLoad() {
  // Called only on the handshake worker.
  const MonoTime now = clock.Monotonic();
  // The extra one is the message in hand, already popped: with a threshold of 128, 127 waiting
  // messages are enough. Load then lasts until a second has passed since the threshold was last
  // met.
  if (tasks->Messages() + 1 >= under_load_threshold) {
    last_under_load_ = now;
    return true;
  }
  return last_under_load_ && now - *last_under_load_ < kUnderLoadAfterTime;
}

// Being the only thread that takes from the queue, it runs tasks and handshake messages one at a
// time, in the order they were pushed.
void DeviceImpl::HandshakeWorker() {
  for (;;) {
    auto item = tasks->Pop();
    if (!item) return;
    if (auto* fn = std::get_if<std::function<void()>>(&*item)) {
      (*fn)();
    } else {
      HandleHandshakeMessage(std::get<TaskQueue::Message>(*item));
    }
  }
}

void DeviceImpl::ReadFromTun() {
  const size_t batch = std::max<size_t>(1, tun->BatchSize());
  std::vector<Packet*> packets(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  // Per peer, the packets of one read, in order; reused across reads.
  std::vector<std::pair<std::shared_ptr<Peer>, std::vector<Packet*>>> groups;
  for (;;) {
    for (size_t i = 0; i < batch; ++i) {
      // Only slots whose packet went to a peer are empty here; a dropped packet stays in its slot
      // and is read over.
      if (!packets[i]) packets[i] = GetPacket();
      // Leaves 32 bytes free at the end, for the padding and the tag that sealing adds.
      bufs[i] = std::span<uint8_t>(packets[i]->data(), buffer_size - kTagSize - kPaddingMultiple);
    }
    auto n = tun->Read(bufs, sizes, Packet::kHeadroom);
    if (!n || closed_) break;
    for (auto& g : groups) g.second.clear();
    size_t used_groups = 0;
    for (size_t i = 0; i < *n; ++i) {
      Packet* p = packets[i];
      p->len = sizes[i];
      if (p->len == 0 || p->len > kMaxContentSize) continue;
      const std::span<const uint8_t> plain(p->data() + Packet::kHeadroom, p->len);
      auto inner = CheckInnerPacket(plain);
      if (!inner) continue;
      Peer* raw = allowed_ips.Lookup(inner->destination);
      if (!raw) continue;
      // A read with packets for peers A, B, A makes two groups, with both of A's packets in the
      // first.
      size_t g = 0;
      while (g < used_groups && groups[g].first.get() != raw) ++g;
      if (g == used_groups) {
        std::shared_ptr<Peer> peer = raw->shared_from_this();
        if (!peer->running) continue;
        if (g == groups.size()) groups.emplace_back();
        groups[g].first = std::move(peer);
        ++used_groups;
      }
      groups[g].second.push_back(p);
      packets[i] = nullptr;
    }
    for (size_t g = 0; g < used_groups; ++g) {
      auto& [peer, list] = groups[g];
      peer->StagePackets(list);
      peer->SendStagedPackets();
      // Releases the peer before the next Read, which may block for long, while the group keeps
      // its place for reuse.
      peer.reset();
    }
  }
  for (Packet* p : packets) {
    if (p) PutPacket(p);
  }
}

Status DeviceImpl::OpenBindLocked(uint16_t want) {
  auto opened = bind->Open(want);
  if (!opened) return Fail(opened.error());
  // Remembered so that a later Up or BindUpdate asks for the same port again.
  port = opened->port;
  for (auto& recv : opened->receivers) {
    receivers_.emplace_back([this, recv = std::move(recv)] { ReceiveFrom(recv); });
  }
  return {};
}

// The joins end only when the receivers return, so the bind is closed first. Never call this from
// a receiver thread, which would be joining itself.
void DeviceImpl::CloseBindLocked() {
  (void)bind->Close();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
}

Status DeviceImpl::Up() {
  std::lock_guard bl(bind_mu_);
  if (closed_) return Fail(ErrClosedConnection);
  uint16_t want;
  {
    std::shared_lock lock(state_mu);
    if (up) return {};
    want = port;
  }
  // The bind opens before `up` is set, so a failure leaves the device down. Peers are then started
  // from a copy of the list, without holding state_mu.
  if (auto st = OpenBindLocked(want); !st) return st;
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::unique_lock lock(state_mu);
    up = true;
    list = peers;
  }
  for (auto& p : list) {
    p->Start();
    if (p->persistent_keepalive_interval > 0) p->SendKeepalive();
  }
  return {};
}

Status DeviceImpl::Down() {
  std::lock_guard bl(bind_mu_);
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::unique_lock lock(state_mu);
    if (!up) return {};
    up = false;
    list = peers;
  }
  CloseBindLocked();
  for (auto& p : list) p->Stop();
  return {};
}

Status DeviceImpl::BindUpdate() {
  std::lock_guard bl(bind_mu_);
  if (closed_) return Fail(ErrClosedConnection);
  uint16_t want;
  {
    std::shared_lock lock(state_mu);
    if (!up) return {};
    want = port;
  }
  CloseBindLocked();
  return OpenBindLocked(want);
}

// Later and concurrent callers wait for the first and get the same result, the status of closing
// the TUN side. It joins the device's threads, so none of them may call it.
Status DeviceImpl::Close() {
  std::call_once(close_once_, [&] {
    std::lock_guard bl(bind_mu_);
    closed_ = true;
    std::vector<std::shared_ptr<Peer>> list;
    {
      std::unique_lock lock(state_mu);
      up = false;
      list = peers;
    }
    for (auto& p : list) p->TimersStop();
    tasks->Close();
    Status tun_st = tun->Close();
    CloseBindLocked();
    if (tun_reader_.joinable()) tun_reader_.join();
    if (handshake_worker_.joinable()) handshake_worker_.join();
    {
      // The crypto workers stop last, once the TUN reader, receivers and handshake worker, which
      // can feed them, have ended.
      std::lock_guard lock(crypto_mu_);
      crypto_closed_ = true;
    }
    crypto_cv_.NotifyAll();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    // Batches left queued go back to the pool with their packets.
    crypto_queue_.drain([](Batch* b) { b->done = true; });
    // With all workers joined, no Flush is running, so the peers' queues can be emptied straight
    // into the pool.
    for (auto& p : list) {
      for (OrderedQueue* q : {&p->outbound, &p->inbound}) {
        std::lock_guard lock(q->mu);
        q->batches.drain([&](Batch* b) { PutBatch(b); });
      }
      p->running = false;
      p->ZeroAndFlushAll();
    }
    close_result_ = tun_st;
  });
  return close_result_;
}

// The values are read one after another, so they need not belong to the same instant.
DeviceCounters DeviceImpl::Counters() {
  return DeviceCounters{
      .mac1_failures = c_mac1_failures,
      .handshake_dh = c_handshake_dh,
      .cookie_replies_sent = c_cookie_replies,
      .cookie_replies_taken = c_cookies_taken,
      .initiations_replayed = c_initiations_replayed,
      .initiations_ratelimited = c_initiations_ratelimited,
      .decrypt_failures = c_decrypt_failures,
      .unknown_index = c_unknown_index,
      .replay_drops = c_replay_drops,
      .source_drops = c_source_drops,
      .tun_writes = c_tun_writes,
      .index_entries = indices.Size(),
  };
}

// Both sides are checked first because the constructor already reads the MTU. The device returned
// has its threads running, but receives nothing from the network until Up opens the bind.
Result<std::unique_ptr<Device>> NewDevice(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                          DeviceOptions options) {
  if (!tun || !bind) return Fail(Error::New("wireguard: device needs a TUN side and a bind"));
  auto d = std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(options));
  d->Start();
  return std::unique_ptr<Device>(std::move(d));
}

}  // namespace velto::wireguard
