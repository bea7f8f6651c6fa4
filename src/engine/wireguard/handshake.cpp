/*
 * Runs the two-message Noise IK handshake for both roles and turns the result into transport keys.
 * The initiator calls CreateInitiation, then ConsumeResponse; the responder calls
 * ConsumeInitiation, then CreateResponse; either side ends with DeriveSessionKeys. The
 * PendingHandshake made by the first step carries the Noise state and the indices through the
 * later ones. Messages are cut and joined at fixed offsets, and their MAC fields are left
 * untouched here.
 */
#include "engine/wireguard/handshake.h"

#include <algorithm>
#include <string_view>

namespace velto::wireguard {
namespace {

constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr uint64_t kTai64Base = (uint64_t{1} << 62) + 10;
constexpr uint32_t kWhitenerMask = 0x1000000 - 1;

// Leaves the preshared key out, because the responder learns who the peer is only by reading the
// initiation. Both sides must hash the same prologue or authentication fails.
noise::HandshakeConfig BaseConfig(bool initiator, const noise::KeyPair& local) {
  noise::HandshakeConfig c;
  c.pattern = &noise::PatternIKpsk2();
  c.hash = noise::HashKind::kBLAKE2s;
  c.initiator = initiator;
  c.prologue.assign(kIdentifier.begin(), kIdentifier.end());
  c.local_static = local;
  return c;
}

}  // namespace

Tai64n Tai64nFrom(Time t) {
  Tai64n out;
  const uint64_t secs = kTai64Base + static_cast<uint64_t>(t.Unix());
  // Clears the low 24 bits: 500000000 (0x1DCD6500) becomes 0x1D000000, so stamps within the same
  // step of about 16.8 ms come out equal.
  const uint32_t nanos = static_cast<uint32_t>(t.Nanosecond()) & ~kWhitenerMask;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// Big-endian fields make byte order agree with time order. The comparison is strict, so a repeated
// timestamp is not after itself.
bool Tai64nAfter(const Tai64n& a, const Tai64n& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

Result<PendingHandshake> CreateInitiation(const noise::KeyPair& local, const Key32& remote_static,
                                          const Key32& psk, const Tai64n& timestamp,
                                          uint32_t local_index, MessageInitiation& msg) {
  noise::HandshakeConfig c = BaseConfig(true, local);
  c.remote_static = remote_static;
  c.psks = {psk};
  auto hs = noise::HandshakeState::New(std::move(c));
  if (!hs) return Fail(hs.error());
  std::vector<uint8_t> out;
  out.reserve(108);
  if (auto st = hs->WriteMessage(timestamp, out); !st) return Fail(st.error());
  // 32 bytes of ephemeral key, 32 + 16 of sealed static key, 12 + 16 of sealed timestamp; the
  // offsets below rely on this length.
  if (out.size() != 108) return Fail(ErrHandshakeInvalid);
  msg.sender = local_index;
  std::copy_n(out.begin(), 32, msg.ephemeral.begin());
  std::copy_n(out.begin() + 32, 48, msg.encrypted_static.begin());
  std::copy_n(out.begin() + 80, 28, msg.encrypted_timestamp.begin());
  return PendingHandshake{.state = std::move(*hs), .local_index = local_index};
}

Result<ConsumedInitiation> ConsumeInitiation(const noise::KeyPair& local,
                                             const MessageInitiation& msg) {
  auto hs = noise::HandshakeState::New(BaseConfig(false, local));
  if (!hs) return Fail(hs.error());
  std::array<uint8_t, 108> in;
  std::copy(msg.ephemeral.begin(), msg.ephemeral.end(), in.begin());
  std::copy(msg.encrypted_static.begin(), msg.encrypted_static.end(), in.begin() + 32);
  std::copy(msg.encrypted_timestamp.begin(), msg.encrypted_timestamp.end(), in.begin() + 80);
  std::vector<uint8_t> payload;
  // Only an authentication failure becomes ErrHandshakeInvalid; other Noise errors pass through
  // unchanged.
  if (auto st = hs->ReadMessage(in, payload); !st) {
    return Fail(errors::Is(st.error(), noise::ErrAuthFailed) ? ErrHandshakeInvalid : st.error());
  }
  if (payload.size() != 12 || hs->RemoteStatic() == nullptr) return Fail(ErrHandshakeInvalid);
  ConsumedInitiation out{.pending = {.state = std::move(*hs), .remote_index = msg.sender}};
  // Read from the state in its new place, since hs has been moved from.
  out.remote_static = *out.pending.state.RemoteStatic();
  std::copy_n(payload.begin(), 12, out.timestamp.begin());
  return out;
}

// The caller must set pending.local_index first: ConsumeInitiation leaves it zero, and it goes out
// as the sender. The key is set before WriteMessage because psk2 mixes it into this second
// message.
Status CreateResponse(PendingHandshake& pending, const Key32& psk, MessageResponse& msg) {
  pending.state.SetPreSharedKeys({psk});
  std::vector<uint8_t> out;
  out.reserve(48);
  if (auto st = pending.state.WriteMessage({}, out); !st) return st;
  if (out.size() != 48) return Fail(ErrHandshakeInvalid);
  msg.sender = pending.local_index;
  msg.receiver = pending.remote_index;
  std::copy_n(out.begin(), 32, msg.ephemeral.begin());
  std::copy_n(out.begin() + 32, 16, msg.encrypted_nothing.begin());
  return {};
}

Status ConsumeResponse(PendingHandshake& pending, const MessageResponse& msg) {
  std::array<uint8_t, 48> in;
  std::copy(msg.ephemeral.begin(), msg.ephemeral.end(), in.begin());
  std::copy(msg.encrypted_nothing.begin(), msg.encrypted_nothing.end(), in.begin() + 32);
  std::vector<uint8_t> payload;
  if (auto st = pending.state.ReadMessage(in, payload); !st) {
    return Fail(errors::Is(st.error(), noise::ErrAuthFailed) ? ErrHandshakeInvalid : st.error());
  }
  // Reached only after authentication, so a rejected response leaves the index as it was.
  pending.remote_index = msg.sender;
  return {};
}

Result<SessionKeys> DeriveSessionKeys(PendingHandshake& pending) {
  auto t = pending.state.Split();
  if (!t) return Fail(t.error());
  SessionKeys keys;
  keys.send = t->send.KeyBytes();
  keys.receive = t->receive.KeyBytes();
  return keys;
}

}  // namespace velto::wireguard
