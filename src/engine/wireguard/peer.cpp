/*
 * Moves a peer through its sessions and reacts to its timers. A completed handshake becomes a
 * keypair that the device's index table leads to and that sits in one of three slots: previous,
 * current or next. A responder's keypair waits in next until a packet received under it moves it
 * to current. Timer events arm or cancel the five timers, whose handlers send, flush or wipe.
 */
#include "engine/wireguard/peer.h"

#include "engine/wireguard/device.h"

namespace velto::wireguard {

// The timers are made after the peer because the poster needs a shared_ptr to it. Their callbacks
// hold a raw pointer, since a shared one would form a cycle: the peer owns the timers. A peer
// built without this step has null timers, which the timer events dereference.
std::shared_ptr<Peer> Peer::Create(DeviceImpl& device, const Key32& public_key) {
  auto peer = std::make_shared<Peer>(device, public_key);
  auto post = device.PosterFor(peer);
  auto make = [&](void (Peer::*handler)()) {
    Peer* raw = peer.get();
    return std::make_unique<Timer>(device.clock, post, [raw, handler] { (raw->*handler)(); });
  };
  peer->retransmit_handshake = make(&Peer::OnRetransmitHandshake);
  peer->send_keepalive = make(&Peer::OnSendKeepalive);
  peer->new_handshake = make(&Peer::OnNewHandshake);
  peer->zero_key_material = make(&Peer::OnZeroKeyMaterial);
  peer->persistent_keepalive = make(&Peer::OnPersistentKeepalive);
  return peer;
}

Peer::Peer(DeviceImpl& d, const Key32& key) : device(d), public_key(key), cookie_gen(d.clock) {
  cookie_gen.Init(key);
}

Peer::~Peer() {
  Wipe(preshared_key.data(), preshared_key.size());
  staged.drain([&](Packet* p) { device.PutPacket(p); });
}

void Peer::Start() {
  if (running.exchange(true)) return;
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
}

void Peer::Stop() {
  if (!running.exchange(false)) return;
  TimersStop();
  ZeroAndFlushAll();
}

// Uses up `pending` even when no keys can be derived, so the indices are copied out first.
void Peer::BeginSymmetricSession(bool initiator) {
  // With handshake_mu held and `pending` complete.
  auto keys = DeriveSessionKeys(*pending);
  const uint32_t local_index = pending->local_index;
  const uint32_t remote_index = pending->remote_index;
  pending.reset();
  if (!keys) return;
  auto kp = std::make_shared<Keypair>();
  kp->send = keys->send;
  kp->receive = keys->receive;
  kp->created = device.clock.Monotonic();
  kp->is_initiator = initiator;
  kp->local_index = local_index;
  kp->remote_index = remote_index;
  kp->peer = this;
  // Until now the index led to the peer without a keypair; with one in its entry, transport
  // packets that carry the index can be opened.
  device.indices.Replace(local_index,
                         std::make_shared<IndexEntry>(IndexEntry{shared_from_this(), kp}));
  std::shared_ptr<Keypair> drop1, drop2;
  {
    std::lock_guard lock(keypairs.mu);
    drop2 = std::move(keypairs.previous);
    // With A, B, C as previous, current, next and a new D, an initiator ends with C, D, empty and
    // drops A and B; without C it ends with B, D, empty and drops A. A responder ends with empty,
    // B, D and drops A and C.
    if (initiator) {
      // An unconfirmed next session of ours becomes the previous one; the current one goes.
      if (keypairs.next) {
        drop1 = std::move(keypairs.current);
        keypairs.previous = std::move(keypairs.next);
      } else {
        keypairs.previous = std::move(keypairs.current);
      }
      keypairs.current = kp;
    } else {
      drop1 = std::move(keypairs.next);
      keypairs.next = kp;
    }
  }
  device.DeleteKeypair(drop1);
  device.DeleteKeypair(drop2);
}

// Returns true for the first authenticated packet under a responder's new session: A, B, C become
// B, C, empty, and A is dropped. Later packets under it no longer find it in next and get false.
bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  std::shared_ptr<Keypair> old;
  {
    std::lock_guard lock(keypairs.mu);
    if (keypairs.next != kp) return false;
    old = std::move(keypairs.previous);
    keypairs.previous = std::move(keypairs.current);
    keypairs.current = std::move(keypairs.next);
  }
  device.DeleteKeypair(old);
  return true;
}

void Peer::ZeroAndFlushAll() {
  {
    std::lock_guard lock(handshake_mu);
    if (pending) {
      device.indices.Delete(pending->local_index);
      pending.reset();
    }
  }
  std::shared_ptr<Keypair> a, b, c;
  {
    std::lock_guard lock(keypairs.mu);
    a = std::move(keypairs.previous);
    b = std::move(keypairs.current);
    c = std::move(keypairs.next);
  }
  device.DeleteKeypair(a);
  device.DeleteKeypair(b);
  device.DeleteKeypair(c);
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard lock(handshake_mu);
    if (pending) {
      device.indices.Delete(pending->local_index);
      pending.reset();
    }
    last_sent_handshake.reset();
  }
  std::lock_guard lock(keypairs.mu);
  // The keypairs and their index entries stay, so packets still arriving under them can be opened;
  // just the send counter jumps to its limit.
  if (keypairs.current) keypairs.current->send_nonce = kRejectAfterMessages;
  if (keypairs.next) keypairs.next->send_nonce = kRejectAfterMessages;
}

// Timer events, as the protocol's timer state machine has them.

void Peer::TimersDataSent() {
  // A pending timer is left alone, so the wait counts from the first unanswered packet and steady
  // sending cannot postpone it.
  if (running && !new_handshake->IsPending()) {
    new_handshake->Mod(kKeepaliveTimeout + kRekeyTimeout + device.Jitter());
  }
}

void Peer::TimersDataReceived() {
  if (!running) return;
  if (!send_keepalive->IsPending()) {
    send_keepalive->Mod(kKeepaliveTimeout);
  } else {
    need_another_keepalive = true;
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (running) send_keepalive->Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (running) new_handshake->Del();
}

void Peer::TimersHandshakeInitiated() {
  if (running) retransmit_handshake->Mod(kRekeyTimeout + device.Jitter());
}

void Peer::TimersHandshakeComplete() {
  if (running) retransmit_handshake->Del();
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
  last_handshake_nano = device.clock.Now().UnixNano();
}

void Peer::TimersSessionDerived() {
  if (running) zero_key_material->Mod(kRejectAfterTime * 3);
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const uint32_t interval = persistent_keepalive_interval;
  if (running && interval > 0) persistent_keepalive->Mod(std::chrono::seconds(interval));
}

void Peer::TimersStop() {
  retransmit_handshake->Del();
  send_keepalive->Del();
  new_handshake->Del();
  zero_key_material->Del();
  persistent_keepalive->Del();
}

void Peer::OnRetransmitHandshake() {
  // With a limit of N, the expiries that find 0 to N attempts send again, N + 1 in all; the first
  // initiation makes it the N + 2 logged.
  if (handshake_attempts > kMaxTimerHandshakes) {
    device.Logf("Handshake did not complete after " + std::to_string(kMaxTimerHandshakes + 2) +
                " attempts, giving up");
    send_keepalive->Del();
    FlushStagedPackets();
    // Nothing more will come of this attempt: keys go after the usual time.
    if (!zero_key_material->IsPending()) zero_key_material->Mod(kRejectAfterTime * 3);
    return;
  }
  ++handshake_attempts;
  SendHandshakeInitiation(true);
}

void Peer::OnSendKeepalive() {
  SendKeepalive();
  if (need_another_keepalive.exchange(false)) send_keepalive->Mod(kKeepaliveTimeout);
}

void Peer::OnNewHandshake() {
  // Data went out and nothing came back within 15 s: a fresh handshake.
  SendHandshakeInitiation(false);
}

void Peer::OnZeroKeyMaterial() { ZeroAndFlushAll(); }

void Peer::OnPersistentKeepalive() {
  // The interval may have been set to 0 after the timer was armed.
  if (persistent_keepalive_interval > 0) SendKeepalive();
}

}  // namespace velto::wireguard
