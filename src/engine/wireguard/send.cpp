// The send side: handshake initiations and responses, keepalives, staging packets until a
// session exists, and sealing staged packets for the crypto workers.
#include <algorithm>
#include <cstring>

#include "engine/wireguard/device.h"

namespace velto::wireguard {
namespace {

// Padding to a multiple of 16 without going past the MTU.
size_t PaddingSize(size_t size, int mtu) {
  size_t last = size;
  if (mtu <= 0) return ((last + 15) & ~size_t{15}) - last;
  const size_t m = static_cast<size_t>(mtu);
  if (last > m) last %= m;
  size_t padded = (last + 15) & ~size_t{15};
  if (padded > m) padded = m;
  return padded - last;
}

}  // namespace

void Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs) {
  const Endpoint ep = GetEndpoint();
  if (!ep.Valid()) return;
  if (auto st = device.bind->Send(bufs, ep); !st) {
    device.Logf("Failed to send data packets: " + st.error().Message());
    return;
  }
  uint64_t total = 0;
  for (const auto& b : bufs) total += b.size();
  tx_bytes += total;
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!is_retry) handshake_attempts = 0;
  if (!running) return;
  std::array<uint8_t, kMessageInitiationSize> bytes;
  const noise::KeyPair identity = device.Identity();  // before handshake_mu: the device's lock
  if (identity.public_key == Key32{}) return;         // comes first
  {
    std::lock_guard lock(handshake_mu);
    const MonoTime now = device.clock.Monotonic();
    // One initiation per retry interval, however often the send path asks.
    if (last_sent_handshake && now - *last_sent_handshake < kRekeyTimeout) return;
    last_sent_handshake = now;
    if (pending) device.indices.Delete(pending->local_index);
    pending.reset();
    const uint32_t index = device.indices.Insert(
        std::make_shared<IndexEntry>(IndexEntry{shared_from_this(), nullptr}));
    MessageInitiation msg;
    auto hs = CreateInitiation(identity, public_key, preshared_key, Tai64nFrom(device.clock.Now()),
                               index, msg);
    if (!hs) {
      device.indices.Delete(index);
      device.Logf("Failed to create initiation message: " + hs.error().Message());
      return;
    }
    pending = std::move(*hs);
    pending_is_ours = true;
    Marshal(msg, bytes);
  }
  cookie_gen.AddMacs(bytes);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[] = {bytes};
  SendBuffers(one);
  TimersHandshakeInitiated();
}

void Peer::SendHandshakeResponse() {
  std::array<uint8_t, kMessageResponseSize> bytes;
  {
    std::lock_guard lock(handshake_mu);
    if (!pending || pending_is_ours) return;
    MessageResponse msg;
    if (auto st = CreateResponse(*pending, preshared_key, msg); !st) {
      device.Logf("Failed to create response message: " + st.error().Message());
      device.indices.Delete(pending->local_index);
      pending.reset();
      return;
    }
    Marshal(msg, bytes);
    BeginSymmetricSession(false);
  }
  cookie_gen.AddMacs(bytes);
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[] = {bytes};
  SendBuffers(one);
}

void Peer::SendKeepalive() {
  {
    std::lock_guard lock(staged_mu);
    if (staged.empty() && running) {
      Packet* p = device.GetPacket();
      p->len = 0;
      staged.push_back(p);
    }
  }
  SendStagedPackets();
}

void Peer::StagePackets(std::vector<Packet*>& packets) {
  {
    std::lock_guard lock(staged_mu);
    for (Packet* p : packets) {
      // A full stage drops its oldest packet (the pool's lock is a leaf).
      if (staged.size() >= kQueueStagedSize) {
        device.PutPacket(staged.front());
        staged.pop_front();
      }
      staged.push_back(p);
    }
  }
  packets.clear();
}

void Peer::FlushStagedPackets() {
  std::lock_guard lock(staged_mu);
  staged.drain([&](Packet* p) { device.PutPacket(p); });
}

void Peer::SendStagedPackets() {
  for (;;) {
    std::shared_ptr<Keypair> kp = keypairs.Current();
    const MonoTime now = device.clock.Monotonic();
    if (!kp || kp->send_nonce >= kRejectAfterMessages || now - kp->created >= kRejectAfterTime) {
      {
        std::lock_guard lock(staged_mu);
        if (staged.empty()) return;
      }
      device.PostTask([weak = weak_from_this()] {
        if (auto p = weak.lock()) p->SendHandshakeInitiation(false);
      });
      return;
    }
    Batch* batch = nullptr;
    bool exhausted = false;
    {
      std::lock_guard lock(staged_mu);
      if (staged.empty()) break;
      batch = device.GetBatch();
      while (!staged.empty()) {
        const uint64_t nonce = kp->send_nonce.fetch_add(1);
        if (nonce >= kRejectAfterMessages) {
          kp->send_nonce = kRejectAfterMessages;
          exhausted = true;
          break;
        }
        Packet* p = staged.front();
        staged.pop_front();
        p->counter = nonce;
        batch->packets.push_back(p);
      }
    }
    if (batch->packets.empty()) {
      device.PutBatch(batch);
    } else {
      batch->keypair = kp;
      batch->peer = shared_from_this();
      batch->outbound = true;
      {
        std::lock_guard lock(outbound.mu);
        outbound.batches.push_back(batch);
      }
      device.QueueCrypto(batch);
    }
    if (!exhausted) break;
  }
  // Keep the session fresh: past its message count, or old on the initiator, start a new one.
  std::shared_ptr<Keypair> kp = keypairs.Current();
  if (kp &&
      (kp->send_nonce > kRekeyAfterMessages ||
       (kp->is_initiator && device.clock.Monotonic() - kp->created > device.rekey_after_time))) {
    device.PostTask([weak = weak_from_this()] {
      if (auto p = weak.lock()) p->SendHandshakeInitiation(false);
    });
  }
}

// Seals one packet in place: header in the headroom, plaintext padded, tag after it.
void SealPacket(Packet* p, const Keypair& kp, int mtu) {
  const size_t padding = PaddingSize(p->len, mtu);
  uint8_t* plain = p->data() + Packet::kHeadroom;
  std::memset(plain + p->len, 0, padding);
  const size_t n = p->len + padding;
  MarshalTransportHeader({.receiver = kp.remote_index, .counter = p->counter}, p->data());
  TransportSeal(kp.send, p->counter, plain, n, plain);
  p->len = Packet::kHeadroom + n + kTagSize;
}

void DeviceImpl::SendOutbound(Batch* b) {
  Peer& peer = *b->peer;
  auto& bufs = b->spans;
  bufs.clear();
  bool data = false;
  for (Packet* p : b->packets) {
    bufs.emplace_back(p->data(), p->len);
    if (p->len != kMessageKeepaliveSize) data = true;
  }
  peer.TimersAnyAuthenticatedPacketTraversal();
  peer.TimersAnyAuthenticatedPacketSent();
  // Armed before the send: an answer can come back before this thread runs again, and its
  // "answer received" must find the timer to cancel, or a needless handshake follows 15 s later.
  if (data) peer.TimersDataSent();
  peer.SendBuffers(bufs);
}

}  // namespace velto::wireguard
