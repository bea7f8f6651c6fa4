// The receive side: datagrams from the bind sorted into handshake messages (checked for MAC1
// before they queue, so a forged one costs no Diffie-Hellman work) and transport batches per
// keypair; the handshake worker's handling of initiations, responses and cookie replies; and the
// in-order delivery of opened packets to the TUN side.
#include <algorithm>
#include <cstring>

#include "engine/wireguard/device.h"

namespace velto::wireguard {

void DeviceImpl::ReceiveFrom(ReceiveFunc recv) {
  const size_t batch = std::max<size_t>(1, bind->BatchSize());
  std::vector<Packet*> packets(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> eps(batch);
  std::vector<Packet*> transport;
  transport.reserve(batch);
  for (;;) {
    for (size_t i = 0; i < batch; ++i) {
      if (!packets[i]) packets[i] = GetPacket();
      bufs[i] = std::span<uint8_t>(packets[i]->data(), buffer_size);
    }
    auto n = recv(bufs, sizes, eps);
    if (!n || closed_) break;  // the bind was closed
    for (size_t i = 0; i < *n; ++i) {
      Packet* p = packets[i];
      p->len = sizes[i];
      p->ep = eps[i];
      const std::span<const uint8_t> msg(p->data(), p->len);
      auto type = MessageType(msg);
      if (!type) continue;
      if (*type == kMessageTransportType) {
        if (p->len < kMessageTransportSize) continue;
        transport.push_back(p);  // the buffer goes with the batch to a worker
        packets[i] = nullptr;
        continue;
      }
      const size_t want = *type == kMessageInitiationType ? kMessageInitiationSize
                          : *type == kMessageResponseType ? kMessageResponseSize
                                                          : kMessageCookieReplySize;
      if (p->len != want) continue;
      if (*type != kMessageCookieReplyType && !cookie_checker.CheckMAC1(msg)) {
        ++c_mac1_failures;
        continue;
      }
      TaskQueue::Message m;
      std::memcpy(m.bytes.data(), p->data(), p->len);
      m.len = p->len;
      m.ep = p->ep;
      tasks->Push(std::move(m), kQueueHandshakeSize);
    }
    if (!transport.empty()) HandleTransportBatch(transport);
  }
  for (Packet* p : packets) {
    if (p) PutPacket(p);
  }
}

// Sorts transport packets into batches of consecutive packets under one keypair and queues them
// for opening; packets for no known session are dropped here.
void DeviceImpl::HandleTransportBatch(std::vector<Packet*>& packets) {
  Batch* current = nullptr;
  auto finish = [&] {
    if (!current) return;
    Peer& peer = *current->peer;
    {
      std::lock_guard lock(peer.inbound.mu);
      peer.inbound.batches.push_back(current);
    }
    QueueCrypto(current);
    current = nullptr;
  };
  const MonoTime now = clock.Monotonic();
  for (Packet* p : packets) {
    const uint32_t receiver = LoadLE32(p->data() + 4);
    if (!current || current->keypair->local_index != receiver) {
      finish();
      auto entry = indices.Lookup(receiver);
      if (!entry || !entry->keypair || now - entry->keypair->created >= kRejectAfterTime) {
        if (!entry || !entry->keypair) ++c_unknown_index;
        PutPacket(p);
        continue;
      }
      current = GetBatch();
      current->keypair = entry->keypair;
      current->peer = entry->peer;
      current->outbound = false;
    }
    p->counter = LoadLE64(p->data() + 8);
    current->packets.push_back(p);
  }
  finish();
  packets.clear();
}

bool OpenPacket(Packet* p, const Keypair& kp) {
  uint8_t* content = p->data() + kMessageTransportHeaderSize;
  const size_t n = p->len - kMessageTransportHeaderSize;
  p->ok = TransportOpen(kp.receive, p->counter, content, n, content);
  if (p->ok) p->len = n - kTagSize;  // the plaintext, at kHeadroom
  return p->ok;
}

void DeviceImpl::DeliverInbound(Batch* b) {
  Peer& peer = *b->peer;
  Keypair& kp = *b->keypair;
  auto& writes = b->writes;
  writes.clear();
  for (Packet* p : b->packets) {
    if (!p->ok) {
      ++c_decrypt_failures;
      continue;
    }
    {
      std::lock_guard lock(kp.replay_mu);
      if (!kp.replay.ValidateCounter(p->counter, kRejectAfterMessages)) {
        ++c_replay_drops;
        continue;
      }
    }
    // The first packet under a responder's fresh session confirms it.
    if (peer.ReceivedWithKeypair(b->keypair)) {
      peer.TimersHandshakeComplete();
      peer.SendStagedPackets();
    }
    // Keep the session fresh from the receiving side too, before it is rejected.
    if (kp.is_initiator && !peer.sent_last_minute_handshake &&
        clock.Monotonic() - kp.created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      peer.sent_last_minute_handshake = true;
      PostTask([weak = peer.weak_from_this()] {
        if (auto q = weak.lock()) q->SendHandshakeInitiation(false);
      });
    }
    peer.TimersAnyAuthenticatedPacketTraversal();
    peer.TimersAnyAuthenticatedPacketReceived();
    peer.SetEndpoint(p->ep);  // roaming: the peer is where its last good packet came from
    peer.rx_bytes += p->len + kMessageTransportSize;
    if (p->len == 0) continue;  // a keepalive
    peer.TimersDataReceived();
    const std::span<const uint8_t> plain(p->data() + Packet::kHeadroom, p->len);
    auto inner = CheckInnerPacket(plain);
    if (!inner) continue;
    if (allowed_ips.Lookup(inner->source) != &peer) {
      ++c_source_drops;
      continue;
    }
    writes.emplace_back(p->data(), Packet::kHeadroom + inner->length);
  }
  if (!writes.empty()) {
    c_tun_writes += writes.size();
    if (auto st = tun->Write(writes, Packet::kHeadroom); !st) {
      Logf("Failed to write packets to TUN device: " + st.error().Message());
    }
  }
}

void DeviceImpl::SendCookieReply(const TaskQueue::Message& msg, uint32_t sender) {
  const std::span<const uint8_t> bytes(msg.bytes.data(), msg.len);
  MessageCookieReply reply = cookie_checker.CreateReply(bytes, sender, msg.ep.DstBytes());
  std::array<uint8_t, kMessageCookieReplySize> out;
  Marshal(reply, out);
  const std::span<const uint8_t> one[] = {out};
  if (bind->Send(one, msg.ep)) ++c_cookie_replies;
}

void DeviceImpl::HandleHandshakeMessage(TaskQueue::Message& msg) {
  const std::span<const uint8_t> bytes(msg.bytes.data(), msg.len);
  const uint32_t type = LoadLE32(bytes.data());
  if (type == kMessageCookieReplyType) {
    auto reply = ParseCookieReply(bytes);
    if (!reply) return;
    auto entry = indices.Lookup(reply->receiver);
    if (!entry || !entry->peer) {
      ++c_unknown_index;
      return;
    }
    if (entry->peer->cookie_gen.ConsumeReply(*reply)) ++c_cookies_taken;
    return;
  }
  // Under load a message must carry MAC2 for its sender's address, and each source is limited.
  if (UnderLoad()) {
    if (!cookie_checker.CheckMAC2(bytes, msg.ep.DstBytes())) {
      SendCookieReply(msg, LoadLE32(bytes.data() + 4));
      return;
    }
    if (!ratelimiter.Allow(msg.ep.IPBytes())) {
      ++c_initiations_ratelimited;
      return;
    }
  }
  const noise::KeyPair identity = Identity();
  if (identity.public_key == Key32{}) return;
  ++c_handshake_dh;
  if (type == kMessageInitiationType) {
    auto m = ParseInitiation(bytes);
    if (!m) return;
    auto consumed = ConsumeInitiation(identity, *m);
    if (!consumed) return;
    auto peer = LookupPeer(consumed->remote_static);
    if (!peer || !peer->running) return;
    {
      std::lock_guard lock(peer->handshake_mu);
      const MonoTime now = clock.Monotonic();
      // An initiation no newer than the last one is a replay; one right after another a flood.
      if (!Tai64nAfter(consumed->timestamp, peer->last_timestamp)) {
        ++c_initiations_replayed;
        return;
      }
      if (peer->last_initiation_consumed &&
          now - *peer->last_initiation_consumed <= kHandshakeInitationRate) {
        return;
      }
      peer->last_timestamp = consumed->timestamp;
      peer->last_initiation_consumed = now;
      if (peer->pending) indices.Delete(peer->pending->local_index);
      peer->pending = std::move(consumed->pending);
      peer->pending_is_ours = false;
      peer->pending->local_index =
          indices.Insert(std::make_shared<IndexEntry>(IndexEntry{peer, nullptr}));
    }
    peer->SetEndpoint(msg.ep);
    peer->rx_bytes += msg.len;
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->SendHandshakeResponse();
    return;
  }
  auto m = ParseResponse(bytes);
  if (!m) return;
  auto entry = indices.Lookup(m->receiver);
  if (!entry || !entry->peer || entry->keypair) {
    ++c_unknown_index;
    return;
  }
  auto peer = entry->peer;
  {
    std::lock_guard lock(peer->handshake_mu);
    if (!peer->pending || !peer->pending_is_ours || peer->pending->local_index != m->receiver) {
      return;
    }
    if (!ConsumeResponse(*peer->pending, *m)) return;
    peer->BeginSymmetricSession(true);
  }
  peer->SetEndpoint(msg.ep);
  peer->rx_bytes += msg.len;
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  peer->SendKeepalive();
}

}  // namespace velto::wireguard
